# Sourced by the scripts that start the program for a moment to see that it starts. `closed_env <folder>`
# fills the array `closed_env` with an environment in which the program has a home of its own under
# <folder> and finds every service address (and any proxy) on a closed loopback port: it neither touches
# the user's settings nor leaves the machine. Use it as: env -u DISPLAY -u WAYLAND_DISPLAY "${closed_env[@]}" ...
closed_env() {
    local folder=$1 closed=127.0.0.1:9
    mkdir -p "$folder/run"
    chmod 700 "$folder/run"
    closed_env=(
        HOME="$folder/home" XDG_CONFIG_HOME="$folder/config" XDG_CACHE_HOME="$folder/cache"
        XDG_DATA_HOME="$folder/data" XDG_STATE_HOME="$folder/state" XDG_RUNTIME_DIR="$folder/run"
        QT_QPA_PLATFORM=offscreen SKIP_UPDATE=true
        ORBISEND_EPIC_WEBSITE_BASE="http://$closed" ORBISEND_EPIC_ACCOUNT_SERVICE_HOST="$closed"
        ORBISEND_EPIC_ONLINE_SERVICES_BASE="http://$closed" ORBISEND_PSYNET_RPC_BASE="http://$closed/rpc"
        ORBISEND_ZANDOR_SERVICE_HOST="$closed" ORBISEND_BALLCHASING_SERVICE_HOST="$closed"
        ORBISEND_UPDATE_SERVICE_HOST="$closed" http_proxy="http://$closed" https_proxy="http://$closed"
        HTTP_PROXY="http://$closed" HTTPS_PROXY="http://$closed" no_proxy= NO_PROXY=
    )
}
