#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

# Private PipeWire sound server with virtual devices, for tests on machines without
# a sound card. Everything lives under DIR; nothing touches the user's own session.
#
#   soundserver.sh start DIR [loop] [pulse] [owner=PID]
#       start the server and print the environment to export; with owner=PID the
#       server stops by itself once process PID is gone (a crashed test); with
#       "pulse" it also serves the PulseAudio client API (pipewire-pulse)
#   soundserver.sh stop DIR
#       stop everything started under DIR
#
# Devices: "speaker" (null sink, default output, mono) and "mic" (default input, mono).
# Sound played into the sink "micfeed" comes out of "mic":
#   pw-play --target micfeed in.wav
# Record what is played on the speakers:
#   pw-record --target speaker -P '{ stream.capture.sink=true }' out.wav
# With "loop", the speaker's monitor is also fed back into the microphone.
#
# Output of start: lines "export NAME=VALUE" (eval them, or parse them).
set -u

usage() { echo "usage: $0 start DIR [loop] [pulse] [owner=PID] | stop DIR" >&2; exit 2; }

[ $# -ge 2 ] || usage
cmd=$1
dir=$2
case "$dir" in
  *[!A-Za-z0-9_./-]*|"") echo "soundserver: DIR must be a plain path" >&2; exit 2 ;;
esac
run="$dir/run"
pids="$dir/pids"

for tool in pipewire wireplumber pw-cli pw-loopback wpctl dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "soundserver: $tool is not installed" >&2; exit 3; }
done

stop() {
  [ -f "$pids" ] || return 0
  if [ -f "$dir/watch.pid" ]; then
    [ "$(cat "$dir/watch.pid")" != "$BASHPID" ] && kill "$(cat "$dir/watch.pid")" 2>/dev/null
    rm -f "$dir/watch.pid"
  fi
  # Reverse order of start: clients first, the bus last.
  for pid in $(tac "$pids"); do
    kill "$pid" 2>/dev/null
  done
  for pid in $(tac "$pids"); do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null
  done
  rm -f "$pids"
}

# wait_for DESCRIPTION COMMAND...: retry COMMAND for up to 20 s. The session manager
# can take more than 5 s to choose the default devices while a full test run starts
# many servers at once.
wait_for() {
  local what=$1; shift
  for _ in $(seq 400); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "soundserver: timed out waiting for $what (logs in $dir)" >&2
  stop
  exit 1
}

default_is() { wpctl inspect "$1" 2>/dev/null | grep -q "node.name = \"$2\""; }

start() {
  local loop="" owner="" pulse=""
  for arg in "$@"; do
    case "$arg" in
      loop) loop=1 ;;
      pulse) pulse=1 ;;
      owner=[0-9]*) owner=${arg#owner=} ;;
      "") ;;
      *) usage ;;
    esac
  done
  [ -f "$pids" ] && stop
  mkdir -p "$run" && chmod 700 "$run" || exit 1
  export XDG_RUNTIME_DIR
  XDG_RUNTIME_DIR=$(cd "$run" && pwd)
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
  # The session manager keeps what it learns of streams (their volumes, the devices
  # they were moved to) under DIR too, not in the user's own state.
  mkdir -p "$dir/state" || exit 1
  export XDG_STATE_HOME
  XDG_STATE_HOME=$(cd "$dir/state" && pwd)
  unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR PULSE_SERVER PULSE_RUNTIME_PATH JACK_DEFAULT_SERVER
  : >"$pids"

  dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile \
    </dev/null >"$dir/dbus.log" 2>&1 &
  echo $! >>"$pids"
  wait_for "the session bus" test -S "$XDG_RUNTIME_DIR/bus"

  pipewire </dev/null >"$dir/pipewire.log" 2>&1 &
  echo $! >>"$pids"
  wait_for "pipewire" test -S "$XDG_RUNTIME_DIR/pipewire-0"

  wireplumber </dev/null >"$dir/wireplumber.log" 2>&1 &
  echo $! >>"$pids"

  # The session manager makes the devices of the highest priority the defaults: these
  # two win over its own stand-in sink and over the sink side of the loop, whichever
  # it sees first.
  pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=speaker
      node.description=speaker media.class=Audio/Sink object.linger=true
      audio.position=[MONO] priority.session=2000 }' >"$dir/speaker.log" 2>&1 || { stop; exit 1; }

  pw-loopback -m '[ MONO ]' \
    --capture-props='media.class=Audio/Sink node.name=micfeed node.description=micfeed audio.position=[MONO]' \
    --playback-props='media.class=Audio/Source node.name=mic node.description=mic audio.position=[MONO] priority.session=2000' \
    </dev/null >"$dir/mic.log" 2>&1 &
  echo $! >>"$pids"

  wait_for "the default sink" default_is @DEFAULT_AUDIO_SINK@ speaker
  wait_for "the default source" default_is @DEFAULT_AUDIO_SOURCE@ mic

  if [ -n "$loop" ]; then
    pw-loopback -m '[ MONO ]' \
      --capture-props='stream.capture.sink=true target.object=speaker node.name=speakerloop audio.position=[MONO] node.dont-reconnect=true' \
      --playback-props='target.object=micfeed node.name=speakerloop.out audio.position=[MONO] node.dont-reconnect=true' \
      </dev/null >"$dir/loop.log" 2>&1 &
    echo $! >>"$pids"
    wait_for "the speaker loop" sh -c "pw-link -l | grep -q speakerloop"
  fi

  if [ -n "$pulse" ]; then
    command -v pipewire-pulse >/dev/null || { echo "soundserver: pipewire-pulse is not installed" >&2; stop; exit 3; }
    pipewire-pulse </dev/null >"$dir/pulse.log" 2>&1 &
    echo $! >>"$pids"
    wait_for "pipewire-pulse" test -S "$XDG_RUNTIME_DIR/pulse/native"
  fi

  if [ -n "$owner" ]; then
    (
      while kill -0 "$owner" 2>/dev/null && [ -f "$pids" ]; do sleep 1; done
      stop
    ) </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/watch.pid"
  fi

  echo "export XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"
  echo "export DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
}

case "$cmd" in
  start) shift 2; start "$@" ;;
  stop) stop ;;
  *) usage ;;
esac
