#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

# Builds the libFuzzer targets of fuzz/ (clang-19, ASan + UBSan) in build-fuzz and runs
# each for SECONDS (default 60), as many at once as there are cores. Each run starts
# from the committed seeds plus what earlier runs kept in build-fuzz/corpus/<target>.
# A crash, sanitizer report, time-out or broken property fails the run; the input is
# left in build-fuzz/findings/<target>/ and the log in build-fuzz/logs/<target>.log.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then targets=(config frames messages datagram cert opus); fi
jobs=${FUZZ_JOBS:-$(nproc)}
out=build-fuzz

CC=clang-19 CXX=clang++-19 cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_FUZZ=ON \
  -DORVA_GUI=OFF -DORVA_BENCH=OFF >/dev/null
cmake --build "$out" --target fuzzers -j"$(nproc)" >/dev/null

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run() {  # target
  local t=$1 corpus="$out/corpus/$1" findings="$out/findings/$1/" dict=()
  mkdir -p "$corpus" "$findings" "$out/logs"
  [[ -f fuzz/dict/$t.dict ]] && dict=(-dict="fuzz/dict/$t.dict")
  if "$out/fuzz/fuzz_$t" "$corpus" "fuzz/corpus/$t" "${dict[@]}" -max_total_time="$seconds" \
      -timeout=20 -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$findings" \
      >"$out/logs/$t.log" 2>&1; then
    echo "$t: ok, $(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$out/logs/$t.log" | grep -Eo '[0-9]+$') runs," \
         "$(grep -E '#[0-9]+.*(cov|DONE)' "$out/logs/$t.log" | tail -1 | grep -Eo 'cov: [0-9]+ ft: [0-9]+')"
  else
    echo "$t: FAILED (log $out/logs/$t.log, input in $findings)"
    grep -E 'property violated|ERROR:|SUMMARY:' "$out/logs/$t.log" | head -5 | sed 's/^/  /'
    return 1
  fi
}

failed=0
pids=()
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || failed=1; done
  run "$t" &
done
while (($(jobs -rp | wc -l) > 0)); do wait -n || failed=1; done
exit $failed
