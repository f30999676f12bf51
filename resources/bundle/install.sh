#!/bin/sh
# Installs this Orbisend bundle into your home, without root:
#   ~/.local/lib/orbisend/<version>     the bundle (~/.local/lib/orbisend/current points at it)
#   ~/.local/bin/orbisend               the command
#   ~/.local/share/applications, icons, man    the menu entry, its icon, the manual page
#   ~/.local/share/systemd/user/orbisend.service    with --service: the user service, enabled and started
#
#   ./install.sh              install (again: replaces the same version, keeps the others)
#   ./install.sh --service    install, then run Orbisend as a user service without a window
#   ./install.sh --uninstall  remove all of the above and nothing else: settings, history and replays stay
set -eu

usage() {
    echo "usage: $0 [--service | --uninstall]" >&2
    exit 2
}
service=0
uninstall=0
case "${1:-}" in
"") ;;
--service) service=1 ;;
--uninstall) uninstall=1 ;;
*) usage ;;
esac
[ $# -le 1 ] || usage

if [ -z "${HOME:-}" ] || [ ! -d "$HOME" ]; then
    echo "HOME is not set to a folder." >&2
    exit 1
fi
here=$(cd "$(dirname "$0")" && pwd -P)
data=${XDG_DATA_HOME:-$HOME/.local/share}
libroot=$HOME/.local/lib/orbisend
bindir=$HOME/.local/bin
desktop=$data/applications/com.tarvik.orbisend.desktop
manpage=$data/man/man1/orbisend.1.gz
unit=$data/systemd/user/orbisend.service
icons="16 24 32 48 64 128 256 512"

have() { command -v "$1" >/dev/null 2>&1; }

# A value for a desktop entry's Exec line: quoted, with the characters the quoting rule names escaped.
exec_value() {
    printf '"%s"' "$(printf '%s' "$1" | sed -e 's/[\\"`$]/\\&/g')"
}

# Caches are refreshed only where the home keeps them already: a new icon cache listing only this icon
# would hide the icons other programs install there later.
refresh_menus() {
    if have update-desktop-database && [ -f "$data/applications/mimeinfo.cache" ]; then
        update-desktop-database -q "$data/applications" 2>/dev/null || true
    fi
    if have gtk-update-icon-cache && [ -f "$data/icons/hicolor/icon-theme.cache" ]; then
        gtk-update-icon-cache -q -t "$data/icons/hicolor" 2>/dev/null || true
    fi
}

# Removes the folders this installation made that are empty now, deepest first; a folder holding anything
# stays.
remove_empty_folders() {
    for size in $icons; do
        rmdir "$data/icons/hicolor/${size}x${size}/apps" "$data/icons/hicolor/${size}x${size}" 2>/dev/null || true
    done
    for folder in "$data/icons/hicolor" "$data/icons" "$data/applications" "$data/man/man1" "$data/man" \
        "$data/systemd/user" "$data/systemd" "$bindir" "$HOME/.local/lib" "$data" "$HOME/.local"; do
        rmdir "$folder" 2>/dev/null || true
    done
}

if [ $uninstall = 1 ]; then
    if [ -f "$unit" ]; then
        if have systemctl; then
            systemctl --user disable --now orbisend.service 2>/dev/null || true
        fi
        rm -f "$unit"
        if have systemctl; then systemctl --user daemon-reload 2>/dev/null || true; fi
    fi
    # The command only when it is this installation's link, not an orbisend the user put there.
    case "$(readlink "$bindir/orbisend" 2>/dev/null || true)" in
    "$libroot"/*) rm -f "$bindir/orbisend" ;;
    esac
    rm -f "$desktop" "$manpage"
    for size in $icons; do
        rm -f "$data/icons/hicolor/${size}x${size}/apps/com.tarvik.orbisend.png"
    done
    rm -rf "$libroot"
    refresh_menus
    remove_empty_folders
    echo "Orbisend is removed. Your settings, upload history and replays stay in ~/.config/orbisend,"
    echo "~/.cache/orbisend and your replay folders."
    exit 0
fi

version=$(cat "$here/VERSION")
target=$libroot/$version
program=$libroot/current/bin/orbisend

# Copied next to the final place first, then moved there: a copy cut short never stands as the version.
mkdir -p "$libroot"
if [ "$here" != "$(cd "$target" 2>/dev/null && pwd -P)" ]; then
    rm -rf "$target.new"
    cp -R "$here" "$target.new"
    rm -rf "$target"
    mv "$target.new" "$target"
fi
ln -sfn "$version" "$libroot/current"

mkdir -p "$bindir"
ln -sfn "$program" "$bindir/orbisend"

# ~/.local/bin is not on every PATH: the menu entry names the program by its whole path.
mkdir -p "$(dirname "$desktop")"
sed -e "s|^Exec=.*|Exec=$(exec_value "$program" | sed -e 's/[|&\\]/\\&/g')|" \
    "$target/share/applications/com.tarvik.orbisend.desktop" >"$desktop.new"
mv "$desktop.new" "$desktop"
for size in $icons; do
    icon=$target/share/icons/hicolor/${size}x${size}/apps/com.tarvik.orbisend.png
    if [ -f "$icon" ]; then
        mkdir -p "$data/icons/hicolor/${size}x${size}/apps"
        cp "$icon" "$data/icons/hicolor/${size}x${size}/apps/com.tarvik.orbisend.png"
    fi
done
mkdir -p "$(dirname "$manpage")"
cp "$target/share/man/man1/orbisend.1.gz" "$manpage"
refresh_menus

if [ $service = 1 ]; then
    mkdir -p "$(dirname "$unit")"
    sed -e "s|^ExecStart=.*|ExecStart=$(exec_value "$program" | sed -e 's/[|&\\]/\\&/g') --headless|" \
        "$target/lib/systemd/user/orbisend.service" >"$unit.new"
    mv "$unit.new" "$unit"
    if have systemctl && systemctl --user daemon-reload 2>/dev/null; then
        systemctl --user enable --now orbisend.service
        echo "Orbisend runs as a user service: journalctl --user -u orbisend -f shows its log."
    else
        echo "The user service is installed in $unit, but systemd's user manager did not answer:"
        echo "enable it with: systemctl --user enable --now orbisend"
    fi
fi

echo "Orbisend $version is installed: start it from the menu or with $program"
case ":${PATH:-}:" in
*":$bindir:"*) ;;
*) echo "($bindir is not on your PATH; add it to run 'orbisend' by name.)" ;;
esac
