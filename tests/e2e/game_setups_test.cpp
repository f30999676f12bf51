// The real orbisend executable, offscreen in a temporary home against the sandbox, with the game set up
// the way Linux players run it: inside a launcher's Windows prefix, known only from the launcher's own
// records. A copy of a small program under the game's executable name plays the game; the program finds
// it machine-wide, so these cases run alone (RUN_SERIAL).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <set>
#include <sys/stat.h>

#include "e2e/program_fixture.h"
#include "support/launcher_records.h"

namespace orbisend {
namespace {

using namespace e2e;

constexpr auto kWait = seconds(120);
constexpr const char* kInPrefix = "drive_c/users/steamuser/Documents/My Games/Rocket League/TAGame/Logs";

class GameSetupsTest : public ProgramFixture
{
protected:
    // A player signed in by an earlier run, whose player id is known, with the folder storage and the
    // ballchasing service switched on beside the predefined one; uploads on close, not at start.
    void seed()
    {
        startSandbox({"--matches", "3"});
        ProgramFixture::seed({.uploadOnLaunch = false, .knownPlayer = true});
    }

    // How many replays of the world each storage holds (the web services' accepted uploads, the folder's
    // files), the fewest of the three.
    std::size_t storedEverywhere() const
    {
        std::size_t fewest = SIZE_MAX;
        for (const std::string& storage : kStorages) {
            const auto stored = storedIn(storage);
            fewest = std::min(fewest, std::set<std::string>(stored.begin(), stored.end()).size());
        }
        return fewest;
    }
};

TEST_F(GameSetupsTest, TheGameInAHeroicPrefixAtACustomPathIsFollowedAndItsExitStoresEveryReplayAtOnce)
{
    seed();
    // Heroic put the game's Proton prefix on another disk; only its records say where.
    const fs::path prefix = dir.Path() / "Games on disk 2" / "Rocket League";
    const fs::path logs = prefix / "pfx" / kInPrefix;
    fs::create_directories(logs);
    testing::WriteFile(logs / "Launch.log", "[0001.05] GPsyonixBuildID 260506.26700.517210\n");
    // Heroic's own records, as its Epic backend writes them (the store's title "Rocket League®").
    const fs::path heroic = home / ".config/heroic";
    testing::WriteFile(heroic / "legendaryConfig/legendary/installed.json",
                       testing::launchers::HeroicInstalled((dir.Path() / "Games on disk 2" / "rocketleague").string()));
    testing::WriteFile(heroic / "GamesConfig/Sugar.json",
                       testing::launchers::HeroicGamesConfig("Sugar", prefix.string()));

    startProgram({{"SLOG_LEVEL", "debug"}});
    ASSERT_TRUE(Eventually([&] { return logHas("Following the game's log"); }, kWait));
    EXPECT_TRUE(logHas((logs / "Launch.log").string()));

    startGame("RocketLeague.exe");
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
    EXPECT_EQ(countOf(logText(), "Following the game's log"), 1u);
    EXPECT_TRUE(program->Running());
}

TEST_F(GameSetupsTest, AFifoNamedLaunchLogHoldsNeitherTheProgramNorItsQuitting)
{
    seed();
    const fs::path logs = home / "Documents/My Games/Rocket League/TAGame/Logs";
    fs::create_directories(logs);
    ASSERT_EQ(::mkfifo((logs / "Launch.log").c_str(), 0600), 0);

    startProgram({{"SLOG_LEVEL", "debug"}});
    startGame("RocketLeague.exe");
    ASSERT_TRUE(Eventually([&] { return logHas("Rocket League program detected"); }, kWait));
    // The observation that detected the game went on to look at its log: opening that FIFO to read would
    // wait for a writer for good, and quitting waits for the observation.
    program->Signal(SIGTERM);
    EXPECT_TRUE(program->Wait(seconds(30)).has_value()) << "the program did not end on SIGTERM";
}

} // namespace
} // namespace orbisend
