#!/usr/bin/env bash
# Sets up the machine and runs every test: the normal build (unit, concurrency, window,
# page and sound-device tests), the unit and concurrency tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the concurrency tests under
# ThreadSanitizer, then every fuzz target for 20 s. Any failure, sanitizer report or
# fuzzing finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
# Most tests wait on sockets and devices rather than compute: run more of them than cores.
testjobs=$(( jobs < 4 ? 4 : jobs ))
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

build() {  # dir, cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
}
# Sanitizer trees: no optimisation and line tables only, which halves their build time.
sanitized=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" -DORVA_GUI=OFF -DORVA_BENCH=OFF)

echo "== build (normal)"
build build-test -DCMAKE_BUILD_TYPE=Release
echo "== tests (normal)"
ctest --test-dir build-test --output-on-failure -j"$testjobs" --timeout 300

echo "== build (address,undefined)"
build build-asan -DORVA_SANITIZE=address,undefined "${sanitized[@]}"
echo "== tests (address,undefined)"
ctest --test-dir build-asan --output-on-failure -j"$testjobs" -L 'unit|concurrency' --timeout 300

echo "== build (thread)"
build build-tsan -DORVA_SANITIZE=thread "${sanitized[@]}"
echo "== tests (thread)"
ctest --test-dir build-tsan --output-on-failure -j"$testjobs" -L concurrency --timeout 300

echo "== fuzz (20 s per target)"
scripts/fuzz.sh 20
