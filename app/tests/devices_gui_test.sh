#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

# The global push-to-talk key and the chosen speakers in the real window: Xvfb on a
# display it picks itself, a private sound server with an extra "USB headset", a local
# reflector, xdotool for the user's hands.
#
#   devices_gui_test.sh ORVALINK REFLECTOR WM_DELETE SOURCE_DIR
#
# The station starts on a configuration that chooses the headset and the key F9 (held).
# While another window (xmessage) has the focus, F9 held transmits (the activity log says
# "sending for ..."). The station plays on the headset; when the headset is unplugged it
# plays on the default speakers, and on the headset again once it is back, all without
# losing the session. Choosing the default speakers in the form applies on Save, without a
# restart or a reconnection. Screenshots go to SOURCE_DIR/artifacts/.
set -u

orvalink=$1
reflector=$2
wm_delete=$3
src=$4
artifacts=$src/artifacts
mkdir -p "$artifacts"

LIB_NAME=devgui LIB_LIMIT=90
source "$src/tests/lib.sh"
need Xvfb xdotool xmessage import python3 pw-cli pw-link

# ---- display, sound server with a headset, reflector ----
start_display

sound="$tmp/sound"
out=$(bash "$src/tools/soundserver.sh" start "$sound" "owner=$$" 2>"$tmp/soundserver.log") || fail "no sound server"
eval "$out"
on_exit+=("bash '$src/tools/soundserver.sh' stop '$sound' >/dev/null 2>&1")
plug_headset() {
  pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=headset
      node.description="USB headset" media.class=Audio/Sink object.linger=true audio.position=[MONO] }' \
    >>"$tmp/plug.log" 2>&1 || fail "could not make the headset"
}
plug_headset

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$reflector" --listen "127.0.0.1:$port" --key SECRET --ca-dir "$tmp/ca" --echo 0 >"$tmp/reflector.log" 2>&1 &
pids+=($!)
wait_until 10 grep -q listening "$tmp/reflector.log" || fail "the reflector did not start"

# ---- the station ----
mkdir -p "$tmp/home"
printf '{"host":"127.0.0.1","port":%s,"callsign":"Q0XYZ","authKey":"SECRET","talkGroup":91,"protocol":"v2","certificateDir":"%s","enableLogging":true,"logFile":"%s","outputDevice":"headset","pttKey":"F9"}\n' \
  "$port" "$tmp/certs" "$tmp/station.log" >"$tmp/home/.orvalink.json"
chmod 600 "$tmp/home/.orvalink.json"
HOME="$tmp/home" env -u DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE=1 "$orvalink" >"$tmp/orvalink.log" 2>&1 &
app=$!
pids+=($app)
win=$(window_of "$app") || fail "no orvalink window"
wait_until 15 grep -q ' connected$' "$tmp/station.log" || fail "the station did not connect"

# The nodes the station's playback stream writes to.
playback_to() {
  pw-link -l | awk -v want="$1" '
    /^[^ ]/ { node = $0; sub(/:.*/, "", node) }
    /\|<- orvalink:/ { if (node == want) found = 1 }
    END { exit !found }'
}
wait_until 10 playback_to headset || fail "the station does not play on the chosen headset: $(pw-link -l)"

# ---- F9 while another window has the focus ----
xmessage -geometry +600+0 "another program" &
pids+=($!)
other=""
for _ in $(seq 100); do
  other=$(xdotool search --classname xmessage 2>/dev/null | head -n 1) || true
  [ -n "$other" ] && break
  sleep 0.1
done
[ -n "$other" ] || fail "no xmessage window"
xdotool windowfocus --sync "$other"
[ "$(xdotool getwindowfocus)" = "$other" ] || fail "the other window did not take the focus"
xdotool keydown F9
sleep 1.5  # the key repeats meanwhile
import -window root "$artifacts/gui-global-key.png"
xdotool keyup F9
wait_until 10 grep -q 'sending for [0-9]* seconds\.$' "$tmp/station.log" || fail "F9 held in another window did not transmit"
[ "$(grep -c 'sending for' "$tmp/station.log")" = 1 ] || fail "one hold gave several transmissions"

# ---- the headset unplugged and plugged back in ----
pw-cli destroy headset >>"$tmp/plug.log" 2>&1 || fail "could not unplug the headset"
wait_until 10 playback_to speaker || fail "the station did not fall back to the default speakers: $(pw-link -l)"
sleep 0.3
import -window root "$artifacts/gui-headset-gone.png"
plug_headset
wait_until 10 playback_to headset || fail "the station did not come back to the headset: $(pw-link -l)"
grep -q 'disconnected' "$tmp/station.log" && fail "the session was lost on the way"

# ---- the form: back to the default speakers, applied on Save without a restart ----
xdotool windowfocus --sync "$win"
xdotool mousemove --window "$win" 380 40 click 1       # the gear
wait_until 10 sh -c "[ \$(xdotool getwindowgeometry $win | sed -n 's/.*Geometry: [0-9]*x\([0-9]*\).*/\1/p') -gt 480 ]" \
  || fail "the form did not open"
sleep 0.3
xdotool mousemove --window "$win" 200 111 click 1      # the host field, then along the fields
xdotool key Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab   # to the speakers list, past
xdotool key Tab Tab Tab                                 # the processing switches and Hear yourself
xdotool type Default                                    # the choice list picks by typing
xdotool key Tab Tab                                     # past the volume, into the key field
xdotool key Return
wait_until 10 sh -c "! grep -q outputDevice '$tmp/home/.orvalink.json'" \
  || fail "Save did not choose the default speakers: $(cat "$tmp/home/.orvalink.json")"
grep -q '"pttKey":"F9"' "$tmp/home/.orvalink.json" || fail "Save lost the key: $(cat "$tmp/home/.orvalink.json")"
wait_until 10 playback_to speaker || fail "the saved choice was not applied: $(pw-link -l)"
[ "$(grep -c ' connected$' "$tmp/station.log")" = 1 ] || fail "saving the speakers reconnected the session"

"$wm_delete" "$win" || fail "could not send WM_DELETE_WINDOW"
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && fail "the program did not end after its window was closed"
wait "$app"
status=$?
[ "$status" = 0 ] || fail "exit status $status"
echo "ok: global key from another window, headset chosen, unplugged and back, default chosen in the form"
