#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

# Talk groups in the real window: Xvfb on a display it picks itself, a private sound
# server, a local reflector with an echo talk group, xdotool for the user's hands.
#
#   talkgroups_gui_test.sh ORVALINK REFLECTOR WM_DELETE SOURCE_DIR
#
# The station starts in talk group 91 with two favourites, "Net" (91) and "Echo test"
# (9990). Ctrl+2 joins favourite 2 on the same connection (one login, one "connected" in
# the activity log, the reflector's note of the selection, the title and the file's
# talkGroup follow), and voice of the new group is then played: an over sent into the
# echo group comes back and is heard on the station's speakers (the recording holds the
# microphone's 440 Hz tone). The configuration form opened on this 768 px high screen
# is held to it with Save in view, and closing it gives the window its size back.
# Screenshots go to SOURCE_DIR/artifacts/.
set -u

orvalink=$1
reflector=$2
wm_delete=$3
src=$4
artifacts=$src/artifacts
mkdir -p "$artifacts"

LIB_NAME=tggui LIB_LIMIT=110
source "$src/tests/lib.sh"
need Xvfb xdotool import python3 pw-play pw-record
start_display

sound="$tmp/sound"
out=$(bash "$src/tools/soundserver.sh" start "$sound" "owner=$$" 2>"$tmp/soundserver.log") || fail "no sound server"
eval "$out"
on_exit+=("bash '$src/tools/soundserver.sh' stop '$sound' >/dev/null 2>&1")

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$reflector" --listen "127.0.0.1:$port" --key SECRET --ca-dir "$tmp/ca" --echo 9990 >"$tmp/reflector.log" 2>&1 &
pids+=($!)
wait_until 10 grep -q listening "$tmp/reflector.log" || fail "the reflector did not start"

# ---- the station in talk group 91 ----
mkdir -p "$tmp/home"
config=$tmp/home/.orvalink.json
# noiseSuppression off: the microphone's steady tone is what noise suppression takes for
# the room's noise and removes (speech passes; see the microphone tests).
printf '{"host":"127.0.0.1","port":%s,"callsign":"Q0XYZ","authKey":"SECRET","talkGroup":91,"protocol":"v2","certificateDir":"%s","enableLogging":true,"logFile":"%s","noiseSuppression":false,"favorites":[{"talkGroup":91,"name":"Net"},{"talkGroup":9990,"name":"Echo test"}]}\n' \
  "$port" "$tmp/certs" "$tmp/station.log" >"$config"
chmod 600 "$config"
HOME="$tmp/home" env -u DBUS_SESSION_BUS_ADDRESS -u XDG_STATE_HOME NO_AT_BRIDGE=1 "$orvalink" >"$tmp/orvalink.log" 2>&1 &
app=$!
pids+=($app)
win=$(window_of "$app") || fail "no orvalink window"
wait_until 15 grep -q ' connected$' "$tmp/station.log" || fail "the station did not connect"
title() { xdotool getwindowname "$win"; }
title_is() { [ "$(title)" = "$1" ]; }
wait_until 5 title_is "orvalink — Connected — TG 91 Net" || fail "window title: $(title)"

# ---- Ctrl+2: favourite 2, on the same connection ----
xdotool windowfocus --sync "$win"
xdotool key --clearmodifiers ctrl+2
wait_until 5 title_is "orvalink — Connected — TG 9990 Echo test" || fail "Ctrl+2 did not switch: $(title)"
wait_until 5 grep -q 'Q0XYZ selected talk group 9990' "$tmp/reflector.log" || fail "the reflector saw no selection"
wait_until 5 grep -q '"talkGroup":9990,' "$config" || fail "the file keeps $(cat "$config")"
grep -q '"favorites":\[{"talkGroup":91,"name":"Net"},{"talkGroup":9990,"name":"Echo test"}\]' "$config" \
  || fail "the favourites were not kept: $(cat "$config")"
logins=$(grep -c 'logged in' "$tmp/reflector.log")
[ "$logins" = 1 ] || fail "$logins logins: the switch logged in again"
[ "$(grep -c ' connected$' "$tmp/station.log")" = 1 ] || fail "the station connected again"
grep -q 'disconnected' "$tmp/station.log" && fail "the station disconnected for the switch"
import -window root "$artifacts/tggui-switched.png"

# ---- voice of the new group is played: the echo of an over ----
python3 - "$tmp/tone.wav" <<'EOF'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
    w.writeframes(b"".join(struct.pack("<h", int(9000 * math.sin(2 * math.pi * 440 * i / 16000))) for i in range(16000 * 3)))
EOF
pw-record --target speaker -P '{ stream.capture.sink=true }' --rate 16000 --channels 1 --format s16 "$tmp/heard.wav" \
  >"$tmp/record.log" 2>&1 &
recorder=$!
pids+=($recorder)
pw-play --target micfeed "$tmp/tone.wav" >"$tmp/play.log" 2>&1 &
pids+=($!)
sleep 0.5
xdotool windowfocus --sync "$win"
xdotool keydown space
sleep 1.5
xdotool keyup space
wait_until 5 grep -q 'sending for [0-9]* seconds\.$' "$tmp/station.log" || fail "no over in the log"
sleep 3   # the echo follows the over
kill -INT "$recorder"
wait "$recorder" 2>/dev/null
heard=$(python3 - "$tmp/heard.wav" <<'EOF'
import array, math, sys, wave
with wave.open(sys.argv[1], "rb") as w:
    rate = w.getframerate()
    s = array.array("h", w.readframes(w.getnframes()))
# The half second where the microphone's 440 Hz is loudest: the level of that tone
# alone (Goertzel), so that the courtesy tones around the echo do not count, and the
# share of the half second's sound it holds.
n = rate // 2
coeff = 2 * math.cos(2 * math.pi * 440 / rate)
best, share = 0.0, 0.0
for i in range(0, max(1, len(s) - n), rate // 10):
    q1 = q2 = 0.0
    for x in s[i:i + n]:
        q1, q2 = x + coeff * q1 - q2, q1
    power = q1 * q1 + q2 * q2 - coeff * q1 * q2          # |X(440)|^2
    rms440 = math.sqrt(2 * power) / n                     # RMS of the 440 Hz part
    total = math.sqrt(sum(x * x for x in s[i:i + n]) / n)
    if rms440 > best:
        best, share = rms440, (rms440 / total) ** 2 if total else 0
db = 20 * math.log10(best / 32768) if best > 0 else -200
print(f"{db:.1f} {100 * share:.0f}")
EOF
)
level=${heard% *}
share=${heard#* }
python3 -c "import sys; sys.exit(0 if float('$level') > -30 and float('$share') >= 50 else 1)" \
  || fail "the speakers played no echo of the new group (440 Hz at its loudest: $level dBFS, $share % of that half second)"

# ---- the form on this 768 px screen: held to it, Save in view, the size back after ----
geometry() { xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: //p'; }
before=$(geometry)
xdotool mousemove --window "$win" 380 40 click 1   # the gear
grown() { [ "$(geometry)" != "$before" ]; }
wait_until 10 grown || fail "the form did not open (window $(geometry))"
sleep 0.5
h=$(geometry | cut -dx -f2)
[ "$h" -le 768 ] || fail "the form made the window $h px high on a 768 px screen"
[ "$h" -ge 700 ] || fail "the window did not grow to the screen ($h px)"
import -window root "$artifacts/tggui-form.png"
# Save's green in the window's lowest 80 px.
import -window "$win" -crop "420x80+0+$((h - 80))" -depth 8 txt:- 2>/dev/null | grep -qi '#2D6A4F' \
  || fail "Save is not in view at the bottom of the window"
xdotool key Escape
back() { [ "$(geometry)" = "$before" ]; }
wait_until 5 back || fail "closing the form left the window at $(geometry), not $before"

"$wm_delete" "$win" || fail "could not close the window"
ended_within 10 "$app" || fail "the program did not end after its window was closed"
wait "$app"
status=$?
[ "$status" = 0 ] || fail "exit status $status"
echo "ok: Ctrl+2 switched on the same connection, the new group's voice played (440 Hz at $level dBFS, $share % of the sound), the form fits"
