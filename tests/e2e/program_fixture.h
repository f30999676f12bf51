#pragma once

// The real orbisend executable in a temporary home against the sandbox, checked from outside: the files
// the program leaves, what the sandbox's services received, and the log.
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox_process.h"
#include "support/test_support.h"

namespace orbisend::e2e {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::Eventually;
using testing::SandboxProcess;
using testing::TempDir;
using json = nlohmann::json;
using std::chrono::seconds;

inline constexpr const char* kTemplate = "{YEAR}-{MONTH}-{DAY}.{HOUR}.{MIN} {PLAYER} {MODE} {WINLOSS}";
inline const std::vector<std::string> kStorages = {"Zandor", "Ballchasing", "FileSystem"};

inline std::string serviceOf(const std::string& storage) { return storage == "Zandor" ? "zandor" : "ballchasing"; }

// The playlists the sandbox's world uses, by their display names.
inline std::string playlistName(int playlist)
{
    switch (playlist) {
    case 0:
        return "Casual";
    case 10:
        return "Ranked Duel";
    case 11:
        return "Ranked Doubles";
    case 13:
        return "Ranked Standard";
    default:
        return "Playlist " + std::to_string(playlist);
    }
}

// The name the default template gives a match of the world, for the program running in UTC.
inline std::string expectedName(const json& match, const std::string& player)
{
    const std::time_t t = match["timestamp"].get<long long>();
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d.%H.%M", &tm);
    return std::string(when) + " " + player + " " + playlistName(match["playlist"]) + " "
           + (match["won"].get<bool>() ? "Win" : "Loss") + ".replay";
}

inline std::set<std::string> lines(const std::string& text)
{
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            out.insert(line);
        }
    }
    return out;
}

inline size_t countOf(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

class ProgramFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        home = dir.Path() / "home";
        for (const fs::path& p : {home, home / "tmp", home / "run"}) {
            fs::create_directories(p);
            fs::permissions(p, fs::perms::owner_all);
        }
    }

    void TearDown() override
    {
        rl.reset();
        program.reset();
        if (HasFailure()) {
            std::cerr << "---- program log ----\n" << logText() << "\n---- end of program log ----\n";
        }
    }

    void startSandbox(std::vector<std::string> args = {})
    {
        sandbox = std::make_unique<SandboxProcess>(ORBISEND_SANDBOX_EXE, (dir.Path() / "sandbox").string(), args);
        world = sandbox->Get("/control/world");
    }

    fs::path configDir() const { return home / ".config" / "orbisend"; }
    fs::path cacheDir() const { return home / ".cache" / "orbisend"; }
    fs::path replaysDir() const { return home / "Replays"; }
    fs::path logFile() const { return cacheDir() / "orbisend.log"; }
    std::string logText() const { return testing::ReadFile(logFile()); }

    void writePrivate(const fs::path& path, const std::string& text)
    {
        for (fs::path p = path.parent_path(); p != home && p != p.parent_path(); p = p.parent_path()) {
            fs::create_directories(p);
            fs::permissions(p, fs::perms::owner_all);
        }
        testing::WriteFile(path, text, fs::perms::owner_read | fs::perms::owner_write);
    }

    // What an earlier run left, for seed().
    struct Earlier
    {
        bool uploadOnLaunch = true;
        // The account also knows its player id, as after an earlier upload.
        bool knownPlayer = false;
        // More behaviour settings beside the upload switches.
        json behavior = json::object();
        // The ballchasing service switched on beside the folder storage.
        bool ballchasing = true;
        // Its uploads sorted into groups by player, playlist and month.
        bool groups = false;
    };

    // A signed-in account as an earlier run leaves it: the launcher refresh token in its token file. The
    // folder storage is switched on, and unless told otherwise the ballchasing service (with the key the
    // sandbox accepts).
    void seed(const Earlier& earlier)
    {
        writePrivate(configDir() / ".tokens" / "token_profile_0_egs", seededRefreshToken);
        const fs::path settings = configDir() / "settings";
        json behavior = earlier.behavior;
        behavior["upload_on_launch"] = earlier.uploadOnLaunch;
        behavior["auto_upload"] = true;
        writePrivate(settings / "behavior.json", behavior.dump(2));
        if (earlier.knownPlayer) {
            writePrivate(settings / "account.json",
                         json({{"0",
                                {{"player",
                                  {{"player_name", world["player_name"]},
                                   {"auth", {{"profile_id", 0}}},
                                   {"player_id", world["player_id"]}}}}}})
                             .dump(2));
        }
        json storages = json::array();
        if (earlier.ballchasing) {
            storages.push_back({{"name", "Ballchasing"},
                                {"send_replay", true},
                                {"replay_path", "/v2/upload"},
                                {"template_file", kTemplate},
                                {"url", sandbox->Var("ORBISEND_BALLCHASING_SERVICE_HOST") + "/api"},
                                {"is_primary", false},
                                {"is_predefined", true},
                                {"storage_type", 0},
                                {"uri_params", {{"visibility", "public"}}},
                                {"need_token", true},
                                {"send_ping", true},
                                {"ping_path", "/"}});
            if (earlier.groups) {
                storages.back()["groups"] = {{"root", "Orbisend"}, {"levels", {"player", "playlist", "month"}}};
            }
        }
        storages.push_back({{"name", "FileSystem"},
                            {"send_replay", true},
                            {"replay_path", replaysDir().string()},
                            {"template_file", kTemplate},
                            {"url", ""},
                            {"is_primary", false},
                            {"is_predefined", true},
                            {"storage_type", 1},
                            {"uri_params", nullptr},
                            {"need_token", false},
                            {"send_ping", false},
                            {"ping_path", "/"}});
        writePrivate(settings / "storage.json", storages.dump(2));
        if (earlier.ballchasing) {
            writePrivate(settings / ".secrets.json",
                         json({{"StorageSettings.[name=Ballchasing].token", world["ballchasing_token"]}}).dump(2));
        }
    }

    // The program run as `executable` with `args` after its name, in the temporary home against the
    // sandbox; with `display` it draws offscreen, without one it has no way to show anything (no display,
    // no platform plugin chosen). Standard output goes to a pipe.
    ChildProcess::Spec programSpec(const std::vector<std::string>& args = {}, bool display = true) const
    {
        ChildProcess::Spec spec;
        spec.argv = {executable.string()};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.env = {
            {"HOME", home.string()},
            {"PATH", (dir.Path() / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
            {"TMPDIR", (home / "tmp").string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"SKIP_UPDATE", "true"},
            {"TZ", "UTC"},
            {"LANG", "C.UTF-8"},
        };
        if (display) {
            spec.env["QT_QPA_PLATFORM"] = "offscreen";
        }
        for (const auto& [k, v] : sandbox->Env()) {
            spec.env[k] = v;
        }
        return spec;
    }

    // Starts the program (see programSpec()) with `extra` added to its environment; its standard output
    // goes to `stdoutFile`.
    void startProgram(const std::map<std::string, std::string>& extra = {},
                      const std::vector<std::string>& args = {},
                      bool display = true)
    {
        program.reset();
        // Each run's log starts empty, so what a wait finds in it is this run's.
        if (fs::exists(logFile())) {
            fs::rename(logFile(), dir.Path() / ("orbisend-" + std::to_string(runs) + ".log"));
        }
        ChildProcess::Spec spec = programSpec(args, display);
        for (const auto& [k, v] : extra) {
            spec.env[k] = v;
        }
        spec.outputFile = (dir.Path() / ("stdout-" + std::to_string(++runs) + ".txt")).string();
        stdoutFile = spec.outputFile;
        program = std::make_unique<ChildProcess>(spec);
    }

    // Ends the program as a user's session would, and makes sure it is gone.
    void stopProgram()
    {
        program->Signal(SIGTERM);
        if (!program->Wait(seconds(20))) {
            ADD_FAILURE() << "the program did not end on SIGTERM";
        }
        program.reset();
    }

    // The game: a copy of a small program under the game's executable name `name`, in the folder the
    // program's PATH starts with, running until `rl` is reset.
    void startGame(const std::string& name)
    {
        const fs::path bin = dir.Path() / "bin";
        fs::create_directories(bin);
        fs::permissions(bin, fs::perms::owner_all);
        fs::copy_file("/bin/sleep", bin / name);
        fs::permissions(bin / name, fs::perms::owner_all);
        rl = std::make_unique<ChildProcess>(ChildProcess::Spec{.argv = {(bin / name).string(), "600"},
                                                               .env = {{"PATH", "/usr/bin:/bin"}},
                                                               .outputFile = (dir.Path() / "rl.txt").string()});
    }

    std::vector<json> uploads(const std::string& storage) const
    {
        return sandbox->Record()[serviceOf(storage)]["uploads"].get<std::vector<json>>();
    }

    // What a storage holds: the GUIDs a web service accepted (201), or the files of the folder.
    std::multiset<std::string> storedIn(const std::string& storage) const
    {
        std::multiset<std::string> out;
        if (storage == "FileSystem") {
            if (fs::exists(replaysDir())) {
                for (const auto& e : fs::directory_iterator(replaysDir())) {
                    out.insert(e.path().filename().string());
                }
            }
            return out;
        }
        for (const json& u : uploads(storage)) {
            if (u["status"] == 201) {
                out.insert(u["guid"].get<std::string>());
            }
        }
        return out;
    }

    std::set<std::string> cacheOf(const std::string& storage) const
    {
        return lines(testing::ReadFile(cacheDir() / (".uploaded_" + storage)));
    }

    std::set<std::string> worldGuids() const
    {
        std::set<std::string> out;
        for (const json& m : world["matches"]) {
            out.insert(m["guid"].get<std::string>());
        }
        return out;
    }

    std::multiset<std::string> worldNames() const
    {
        std::multiset<std::string> out;
        for (const json& m : world["matches"]) {
            out.insert(expectedName(m, world["player_name"]));
        }
        return out;
    }

    bool everythingStored() const
    {
        const size_t n = world["matches"].size();
        for (const std::string& s : kStorages) {
            if (storedIn(s).size() < n || cacheOf(s).size() < n) {
                return false;
            }
        }
        return true;
    }

    bool logHas(const std::string& text, size_t times = 1) const { return countOf(logText(), text) >= times; }

    void expectEverythingStoredOnce()
    {
        const auto names = worldNames();
        EXPECT_EQ(storedIn("FileSystem"), names);
        for (const std::string storage : {"Zandor", "Ballchasing"}) {
            SCOPED_TRACE(storage);
            std::multiset<std::string> guids;
            std::multiset<std::string> fileNames;
            for (const json& u : uploads(storage)) {
                EXPECT_EQ(u["status"], 201) << u.dump();
                guids.insert(u["guid"].get<std::string>());
                fileNames.insert(u["filename"].get<std::string>());
            }
            const auto all = worldGuids();
            EXPECT_EQ(guids, std::multiset<std::string>(all.begin(), all.end()));
            EXPECT_EQ(fileNames, names);
        }
        json titles = json::array();
        const json record = sandbox->Record();
        for (const auto& [id, title] : record["ballchasing"]["titles"].items()) {
            titles.push_back(title.get<std::string>() + ".replay");
        }
        EXPECT_EQ(titles.get<std::multiset<std::string>>(), names);
        for (const std::string& storage : kStorages) {
            EXPECT_EQ(cacheOf(storage), worldGuids()) << storage;
        }
    }

    TempDir dir;
    fs::path home;
    // The program's file; a fixture may run a copy of it from elsewhere.
    fs::path executable = ORBISEND_EXE;
    std::unique_ptr<SandboxProcess> sandbox;
    json world;
    std::unique_ptr<ChildProcess> program;
    std::unique_ptr<ChildProcess> rl; // the game
    std::string stdoutFile;
    int runs = 0;
    const std::string seededRefreshToken = "e2e-seeded-refresh-token-" + std::to_string(::getpid());
};

} // namespace orbisend::e2e
