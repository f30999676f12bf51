#!/usr/bin/env bash
# Builds the Debian package from a Release tree configured for packaging (a packaged copy leaves updates
# to the package manager) and checks it. The package lands in build/package/package/.
#   sudo apt install ./build/package/package/orbisend_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh package
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBISEND_PACKAGED=ON -DORBISEND_BUILD_TESTS=OFF \
    >/dev/null
cmake --build build/package -j "$(nproc)"
rm -f build/package/package/orbisend_*.deb
(cd build/package && cpack -G DEB >/dev/null)
bash scripts/check_package.sh build/package/package/orbisend_*.deb
