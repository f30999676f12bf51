// The real orbisend executable, offscreen in a temporary home, against the sandbox. Everything is checked
// from outside: the files the program leaves, what the sandbox's services received, and the log.
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/sandbox_process.h"
#include "support/test_support.h"

namespace orbisend {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::Eventually;
using testing::SandboxProcess;
using testing::TempDir;
using json = nlohmann::json;
using std::chrono::seconds;

constexpr const char* kTemplate = "{YEAR}-{MONTH}-{DAY}.{HOUR}.{MIN} {PLAYER} {MODE} {WINLOSS}";
const std::vector<std::string> kStorages = {"Zandor", "Ballchasing", "FileSystem"};

std::string serviceOf(const std::string& storage) { return storage == "Zandor" ? "zandor" : "ballchasing"; }

// The playlists the sandbox's world uses, by their display names.
std::string playlistName(int playlist)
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
std::string expectedName(const json& match, const std::string& player)
{
    const std::time_t t = match["timestamp"].get<long long>();
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d.%H.%M", &tm);
    return std::string(when) + " " + player + " " + playlistName(match["playlist"]) + " "
           + (match["won"].get<bool>() ? "Win" : "Loss") + ".replay";
}

std::set<std::string> lines(const std::string& text)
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

size_t countOf(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

class ProgramTest : public ::testing::Test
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
        for (fs::path p = path.parent_path(); p != home; p = p.parent_path()) {
            fs::create_directories(p);
            fs::permissions(p, fs::perms::owner_all);
        }
        testing::WriteFile(path, text, fs::perms::owner_read | fs::perms::owner_write);
    }

    // A signed-in account as an earlier run leaves it: the launcher refresh token in its token file. The
    // folder storage and the ballchasing service are switched on (with the key the sandbox accepts).
    // With `knownPlayer`, the account also knows its player id, as after an earlier upload.
    void seed(bool uploadOnLaunch, bool knownPlayer = false, json behavior = json::object())
    {
        writePrivate(configDir() / ".tokens" / "token_profile_0_egs", seededRefreshToken);
        const fs::path settings = configDir() / "settings";
        behavior["upload_on_launch"] = uploadOnLaunch;
        behavior["auto_upload"] = true;
        writePrivate(settings / "behavior.json", behavior.dump(2));
        if (knownPlayer) {
            writePrivate(settings / "account.json",
                         json({{"0",
                                {{"player",
                                  {{"player_name", world["player_name"]},
                                   {"auth", {{"profile_id", 0}}},
                                   {"player_id", world["player_id"]}}}}}})
                             .dump(2));
        }
        json storages = json::array();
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
        writePrivate(settings / ".secrets.json",
                     json({{"StorageSettings.[name=Ballchasing].token", world["ballchasing_token"]}}).dump(2));
    }

    void startProgram(std::map<std::string, std::string> extra = {})
    {
        program.reset();
        // Each run's log starts empty, so what a wait finds in it is this run's.
        if (fs::exists(logFile())) {
            fs::rename(logFile(), dir.Path() / ("orbisend-" + std::to_string(runs) + ".log"));
        }
        ChildProcess::Spec spec;
        spec.argv = {ORBISEND_EXE};
        spec.env = {
            {"HOME", home.string()},
            {"PATH", (dir.Path() / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
            {"TMPDIR", (home / "tmp").string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"SKIP_UPDATE", "true"},
            {"TZ", "UTC"},
            {"LANG", "C.UTF-8"},
        };
        for (const auto& [k, v] : sandbox->Env()) {
            spec.env[k] = v;
        }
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
    std::unique_ptr<SandboxProcess> sandbox;
    json world;
    std::unique_ptr<ChildProcess> program;
    std::string stdoutFile;
    int runs = 0;
    const std::string seededRefreshToken = "e2e-seeded-refresh-token-" + std::to_string(::getpid());
};

constexpr auto kRunTimeout = seconds(120);

// With "No Upload if player is online" off, the start-up profile refresh and the launch run talk to the
// game service for the same player at the same moment: the run must wait for the refresh, not run on an
// empty history.
TEST_F(ProgramTest, UploadOnLaunchWithTheOnlineCheckOffStoresEveryReplay)
{
    startSandbox({"--matches", "3"});
    seed(true, true, {{"no_upload_online", false}});
    startProgram();
    ASSERT_TRUE(Eventually([&] { return everythingStored(); }, kRunTimeout)) << sandbox->Record().dump(2);
    expectEverythingStoredOnce();
    EXPECT_EQ(sandbox->Record()["violations"], json::array());
    stopProgram();
}

// What the user can ask afterwards, while the program still runs: every replay in every storage, with
// where it went.
TEST_F(ProgramTest, HistoryListsEveryReplayInEveryStorageWithItsLink)
{
    startSandbox({"--matches", "3"});
    seed(true);
    startProgram();
    ASSERT_TRUE(Eventually([&] { return everythingStored() && logHas("Upload complete"); }, kRunTimeout))
        << sandbox->Record().dump(2);

    ChildProcess::Spec spec;
    spec.argv = {ORBISEND_EXE, "--history", "--json"};
    spec.env = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"LANG", "C.UTF-8"}};
    spec.outputFile = (dir.Path() / "history.json").string();
    ChildProcess history(spec);
    const auto status = history.Wait(seconds(30));
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << testing::ReadFile(spec.outputFile);
    const json entries = json::parse(testing::ReadFile(spec.outputFile));
    ASSERT_TRUE(entries.is_array());
    std::set<std::pair<std::string, std::string>> seen;
    for (const json& e : entries) {
        SCOPED_TRACE(e.dump());
        EXPECT_EQ(e["state"], "stored");
        EXPECT_EQ(e["player"], world["player_name"]);
        EXPECT_EQ(e["reason"], "");
        const std::string link = e["link"];
        if (e["storage"] == "FileSystem") {
            EXPECT_EQ(fs::path(link).parent_path(), replaysDir());
            EXPECT_TRUE(fs::exists(link));
        } else {
            EXPECT_TRUE(link.starts_with("https://") || link.starts_with("http://")) << link;
        }
        seen.emplace(e["match_guid"].get<std::string>(), e["storage"].get<std::string>());
    }
    EXPECT_EQ(seen.size(), worldGuids().size() * kStorages.size());
    EXPECT_EQ(entries.size(), seen.size());
    EXPECT_TRUE(program->Running()) << "read while the program runs";
    stopProgram();
}

TEST_F(ProgramTest, RestoredSignInUploadsEveryReplayOnceAndASecondRunStoresNothingNew)
{
    startSandbox({"--matches", "3"});
    seed(true);
    startProgram();
    ASSERT_TRUE(Eventually([&] { return everythingStored(); }, kRunTimeout)) << sandbox->Record().dump(2);
    ASSERT_TRUE(Eventually([&] { return logHas("Upload complete"); }, kRunTimeout));
    EXPECT_TRUE(program->Running());
    expectEverythingStoredOnce();
    EXPECT_EQ(sandbox->Record()["violations"], json::array());
    EXPECT_NE(testing::ReadFile(configDir() / ".tokens" / "token_profile_0_egs"), seededRefreshToken)
        << "the restored sign-in keeps the refresh token it was given in exchange";
    stopProgram();

    const json before = sandbox->Record();
    startProgram();
    ASSERT_TRUE(Eventually([&] { return logHas("Upload complete"); }, kRunTimeout));
    const json after = sandbox->Record();
    EXPECT_GT(after["psynet"]["auth_calls"], before["psynet"]["auth_calls"]) << "the second run signed in again";
    EXPECT_EQ(after["replays"]["downloads"], before["replays"]["downloads"]) << "nothing downloaded again";
    EXPECT_EQ(after["zandor"]["uploads"], before["zandor"]["uploads"]);
    EXPECT_EQ(after["ballchasing"]["uploads"], before["ballchasing"]["uploads"]);
    expectEverythingStoredOnce();
}

TEST_F(ProgramTest, ClosingTheGameWithThePlayerSignedInTriggersAnUpload)
{
    startSandbox({"--matches", "2"});
    seed(false, true);
    const fs::path logs = home / "Documents" / "My Games" / "Rocket League" / "TAGame" / "Logs";
    fs::create_directories(logs);
    testing::WriteFile(logs / "Launch.log", "[0001.05] GPsyonixBuildID 260506.26700.517210\n");
    // The game: a copy of a small program under the game's executable name.
    fs::create_directories(dir.Path() / "bin");
    const fs::path game = dir.Path() / "bin" / "RocketLeague";
    fs::copy_file("/bin/sleep", game);
    fs::permissions(game, fs::perms::owner_all);

    startProgram({{"SLOG_LEVEL", "debug"}});
    auto rl = std::make_unique<ChildProcess>(ChildProcess::Spec{.argv = {game.string(), "600"},
                                                                .env = {{"PATH", "/usr/bin:/bin"}},
                                                                .outputFile = (dir.Path() / "rl.txt").string()});
    ASSERT_TRUE(Eventually([&] { return logHas("Rocket League program detected"); }, kRunTimeout));
    // The game goes on writing its log: the player signs in to it. The program starts following the log
    // at its end, so a line written before it got there is never read: write it until it is seen.
    const std::string signIn =
        "[0012.34] OnlineGame: HandleLocalPlayerLoginStatusChanged LoginStatus=LS_LoggedIn PlayerName="
        + world["player_name"].get<std::string>() + " PlayerID=" + world["player_id"].get<std::string>()
        + " IsPrimary=True\n";
    int polls = 0;
    ASSERT_TRUE(Eventually(
        [&] {
            if (polls++ % 20 == 0) {
                std::ofstream(logs / "Launch.log", std::ios::app) << signIn;
            }
            return logHas("Rocket League Player Account Online detected");
        },
        kRunTimeout));
    EXPECT_TRUE(logHas("Rocket League Game Version detected"));
    EXPECT_EQ(storedIn("FileSystem").size(), 0u) << "no upload while the game runs";

    rl.reset(); // the game closes
    ASSERT_TRUE(Eventually([&] { return everythingStored(); }, kRunTimeout)) << sandbox->Record().dump(2);
    expectEverythingStoredOnce();
    EXPECT_TRUE(program->Running());
}

TEST_F(ProgramTest, PrivateFilesStayPrivateAndNoSecretReachesTheLogOrStandardOutput)
{
    startSandbox({"--matches", "2"});
    seed(true);
    startProgram({{"SLOG_LEVEL", "debug"}, {"FUNC_DEBUG", "true"}});
    ASSERT_TRUE(Eventually([&] { return everythingStored(); }, kRunTimeout)) << sandbox->Record().dump(2);
    ASSERT_TRUE(Eventually([&] { return logHas("Upload complete"); }, kRunTimeout));
    stopProgram();

    // Folders 0700 and files 0600, except the browser's own data and the log (readable, in a private folder).
    for (const fs::path& root : {configDir(), cacheDir()}) {
        struct stat st
        {
        };
        ASSERT_EQ(::stat(root.c_str(), &st), 0) << root;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << root;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == ".browser_session") {
                it.disable_recursion_pending();
                continue;
            }
            ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
            const unsigned mode = st.st_mode & 0777;
            if (S_ISDIR(st.st_mode)) {
                EXPECT_EQ(mode, 0700u) << it->path();
            } else if (it->path() == logFile()) {
                EXPECT_EQ(mode & 022, 0u) << it->path();
            } else {
                EXPECT_EQ(mode, 0600u) << it->path();
            }
        }
    }
    EXPECT_TRUE(fs::exists(configDir() / "settings" / ".secrets.json"));
    EXPECT_TRUE(fs::exists(cacheDir() / ".uploaded_Ballchasing"));

    auto secrets = sandbox->Get("/control/secrets").get<std::vector<std::string>>();
    secrets.push_back(seededRefreshToken);
    secrets.push_back(testing::ReadFile(configDir() / ".tokens" / "token_profile_0_egs"));
    const std::string log = logText();
    const std::string out = testing::ReadFile(stdoutFile);
    ASSERT_TRUE(log.find("DEBUG") != std::string::npos) << "the debug level is on";
    for (const std::string& secret : secrets) {
        if (secret.size() < 6) {
            continue;
        }
        EXPECT_EQ(log.find(secret), std::string::npos) << "in the log: " << secret;
        EXPECT_EQ(out.find(secret), std::string::npos) << "on standard output: " << secret;
    }
}

TEST_F(ProgramTest, AServiceStoppedDuringARunGetsWhatItMissedOnTheNextRun)
{
    startSandbox({"--matches", "3"});
    seed(true);
    startProgram();
    ASSERT_TRUE(Eventually([&] { return !storedIn("Zandor").empty(); }, kRunTimeout));
    sandbox->Post("/control/zandor/stop");
    ASSERT_TRUE(Eventually([&] { return logHas("Upload complete"); }, kRunTimeout));
    const auto zandorBefore = storedIn("Zandor");
    EXPECT_LT(zandorBefore.size(), worldGuids().size()) << "the service was stopped before the end of the run";
    EXPECT_GT(sandbox->Record()["zandor"]["refused_while_down"], 0);
    EXPECT_EQ(storedIn("FileSystem"), worldNames()) << "the other storages are served all the same";
    EXPECT_TRUE(program->Running()) << "the run finished and the program keeps running";
    stopProgram();

    sandbox->Post("/control/zandor/start");
    startProgram();
    ASSERT_TRUE(Eventually([&] { return everythingStored(); }, kRunTimeout)) << sandbox->Record().dump(2);
    ASSERT_TRUE(Eventually([&] { return logHas("Upload complete"); }, kRunTimeout));
    expectEverythingStoredOnce();
}

TEST_F(ProgramTest, KillingTheProgramDuringARunLosesNoSettingSignInOrStoredReplay)
{
    startSandbox({"--matches", "4"});
    seed(true);
    startProgram();
    ASSERT_TRUE(Eventually([&] { return storedIn("FileSystem").size() >= 2; }, kRunTimeout));
    program->Signal(SIGKILL);
    ASSERT_TRUE(program->Wait(seconds(20)));
    program.reset();

    std::map<std::string, std::set<std::string>> cachedAtKill;
    for (const std::string& s : kStorages) {
        cachedAtKill[s] = cacheOf(s);
    }
    EXPECT_FALSE(cachedAtKill["FileSystem"].empty());
    for (const char* file : {"behavior.json", "storage.json", ".secrets.json"}) {
        const std::string text = testing::ReadFile(configDir() / "settings" / file);
        EXPECT_TRUE(json::accept(text)) << file << ":\n" << text;
    }
    const json beforeRestart = sandbox->Record();

    startProgram();
    ASSERT_TRUE(Eventually([&] { return everythingStored(); }, kRunTimeout)) << sandbox->Record().dump(2);
    ASSERT_TRUE(Eventually([&] { return logHas("Upload complete"); }, kRunTimeout));
    const json after = sandbox->Record();
    EXPECT_GT(after["psynet"]["auth_calls"], beforeRestart["psynet"]["auth_calls"]) << "signed in from the token file";
    for (const std::string s : {"Zandor", "Ballchasing"}) {
        // A replay whose cache entry was written before the kill is not sent again.
        for (size_t i = beforeRestart[serviceOf(s)]["uploads"].size(); i < after[serviceOf(s)]["uploads"].size(); ++i) {
            const std::string guid = after[serviceOf(s)]["uploads"][i]["guid"];
            EXPECT_FALSE(cachedAtKill[s].contains(guid)) << s << " got " << guid << " again";
        }
    }
    for (const std::string& s : kStorages) {
        for (const std::string& guid : cachedAtKill[s]) {
            EXPECT_TRUE(cacheOf(s).contains(guid)) << s << " lost " << guid;
        }
    }
    const json storages = json::parse(testing::ReadFile(configDir() / "settings" / "storage.json"));
    bool folderOn = false;
    for (const json& s : storages) {
        folderOn =
            folderOn
            || (s["name"] == "FileSystem" && s["send_replay"] == true && s["replay_path"] == replaysDir().string());
    }
    EXPECT_TRUE(folderOn) << storages.dump(2);
    // Every replay is in the folder once. (A copy cut short by the kill may leave its temporary file behind;
    // that is reported, not checked here, since whether the kill lands inside a copy is chance.)
    const auto inFolder = storedIn("FileSystem");
    for (const std::string& name : worldNames()) {
        EXPECT_EQ(inFolder.count(name), 1u) << name;
    }
}

} // namespace
} // namespace orbisend
