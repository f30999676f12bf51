#!/usr/bin/env bash
# Installs what is missing, builds everything (tests and benchmarks included) and runs every test.
# A second tree built with ThreadSanitizer runs the tests labelled "tsan".
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
jobs=$(nproc)

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORBISEND_WERROR=ON >/dev/null
cmake --build build/test -j "$jobs"
(cd build/test && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs" --timeout 300)

# -O1 without debug info keeps the sanitizer build quick; TSan reports still name functions.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS=-O1 -DORBISEND_SANITIZE=thread \
    -DORBISEND_TSAN_ONLY=ON -DORBISEND_WERROR=ON >/dev/null
cmake --build build/tsan -j "$jobs"
root=$PWD
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
    QT_QPA_PLATFORM=offscreen \
    ctest --output-on-failure -L tsan -j "$jobs" --timeout 300)
