#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

# Makes the microphone fixtures in DIR: speech.raw (a spoken sentence with pauses between
# words, led and followed by silence) and fan.raw (fan-like noise: pink noise shaped
# toward the low end with a blade hum), both 16 kHz mono signed 16-bit little-endian.
# The same input always gives the same files (sox's repeatable mode).
set -euo pipefail
dir=${1:?usage: make_fixture.sh DIR}
mkdir -p "$dir"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
espeak-ng -v en -s 150 -g 15 -w "$tmp/voice.wav" \
  "Q one A B C, testing the microphone. The fan here runs all day."
sox -R "$tmp/voice.wav" -r 16000 -c 1 -b 16 "$tmp/voice16.wav" norm -3 pad 1.0 0.6
sox -R "$tmp/voice16.wav" -t raw -e signed -b 16 -L "$dir/speech.raw"
len=$(soxi -D "$tmp/voice16.wav")
sox -R -n -r 16000 -c 1 -b 16 "$tmp/broad.wav" synth "$len" pinknoise lowpass 1800 highpass 90 norm -6
sox -R -n -r 16000 -c 1 -b 16 "$tmp/hum.wav" synth "$len" sine 120 sine 240 remix 1,2 norm -6
sox -R -m -v 1 "$tmp/broad.wav" -v 0.25 "$tmp/hum.wav" -t raw -e signed -b 16 -L "$dir/fan.raw" norm -6
