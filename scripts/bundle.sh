#!/usr/bin/env bash
# Builds the portable bundle for Linux systems other than Debian 12 (SteamOS, Arch, Fedora, openSUSE...):
# build/bundle/orbisend-<version>-x86_64.tar.gz, unpacked and installed into the home without root by its
# install.sh. It holds the program, its window file, Qt's platform plugins and every library they need
# but the host's base (cmake/bundle_excludelist), found through run paths relative to the program.
# scripts/check_bundle.sh checks it in clean systems.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh bundle
tree=build/bundle
if [[ -f $tree/CMakeCache.txt ]]; then
    cmake -S . -B "$tree" -DORBISEND_BUNDLE=ON >/dev/null
else
    cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBISEND_BUNDLE=ON -DORBISEND_BUILD_TESTS=OFF >/dev/null
fi
# Only what goes in the bundle: the tree may also hold the sandbox that check_bundle.sh builds.
cmake --build "$tree" -j "$(nproc)" --target orbisend orbisend_icons orbisend_package_files

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")
name=orbisend-$version
stage=$tree/stage
rm -rf "$stage"
mkdir -p "$stage"
cmake --install "$tree" --prefix "$PWD/$stage/$name" --strip >/dev/null
cp resources/bundle/install.sh "$stage/$name/install.sh"
chmod 755 "$stage/$name/install.sh"
cp resources/bundle/README "$stage/$name/README"
printf '%s\n' "$version" >"$stage/$name/VERSION"

archive=$tree/$name-x86_64.tar.gz
# The same files give the same archive: no owner, no build time.
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime='@0' -cf - "$name" | gzip -9n >"$archive"
size=$(stat -c %s "$archive")
echo "$archive: $((size / 1024)) KiB, $(find "$stage/$name/lib" -maxdepth 1 -name '*.so*' | wc -l) libraries"
limit=$((45 * 1024 * 1024))
if ((size > limit)); then
    echo "The bundle is larger than 45 MiB." >&2
    exit 1
fi
