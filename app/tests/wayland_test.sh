#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

# The real program under a real Wayland compositor: weston's headless backend on a
# socket of its own in the test's private runtime folder, the window through GTK's
# Wayland backend, a private sound server and session bus, a local reflector that
# echoes talk group 91, and a stand-in for the desktop's services on that bus.
#
#   wayland_test.sh ORVALINK REFLECTOR FAKE_DESKTOP SOURCE_DIR
#
# The window opens at the size kept in window.json and shows the state (checked on
# weston's screenshots: the window's area, the green button once connected, the red one
# and the microphone's meter while transmitting). Push-to-talk goes through the global-shortcuts portal, played by
# the stand-in: pressed, the station sends the microphone's tone (its log says
# "sending for ..."), and the reflector's echo of it is played on the speakers. The
# reflector going away gives a desktop notification (the window never has the focus
# here). SIGTERM
# while transmitting ends the over in the log and the program with status 0 within a
# few seconds, and the window's size is written back.
#
# Not tested here, because the headless compositor has no seat (no keyboard, no
# pointer): keyboard focus and its loss, the space bar, the on-screen button, and the
# desktop's own portal behind the global key (the stand-in answers in its place). A
# close from the compositor cannot be asked for either: SIGTERM is the close here.
# Screenshots go to SOURCE_DIR/artifacts/.
set -u

orvalink=$1
reflector=$2
desktop=$3
src=$4
artifacts=$src/artifacts
mkdir -p "$artifacts"

LIB_NAME=wayland LIB_LIMIT=60
source "$src/tests/lib.sh"
need weston weston-screenshooter convert python3 sox pw-play pw-record

# ---- sound server: its runtime folder and session bus are the test's own ----
sound="$tmp/sound"
out=$(bash "$src/tools/soundserver.sh" start "$sound" "owner=$$" 2>"$tmp/soundserver.log") || fail "no sound server"
eval "$out"
on_exit+=("bash '$src/tools/soundserver.sh' stop '$sound' >/dev/null 2>&1")
unset DISPLAY

# ---- the compositor ----
socket=orva-wayland
weston --backend=headless-backend.so --socket=$socket --width=1280 --height=1024 --idle-time=0 \
  --debug --use-pixman >"$tmp/weston.log" 2>&1 &
pids+=($!)
wait_until 10 test -S "$XDG_RUNTIME_DIR/$socket" || fail "weston did not start"
export WAYLAND_DISPLAY=$socket

# ---- the desktop's services: commands through a FIFO, reports in desktop.log ----
mkfifo "$tmp/desktop.in"
exec 7<>"$tmp/desktop.in"
"$desktop" <"$tmp/desktop.in" >"$tmp/desktop.log" 2>&1 &
pids+=($!)
wait_until 10 grep -q '^ready$' "$tmp/desktop.log" || fail "the stand-in desktop did not start"

# ---- reflector ----
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
start_reflector() {
  : >"$tmp/reflector.log"
  "$reflector" --listen "127.0.0.1:$port" --key SECRET --ca-dir "$tmp/ca" --echo 91 >"$tmp/reflector.log" 2>&1 &
  reflector_pid=$!
  pids+=($reflector_pid)
  wait_until 10 grep -q listening "$tmp/reflector.log" || fail "the reflector did not start"
}
start_reflector

# ---- the station, at the size it kept ----
mkdir -p "$tmp/home/.local/state/orvalink"
state_file=$tmp/home/.local/state/orvalink/window.json
echo '{"width":460,"height":600}' >"$state_file"
# noiseSuppression off: the microphone's steady tone is what noise suppression takes for
# the room's noise and removes (speech passes; see the microphone tests).
printf '{"host":"127.0.0.1","port":%s,"callsign":"Q0XYZ","authKey":"SECRET","talkGroup":91,"protocol":"v2","certificateDir":"%s","enableLogging":true,"logFile":"%s","pttKey":"F9","noiseSuppression":false}\n' \
  "$port" "$tmp/certs" "$tmp/station.log" >"$tmp/home/.orvalink.json"
chmod 600 "$tmp/home/.orvalink.json"
HOME="$tmp/home" env -u XDG_STATE_HOME GDK_BACKEND=wayland NO_AT_BRIDGE=1 "$orvalink" >"$tmp/orvalink.log" 2>&1 &
app=$!
pids+=($app)
wait_until 15 grep -q ' connected$' "$tmp/station.log" || fail "the station did not connect"
wait_until 5 grep -q '^bound F9$' "$tmp/desktop.log" || fail "the station did not bind its key through the portal"
# Read at the start; from here on only the close writes it.
rm "$state_file"

shots=0
shot() {  # shot NAME: a screenshot of the whole output into $tmp/NAME.png and artifacts
  rm -f "$tmp"/shots/*.png
  mkdir -p "$tmp/shots"
  (cd "$tmp/shots" && timeout 10 weston-screenshooter >/dev/null 2>&1) || return 1
  mv "$tmp"/shots/*.png "$tmp/$1.png" && cp "$tmp/$1.png" "$artifacts/wayland-$1.png"
}
has_colour() {  # has_colour NAME COLOUR: the screenshot shows COLOUR
  convert "$tmp/$1.png" -format %c histogram:info:- | grep -qi "$2"
}
shows() {  # shows NAME COLOUR: takes screenshots until one shows COLOUR
  shot "$1" && has_colour "$1" "$2"
}
# The window's area: the page's background colour (dark or light, as the desktop
# prefers), which fills the window but for its widgets and the title bar, bounded with a
# trim.
area() {
  convert "$tmp/$1.png" -fill magenta -opaque '#101418' -opaque '#F6F7F9' -fill black +opaque magenta \
    -trim -format '%wx%h' info:
}

wait_until 10 shows connected '#2D6A4F' || fail "no green push-to-talk button on the screen"
[ "$(area connected)" = 460x600 ] || fail "the window came up at $(area connected), not at the kept 460x600"

# ---- an over through the portal's key: sent, and its echo played ----
sox -n -r 16000 -c 1 -b 16 "$tmp/tone.wav" synth 6 sine 440 vol 0.5
pw-record --target speaker -P '{ stream.capture.sink=true }' --rate 16000 --channels 1 --format s16 \
  "$tmp/speaker.wav" >"$tmp/record.log" 2>&1 &
recorder=$!
pids+=($recorder)
pw-play --target micfeed "$tmp/tone.wav" >"$tmp/play.log" 2>&1 &
pids+=($!)
echo press >&7
wait_until 5 shows transmitting '#9B2226' || fail "the portal's key did not transmit"
# The microphone's meter shows the tone: its bar, which the window draws over the page,
# in the meter's colour of either look (the button is red now).
meter_moves() { shot meter && { has_colour meter '#52B788' || has_colour meter '#2D6A4F'; }; }
wait_until 3 meter_moves || fail "the microphone's meter shows no bar while the tone is sent"
sleep 2
echo release >&7
wait_until 5 grep -q 'sending for [0-9]* seconds\.$' "$tmp/station.log" || fail "no transmission in the log"
wait_until 5 shows released '#2D6A4F' || fail "the button stayed red after the key's release"
# The echo comes back at the pace it was sent.
sleep 3
kill "$recorder"
wait "$recorder" 2>/dev/null
# Voice is in 20 ms blocks louder than -30 dBFS; the tones alone are far shorter.
loud=$(python3 - "$tmp/speaker.wav" <<'EOF'
import array, math, sys, wave
w = wave.open(sys.argv[1])
s = array.array('h', w.readframes(w.getnframes()))
blocks = [s[i:i + 320] for i in range(0, len(s) - 319, 320)]
print(sum(1 for b in blocks if math.sqrt(sum(x * x for x in b) / 320) > 32768 * 10 ** (-30 / 20)))
EOF
)
[ "${loud:-0}" -ge 50 ] || fail "the echo of the over was not played (loud 20 ms blocks: ${loud:-none})"

# ---- a notification: the window never has the focus here (no seat) ----
kill "$reflector_pid"
wait_until 10 grep -q $'\torvalink\tConnection lost\tTalk group 91 — retrying\tdefault$' "$tmp/desktop.log" ||
  fail "no notification of the lost connection: $(grep notify "$tmp/desktop.log")"
start_reflector
connections() { grep -c ' connected$' "$tmp/station.log"; }
wait_until 15 eval '[ "$(connections)" -ge 2 ]' || fail "the station did not connect again"

# ---- SIGTERM while transmitting ----
echo press >&7
wait_until 5 shows ending '#9B2226' || fail "the second press did not transmit"
kill -TERM "$app"
ended_within 5 "$app" || fail "still running 5 s after SIGTERM"
wait "$app"
status=$?
[ "$status" = 0 ] || fail "SIGTERM ended the program with status $status"
[ "$(grep -c 'sending for [0-9]* seconds\.$' "$tmp/station.log")" = 2 ] || fail "the over held at SIGTERM was not ended in the log"
[ "$(cat "$state_file" 2>/dev/null)" = '{"height":600,"width":460}' ] || fail "window state file: $(cat "$state_file" 2>&1)"
echo "ok: window, state, portal key, voice sent and played, notification, SIGTERM, size memory under Wayland ($loud loud blocks)"
