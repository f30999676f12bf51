#!/usr/bin/env bash
# Installs what is missing, builds the program in release mode and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/run_target.sh
bash scripts/deps.sh
# An existing tree keeps its settings: scripts/try.sh builds its sandbox in this tree too.
if [[ -f build/release/CMakeCache.txt ]]; then
    cmake -S . -B build/release >/dev/null
else
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBISEND_BUILD_TESTS=OFF >/dev/null
fi
cmake --build build/release --target "$ORBISEND_RUN_TARGET"
exec "build/release/$ORBISEND_RUN_EXECUTABLE" "$@"
