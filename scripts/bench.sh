#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

# Builds the benchmarks in release mode and runs them: the voice path against the bare
# codec (v2 and v3), sealing, the sound-device handlers, start-to-Connected, and voice
# through clean, moderate and rough network conditions (network_bench), and the
# microphone's processing beside the encoder with its figures on a fixture (mic_bench).
# Extra arguments go to every benchmark (e.g. --benchmark_filter=Receive).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)" >/dev/null
for b in build-bench/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.5 "$@"
done

echo "== whole stations (two windows, sound server, reflector)"
bench/e2e_bench.py --build build-bench
