#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

# Sets up, builds and starts the station. Arguments go to the program (e.g. -c FILE).
#
#   scripts/run.sh --try [v2|v3]
#       tries the station at once: starts the project's reflector on loopback with an
#       echo talk group, and the station with a throw-away configuration pointed at it
#       (your own configuration file is not touched). Hold Space and speak: your over is
#       played back when you let go. The reflector ends when the window closes.
#
# ORVALINK_BUILD=DIR runs the programs already built in DIR, without set-up or build.
set -euo pipefail
if [[ -n ${ORVALINK_BUILD:-} ]]; then ORVALINK_BUILD=$(cd "$ORVALINK_BUILD" && pwd); fi
# The program runs where run.sh was started, so relative paths in its arguments mean
# what the user typed; set-up and build run in the checkout.
here=$PWD
cd "$(dirname "$0")/.."
root=$PWD

try=""
if [[ ${1:-} == --try ]]; then
  try=${2:-v2}
  [[ $# -le 2 && ( $try == v2 || $try == v3 ) ]] || { echo "usage: $0 --try [v2|v3]" >&2; exit 2; }
fi

if [[ -n ${ORVALINK_BUILD:-} ]]; then
  build=$ORVALINK_BUILD
else
  scripts/setup.sh
  cmake --preset run >/dev/null
  cmake --build --preset run -j"$(nproc)" >/dev/null
  build=$root/build
fi
station=$build/app/orvalink
reflector=$build/tools/orvalink-reflector

if [[ -z $try ]]; then
  cd "$here"
  exec "$station" "$@"
fi

# ---- --try ----
talkgroup=9990
dir=$(mktemp -d "${TMPDIR:-/tmp}/orvalink-try.XXXXXX")
reflector_pid=""
station_pid=""
finish() {
  if [[ -n $station_pid ]]; then kill "$station_pid" 2>/dev/null || true; wait "$station_pid" 2>/dev/null || true; fi
  if [[ -n $reflector_pid ]]; then kill "$reflector_pid" 2>/dev/null || true; wait "$reflector_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# Port 0: the reflector takes a free port and names it in its first line.
"$reflector" --listen 127.0.0.1:0 --key try --ca-dir "$dir/ca" --echo "$talkgroup" >"$dir/reflector.log" 2>&1 &
reflector_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^orvalink-reflector listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$dir/reflector.log")
  [[ -n $port ]] && break
  kill -0 "$reflector_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $port ]]; then
  echo "the reflector did not start:" >&2
  cat "$dir/reflector.log" >&2
  exit 1
fi

json() { local s=${1//\\/\\\\}; printf '"%s"' "${s//\"/\\\"}"; }
(
  umask 077
  printf '{"host":"127.0.0.1","port":%s,"callsign":"Q0TRY","authKey":"try","talkGroup":%s,"protocol":"%s",' \
    "$port" "$talkgroup" "$try"
  printf '"certificateDir":%s,"enableLogging":true,"logFile":%s}\n' "$(json "$dir/certs")" "$(json "$dir/activity.log")"
) >"$dir/orvalink.json"

cat >&2 <<EOF
Trying orvalink ($try) on a reflector of its own at 127.0.0.1:$port, echo talk group $talkgroup.
Hold Space (or the button) and speak; your over is played back when you let go.
Throw-away configuration and logs: $dir (removed when the window closes).
EOF

"$station" -c "$dir/orvalink.json" &
station_pid=$!
status=0
wait "$station_pid" || status=$?
station_pid=""
exit "$status"
