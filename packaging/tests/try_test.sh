#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

# scripts/run.sh --try on the programs of a built tree, under Xvfb with a private sound
# server:
#
#   try_test.sh SOURCE_DIR BUILD_DIR WM_DELETE
#
# For each protocol: run.sh names its throw-away folder; the station connects to the
# reflector that run.sh started (the station's activity log says "connected", and the
# reflector logged the try callsign's login and its selection of the echo talk group);
# the user's own configuration file stays as it was. Closing the window (v2), or
# SIGTERM to run.sh (v3), ends run.sh with the expected status, ends the station and
# the reflector, and removes the folder.
src=$1
build=$2
wm_delete=$3
LIB_NAME=pkgtest
source "$(dirname "$0")/../../tests/lib.sh"
need pgrep cmp

start_display
out=$(bash "$src/tools/soundserver.sh" start "$tmp/sound" owner=$$ 2>"$tmp/soundserver.log") ||
  fail "no sound server: $(tail -n 1 "$tmp/soundserver.log")"
eval "$out"
on_exit+=("bash '$src/tools/soundserver.sh' stop '$tmp/sound' >/dev/null 2>&1")

# The user's own configuration, pointed elsewhere: the try run must neither use nor touch it.
home=$tmp/home
mkdir -p "$home"
printf '{"host":"192.0.2.1","port":7000,"callsign":"Q0OWN","authKey":"own","talkGroup":1,"protocol":"v2"}\n' >"$home/.orvalink.json"
chmod 600 "$home/.orvalink.json"
cp -p "$home/.orvalink.json" "$tmp/own-config"

# protocol, how the run ends, run.sh's status
cases="v2 window 0
v3 sigterm 143"
while read -r protocol ending want; do
  log=$tmp/try-$protocol.log
  HOME=$home ORVALINK_BUILD=$build env -u DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE=1 \
    bash "$src/scripts/run.sh" --try "$protocol" >"$log" 2>&1 &
  run=$!
  pids+=($run)

  wait_until 20 grep -q '^Throw-away configuration and logs: ' "$log" || fail "$protocol: run.sh named no folder"
  dir=$(sed -n 's/^Throw-away configuration and logs: \(.*\) (removed when the window closes)\.$/\1/p' "$log")
  [ -d "$dir" ] || fail "$protocol: no folder $dir"
  win=$(window_of) || fail "$protocol: no station window"
  wait_until 30 grep -q ' connected$' "$dir/activity.log" || fail "$protocol: the station did not connect"
  grep -q "Q0TRY logged in (v${protocol#v}" "$dir/reflector.log" || fail "$protocol: the reflector logged no $protocol login"
  grep -q 'Q0TRY selected talk group 9990$' "$dir/reflector.log" || fail "$protocol: the station did not join the echo talk group"

  case $ending in
    window) "$wm_delete" "$win" || fail "$protocol: could not close the window" ;;
    sigterm) kill -TERM "$run" ;;
  esac
  ended_within 15 "$run" || fail "$protocol: run.sh did not end ($ending)"
  wait "$run"
  status=$?
  [ "$status" = "$want" ] || fail "$protocol: run.sh ended with status $status after $ending, want $want"
  [ -e "$dir" ] && fail "$protocol: the throw-away folder $dir is still there"
  pgrep -f -- "$dir" >/dev/null && fail "$protocol: a process of the try run is still running: $(pgrep -af -- "$dir")"
  cmp -s "$home/.orvalink.json" "$tmp/own-config" &&
    [ "$(stat -c %Y "$home/.orvalink.json")" = "$(stat -c %Y "$tmp/own-config")" ] ||
    fail "$protocol: the user's configuration file changed"
done <<<"$cases"
# Without --try the arguments are the program's own: a relative -c names a file in the
# folder run.sh was started from (its activity log appearing shows the file was read).
mkdir -p "$tmp/cwd"
printf '{"host":"127.0.0.1","port":9,"callsign":"Q0REL","authKey":"rel","talkGroup":1,"protocol":"v2","enableLogging":true,"logFile":"%s"}\n' \
  "$tmp/rel-activity.log" >"$tmp/cwd/rel.json"
chmod 600 "$tmp/cwd/rel.json"
(cd "$tmp/cwd" && HOME=$home ORVALINK_BUILD=$build exec env -u DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE=1 \
  bash "$src/scripts/run.sh" -c rel.json >"$tmp/rel.log" 2>&1) &
rel=$!
pids+=($rel)
wait_until 20 test -e "$tmp/rel-activity.log" ||
  fail "run.sh -c rel.json did not read rel.json in the folder it was started from: $(tail -n 3 "$tmp/rel.log")"
kill -TERM "$rel"
ended_within 15 "$rel" || fail "run.sh -c rel.json did not end on SIGTERM"
echo "ok: --try v2 and v3 connected, and ended the station and the reflector with the run; -c takes a relative path"
