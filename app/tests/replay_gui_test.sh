#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

# Replay in the real window: Xvfb on a display it picks itself, a private sound server
# with a "USB headset" for the listener, a local reflector that logs every voice
# datagram, and xdotool for the user's hands.
#
#   replay_gui_test.sh ORVALINK REFLECTOR WM_DELETE SOURCE_DIR
#
# Two stations on one talk group: the talker holds Space while a spoken sentence goes
# into its microphone; the listener plays it on its headset. Then R in the listener's
# window plays the over again on the headset (the recording of the headset holds the
# sentence) while the reflector sees no voice datagram from the listener. Screenshots go
# to SOURCE_DIR/artifacts/.
set -u

orvalink=$1
reflector=$2
wm_delete=$3
src=$4
artifacts=$src/artifacts
mkdir -p "$artifacts"

LIB_NAME=replaygui LIB_LIMIT=100
source "$src/tests/lib.sh"
need Xvfb xdotool import python3 pw-cli pw-play pw-record espeak-ng sox
start_display

# ---- sound server with the listener's headset ----
sound="$tmp/sound"
out=$(bash "$src/tools/soundserver.sh" start "$sound" "owner=$$" 2>"$tmp/soundserver.log") || fail "no sound server"
eval "$out"
on_exit+=("bash '$src/tools/soundserver.sh' stop '$sound' >/dev/null 2>&1")
pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=headset
    node.description="USB headset" media.class=Audio/Sink object.linger=true audio.position=[MONO] }' \
  >"$tmp/plug.log" 2>&1 || fail "could not make the headset"

# ---- the sentence ----
espeak-ng -v en -s 150 -w "$tmp/raw.wav" "Quebec one talker, the replay test, please copy" >/dev/null 2>&1 \
  || fail "espeak-ng failed"
sox "$tmp/raw.wav" -r 16000 -c 1 -b 16 "$tmp/speech.wav" norm -3 || fail "sox failed"
length=$(sox --i -D "$tmp/speech.wav")

# ---- reflector ----
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$reflector" --listen "127.0.0.1:$port" --key SECRET --ca-dir "$tmp/ca" --echo 0 --log-voice \
  >"$tmp/reflector.log" 2>&1 &
pids+=($!)
wait_until 10 grep -q listening "$tmp/reflector.log" || fail "the reflector did not start"

# ---- two stations ----
station() {  # NAME CALLSIGN EXTRA-MEMBERS
  mkdir -p "$tmp/$1"
  printf '{"host":"127.0.0.1","port":%s,"callsign":"%s","authKey":"SECRET","talkGroup":91,"protocol":"v2","certificateDir":"%s","enableLogging":true,"logFile":"%s"%s}\n' \
    "$port" "$2" "$tmp/$1/certs" "$tmp/$1/station.log" "$3" >"$tmp/$1/.orvalink.json"
  chmod 600 "$tmp/$1/.orvalink.json"
  HOME="$tmp/$1" env -u DBUS_SESSION_BUS_ADDRESS -u XDG_STATE_HOME NO_AT_BRIDGE=1 "$orvalink" \
    >"$tmp/$1.log" 2>&1 &
}
station talker Q1TALK ''
talker=$!
pids+=($talker)
talker_win=$(window_of "$talker") || fail "no talker window"
station listener Q0XYZ ',"outputDevice":"headset"'
listener=$!
pids+=($listener)
listener_win=$(window_of "$listener") || fail "no listener window"
for who in talker listener; do
  wait_until 15 grep -q ' connected$' "$tmp/$who/station.log" || fail "the $who did not connect"
done

# ---- the over, heard live ----
xdotool windowfocus --sync "$talker_win"
xdotool keydown space
sleep 0.5
pw-play --target micfeed "$tmp/speech.wav" || fail "pw-play failed"
sleep 0.3
xdotool keyup space
wait_until 10 grep -q 'Q1TALK talked for' "$tmp/listener/station.log" || fail "the listener did not hear the over"
talker_voice=$(grep -c 'Q1TALK sent voice' "$tmp/reflector.log")
[ "$talker_voice" -gt 50 ] || fail "the reflector saw only $talker_voice voice datagrams of the talker"
# The room is free 3 s after the last voice: a datagram of the over that overtook its end
# on the way keeps it busy until then, and no replay starts while it is busy.
sleep 3.5

# ---- R in the listener's window ----
pw-record --target headset -P '{ stream.capture.sink=true }' --rate 16000 --channels 1 --format s16 \
  "$tmp/replay.wav" >"$tmp/record.log" 2>&1 &
recorder=$!
pids+=($recorder)
sleep 0.7
xdotool windowfocus --sync "$listener_win"
xdotool key r
sleep 1
import -window root "$artifacts/gui-replay.png"
sleep "$(python3 -c "print($length + 1)")"
kill -INT "$recorder"
wait "$recorder" 2>/dev/null
python3 "$src/tests/e2e/audiocheck.py" match "$tmp/replay.wav" "$tmp/speech.wav" >"$tmp/match.log" 2>&1 \
  || fail "the replay was not heard on the headset: $(cat "$tmp/match.log")"
listener_voice=$(grep -c 'Q0XYZ sent voice\|Q0XYZ ended its voice' "$tmp/reflector.log")
[ "$listener_voice" = 0 ] || fail "the replay sent $listener_voice voice datagrams"
grep -q 'sending for' "$tmp/listener/station.log" && fail "the listener transmitted"

for w in "$talker_win" "$listener_win"; do "$wm_delete" "$w" || fail "could not send WM_DELETE_WINDOW"; done
for app in "$talker" "$listener"; do
  ended_within 10 "$app" || fail "a program did not end after its window was closed"
  wait "$app"
  status=$?
  [ "$status" = 0 ] || fail "exit status $status"
done
echo "ok: R replayed the over on the headset ($(cat "$tmp/match.log")), no voice datagram left the listener"
