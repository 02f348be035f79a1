#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

# "Hear yourself" in the real window: Xvfb, a private sound server with its virtual
# microphone and speakers, xdotool for the user's hands.
#
#   mic_gui_test.sh ORVALINK WM_DELETE SOURCE_DIR
#
# The station starts without a configuration file, so its form is open. The test presses
# "Hear yourself", says a sentence into the microphone and records the speakers: nothing
# is played while the station records, and then the sentence comes back (found in the
# recording by cross-correlation), through the processing and the codec. A screenshot
# of the form during the recording goes to SOURCE_DIR/artifacts/.
set -u

orvalink=$1
wm_delete=$2
src=$3
artifacts=$src/artifacts
mkdir -p "$artifacts"

LIB_NAME=micgui LIB_LIMIT=90
source "$src/tests/lib.sh"
need Xvfb xdotool import python3 pw-play pw-record espeak-ng sox

start_display

sound="$tmp/sound"
out=$(bash "$src/tools/soundserver.sh" start "$sound" "owner=$$" 2>"$tmp/soundserver.log") || fail "no sound server"
eval "$out"
on_exit+=("bash '$src/tools/soundserver.sh' stop '$sound' >/dev/null 2>&1")

# A sentence of about 3 s, 16 kHz mono, spoken 0.5 s into the recording.
espeak-ng -v en -s 160 -w "$tmp/said.raw.wav" "Testing my microphone, one two three." || fail "espeak-ng failed"
sox "$tmp/said.raw.wav" -r 16000 -c 1 -b 16 "$tmp/said.wav" norm -12 || fail "sox failed"

mkdir -p "$tmp/home"
HOME="$tmp/home" env -u DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE=1 "$orvalink" >"$tmp/orvalink.log" 2>&1 &
app=$!
pids+=($app)
win=$(window_of "$app") || fail "no orvalink window"
wait_until 10 sh -c "[ \$(xdotool getwindowgeometry $win | sed -n 's/.*Geometry: [0-9]*x\([0-9]*\).*/\1/p') -gt 480 ]" \
  || fail "the form did not open on the first start"
sleep 0.3

pw-record --target speaker -P '{ stream.capture.sink=true }' --rate 16000 --channels 1 --format s16 \
  "$tmp/heard.wav" >"$tmp/record.log" 2>&1 &
recorder=$!
pids+=($recorder)
sleep 0.5

xdotool windowfocus --sync "$win"
xdotool mousemove --window "$win" 200 111 click 1       # the host field, then along the fields
xdotool key Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab   # to Hear yourself
xdotool key Return
start=$(date +%s.%N)
sleep 0.5
pw-play --target micfeed "$tmp/said.wav" || fail "could not play into the microphone"
import -window root "$artifacts/gui-hear-yourself.png"
# 5 s of recording, then 5 s of playback, and a little more.
while python3 -c "import sys; sys.exit(0 if float('$(date +%s.%N)') - $start < 11.5 else 1)"; do sleep 0.2; done
kill "$recorder"
wait "$recorder" 2>/dev/null
cp "$tmp/heard.wav" "$artifacts/gui-hear-yourself.wav"

# The recording starts about 1 s before the press: up to 5.5 s the speakers must be
# silent (nothing is played while recording), after that the sentence comes back.
sox "$tmp/heard.wav" "$tmp/during.wav" trim 0 5.5 || fail "the speakers were not recorded"
sox "$tmp/heard.wav" "$tmp/after.wav" trim 5.5 || fail "the recording is too short"
during=$(python3 "$src/tests/e2e/audiocheck.py" level "$tmp/during.wav")
python3 -c "import json, sys; sys.exit(0 if json.loads('$during')['rmsDbfs'] < -60 else 1)" \
  || fail "the speakers played while the station recorded: $during"
found=$(python3 "$src/tests/e2e/audiocheck.py" match "$tmp/after.wav" "$tmp/said.wav") \
  || fail "the sentence did not come back: $found"

"$wm_delete" "$win" || fail "could not send WM_DELETE_WINDOW"
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && fail "the program did not end after its window was closed"
wait "$app"
status=$?
[ "$status" = 0 ] || fail "exit status $status"
echo "ok: Hear yourself recorded in silence and played the sentence back: $found"
