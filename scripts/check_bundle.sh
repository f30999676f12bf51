#!/usr/bin/env bash
# Checks the portable bundle (scripts/bundle.sh) in two clean systems made with debootstrap: Debian 12 and
# Debian 13, minimal, with only what every desktop has (the C library, X11, OpenGL, fonts) and none of
# Qt, libcurl, SQLite, yaml-cpp or OpenSSL's libraries. In each, the bundle unpacked to /opt/orbisend:
#   - `orbisend --version`, with a host OpenSSL configuration the bundle's OpenSSL must not read;
#   - `orbisend --headless` against the sandbox (on this machine's loopback) stores every replay in every
#     storage and quits on SIGTERM; `orbisend --history` then lists them;
#   - the window opens on a virtual display of this machine (its X11 socket shared into the root), with a
#     screenshot in build/bundle/check/, and quits on SIGTERM;
#   - every library the running programs mapped from outside the bundle is the host's by the exclusion
#     list (cmake/bundle_excludelist), or a library such a host library needs.
# Run as root (debootstrap, chroot, mounts). The roots are kept in build/roots for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) != 0 ]]; then
    echo "check_bundle.sh makes and enters root file systems: run it as root." >&2
    exit 1
fi
bash scripts/deps.sh test
bash scripts/deps.sh bundle
tree=build/bundle
archive=$(ls -t "$tree"/orbisend-*-x86_64.tar.gz 2>/dev/null | head -n 1 || true)
if [[ -z $archive ]]; then
    echo "There is no bundle in $tree: run scripts/bundle.sh first." >&2
    exit 1
fi
version=$(basename "$archive" | sed -e 's/^orbisend-//' -e 's/-x86_64\.tar\.gz$//')
# The sandbox runs here, outside the roots; the program in a root reaches it over loopback.
cmake -S . -B "$tree" -DORBISEND_BUILD_TESTS=ON >/dev/null
cmake --build "$tree" -j "$(nproc)" --target orbisend-sandbox
sandbox_program=$PWD/$tree/tools/sandbox/orbisend-sandbox
out=$PWD/$tree/check
rm -rf "$out"
mkdir -p "$out"

# What every desktop has and the bundle leaves to the host: X11 and Wayland clients, OpenGL, fonts.
# Named one by one: a minimal Debian lacks some that every desktop has (Debian 13's lacks com_err).
host_base=libx11-6,libx11-xcb1,libxcb1,libgl1,libegl1,libopengl0,libglx0,libfontconfig1,libfreetype6
host_base+=,libharfbuzz0b,libfribidi0,libwayland-client0,libdrm2,libgbm1,libsm6,libice6,libexpat1
host_base+=,libcom-err2,libgpg-error0,libgmp10,libuuid1,zlib1g,fonts-dejavu-core,xkb-data
# The Debian mirror this machine's package manager uses.
mirror=$({
    sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null || true
    sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) .*/\2/p' /etc/apt/sources.list 2>/dev/null || true
} | { grep -v security || true; } | head -n 1)
if [[ -z $mirror ]]; then
    echo "No Debian mirror is configured for apt on this machine." >&2
    exit 1
fi

make_root() {
    local root=$1 suite=$2
    if [[ -f $root/.orbisend-root ]]; then
        return
    fi
    rm -rf "$root"
    mkdir -p "$(dirname "$root")"
    echo "Making a minimal Debian $suite in $root"
    debootstrap --variant=minbase --include="$host_base" "$suite" "$root" "$mirror" >"$out/debootstrap-$suite.log" 2>&1 || {
        tail -n 20 "$out/debootstrap-$suite.log" >&2
        return 1
    }
    # Debian 13's base brings OpenSSL and SQLite for its own tools, which the check does not use: they go,
    # so that the bundled program cannot quietly take the system's copy.
    local package
    for package in $(chroot "$root" dpkg-query -W -f '${Package}\n' 'libssl*' 'libsqlite3*' 'libcurl*' \
        'libyaml-cpp*' 'libqt6*' 2>/dev/null); do
        chroot "$root" dpkg --purge --force-depends "$package" >/dev/null 2>&1 || true
    done
    # Every installed system names its own loopback; debootstrap leaves that to the installer.
    printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
    touch "$root/.orbisend-root"
}

# Fails when the root holds a library the bundle must bring itself.
check_clean_root() {
    local root=$1 found
    found=$(find "$root/usr/lib" "$root/lib" -name 'libQt6*' -o -name 'libcurl*' -o -name 'libsqlite3*' \
        -o -name 'libyaml-cpp*' -o -name 'libssl.so*' -o -name 'libcrypto.so*' 2>/dev/null | head -n 5)
    if [[ -n $found ]]; then
        echo "The root $root is not clean: $found" >&2
        return 1
    fi
}

excluded=()
while read -r line; do
    line=${line%%#*}
    line=${line//[[:space:]]/}
    [[ -n $line ]] && excluded+=("$line")
done <cmake/bundle_excludelist

soname_of() { objdump -p "$1" 2>/dev/null | awk '$1 == "SONAME" { print $2 }'; }
needed_of() { objdump -p "$1" 2>/dev/null | awk '$1 == "NEEDED" { print $2 }'; }

# Lists the libraries process $1 (running in root $2) mapped from outside /opt/orbisend that are neither
# in the exclusion list nor needed by a library that is (the host's own libraries bring their own).
foreign_libraries() {
    local pid=$1 root=$2 path name soname changed
    local -A allowed=() outside=()
    for name in "${excluded[@]}"; do allowed[$name]=1; done
    # The maps name files as this machine sees them: the root's path comes first.
    while read -r path; do
        path=${path#"$root"}
        [[ $path == /opt/orbisend/* ]] && continue
        outside[$path]=1
    done < <(awk '$6 ~ /\.so/ { print $6 }' "/proc/$pid/maps" | sort -u)
    # The host's libraries vouch for what they need, until nothing new is vouched for.
    changed=1
    while ((changed)); do
        changed=0
        for path in "${!outside[@]}"; do
            soname=$(soname_of "$root$path")
            [[ -n $soname ]] || soname=$(basename "$path")
            if [[ -n ${allowed[$soname]:-} ]]; then
                unset "outside[$path]"
                for name in $(needed_of "$root$path"); do
                    if [[ -z ${allowed[$name]:-} ]]; then
                        allowed[$name]=1
                        changed=1
                    fi
                done
            fi
        done
    done
    for path in "${!outside[@]}"; do echo "$path"; done
}

mounted=()
sandbox_pid=""
xvfb_pid=""
cleanup() {
    if [[ -n $sandbox_pid ]]; then kill -TERM "$sandbox_pid" 2>/dev/null || true; wait "$sandbox_pid" 2>/dev/null || true; fi
    if [[ -n $xvfb_pid ]]; then kill -TERM "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
    mounted=()
}
trap cleanup EXIT

# A virtual display of this machine for the window.
display_number=97
while [[ -e /tmp/.X11-unix/X$display_number ]]; do display_number=$((display_number + 1)); done
Xvfb ":$display_number" -screen 0 1280x800x24 -nolisten tcp -noreset >"$out/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X$display_number ]] && break; sleep 0.1; done

failures=0
fail() {
    echo "FAIL [$1]: $2" >&2
    failures=$((failures + 1))
}

wait_for() { # seconds, then a command that succeeds when the wait is over
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.5
    done
}

check_root() {
    local name=$1 suite=$2
    local root=$PWD/build/roots/$name
    make_root "$root" "$suite"
    check_clean_root "$root" || { fail "$name" "the root holds libraries the bundle must bring"; return; }
    echo "== $name ($(cat "$root/etc/debian_version"))"

    rm -rf "$root/opt/orbisend" "$root/home/check" "$root/tmp/check"
    mkdir -p "$root/opt/orbisend" "$root/home/check" "$root/tmp/check"
    tar -C "$root/opt/orbisend" --strip-components=1 -xzf "$archive"
    mount -t proc proc "$root/proc" && mounted+=("$root/proc")
    mkdir -p "$root/tmp/.X11-unix"
    mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix" && mounted+=("$root/tmp/.X11-unix")

    # An OpenSSL configuration made for another OpenSSL, as Fedora's is: read, it fails every TLS use.
    mkdir -p "$root/etc/ssl" "$root/usr/lib/ssl"
    printf 'config_diagnostics = 1\nopenssl_conf = openssl_init\n.include /etc/crypto-policies/back-ends/opensslcnf.config\n[openssl_init]\nproviders = provider_sect\n[provider_sect]\nfips = fips_sect\n[fips_sect]\nactivate = 1\n' \
        >"$root/etc/ssl/openssl.cnf"
    cp "$root/etc/ssl/openssl.cnf" "$root/usr/lib/ssl/openssl.cnf"
    local -a base_env=(env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME=/home/check XDG_RUNTIME_DIR=/tmp/check
        OPENSSL_CONF=/etc/ssl/openssl.cnf)

    # 1. The version.
    local said
    said=$(chroot "$root" "${base_env[@]}" /opt/orbisend/bin/orbisend --version 2>&1) || true
    [[ $said == *"$version"* ]] || fail "$name" "orbisend --version said: $said"

    # 2. The headless service against the sandbox: every replay in every storage.
    local state=$out/sandbox-$name matches=4 token
    token="check-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
    "$sandbox_program" --state-dir "$state" --matches "$matches" --ballchasing-token "$token" \
        --ballchasing-quota 100 >/dev/null 2>"$out/sandbox-$name.log" &
    sandbox_pid=$!
    wait_for 60 test -s "$state/env.sh" || { fail "$name" "the sandbox did not start"; return; }
    local -a service_env=()
    mapfile -t service_env < <(env -i bash -c "source '$state/env.sh'; env" | grep -E '^(ORBISEND_|SSL_CERT_FILE=)')
    cp "$(env -i bash -c "source '$state/env.sh'; echo \$SSL_CERT_FILE")" "$root/home/check/sandbox-ca.pem"
    (
        # shellcheck source=/dev/null
        source "$state/env.sh"
        source scripts/sandbox_settings.sh
        sandbox_settings "$root/home/check" "$token" 1 /home/check
    )
    local control
    control=$(env -i bash -c "source '$state/env.sh'; echo \$ORBISEND_SANDBOX_CONTROL")
    chroot "$root" "${base_env[@]}" "${service_env[@]}" SSL_CERT_FILE=/home/check/sandbox-ca.pem \
        /opt/orbisend/bin/orbisend --headless >"$out/headless-$name.out" 2>&1 &
    local program=$!
    stored_everywhere() {
        local record files
        record=$(curl -fsS "$control/control/record" 2>/dev/null) || return 1
        files=$(find "$root/home/check/Replays" -type f -name '*.replay' 2>/dev/null | wc -l)
        [[ $(jq '.zandor.stored | length' <<<"$record") == "$matches" &&
            $(jq '.ballchasing.stored | length' <<<"$record") == "$matches" && $files == "$matches" ]]
    }
    if wait_for 120 stored_everywhere; then
        echo "   headless: $matches replays in the folder, zandor and ballchasing"
    else
        fail "$name" "the headless program did not store every replay (log: $out/headless-$name.out)"
        curl -fsS "$control/control/record" >"$out/record-$name.json" 2>/dev/null || true
    fi
    local outside
    outside=$(foreign_libraries "$program" "$root")
    [[ -z $outside ]] || fail "$name" "the headless program loaded from outside the bundle: $outside"
    kill -TERM "$program"
    local status=0
    wait "$program" || status=$?
    ((status == 0)) || fail "$name" "the headless program quit with status $status on SIGTERM"
    kill -TERM "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
    sandbox_pid=""

    # 3. The history reads what the run stored.
    local history
    history=$(chroot "$root" "${base_env[@]}" /opt/orbisend/bin/orbisend --history 2>&1) || fail "$name" "--history failed: $history"
    local listed
    listed=$(grep -c . <<<"$history" || true)
    ((listed >= matches)) || fail "$name" "--history listed $listed lines for $matches replays: $history"

    # 4. The window on the virtual display, in a home of its own with no account: the sign-in view. Every
    # service address is a closed port, so it stays on this machine; no update service, so no check.
    local closed=127.0.0.1:9
    rm -rf "$root/home/check"
    mkdir -p "$root/home/check"
    chroot "$root" "${base_env[@]}" DISPLAY=":$display_number" QT_QPA_PLATFORM=xcb SKIP_UPDATE=true \
        ORBISEND_EPIC_WEBSITE_BASE="http://$closed" ORBISEND_EPIC_ACCOUNT_SERVICE_HOST="$closed" \
        ORBISEND_EPIC_ONLINE_SERVICES_BASE="http://$closed" ORBISEND_PSYNET_RPC_BASE="http://$closed/rpc" \
        ORBISEND_ZANDOR_SERVICE_HOST="$closed" ORBISEND_BALLCHASING_SERVICE_HOST="$closed" \
        ORBISEND_UPDATE_SERVICE_HOST= \
        /opt/orbisend/bin/orbisend >"$out/window-$name.out" 2>&1 &
    program=$!
    window_shown() { DISPLAY=":$display_number" xwininfo -root -tree 2>/dev/null | grep -q '"Orbisend"'; }
    if wait_for 30 window_shown; then
        sleep 2 # the first frames
        DISPLAY=":$display_number" xwd -root -silent >"$out/window-$name.xwd" 2>/dev/null || true
        if command -v convert >/dev/null && convert "xwd:$out/window-$name.xwd" "$out/window-$name.png" 2>/dev/null; then
            rm -f "$out/window-$name.xwd"
        fi
        echo "   window shown (screenshot in $out)"
        outside=$(foreign_libraries "$program" "$root")
        [[ -z $outside ]] || fail "$name" "the window program loaded from outside the bundle: $outside"
    else
        fail "$name" "no window appeared (log: $out/window-$name.out)"
    fi
    kill -TERM "$program" 2>/dev/null || true
    status=0
    wait "$program" || status=$?
    ((status == 0)) || fail "$name" "the window program quit with status $status on SIGTERM"
    if grep -q 'level=ERROR' "$root/home/check/.cache/orbisend/orbisend.log" 2>/dev/null; then
        fail "$name" "the window program logged an error: $(grep 'level=ERROR' "$root/home/check/.cache/orbisend/orbisend.log" | head -n 3)"
    fi
    cleanup_root_mounts "$root"
}

cleanup_root_mounts() {
    local root=$1 i kept=()
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        if [[ ${mounted[i]} == "$root"/* ]]; then umount -l "${mounted[i]}" 2>/dev/null || true; else kept+=("${mounted[i]}"); fi
    done
    mounted=("${kept[@]}")
}

# install.sh in a home of its own: the command, menu entry, icons and manual page it says, a program that
# starts from there, and after --uninstall the home as it was (settings and history left alone).
check_install() {
    local unpacked home before after said
    unpacked=$(mktemp -d)
    home=$(mktemp -d)
    tar -C "$unpacked" -xzf "$archive"
    mkdir -p "$home/.config/orbisend" "$home/.cache/orbisend"
    echo '{}' >"$home/.config/orbisend/kept.json"
    before=$(cd "$home" && find . | sort)
    env -i HOME="$home" PATH=/usr/bin:/bin sh "$unpacked"/orbisend-*/install.sh >"$out/install.out" 2>&1 ||
        fail install "install.sh failed: $(cat "$out/install.out")"
    for file in .local/bin/orbisend .local/share/applications/com.tarvik.orbisend.desktop \
        .local/share/icons/hicolor/64x64/apps/com.tarvik.orbisend.png .local/share/man/man1/orbisend.1.gz; do
        [[ -e $home/$file ]] || fail install "install.sh did not make ~/$file"
    done
    grep -q "^Exec=\"$home/.local/lib/orbisend/current/bin/orbisend\"$" \
        "$home/.local/share/applications/com.tarvik.orbisend.desktop" || fail install "the menu entry's Exec line"
    said=$(env -i HOME="$home" PATH=/usr/bin:/bin "$home/.local/bin/orbisend" --version 2>&1) || true
    [[ $said == *"$version"* ]] || fail install "the installed command said: $said"
    env -i HOME="$home" PATH=/usr/bin:/bin sh "$unpacked"/orbisend-*/install.sh --uninstall >>"$out/install.out" 2>&1 ||
        fail install "install.sh --uninstall failed"
    after=$(cd "$home" && find . | sort)
    [[ $before == "$after" ]] || fail install "--uninstall left the home changed: $(diff <(echo "$before") <(echo "$after"))"
    rm -rf "$unpacked" "$home"
    echo "== install.sh: installed, started, uninstalled"
}

check_install
check_root debian12 bookworm
check_root debian13 trixie
if ((failures)); then
    echo "The bundle failed $failures checks." >&2
    exit 1
fi
echo "The bundle passed its checks in Debian 12 and Debian 13."
