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

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
version=$("$root/usr/bin/orbisend" --version)
[[ $version == "orbisend $(dpkg-deb -f "$deb" Version)" ]] || fail "the packaged program says '$version'"
grep -q '^ExecStart=/usr/bin/orbisend --headless$' "$root/usr/lib/systemd/user/orbisend.service" ||
    fail "the user service does not start the headless program"
appstreamcli validate --no-net "$root/usr/share/metainfo/com.tarvik.orbisend.metainfo.xml"
desktop-file-validate "$root/usr/share/applications/com.tarvik.orbisend.desktop"
# Errors fail the check; warnings are shown (it also warns that it runs as root, as CI does).
lintian --fail-on error --tag-display-limit 0 "$deb"
echo "check_package: $(basename "$deb") is complete ($version; Depends: $depends)"
