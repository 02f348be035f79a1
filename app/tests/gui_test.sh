#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

# The real program in a real window: Xvfb on a free display, a private sound server,
# a local reflector, and xdotool for the user's hands.
#
#   gui_test.sh ORVALINK REFLECTOR WM_DELETE SOURCE_DIR
#
# First start without a configuration file shows the form (the window grows to fit it)
# with the focus in its first field; the test types into it and saves, the station
# connects (its activity log says "connected", the window title carries the state), and
# a held Space transmits: a second station on the same talk group logs the first one's
# callsign as a talker, so the reflector received and relayed its voice; when another
# window takes the focus while Space is held, the over ends within a second. Closing the
# windows ends both programs with status 0; a window resized by the user comes back at
# that size on the next start (an XDG state file, not the configuration). SIGTERM and
# SIGINT end the program as closing the window does: an over held at that moment ends in
# the log, and the status is 0. Screenshots go to SOURCE_DIR/artifacts/.
set -u

orvalink=$1
reflector=$2
wm_delete=$3
src=$4
artifacts=$src/artifacts
mkdir -p "$artifacts"

LIB_NAME=gui
source "$src/tests/lib.sh"
need Xvfb xdotool import python3
start_display

# ---- sound server (without it the station must report the audio device) ----
have_sound=0
sound="$tmp/sound"
if out=$(bash "$src/tools/soundserver.sh" start "$sound" 2>"$tmp/soundserver.log"); then
  eval "$out"
  have_sound=1
  on_exit+=("bash '$src/tools/soundserver.sh' stop '$sound' >/dev/null 2>&1")
else
  echo "note: no sound server ($(tail -n 1 "$tmp/soundserver.log")); checking the audio-failure path" >&2
fi

# ---- reflector ----
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$reflector" --listen "127.0.0.1:$port" --key SECRET --ca-dir "$tmp/ca" --echo 0 >"$tmp/reflector.log" 2>&1 &
pids+=($!)
wait_until 10 grep -q listening "$tmp/reflector.log" || fail "the reflector did not start"

# ---- first start: no configuration file ----
mkdir -p "$tmp/home"
# The program needs only the sound server's runtime directory; without a session bus GTK
# starts no accessibility bus either.
run_station() { exec env -u DBUS_SESSION_BUS_ADDRESS -u XDG_STATE_HOME NO_AT_BRIDGE=1 "$@"; }
state_file=$tmp/home/.local/state/orvalink/window.json
HOME="$tmp/home" run_station "$orvalink" >"$tmp/orvalink.log" 2>&1 &
app=$!
pids+=($app)
win=$(window_of "$app")
[ -n "$win" ] || fail "no orvalink window"
xdotool windowfocus --sync "$win"

height() { xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: [0-9]*x\([0-9]*\).*/\1/p'; }
taller() { [ "$(height)" -gt 480 ]; }
initial() { [ "$(xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: //p')" = "420x480" ]; }
# The form opens by itself and the window is fitted to it.
wait_until 15 taller || fail "the form did not open (window $(height) high)"
sleep 0.3
import -window root "$artifacts/gui-first-start.png"

# ---- fill and save the form ----
# In the 420 px wide form the "Enable logging" row is at y=576 and the log file field
# at y=640.
field() {  # replaces the focused field's text
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 25 "$1"
}
# The clicks come first: a click can overtake keys the web view has not yet taken, so
# every key that fills the form follows the last click, in one stream, walking the
# fields backwards from the log file to the host.
xdotool mousemove --window "$win" 60 576 click 1          # the label ticks the box
xdotool mousemove --window "$win" 200 640 click 1          # into the log file field
field "$tmp/station.log";            xdotool key shift+Tab shift+Tab   # back past the box
field "$tmp/certs";                  xdotool key shift+Tab
xdotool type v2;                     xdotool key shift+Tab # the choice list picks by typing
field 91;                            xdotool key shift+Tab shift+Tab   # past the Show button
field SECRET;                        xdotool key shift+Tab
field q0xyz;                         xdotool key shift+Tab
field "$port";                       xdotool key shift+Tab
field 127.0.0.1
xdotool key Return

wait_until 10 test -f "$tmp/home/.orvalink.json" || fail "Save wrote no configuration file"
cat "$tmp/home/.orvalink.json" >"$tmp/saved-config.log"
want="{\"host\":\"127.0.0.1\",\"port\":$port,\"callsign\":\"Q0XYZ\",\"authKey\":\"SECRET\",\"talkGroup\":91,\"protocol\":\"v2\",\"certificateDir\":\"$tmp/certs\",\"enableLogging\":true,\"logFile\":\"$tmp/station.log\"}"
[ "$(cat "$tmp/home/.orvalink.json")" = "$want" ] || fail "saved configuration differs: $(cat "$tmp/home/.orvalink.json") want $want"
[ "$(stat -c %a "$tmp/home/.orvalink.json")" = 600 ] || fail "configuration file mode is not 0600"
wait_until 5 initial || fail "closing the form did not restore 420x480 (now $(xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: //p'))"
[ -e "$state_file" ] && fail "the window size was written before the window closed"

title() { xdotool getwindowname "$win"; }
title_is() { [ "$(title)" = "$1" ]; }

if [ "$have_sound" = 1 ]; then
  wait_until 15 grep -q ' connected$' "$tmp/station.log" || fail "the station did not connect"
  wait_until 5 title_is "orvalink — Connected — TG 91" || fail "window title: $(title)"
  sleep 0.3
  import -window root "$artifacts/gui-connected.png"

  # ---- a second station listening on the same talk group ----
  printf '{"host":"127.0.0.1","port":%s,"callsign":"Q1ABC","authKey":"SECRET","talkGroup":91,"protocol":"v2","certificateDir":"%s","enableLogging":true,"logFile":"%s"}\n' \
    "$port" "$tmp/certs-listener" "$tmp/listener.log" >"$tmp/listener.json"
  chmod 600 "$tmp/listener.json"
  run_station "$orvalink" -c "$tmp/listener.json" >"$tmp/listener-out.log" 2>&1 &
  listener=$!
  pids+=($listener)
  lwin=$(window_of "$listener")
  [ -n "$lwin" ] || fail "no window for the listening station"
  xdotool windowmove "$lwin" 440 0   # side by side in the screenshots
  wait_until 15 grep -q ' connected$' "$tmp/listener.log" || fail "the listening station did not connect"

  # ---- talk: Space held (Xvfb repeats the key) ----
  xdotool windowfocus --sync "$win"
  xdotool keydown space
  sleep 2
  import -window root "$artifacts/gui-transmitting.png"
  xdotool keyup space
  wait_until 10 grep -q 'sending for [0-9]* seconds\.$' "$tmp/station.log" || fail "no transmission in the log"
  wait_until 10 grep -q 'Q0XYZ talked for [0-9]* seconds\.$' "$tmp/listener.log" || fail "the other station heard no voice"
  grep -q 'talked' "$tmp/station.log" && fail "the station logged a talker while it was talking itself"

  # ---- another window takes the focus while Space is held: the over ends at once ----
  # The key's release then goes to the other window; the station must not stay keyed.
  ptt_red() { import -window "$win" -crop 1x480+210+0 -depth 8 txt:- 2>/dev/null | grep -qi '#9B2226'; }
  overs() { grep -c 'sending for [0-9]* seconds\.$' "$tmp/station.log"; }
  more_overs() { [ "$(overs)" -gt "$1" ]; }
  xmessage -geometry +600+500 "another program" >"$tmp/xmessage.log" 2>&1 &
  pids+=($!)
  other_window() { xdotool search --classname xmessage | head -n 1 | grep .; }
  wait_until 10 other_window || fail "no xmessage window"
  other=$(other_window)
  before=$(overs)
  xdotool windowfocus --sync "$win"
  xdotool keydown space
  wait_until 5 ptt_red || fail "holding Space did not transmit"
  xdotool windowfocus --sync "$other"
  wait_until 1 more_overs "$before" || fail "still transmitting a second after another window took the focus"
  wait_until 1 eval '! ptt_red' || fail "the button still shows a transmission after the focus went away"
  import -window root "$artifacts/gui-focus-lost.png"
  xdotool keyup space

  "$wm_delete" "$lwin" || fail "could not close the listening station"
  for _ in $(seq 100); do kill -0 "$listener" 2>/dev/null || break; sleep 0.1; done
  wait "$listener"
  status=$?
  [ "$status" = 0 ] || fail "the listening station ended with status $status"
else
  sleep 3
  title_is "orvalink — Disconnected — TG 91" || fail "window title: $(title)"
  import -window root "$artifacts/gui-no-audio.png"
  grep -q connected "$tmp/station.log" 2>/dev/null && fail "connected although the audio device could not be opened"
fi

# ---- the user resizes the window, then closes it like a window manager does ----
xdotool windowsize "$win" 460 600
sized() { [ "$(xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: //p')" = "460x600" ]; }
wait_until 5 sized || fail "the window did not take 460x600"
close_app() {  # close_app PID WINDOW
  "$wm_delete" "$2" || fail "could not send WM_DELETE_WINDOW"
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$1" 2>/dev/null && fail "the program did not end after its window was closed"
  wait "$1"
  status=$?
  [ "$status" = 0 ] || fail "exit status $status"
}
close_app "$app" "$win"
[ "$(cat "$state_file" 2>/dev/null)" = '{"height":600,"width":460}' ] || fail "window state file: $(cat "$state_file" 2>&1)"
grep -q '"width"' "$tmp/home/.orvalink.json" && fail "the window size went into the configuration file"

# ---- the next start comes back at that size ----
HOME="$tmp/home" run_station "$orvalink" >"$tmp/orvalink-again.log" 2>&1 &
app=$!
pids+=($app)
win=$(window_of "$app")
[ -n "$win" ] || fail "no orvalink window on the second start"
wait_until 5 sized || fail "the second start did not come back at 460x600 (now $(xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: //p'))"
close_app "$app" "$win"

# ---- a state file that is not a size is ignored ----
echo '{"width":"wide","height":600' >"$state_file"
HOME="$tmp/home" run_station "$orvalink" >"$tmp/orvalink-third.log" 2>&1 &
app=$!
pids+=($app)
win=$(window_of "$app")
[ -n "$win" ] || fail "no orvalink window with a broken state file"
wait_until 5 initial || fail "a broken state file gave $(xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: //p')"
close_app "$app" "$win"

# ---- ended while transmitting: by SIGTERM, by SIGINT and by closing the window ----
# Each ends the over with its end of voice (the log's "sending for"), then the program,
# with status 0, within a few seconds.
if [ "$have_sound" = 1 ]; then
  for how in TERM INT close; do
    HOME="$tmp/home" run_station "$orvalink" >"$tmp/orvalink-$how.log" 2>&1 &
    app=$!
    pids+=($app)
    win=$(window_of "$app") || fail "no orvalink window ($how)"
    wait_until 15 title_is "orvalink — Connected — TG 91" || fail "not connected before $how: $(title)"
    before=$(overs)
    xdotool windowfocus --sync "$win"
    xdotool keydown space
    wait_until 5 ptt_red || fail "holding Space did not transmit ($how)"
    case $how in
      close) "$wm_delete" "$win" || fail "could not send WM_DELETE_WINDOW" ;;
      *) kill -s "$how" "$app" ;;
    esac
    ended_within 5 "$app" || fail "still running 5 s after $how"
    wait "$app"
    status=$?
    xdotool keyup space
    [ "$status" = 0 ] || fail "ended by $how with status $status"
    more_overs "$before" || fail "the over held at $how was not ended in the log"
  done
fi
echo "ok: form, save, connect, talk, size memory, close and end signals (sound server: $have_sound)"
