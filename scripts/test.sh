#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

# Sets up the machine and runs every test: the normal build (unit, concurrency, window,
# page and sound-device tests), the clang build of the program and the reflector (every
# warning and the lock checks of -Wthread-safety are errors) and the layout check of
# .clang-format, the unit and concurrency tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the concurrency tests under
# ThreadSanitizer, then every fuzz target for 20 s. Any failure, sanitizer report or
# fuzzing finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
# Most tests wait on sockets and devices rather than compute: run more of them than cores.
testjobs=$(( jobs < 4 ? 4 : jobs ))
# The same options as the test presets carry; exported here also for the test listing
# that runs at build time.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# The trees and their test selections are the presets of CMakePresets.json: release
# (build-test, every test), clang (build-clang, no tests), debug-asan (build-asan, unit and
# concurrency) and tsan (build-tsan, concurrency). The sanitizer trees build without optimisation and with
# line tables only, which halves their build time.
build() {  # preset
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j"$jobs" >/dev/null
}

echo "== build (normal)"
build release
echo "== tests (normal)"
ctest --preset release -j"$testjobs"

# The program and the reflector, where the locks are: about 1 min on 2 cores.
echo "== build (clang: warnings and lock checks are errors)"
build clang
# The C++ sources follow .clang-format; --dry-run lists what would change.
echo "== layout (clang-format)"
git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format --dry-run --Werror

echo "== build (address,undefined)"
build debug-asan
echo "== tests (address,undefined)"
ctest --preset debug-asan -j"$testjobs"

echo "== build (thread)"
build tsan
echo "== tests (thread)"
ctest --preset tsan -j"$testjobs"

echo "== fuzz (20 s per target)"
scripts/fuzz.sh 20
