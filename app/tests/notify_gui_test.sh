#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

# Desktop notifications of the real program: Xvfb, a private sound server whose session
# bus carries a stand-in notification service (the desktop's org.freedesktop.Notifications),
# a local reflector, two stations and xdotool for the user's hands.
#
#   notify_gui_test.sh ORVALINK REFLECTOR FAKE_DESKTOP WM_DELETE SOURCE_DIR
#
# Station A watches Q1ABC; station B (Q1ABC), on an X display of its own (its key grab
# would take A's focus away for a moment on a shared one), talks with its global key F9. While A has
# the focus, B's over gives no notification. While another window has the focus, B's
# over gives A's notification naming the callsign and the talk group; activating it
# brings A's window to the front (it takes the focus). A second over within the minute
# gives none.
# With A in the background again, a reflector that goes away gives "Connection lost".
# (The rules of time — once a minute, back after more than 10 s — are tested on the fake
# clock in app_alerts_test.)
set -u

orvalink=$1
reflector=$2
desktop=$3
wm_delete=$4
src=$5

LIB_NAME=notify LIB_LIMIT=90
source "$src/tests/lib.sh"
need Xvfb xdotool xmessage python3
start_display

sound="$tmp/sound"
out=$(bash "$src/tools/soundserver.sh" start "$sound" "owner=$$" 2>"$tmp/soundserver.log") || fail "no sound server"
eval "$out"
on_exit+=("bash '$src/tools/soundserver.sh' stop '$sound' >/dev/null 2>&1")

mkfifo "$tmp/desktop.in"
exec 7<>"$tmp/desktop.in"
"$desktop" <"$tmp/desktop.in" >"$tmp/desktop.log" 2>&1 &
pids+=($!)
wait_until 10 grep -q '^ready$' "$tmp/desktop.log" || fail "the stand-in desktop did not start"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
start_reflector() {
  "$reflector" --listen "127.0.0.1:$port" --key SECRET --ca-dir "$tmp/ca" --echo 0 >>"$tmp/reflector.log" 2>&1 &
  reflector_pid=$!
  pids+=($reflector_pid)
  wait_until 10 grep -q listening "$tmp/reflector.log" || fail "the reflector did not start"
}
start_reflector

# station NAME CALLSIGN EXTRA-MEMBERS: starts a station with its own home and log.
station() {
  mkdir -p "$tmp/$1"
  printf '{"host":"127.0.0.1","port":%s,"callsign":"%s","authKey":"SECRET","talkGroup":91,"protocol":"v2","certificateDir":"%s","enableLogging":true,"logFile":"%s"%s}\n' \
    "$port" "$2" "$tmp/$1/certs" "$tmp/$1.log" "$3" >"$tmp/$1/.orvalink.json"
  chmod 600 "$tmp/$1/.orvalink.json"
  HOME="$tmp/$1" env -u XDG_STATE_HOME NO_AT_BRIDGE=1 "$orvalink" >"$tmp/$1-out.log" 2>&1 &
}
station a Q0XYZ ',"watch":["q1abc"]'
a=$!
pids+=($a)
awin=$(window_of "$a") || fail "no window for station A"
adisplay=$DISPLAY
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$tmp/display-b" >"$tmp/xvfb-b.log" 2>&1 &
pids+=($!)
wait_until 10 test -s "$tmp/display-b" || fail "the second Xvfb did not start"
export DISPLAY=":$(head -n 1 "$tmp/display-b")"
station b Q1ABC ',"pttKey":"F9"'
b=$!
pids+=($b)
bwin=$(window_of "$b") || fail "no window for station B"
bdisplay=$DISPLAY
export DISPLAY=$adisplay
wait_until 15 grep -q ' connected$' "$tmp/a.log" || fail "station A did not connect"
wait_until 15 grep -q ' connected$' "$tmp/b.log" || fail "station B did not connect"

xmessage -geometry +600+500 "another program" >"$tmp/xmessage.log" 2>&1 &
pids+=($!)
other_window() { xdotool search --classname xmessage | head -n 1 | grep .; }
wait_until 10 other_window || fail "no xmessage window"
other=$(other_window)
xdotool windowfocus --sync "$other"

notes() { grep -c '^notify ' "$tmp/desktop.log"; }
heard() { grep -c 'Q1ABC talked for [0-9]* seconds\.$' "$tmp/a.log"; }
more_heard() { [ "$(heard)" -gt "$1" ]; }
over_by_b() {  # B talks for a second with its global key; A hears the over end
  local before
  before=$(heard)
  DISPLAY=$bdisplay xdotool keydown F9
  sleep 1.2
  DISPLAY=$bdisplay xdotool keyup F9
  wait_until 10 more_heard "$before" || fail "A did not hear B's over"
}

focused_a() { [ "$(xdotool getwindowfocus)" = "$awin" ]; }

# ---- A in front: B's over is not announced ----
xdotool windowfocus --sync "$awin"
over_by_b
sleep 0.5
[ "$(notes)" = 0 ] || fail "a notification while A had the focus"

# ---- A in the background: B's over is announced ----
xdotool windowfocus --sync "$other"
over_by_b
wait_until 5 grep -q $'^notify [0-9]*\torvalink\tQ1ABC is talking\tTalk group 91\tdefault$' "$tmp/desktop.log" ||
  fail "no notification of Q1ABC: $(grep notify "$tmp/desktop.log")"
[ "$(notes)" = 1 ] || fail "expected one notification, got $(notes)"
id=$(sed -n 's/^notify \([0-9]*\)\t.*/\1/p' "$tmp/desktop.log" | head -n 1)

# ---- activating it brings A to the front ----
focused_a && fail "A had the focus before the notification was activated"
echo "invoke $id" >&7
wait_until 5 focused_a || fail "activating the notification did not bring A to the front (focus: $(xdotool getwindowfocus))"

# ---- in the background again, within the minute: nothing ----
xdotool windowfocus --sync "$other"
over_by_b
sleep 0.5
[ "$(notes)" = 1 ] || fail "a second notification of Q1ABC within the minute"

# ---- the connection is lost while A is in the background ----
DISPLAY=$bdisplay "$wm_delete" "$bwin" || fail "could not close station B"
ended_within 10 "$b" || fail "station B did not end"
kill "$reflector_pid"
wait_until 10 grep -q $'\torvalink\tConnection lost\tTalk group 91 — retrying\tdefault$' "$tmp/desktop.log" ||
  fail "no notification of the lost connection: $(grep notify "$tmp/desktop.log")"
[ "$(notes)" = 2 ] || fail "expected two notifications, got $(notes)"

"$wm_delete" "$awin" || fail "could not close station A"
ended_within 10 "$a" || fail "station A did not end"
wait "$a"
status=$?
[ "$status" = 0 ] || fail "station A ended with status $status"
echo "ok: notifications of a watched talker and a lost connection, focus rules, activation"
