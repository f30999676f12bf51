#!/usr/bin/env bash
# Tries Orbisend without an Epic account and without the internet: builds the sandbox (a local stand-in
# for Epic, PsyNet, the replay services and the update service) and the program, and starts the program
# in a temporary home, wired to the sandbox. The sandbox stops when the program quits.
#
# Environment: ORBISEND_TRY_MATCHES (matches in the sandbox player's history, default 6),
# ORBISEND_TRY_BUILD (build folder, default build/release, the one scripts/run.sh builds),
# ORBISEND_TRY_SIGNED_IN=1 (start as a returning user whose account signed in to the sandbox before: its
# refresh token is already in the token file),
# ORBISEND_TRY_QUOTA (replays the sandbox's ballchasing service stores per day, default 3),
# ORBISEND_TRY_BALLCHASING_MODE (ok, restricted or invalid-key: how that service treats the account at
# start, default ok), ORBISEND_TRY_PLAIN=1 (every replay is valid and new to the web services).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh test
# The run command's tree: the program is compiled once for both commands. The sandbox is made of the
# test fakes, so the tree gets the tests' part of the build switched on; that changes nothing in how the
# program is compiled, and only the sandbox is built from it.
build=${ORBISEND_TRY_BUILD:-build/release}
if [[ -f $build/CMakeCache.txt ]]; then
    cmake -S . -B "$build" -DORBISEND_BUILD_TESTS=ON >/dev/null
else
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBISEND_BUILD_TESTS=ON >/dev/null
fi
cmake --build "$build" --target orbisend orbisend-sandbox

home=$(mktemp -d "${TMPDIR:-/tmp}/orbisend-try.XXXXXX")
chmod 700 "$home"
sandbox_pid=""
stop_sandbox() {
    if [[ -n $sandbox_pid ]] && kill -0 "$sandbox_pid" 2>/dev/null; then
        kill -TERM "$sandbox_pid" 2>/dev/null || true
        wait "$sandbox_pid" 2>/dev/null || true
    fi
    sandbox_pid=""
}
trap stop_sandbox EXIT
trap 'exit 130' INT TERM

# The sandbox narrates on standard error what each service receives; that is what the terminal shows.
token="try-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
# Unless asked for a plain run, the services show every fate a replay can meet: the newest match is
# already in the web services (sent from elsewhere), the oldest replay is not a valid replay, and the
# ballchasing service takes only a few replays a day, so the rest wait for the next day.
fates=(--already-stored --invalid-replay)
if [[ ${ORBISEND_TRY_PLAIN:-} == 1 ]]; then fates=(); fi
"$build/tools/sandbox/orbisend-sandbox" --state-dir "$home/sandbox" --matches "${ORBISEND_TRY_MATCHES:-6}" \
    --ballchasing-token "$token" --ballchasing-quota "${ORBISEND_TRY_QUOTA:-3}" \
    --ballchasing-mode "${ORBISEND_TRY_BALLCHASING_MODE:-ok}" "${fates[@]}" >/dev/null &
sandbox_pid=$!
for _ in $(seq 600); do
    [[ -s $home/sandbox/env.sh ]] && break
    kill -0 "$sandbox_pid" 2>/dev/null || { echo "The sandbox did not start." >&2; exit 1; }
    sleep 0.1
done
[[ -s $home/sandbox/env.sh ]] || { echo "The sandbox did not start in time." >&2; exit 1; }
# shellcheck source=/dev/null
source "$home/sandbox/env.sh"

# Settings for a first look (scripts/sandbox_settings.sh): the folder storage and the ballchasing service
# switched on, and an upload as soon as an account is signed in.
replays="$home/Replays"
source scripts/sandbox_settings.sh
sandbox_settings "$home" "$token" "${ORBISEND_TRY_SIGNED_IN:-0}"

# The browsers the program starts trust the sandbox's own server key, and only it, so its sign-in and
# activate pages open without a certificate warning.
mkdir -p "$home/bin"
chromium=$(command -v chromium || command -v chromium-browser || command -v google-chrome || true)
if [[ -n $chromium ]]; then
    # Chromium refuses to start as root unless its own sandbox is off.
    root_flag=""
    if [[ $(id -u) == 0 ]]; then root_flag="--no-sandbox"; fi
    cat >"$home/bin/chromium" <<EOF
#!/bin/sh
exec "$chromium" $root_flag --ignore-certificate-errors-spki-list=$ORBISEND_SANDBOX_SPKI "\$@"
EOF
    cat >"$home/bin/xdg-open" <<EOF
#!/bin/sh
exec "$home/bin/chromium" --user-data-dir="$home/.cache/try-browser" --no-first-run "\$@"
EOF
    chmod 755 "$home/bin/chromium" "$home/bin/xdg-open"
fi

cat <<EOF

Orbisend is starting against the sandbox; nothing leaves this machine.
  Temporary home     $home
  Program log        $home/.cache/orbisend/orbisend.log
  Replays folder     $replays
  What the services received: $ORBISEND_SANDBOX_CONTROL/control/record
Sign in from the main window with any of the three ways:
  - "Authenticate": a browser opens the sandbox's Epic page; press "Sign in" there;
  - a pasted code: the sandbox's code page (the browser shows it after "Sign in") holds it as
    "authorizationCode"; paste it into the field and press "Connect";
  - "Temporary Authenticate": a device code; approve it at ${ORBISEND_EPIC_WEBSITE_BASE}/activate.
The player's matches then appear, and each replay lands in the folder and in the web services, with a
mark per storage on its row (right-click a row to open its link, copy it or retry it). Ballchasing sorts
them into groups made as they are needed (Orbisend / player / playlist / month: the terminal here tells
each group made), and each replay shows "processing" for a few seconds until the service has read it.
Open "Progress" for the player's MMR per ranked playlist over time; a new ranked match that moves the
rank, and a notice naming it after the next upload ("Upload Now"):
  curl -d '' $ORBISEND_SANDBOX_CONTROL/control/new-match
EOF
if [[ ${ORBISEND_TRY_PLAIN:-} != 1 ]]; then
    cat <<EOF
The web services show every outcome: the newest match is "already there", the oldest replay is not a
valid replay ("refused"), and Ballchasing stores ${ORBISEND_TRY_QUOTA:-3} replays a day: the others are
"waiting" for the next day.
EOF
fi
cat <<EOF
Change the sandbox's Ballchasing from another terminal (the terminal here narrates what it answers):
  curl -d restricted  $ORBISEND_SANDBOX_CONTROL/control/ballchasing/mode      every call: 403 "account restricted"
  curl -d invalid-key $ORBISEND_SANDBOX_CONTROL/control/ballchasing/mode      every call: 401 "invalid API key"
  curl -d ok          $ORBISEND_SANDBOX_CONTROL/control/ballchasing/mode      back to normal
  curl -d ''          $ORBISEND_SANDBOX_CONTROL/control/ballchasing/new-day   a day passes: the quota is free
  curl -d ''          $ORBISEND_SANDBOX_CONTROL/control/ballchasing/stop      every call: 503 (.../start ends it)
Quit the program (tray menu or window) to stop the sandbox.

EOF

status=0
env -u XDG_CONFIG_HOME -u XDG_CACHE_HOME HOME="$home" PATH="$home/bin:$PATH" \
    "$build/src/app/orbisend" >"$home/orbisend.out" 2>&1 || status=$?
stop_sandbox
echo
echo "Orbisend quit (status $status). Replays stored in the folder:"
ls -1 "$replays" 2>/dev/null | sed 's/^/  /' || true
echo "The temporary home stays for a look: $home (remove it with: rm -rf '$home')"
exit "$status"
