#!/usr/bin/env bash
# Installs the Debian packages the build (with "test", also the test suite; with "package", the package
# tools; with "bundle", what the portable bundle and its check need) needs.
# Only missing packages are installed, so running it again is cheap and offline-safe.
set -euo pipefail

packages=(
    g++ cmake ninja-build pkg-config
    qt6-base-dev libcurl4-openssl-dev libboost-dev libssl-dev nlohmann-json3-dev libsqlite3-dev libyaml-cpp-dev
    libfontconfig-dev
)
# Making and checking the Debian package (the test command checks one too).
package_tools=(dpkg-dev lintian appstream desktop-file-utils gzip binutils)
if [[ "${1:-}" == "package" ]]; then
    packages+=("${package_tools[@]}")
fi
# The portable bundle: Qt's Wayland plugin goes in it; checking it builds clean roots with debootstrap and
# shows the window on a virtual display.
bundle_tools=(qt6-wayland debootstrap jq curl xvfb xauth x11-utils binutils)
if [[ "${1:-}" == "bundle" ]]; then
    packages+=("${bundle_tools[@]}")
fi
if [[ "${1:-}" == "test" ]]; then
    packages+=("${package_tools[@]}")
    packages+=(
        libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev
        chromium desktop-file-utils xvfb xauth x11-utils
        locales # localedef and the locale sources: a test reads dates as a German desktop would
        trayer libxcb1-dev # app_bench: a tray for a start into the tray, and closing the window as a desktop does
    )
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]})); then
    sudo=""
    if [[ "$(id -u)" != 0 ]]; then sudo="sudo"; fi
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
