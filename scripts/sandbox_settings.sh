# Sourced by the scripts that start the program against the sandbox. `sandbox_settings <home> <token>
# <signed-in> [<home as the program sees it>]` writes the settings of a first look into <home>: the folder
# storage (<home>/Replays) and the ballchasing service switched on, with the API key <token> the sandbox
# accepts and its uploads sorted into groups (player, playlist, month under "Orbisend"), and an upload as soon as an account is signed in; with <signed-in> 1, a returning user whose
# account signed in to the sandbox before (its refresh token already in the token file). The fourth
# argument is the home's path inside a changed root, where the program sees it elsewhere. Private files
# as the program keeps them: folders 0700, files 0600. Needs ORBISEND_BALLCHASING_SERVICE_HOST from the
# sandbox's env.sh.
sandbox_settings() {
    local home=$1 token=$2 signed_in=$3 seen_home=${4:-$1}
    local settings="$home/.config/orbisend/settings"
    mkdir -p -m 700 "$home/.config" "$home/.config/orbisend" "$settings"
    local template='{YEAR}-{MONTH}-{DAY}.{HOUR}.{MIN} {PLAYER} {MODE} {WINLOSS}'
    (
    umask 077
    cat >"$settings/behavior.json" <<EOF
{
  "upload_on_launch": true
}
EOF
    cat >"$settings/storage.json" <<EOF
[
  {
    "name": "Ballchasing",
    "send_replay": true,
    "replay_path": "/v2/upload",
    "template_file": "$template",
    "url": "$ORBISEND_BALLCHASING_SERVICE_HOST/api",
    "is_primary": false,
    "is_predefined": true,
    "storage_type": 0,
    "uri_params": {
      "visibility": "public"
    },
    "need_token": true,
    "send_ping": true,
    "ping_path": "/",
    "groups": {
      "root": "Orbisend",
      "levels": ["player", "playlist", "month"]
    }
  },
  {
    "name": "FileSystem",
    "send_replay": true,
    "replay_path": "$seen_home/Replays",
    "template_file": "$template",
    "url": "",
    "is_primary": false,
    "is_predefined": true,
    "storage_type": 1,
    "uri_params": null,
    "need_token": false,
    "send_ping": false,
    "ping_path": "/"
  }
]
EOF
    cat >"$settings/.secrets.json" <<EOF
{
  "StorageSettings.[name=Ballchasing].token": "$token"
}
EOF
    if [[ $signed_in == 1 ]]; then
        # The sandbox takes any refresh token it did not revoke.
        mkdir -p -m 700 "$home/.config/orbisend/.tokens"
        printf 'try-refresh-%s' "$token" >"$home/.config/orbisend/.tokens/token_profile_0_egs"
    fi
    )
}
