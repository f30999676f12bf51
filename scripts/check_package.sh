#!/usr/bin/env bash
# Checks a built Debian package: its content and control fields, that the program starts from an
# extracted copy, and what lintian and appstreamcli say. Usage: check_package.sh orbisend_<v>_<arch>.deb
set -euo pipefail
deb=$1
fail() {
    echo "check_package: $*" >&2
    exit 1
}

content=$(dpkg-deb -c "$deb")
for path in ./usr/bin/orbisend \
    ./usr/share/applications/com.tarvik.orbisend.desktop \
    ./usr/share/icons/hicolor/48x48/apps/com.tarvik.orbisend.png \
    ./usr/share/icons/hicolor/256x256/apps/com.tarvik.orbisend.png \
    ./usr/share/metainfo/com.tarvik.orbisend.metainfo.xml \
    ./usr/lib/systemd/user/orbisend.service \
    ./usr/share/man/man1/orbisend.1.gz \
    ./usr/share/doc/orbisend/copyright \
    ./usr/share/doc/orbisend/changelog.gz; do
    grep -q " $path\$" <<<"$content" || fail "$path is missing from $deb"
done
info=$(dpkg-deb -I "$deb")
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
for lib in libc6 libqt6widgets6 libcurl4 libsqlite3-0 libssl3; do
    grep -q "\b$lib\b" <<<"$depends" || fail "the dependencies lack $lib: $depends"
done
window_file=$(grep -o ' \./usr/lib/\(.*/\)\?orbisend/orbisend-window\.so$' <<<"$content" | sed 's/^ \.//') ||
    fail "the window file orbisend-window.so is missing from $deb"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
version=$("$root/usr/bin/orbisend" --version)
[[ $version == "orbisend $(dpkg-deb -f "$deb" Version)" ]] || fail "the packaged program says '$version'"
grep -q '^ExecStart=/usr/bin/orbisend --headless$' "$root/usr/lib/systemd/user/orbisend.service" ||
    fail "the user service does not start the headless program"
# The service must not map the toolkit: the program file itself needs no Qt library.
if objdump -p "$root/usr/bin/orbisend" | grep -q 'NEEDED.*libQt'; then
    fail "the program file needs Qt; only its window file may"
fi
# libcurl and OpenSSL are loaded at their first use, after the window is up.
if objdump -p "$root/usr/bin/orbisend" | grep -q 'NEEDED.*lib\(curl\|ssl\|crypto\)\.so'; then
    fail "the program file links libcurl or OpenSSL, which it loads at their first use"
fi

# Both programs start from the extracted copy (a home of their own, every service on a closed port), and
# the window program loads the window file of that copy.
source "$(dirname "$0")/closed_env.sh"
closed_env "$root/home"
run_extracted() {
    env -u DISPLAY -u WAYLAND_DISPLAY "${closed_env[@]}" "$root/usr/bin/orbisend" "$@" >"$root/out.txt" 2>&1 &
    pid=$!
}
# Waits up to 10 s for a line in what the extracted program printed.
printed() {
    for _ in $(seq 100); do
        grep -q "$1" "$root/out.txt" && return 0
        sleep 0.1
    done
    cat "$root/out.txt" >&2
    return 1
}
run_extracted
# Offscreen there is no tray: the window program says so once it runs.
printed "No system tray on this desktop" || fail "the extracted window program did not start"
grep -q "$root$window_file" "/proc/$pid/maps" || fail "the extracted window program did not load $window_file"
kill -TERM "$pid"
wait "$pid" || fail "the extracted window program did not quit cleanly on SIGTERM"
run_extracted --headless
printed "Running without a window" || fail "the extracted headless program did not start"
if grep -q libQt "/proc/$pid/maps"; then
    fail "the headless program maps Qt"
fi
kill -TERM "$pid"
wait "$pid" || fail "the extracted headless program did not quit cleanly on SIGTERM"
appstreamcli validate --no-net "$root/usr/share/metainfo/com.tarvik.orbisend.metainfo.xml"
desktop-file-validate "$root/usr/share/applications/com.tarvik.orbisend.desktop"
# Errors fail the check; warnings are shown (it also warns that it runs as root, as CI does).
lintian --fail-on error --tag-display-limit 0 "$deb"
echo "check_package: $(basename "$deb") is complete ($version; Depends: $depends)"
