#!/usr/bin/env bash
# Sets up, builds and starts the station. Arguments go to the program (e.g. -c FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target orvalink orvalink-reflector >/dev/null
exec build/app/orvalink "$@"
