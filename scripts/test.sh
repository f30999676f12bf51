#!/usr/bin/env bash
# Installs what is missing, builds everything (tests and benchmarks included) and runs every test.
# A second tree built with ThreadSanitizer runs the tests labelled "tsan".
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/run_target.sh
bash scripts/deps.sh test
jobs=$(nproc)

# The window in a file of its own, as the package has it: the tests and the package check then run the
# program the way the installed service and window run.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORBISEND_WERROR=ON -DORBISEND_WINDOW_MODULE=ON >/dev/null
cmake --build build/test -j "$jobs"
(cd build/test && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs" --timeout 300)

# The run command's target, built as the run command builds it, must be the file it starts: start that
# file offscreen for a moment. Still running when the moment ends (124) or a clean exit is a start; "not
# found" (127), "not executable" (126) or a crash fails. It runs in a home of its own with every service
# address on a closed loopback port, so it neither touches the user's settings nor leaves the machine.
cmake --build build/test --target "$ORBISEND_RUN_TARGET"
smoke=$(mktemp -d)
trap 'rm -rf "$smoke"' EXIT
source scripts/closed_env.sh
closed_env "$smoke"
status=0
env -u DISPLAY -u WAYLAND_DISPLAY "${closed_env[@]}" \
    timeout -k 5 5 "build/test/$ORBISEND_RUN_EXECUTABLE" >"$smoke/out.txt" 2>&1 || status=$?
if [[ $status -ne 0 && $status -ne 124 && $status -ne 137 ]]; then
    echo "The run command's executable build/test/$ORBISEND_RUN_EXECUTABLE did not start (status $status):" >&2
    cat "$smoke/out.txt" >&2
    exit 1
fi

# The Debian package, made from this tree the way the package script makes it from its Release tree, with
# its content, the program inside it, lintian and appstreamcli checked.
rm -f build/test/package/orbisend_*.deb
(cd build/test && cpack -G DEB >/dev/null)
bash scripts/check_package.sh build/test/package/orbisend_*.deb

# -O1 without debug info keeps the sanitizer build quick; TSan reports still name functions.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS=-O1 -DORBISEND_SANITIZE=thread \
    -DORBISEND_TSAN_ONLY=ON -DORBISEND_WERROR=ON >/dev/null
cmake --build build/tsan -j "$jobs"
root=$PWD
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
    QT_QPA_PLATFORM=offscreen \
    ctest --output-on-failure -L tsan -j "$jobs" --timeout 300)
