# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

# Shared by the shell tests that drive the real programs (sourced): a scratch folder,
# processes ended at exit, bounded waits, a private X server, and finding a program's
# window. Before sourcing, a test may set LIB_NAME (the scratch folder's name) and
# LIB_LIMIT (seconds after which a stuck run is ended, default 150).
set -u

tmp=$(mktemp -d "/tmp/orvalink-${LIB_NAME:-test}.XXXXXX")
pids=()
on_exit=()  # extra clean-up commands, run before the processes are ended
fail() {
  echo "FAIL: $*" >&2
  for f in "$tmp"/*.log "$tmp"/home/*.log; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}
cleanup() {
  kill "$watchdog" 2>/dev/null
  local c pid
  for c in "${on_exit[@]}"; do eval "$c"; done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo "FAIL: interrupted" >&2; exit 1' TERM INT
# A watchdog ends a stuck run early enough for the clean-up to run.
( for _ in $(seq $(( ${LIB_LIMIT:-150} * 10 ))); do sleep 0.1; done; kill -TERM $$ ) 2>/dev/null &
watchdog=$!

# wait_until SECONDS COMMAND...: retries COMMAND every 100 ms.
wait_until() {
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

need() {
  local tool
  for tool in "$@"; do command -v "$tool" >/dev/null || fail "$tool is not installed"; done
}

# start_display: Xvfb on a display it picks itself; exports DISPLAY.
start_display() {
  need Xvfb xdotool xprop
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
  pids+=($!)
  wait_until 10 test -s "$tmp/display" || fail "Xvfb did not start"
  export DISPLAY=":$(head -n 1 "$tmp/display")"
  unset WAYLAND_DISPLAY
}

# window_of [PID]: the visible window titled "orvalink" (of process PID), polled: a search
# with --sync can die of a BadWindow error while GTK is still creating its windows.
window_of() {
  local w="" i by=()
  [ -n "${1:-}" ] && by=(--all --pid "$1")
  for i in $(seq 200); do
    w=$(xdotool search "${by[@]}" --onlyvisible --name '^orvalink( |$)' 2>/dev/null | head -n 1) || true
    [ -n "$w" ] && { echo "$w"; return 0; }
    sleep 0.1
  done
  return 1
}

# ended_within SECONDS PID: true once PID has ended (it must be a child of this shell).
ended_within() {
  local i
  for i in $(seq $(( $1 * 10 ))); do kill -0 "$2" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}
