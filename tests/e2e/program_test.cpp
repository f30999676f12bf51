// The real orbisend executable, offscreen in a temporary home, against the sandbox. Everything is checked
// from outside: the files the program leaves, what the sandbox's services received, and the log.
#include "core/upload/history.h"
#include "e2e/program_fixture.h"

namespace orbisend {
namespace {

using namespace e2e;

class ProgramTest : public e2e::ProgramFixture
{
};

constexpr auto kRunTimeout = seconds(120);

// With "No Upload if player is online" off, the start-up profile refresh and the launch run talk to the
// game service for the same player at the same moment: the run must wait for the refresh, not run on an
// empty history.
TEST_F(ProgramTest, UploadOnLaunchWithTheOnlineCheckOffStoresEveryReplay)
{
    startSandbox({"--matches", "3"});
    seed({.uploadOnLaunch = true, .knownPlayer = true, .behavior = {{"no_upload_online", false}}});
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
    seed({.uploadOnLaunch = true});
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
        // The service may still be reading a replay it took.
        EXPECT_TRUE(e["state"] == "stored" || (e["storage"] == "Ballchasing" && e["state"] == "processing"));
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

// Ballchasing sorts the uploads into groups built from each match (made once, then remembered), and a
// replay it is still reading is "processing" until its status says it is done.
TEST_F(ProgramTest, BallchasingSortsUploadsIntoGroupsAndProcessingEndsStored)
{
    startSandbox({"--matches", "3"});
    seed({.uploadOnLaunch = true, .groups = true});
    startProgram();
    ASSERT_TRUE(Eventually([&] { return everythingStored() && logHas("Upload complete"); }, kRunTimeout))
        << sandbox->Record().dump(2);
    const json record = sandbox->Record();
    const json& groups = record["ballchasing"]["groups"];
    std::map<std::string, json> byId;
    for (const json& g : groups) {
        byId[g["id"]] = g;
    }
    size_t roots = 0;
    for (const json& g : groups) {
        roots += g["parent"] == "" ? 1 : 0;
    }
    EXPECT_EQ(roots, 1u) << groups.dump(2);
    for (const json& u : uploads("Ballchasing")) {
        SCOPED_TRACE(u.dump());
        // The upload names the month group of the path Orbisend / player / playlist / month.
        std::vector<std::string> path;
        for (std::string id = u["group"]; !id.empty(); id = byId.at(id)["parent"]) {
            path.insert(path.begin(), byId.at(id)["name"].get<std::string>());
        }
        ASSERT_EQ(path.size(), 4u);
        EXPECT_EQ(path[0], "Orbisend");
        EXPECT_EQ(path[1], world["player_name"]);
        EXPECT_EQ(path[3].size(), 7u) << "a month, 2026-12";
    }
    EXPECT_EQ(record["violations"], json::array());

    auto history = upload::UploadHistory::OpenForReading(cacheDir() / "history.db");
    ASSERT_TRUE(history);
    const auto ballchasingStates = [&] {
        std::set<std::string> states;
        for (const auto& e : (*history)->All()) {
            if (e.storage == "Ballchasing") {
                states.insert(std::string(upload::StateName(e.state)));
            }
        }
        return states;
    };
    ASSERT_TRUE(Eventually([&] { return ballchasingStates() == std::set<std::string>{"stored"}; }, kRunTimeout))
        << testing::ReadFile(logFile());

    // A second start knows every group: it asks the service about none.
    stopProgram();
    const size_t made = groups.size();
    startProgram();
    ASSERT_TRUE(Eventually([&] { return logHas("Upload complete", 2); }, kRunTimeout));
    EXPECT_EQ(sandbox->Record()["ballchasing"]["groups"].size(), made);
    stopProgram();
}

TEST_F(ProgramTest, RestoredSignInUploadsEveryReplayOnceAndASecondRunStoresNothingNew)
{
    startSandbox({"--matches", "3"});
    seed({.uploadOnLaunch = true});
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
    seed({.uploadOnLaunch = false, .knownPlayer = true});
    const fs::path logs = home / "Documents" / "My Games" / "Rocket League" / "TAGame" / "Logs";
    fs::create_directories(logs);
    testing::WriteFile(logs / "Launch.log", "[0001.05] GPsyonixBuildID 260506.26700.517210\n");

    startProgram({{"SLOG_LEVEL", "debug"}});
    startGame("RocketLeague");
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

// The game closes while a run is busy (the launch run, held at its first replay download): the run the close
// asks for is not lost, and one starts as soon as the busy one ends, not at the next period an hour later.
TEST_F(ProgramTest, ClosingTheGameDuringARunStartsARunRightAfterIt)
{
    startSandbox({"--matches", "2"});
    seed({.uploadOnLaunch = true, .knownPlayer = true});
    sandbox->Post("/control/replays/hold");

    // The close is seen by the game's process handle or, a few observations later, by its absence: the
    // traced entry of the close is the one mark both leave.
    const std::string closeSeen = "RLSupervisor::onRLClose";
    startProgram({{"SLOG_LEVEL", "debug"}, {"FUNC_DEBUG", "true"}});
    ASSERT_TRUE(Eventually([&] { return sandbox->Record()["replays"]["held"].get<int>() > 0; }, kRunTimeout));
    startGame("RocketLeague");
    ASSERT_TRUE(Eventually([&] { return logHas("Rocket League program detected"); }, seconds(30)));
    rl.reset(); // the game closes during the run
    ASSERT_TRUE(Eventually([&] { return logHas(closeSeen); }, seconds(30)));
    ASSERT_EQ(sandbox->Record()["replays"]["downloads"].size(), 0u) << "the run was still busy when the game closed";
    sandbox->Post("/control/replays/release");

    // The busy run ends after the close, and another one follows it.
    const auto runsEndedSinceTheClose = [&] {
        const std::string text = logText();
        const size_t closed = text.find(closeSeen);
        return closed == std::string::npos ? 0 : countOf(text.substr(closed), "msg=\"Upload complete\"");
    };
    ASSERT_TRUE(Eventually([&] { return runsEndedSinceTheClose() >= 2; }, seconds(60)));
    ASSERT_TRUE(Eventually([&] { return everythingStored(); }, kRunTimeout)) << sandbox->Record().dump(2);
    expectEverythingStoredOnce();
    EXPECT_FALSE(logHas("Download error before upload")) << "the held download ended well";
    EXPECT_TRUE(program->Running());
}

TEST_F(ProgramTest, PrivateFilesStayPrivateAndNoSecretReachesTheLogOrStandardOutput)
{
    startSandbox({"--matches", "2"});
    seed({.uploadOnLaunch = true});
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
    seed({.uploadOnLaunch = true});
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
    seed({.uploadOnLaunch = true});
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
