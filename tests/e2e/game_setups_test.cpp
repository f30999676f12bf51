// The real orbisend executable, offscreen in a temporary home against the sandbox, with the game set up
// the way Linux players run it: inside a launcher's Windows prefix, known only from the launcher's own
// records. A copy of a small program under the game's executable name plays the game; the program finds
// it machine-wide, so these cases run alone (RUN_SERIAL).
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sys/stat.h>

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

constexpr auto kWait = seconds(120);
constexpr const char* kTemplate = "{YEAR}-{MONTH}-{DAY}.{HOUR}.{MIN} {PLAYER} {MODE} {WINLOSS}";
constexpr const char* kInPrefix = "drive_c/users/steamuser/Documents/My Games/Rocket League/TAGame/Logs";

std::size_t Occurrences(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

class GameSetupsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const fs::path& p : {home, home / "tmp", home / "run", dir.Path() / "bin"}) {
            fs::create_directories(p);
            fs::permissions(p, fs::perms::owner_all);
        }
        // The game: a copy of a small program under the game's Windows executable name.
        fs::copy_file("/bin/sleep", game);
        fs::permissions(game, fs::perms::owner_all);
    }

    void TearDown() override
    {
        rl.reset();
        program.reset();
        if (HasFailure()) {
            std::cerr << "---- program log ----\n" << logText() << "\n---- end of program log ----\n";
        }
    }

    fs::path configDir() const { return home / ".config/orbisend"; }
    fs::path cacheDir() const { return home / ".cache/orbisend"; }
    std::string logText() const { return testing::ReadFile(cacheDir() / "orbisend.log"); }
    bool logHas(const std::string& text) const { return logText().find(text) != std::string::npos; }

    void writePrivate(const fs::path& path, const std::string& text)
    {
        for (fs::path p = path.parent_path(); p != home && p != p.parent_path(); p = p.parent_path()) {
            fs::create_directories(p);
            fs::permissions(p, fs::perms::owner_all);
        }
        testing::WriteFile(path, text, fs::perms::owner_read | fs::perms::owner_write);
    }

    // A player signed in by an earlier run, whose player id is known, with the folder storage and the
    // ballchasing service switched on beside the predefined one; uploads on close, not at start.
    void seed()
    {
        sandbox = std::make_unique<SandboxProcess>(
            ORBISEND_SANDBOX_EXE, (dir.Path() / "sandbox").string(), std::vector<std::string>{"--matches", "3"});
        world = sandbox->Get("/control/world");
        const fs::path settings = configDir() / "settings";
        writePrivate(configDir() / ".tokens/token_profile_0_egs", "e2e-game-setups-refresh-token");
        writePrivate(settings / "behavior.json", json({{"upload_on_launch", false}, {"auto_upload", true}}).dump(2));
        writePrivate(settings / "account.json",
                     json({{"0",
                            {{"player",
                              {{"player_name", world["player_name"]},
                               {"auth", {{"profile_id", 0}}},
                               {"player_id", world["player_id"]}}}}}})
                         .dump(2));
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
                            {"replay_path", (home / "Replays").string()},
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

    void startProgram()
    {
        ChildProcess::Spec spec;
        spec.argv = {ORBISEND_EXE};
        spec.env = {
            {"HOME", home.string()},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"TMPDIR", (home / "tmp").string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"SKIP_UPDATE", "true"},
            {"TZ", "UTC"},
            {"LANG", "C.UTF-8"},
            {"SLOG_LEVEL", "debug"},
        };
        if (sandbox) {
            for (const auto& [k, v] : sandbox->Env()) {
                spec.env[k] = v;
            }
        }
        spec.outputFile = (dir.Path() / "stdout.txt").string();
        program = std::make_unique<ChildProcess>(spec);
    }

    void startGame()
    {
        rl = std::make_unique<ChildProcess>(ChildProcess::Spec{.argv = {game.string(), "600"},
                                                               .env = {{"PATH", "/usr/bin:/bin"}},
                                                               .outputFile = (dir.Path() / "rl.txt").string()});
    }

    // How many replays of the world each storage holds (the web services' accepted uploads, the folder's
    // files), the fewest of the three.
    std::size_t storedEverywhere() const
    {
        const json record = sandbox->Record();
        std::size_t fewest = 0;
        if (fs::exists(home / "Replays")) {
            fewest = static_cast<std::size_t>(std::distance(fs::directory_iterator(home / "Replays"), {}));
        }
        for (const char* service : {"zandor", "ballchasing"}) {
            std::set<std::string> guids;
            for (const json& upload : record[service]["uploads"]) {
                if (upload["status"] == 201) {
                    guids.insert(upload["guid"].get<std::string>());
                }
            }
            fewest = std::min(fewest, guids.size());
        }
        return fewest;
    }

    TempDir dir;
    fs::path home = dir.Path() / "home";
    fs::path game = dir.Path() / "bin" / "RocketLeague.exe";
    std::unique_ptr<SandboxProcess> sandbox;
    json world;
    std::unique_ptr<ChildProcess> program;
    std::unique_ptr<ChildProcess> rl;
};

TEST_F(GameSetupsTest, TheGameInAHeroicPrefixAtACustomPathIsFollowedAndItsExitStoresEveryReplayAtOnce)
{
    seed();
    // Heroic put the game's Proton prefix on another disk; only its records say where.
    const fs::path prefix = dir.Path() / "Games on disk 2" / "Rocket League";
    const fs::path logs = prefix / "pfx" / kInPrefix;
    fs::create_directories(logs);
    testing::WriteFile(logs / "Launch.log", "[0001.05] GPsyonixBuildID 260506.26700.517210\n");
    const fs::path heroic = home / ".config/heroic";
    testing::WriteFile(heroic / "legendaryConfig/legendary/installed.json",
                       json({{"Sugar", {{"app_name", "Sugar"}, {"title", "Rocket League"}}}}).dump());
    testing::WriteFile(heroic / "GamesConfig/Sugar.json",
                       json({{"Sugar", {{"winePrefix", prefix.string()}}}, {"version", "v0"}}).dump());

    startProgram();
    ASSERT_TRUE(Eventually([&] { return logHas("Following the game's log"); }, kWait));
    EXPECT_TRUE(logHas((logs / "Launch.log").string()));

    startGame();
    ASSERT_TRUE(Eventually([&] { return logHas("Rocket League program detected"); }, kWait));
    // The game goes on writing its log: the player signs in to it.
    std::ofstream(logs / "Launch.log", std::ios::app)
        << "[0012.34] OnlineGame: HandleLocalPlayerLoginStatusChanged LoginStatus=LS_LoggedIn PlayerName="
        << world["player_name"].get<std::string>() << " PlayerID=" << world["player_id"].get<std::string>()
        << " IsPrimary=True\n";
    // The first read after the game's detection only moves to the end of the log (which may already hold
    // that line); the game's next writes have the whole log read.
    ASSERT_TRUE(Eventually(
        [&] {
            std::ofstream(logs / "Launch.log", std::ios::app) << "[0013.00] Log: Loading map Park_P\n";
            return logHas("Rocket League Player Account Online detected");
        },
        kWait));
    EXPECT_TRUE(logHas("Rocket League Game Version detected"));
    EXPECT_EQ(storedEverywhere(), 0u) << "no upload while the game runs";

    const std::size_t replays = world["matches"].size();
    const auto exited = std::chrono::steady_clock::now();
    rl.reset(); // the game closes
    ASSERT_TRUE(Eventually([&] { return storedEverywhere() >= replays; }, kWait)) << sandbox->Record().dump(2);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - exited);
    std::cout << "[ measured ] " << replays << " replays in 3 storages " << elapsed.count()
              << " ms after the game's exit\n";
    // Its exit was seen, not three observations without it.
    EXPECT_TRUE(logHas("Rocket League program exit seen"));
    EXPECT_EQ(Occurrences(logText(), "Following the game's log"), 1u);
    EXPECT_TRUE(program->Running());
}

TEST_F(GameSetupsTest, AFifoNamedLaunchLogHoldsNeitherTheProgramNorItsQuitting)
{
    seed();
    const fs::path logs = home / "Documents/My Games/Rocket League/TAGame/Logs";
    fs::create_directories(logs);
    ASSERT_EQ(::mkfifo((logs / "Launch.log").c_str(), 0600), 0);

    startProgram();
    startGame();
    ASSERT_TRUE(Eventually([&] { return logHas("Rocket League program detected"); }, kWait));
    // The observation that detected the game went on to look at its log: opening that FIFO to read would
    // wait for a writer for good, and quitting waits for the observation.
    program->Signal(SIGTERM);
    EXPECT_TRUE(program->Wait(seconds(30)).has_value()) << "the program did not end on SIGTERM";
}

} // namespace
} // namespace orbisend
