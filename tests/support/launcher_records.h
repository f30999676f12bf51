#pragma once

// Launchers' own record files, as the launchers write them: each is a trimmed copy of a real, public file
// (its source named above it), with only the paths, names and ids that place the game in a test's folders
// substituted. A record made up from our own idea of the format passes over exactly the faults that the
// real one shows (a title with "®", keys in another order, fields of other types beside the ones read).
#include <string>
#include <string_view>
#include <vector>

namespace orbisend::testing::launchers {

// Escapes a string for a quoted VDF or JSON value (both escape only the backslash and the quote in paths).
inline std::string Quote(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out + "\"";
}

// Steam's steamapps/libraryfolders.vdf (current layout) listing these libraries in order, the game in the
// last one. Shape: perXautomatik/win-dotfiles, steamapps/libraryfolders.vdf (a Steam client's own file),
// trimmed to a few apps per library.
inline std::string SteamLibraryFolders(const std::vector<std::string>& libraries)
{
    std::string text = "\"libraryfolders\"\n{\n";
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        const bool last = i + 1 == libraries.size();
        text += "\t\"" + std::to_string(i) + "\"\n\t{\n" + "\t\t\"path\"\t\t" + Quote(libraries[i]) + "\n"
                + "\t\t\"label\"\t\t\"\"\n"
                  "\t\t\"contentid\"\t\t\"5373780366627803774\"\n"
                  "\t\t\"totalsize\"\t\t\"7659816476672\"\n"
                  "\t\t\"update_clean_bytes_tally\"\t\t\"1329420478\"\n"
                  "\t\t\"time_last_update_corruption\"\t\t\"0\"\n"
                  "\t\t\"apps\"\n\t\t{\n"
                  "\t\t\t\"228980\"\t\t\"481643693\"\n"
                + std::string(last ? "\t\t\t\"252950\"\t\t\"21360735593\"\n" : "\t\t\t\"242640\"\t\t\"7278242292\"\n")
                + "\t\t}\n\t}\n";
    }
    return text + "}\n";
}

// Steam's libraryfolders.vdf in the layout older Steam clients wrote: the libraries as numbered values
// beside two other keys. Shape: the keys and values a reader logged from a player's file in
// bakkesmodorg/BakkesModInjectorCpp issue #18 ("Key ContentStatsID = ...", "Key TimeNextStatsReport = ...").
inline std::string SteamOldLibraryFolders(const std::vector<std::string>& libraries)
{
    std::string text = "\"LibraryFolders\"\n{\n"
                       "\t\"TimeNextStatsReport\"\t\t\"1616257835\"\n"
                       "\t\"ContentStatsID\"\t\t\"-7211960980320746013\"\n";
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        text += "\t\"" + std::to_string(i + 1) + "\"\t\t" + Quote(libraries[i]) + "\n";
    }
    return text + "}\n";
}

// Steam's steamapps/appmanifest_252950.acf for the game installed in a library. Shape:
// perXautomatik/win-dotfiles, steamapps/appmanifest_242640.acf (a Steam client's own file), its values
// set for this game (app id, name, folder, depot).
inline std::string SteamAppManifest()
{
    return "\"AppState\"\n{\n"
           "\t\"appid\"\t\t\"252950\"\n"
           "\t\"Universe\"\t\t\"1\"\n"
           "\t\"LauncherPath\"\t\t\"C:\\\\Program Files (x86)\\\\Steam\\\\steam.exe\"\n"
           "\t\"name\"\t\t\"Rocket League\"\n"
           "\t\"StateFlags\"\t\t\"4\"\n"
           "\t\"installdir\"\t\t\"rocketleague\"\n"
           "\t\"LastUpdated\"\t\t\"1659831717\"\n"
           "\t\"SizeOnDisk\"\t\t\"21360735593\"\n"
           "\t\"StagingSize\"\t\t\"0\"\n"
           "\t\"buildid\"\t\t\"9216471\"\n"
           "\t\"LastOwner\"\t\t\"76561198070792349\"\n"
           "\t\"UpdateResult\"\t\t\"0\"\n"
           "\t\"AutoUpdateBehavior\"\t\t\"0\"\n"
           "\t\"AllowOtherDownloadsWhileRunning\"\t\t\"0\"\n"
           "\t\"ScheduledAutoUpdate\"\t\t\"0\"\n"
           "\t\"InstalledDepots\"\n\t{\n"
           "\t\t\"252951\"\n\t\t{\n"
           "\t\t\t\"manifest\"\t\t\"3036106281489205806\"\n"
           "\t\t\t\"size\"\t\t\"21360735593\"\n"
           "\t\t}\n\t}\n"
           "\t\"SharedDepots\"\n\t{\n"
           "\t\t\"228983\"\t\t\"228980\"\n"
           "\t}\n"
           "\t\"UserConfig\"\n\t{\n"
           "\t\t\"language\"\t\t\"english\"\n"
           "\t}\n"
           "\t\"MountedConfig\"\n\t{\n"
           "\t\t\"language\"\t\t\"english\"\n"
           "\t}\n"
           "}\n";
}

// Heroic's legendaryConfig/legendary/installed.json with the game installed at `installPath`. Shape: the
// game's entry as a player posted their legendary installed.json in bakkesmodorg/BakkesModInjectorCpp pull
// request #28 (app name "Sugar", its download URLs, "Binaries/Win64/RocketLeague.exe"); the keys after
// "executable" in the sorted order legendary writes them (legendary-gl/legendary legendary/models/game.py,
// InstalledGame; the same order as mtkennerly/ludusavi tests/launchers/legendary/installed.json). The
// title is the store's "Rocket League®", written as legendary's JSON writer escapes it (legendary-gl/legendary
// issue #373 lists "Sugar - Rocket League®"; HeroicGamesLauncher issue #1104 shows "Rocket League\u00ae").
inline std::string HeroicInstalled(const std::string& installPath)
{
    return "{\n"
           "  \"Sugar\": {\n"
           "    \"app_name\": \"Sugar\",\n"
           "    \"base_urls\": [\n"
           "      \"https://epicgames-download1.akamaized.net/Builds/Org/o-98larctxyhn55kqjq5xjb9wzjl9hf9/"
           "e6bcca5b37d0457ca881aec508205542/default\",\n"
           "      \"https://download.epicgames.com/Builds/Org/o-98larctxyhn55kqjq5xjb9wzjl9hf9/"
           "e6bcca5b37d0457ca881aec508205542/default\"\n"
           "    ],\n"
           "    \"can_run_offline\": true,\n"
           "    \"egl_guid\": \"\",\n"
           "    \"executable\": \"Binaries/Win64/RocketLeague.exe\",\n"
           "    \"install_path\": "
           + Quote(installPath)
           + ",\n"
             "    \"install_size\": 29148734963,\n"
             "    \"install_tags\": [],\n"
             "    \"is_dlc\": false,\n"
             "    \"launch_parameters\": \"\",\n"
             "    \"manifest_path\": null,\n"
             "    \"needs_verification\": false,\n"
             "    \"platform\": \"Windows\",\n"
             "    \"prereq_info\": null,\n"
             "    \"requires_ot\": false,\n"
             "    \"save_path\": null,\n"
             "    \"title\": \"Rocket League\\u00ae\",\n"
             "    \"version\": \"BC2_Update40+407707\"\n"
             "  }\n"
             "}\n";
}

// Heroic's GamesConfig/<app name>.json setting the app's Wine prefix. Shape: mtkennerly/ludusavi
// tests/launchers/heroic-legendary/GamesConfig/app-1.json (the app's settings under its name, then
// "version" and "explicit"), with the settings Heroic logs when it writes them
// (Heroic-Games-Launcher/HeroicGamesLauncher issue #1764, "Writing config for ...").
inline std::string HeroicGamesConfig(const std::string& appName, const std::string& winePrefix)
{
    return "{\n"
           "  "
           + Quote(appName)
           + ": {\n"
             "    \"autoInstallDxvk\": true,\n"
             "    \"autoInstallVkd3d\": true,\n"
             "    \"preferSystemLibs\": false,\n"
             "    \"enableEsync\": true,\n"
             "    \"enableFsync\": true,\n"
             "    \"nvidiaPrime\": false,\n"
             "    \"enviromentOptions\": [],\n"
             "    \"wrapperOptions\": [],\n"
             "    \"showFps\": false,\n"
             "    \"useGameMode\": false,\n"
             "    \"language\": \"\",\n"
             "    \"wineVersion\": {\n"
             "      \"bin\": \"/usr/share/steam/compatibilitytools.d/GE-Proton9-20/proton\",\n"
             "      \"name\": \"Proton - GE-Proton9-20\",\n"
             "      \"type\": \"proton\"\n"
             "    },\n"
             "    \"winePrefix\": "
           + Quote(winePrefix)
           + "\n"
             "  },\n"
             "  \"version\": \"v0\",\n"
             "  \"explicit\": true\n"
             "}\n";
}

// A Lutris game file (games/<slug>-<id>.yml) running `exe` in the Wine prefix `prefix`. Shape:
// mtkennerly/ludusavi tests/launchers/lutris-spec/games/windows-game.yaml (a Lutris game file, trimmed
// there), trimmed further.
inline std::string LutrisGame(const std::string& slug, const std::string& exe, const std::string& prefix)
{
    return "game:\n"
           "  args: \"\"\n"
           "  exe: "
           + exe
           + "\n"
             "  prefix: "
           + prefix
           + "\n"
             "  working_dir: "
           + prefix
           + "/drive_c\n"
             "game_slug: "
           + slug
           + "\n"
             "name: "
           + slug
           + "\n"
             "requires: null\n"
             "slug: "
           + slug
           + "\n"
             "system: {}\n"
             "variables: {}\n"
             "version: Epic Games Store\n"
             "wine:\n"
             "  version: lutris-7.2-2-x86_64\n"
             "year: null\n";
}

// Bottles' bottle.yml of the bottle `name` (its folder name). Shape: the bottle configuration Bottles
// dumps with sorted keys and an indent of 4 (bottlesdevs/Bottles bottles/backend/models/config.py,
// BottleConfig.dump), trimmed.
inline std::string BottleYml(const std::string& name)
{
    return "Arch: win64\n"
           "CompatData: ''\n"
           "Creation_Date: '2024-01-21 21:23:21.174971'\n"
           "Custom_Path: false\n"
           "DLL_Overrides: {}\n"
           "DXVK: dxvk-2.3\n"
           "Environment: Gaming\n"
           "Environment_Variables: {}\n"
           "External_Programs: {}\n"
           "Installed_Dependencies:\n"
           "- d3dx9\n"
           "- msls31\n"
           "Language: sys\n"
           "LatencyFleX: latencyflex-v0.1.1\n"
           "NVAPI: dxvk-nvapi-v0.6.4\n"
           "Name: "
           + name
           + "\n"
             "Parameters:\n"
             "    dxvk: true\n"
             "    sync: fsync\n"
             "Path: "
           + name
           + "\n"
             "Runner: wine-ge-proton8-26\n"
             "RunnerPath: ''\n"
             "State: 0\n"
             "Uninstallers: {}\n"
             "Update_Date: '2024-04-06 16:02:15.859101'\n"
             "VKD3D: vkd3d-proton-2.11.1\n"
             "Versioning: false\n"
             "Versioning_Exclusion_Patterns: []\n"
             "Windows: win10\n"
             "WorkingDir: ''\n"
             "data: {}\n"
             "run_in_terminal: false\n"
             "session_arguments: ''\n";
}

// A Wine prefix's user.reg whose user is `user`, with `filler` bytes of other keys between its header and
// the "Volatile Environment" that names the user (Wine writes the keys sorted, so that one comes last).
// Shape: fastrizwaan/WineCharm user.reg (a prefix's own file), trimmed to its header, one other key and
// its last key.
inline std::string WineUserReg(const std::string& user, std::size_t filler = 0)
{
    std::string text = "WINE REGISTRY Version 2\n"
                       ";; All keys relative to REGISTRY\\\\User\\\\S-1-5-21-0-0-0-1000\n"
                       "\n"
                       "#arch=win64\n"
                       "\n"
                       "[Software\\\\Epic Games\\\\Unreal Engine\\\\Identifiers] 1740266402\n"
                       "#time=1db85804c6925f6\n"
                       "\"MachineId\"=\"A1A55D1643BD731875A59389226317DC\"\n"
                       "\n";
    for (std::size_t n = 0; text.size() < filler; ++n) {
        text += "[Software\\\\Wine\\\\Fonts\\\\Replacements\\\\" + std::to_string(n)
                + "] 1740266401\n#time=1db85804c33f868\n\"Arial\"=\"Liberation Sans\"\n\n";
    }
    return text
           + "[Volatile Environment] 1740266401\n"
             "#time=1db85804c33f868\n"
             "\"APPDATA\"=\"C:\\\\users\\\\"
           + user
           + "\\\\AppData\\\\Roaming\"\n"
             "\"CLIENTNAME\"=\"Console\"\n"
             "\"HOMEDRIVE\"=\"C:\"\n"
             "\"HOMEPATH\"=\"\\\\users\\\\"
           + user
           + "\"\n"
             "\"LOCALAPPDATA\"=\"C:\\\\users\\\\"
           + user
           + "\\\\AppData\\\\Local\"\n"
             "\"SESSIONNAME\"=\"Console\"\n"
             "\"USERNAME\"=\""
           + user
           + "\"\n"
             "\"USERPROFILE\"=\"C:\\\\users\\\\"
           + user + "\"\n";
}

} // namespace orbisend::testing::launchers
