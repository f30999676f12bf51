#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <signal.h>
#include <sys/stat.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/manager/account_manager.h"
#include "core/manager/supervisor.h"
#include "game_process.h"
#include "manager_fixture.h"
#include "support/launcher_records.h"

namespace orbisend::manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbisend::testing::HasLogLine;
using orbisend::testing::LogCapture;
using testing::BuildLine;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::EpicLine;
using testing::EventLog;
using testing::Eventually;
using testing::GameProcess;
using ::testing::IsEmpty;
using testing::kAliceID;
using testing::kBobID;
using testing::kVersion;
using testing::LoginLine;
using testing::Seen;

constexpr const char* kDocumentsLogs = "Documents/My Games/Rocket League/TAGame/Logs";

std::string Filler(int n = 1)
{
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += "[0002.00] Log: Loading map Park_P, frame " + std::to_string(i) + "\n";
    }
    return out;
}

void Append(const fs::path& file, const std::string& text)
{
    std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

void Rewrite(const fs::path& file, const std::string& text)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

TEST(GameNames, TheGameIsKnownByItsExecutableNames)
{
    const struct
    {
        const char* name;
        std::string process;
        bool isGame;
    } rows[] = {
        {"Windows executable", "RocketLeague.exe", true},
        {"with a space", "Rocket League", true},
        {"lower case", "rocketleague", true},
        {"comm cut to 15 characters", "RocketLeague.ex", true},
        {"Windows argv[0]",
         std::string(ExecutableBaseName("C:\\Games\\rocketleague\\Binaries\\Win64\\RocketLeague.exe")),
         true},
        {"Linux argv[0]", std::string(ExecutableBaseName("/opt/games/RocketLeague.exe")), true},
        {"a longer name", "xRocketLeague", false},
        {"another program", "RocketLeagueLauncher", false},
        {"empty", "", false},
        {"a path is not a name", "/games/RocketLeague.exe", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsRocketLeagueName(row.process), row.isGame);
    }
}

TEST(ProcessList, ReadsCommAndTheLastElementOfArgvZero)
{
    orbisend::testing::TempDir proc;
    auto write = [&](const std::string& rel, const std::string& bytes) {
        fs::create_directories((proc.Path() / rel).parent_path());
        std::ofstream(proc.Path() / rel, std::ios::binary) << bytes;
    };
    using namespace std::string_literals;
    write("100/comm", "wine64-preloade\n");
    write("100/cmdline", "C:\\Games\\rocketleague\\Binaries\\Win64\\RocketLeague.exe\0-nomovie\0"s);
    write("100/stat", "100 (wine64-preloade) S 1 99 99 0 -1 4194560 31105 0 0 0 1207 388 0 0 20 0 41 0 52340\n");
    write("200/comm", "bash\n");
    write("200/cmdline", "/bin/bash\0-l\0"s);
    write("300/comm", "kworker/0:1\n");
    write("300/cmdline", "");
    fs::create_directories(proc.Path() / "400"); // ended during the scan: no files left
    // The game ended and its parent has not reaped it yet: /proc keeps its names, its state says Z.
    write("500/comm", "RocketLeague.ex\n");
    write("500/cmdline", "");
    write("500/stat", "500 (RocketLeague.ex) Z 99 99 99 0 -1 4227084 52311 0 3 0 8012 1771 0 0 20 0 0 0 52341\n");
    write("self/comm", "self\n");

    const ProcessLister list = NewProcProcessLister(proc.Path().string());
    auto names = list();
    ASSERT_TRUE(names.has_value()) << names.error().Text();
    EXPECT_THAT(*names, ::testing::UnorderedElementsAre("wine64-preloade", "RocketLeague.exe", "bash", "kworker/0:1"));
    EXPECT_THAT(NewProcGameFinder(proc.Path().string())(), ElementsAre(100));

    // A process that changes its comm (exec, or Wine naming it) is read again.
    write("200/comm", "zsh\n");
    write("200/cmdline", "/usr/bin/zsh\0"s);
    names = list();
    ASSERT_TRUE(names.has_value());
    EXPECT_THAT(*names, ::testing::UnorderedElementsAre("wine64-preloade", "RocketLeague.exe", "zsh", "kworker/0:1"));

    EXPECT_FALSE(NewProcProcessLister((proc.Path() / "missing").string())().has_value());
}

TEST(ProcessList, AKernelThreadsPidTakenOverByANewProcessIsReadAnew)
{
    orbisend::testing::TempDir proc;
    using namespace std::string_literals;
    auto process = [&](const std::string& folder, const std::string& comm, const std::string& cmdline, long flags) {
        orbisend::testing::WriteFile(proc.Path() / folder / "comm", comm + "\n");
        orbisend::testing::WriteFile(proc.Path() / folder / "cmdline", cmdline);
        orbisend::testing::WriteFile(proc.Path() / folder / "stat",
                                     "700 (" + comm + ") S 2 0 0 0 -1 " + std::to_string(flags) + " 0 0 0 0\n");
    };
    process("700", "kworker/1:0", "", 69238880); // the kernel's own thread (its flags say so)
    const ProcessLister list = NewProcProcessLister(proc.Path().string());
    const GameProcessFinder games = NewProcGameFinder(proc.Path().string());
    auto names = list();
    ASSERT_TRUE(names.has_value());
    EXPECT_THAT(*names, ElementsAre("kworker/1:0"));
    EXPECT_THAT(games(), IsEmpty());

    // The thread ends and the game starts under its pid before the next scan: another folder.
    process("700.new", "RocketLeague.ex", "C:\\Games\\RocketLeague.exe\0"s, 4194560);
    fs::remove_all(proc.Path() / "700");
    fs::rename(proc.Path() / "700.new", proc.Path() / "700");
    names = list();
    ASSERT_TRUE(names.has_value());
    EXPECT_THAT(*names, ElementsAre("RocketLeague.ex", "RocketLeague.exe"));
    EXPECT_THAT(games(), ElementsAre(700));
}

class SupervisorTest : public ::testing::Test, protected testing::TwoPlayersWorld
{
protected:
    SupervisorTest() { fs::create_directories(logs); }

    std::unique_ptr<RLSupervisor> Make(bool watch = false, std::chrono::nanoseconds tick = 5s)
    {
        auto supervisor = NewRLSupervisor(*config,
                                          *manager,
                                          {
                                              .homeFolder = home.string(),
                                              .processLister = [this]() -> Result<std::vector<std::string>> {
                                                  if (listFails) {
                                                      return Fail("no /proc");
                                                  }
                                                  if (gameRunning) {
                                                      return std::vector<std::string>{"bash", "RocketLeague.ex"};
                                                  }
                                                  return std::vector<std::string>{"bash", "sleep"};
                                              },
                                              .tickPeriod = tick,
                                              .watchLogs = watch,
                                              .uiQueue = world.ui.Queue(),
                                          });
        events.Follow(supervisor->EventManager, {kRLDetected, kRLPlayerDetected, kRLClosed});
        EXPECT_TRUE(supervisor->WaitForLogSearch()) << "the first search for the log folders";
        return supervisor;
    }

    // Three observations of the running game; the third one's fallback check positions the readers.
    void Detect(RLSupervisor& supervisor)
    {
        gameRunning = true;
        for (int i = 0; i < 3; ++i) {
            supervisor.Supervise();
        }
        ASSERT_TRUE(supervisor.LastRLRunningState());
    }

    fs::path home = world.dir.Path() / "home";
    fs::path logs = home / kDocumentsLogs;
    fs::path launchLog = logs / "Launch.log";
    std::atomic<bool> gameRunning{false};
    std::atomic<bool> listFails{false};
    EventLog events;
};

TEST_F(SupervisorTest, AChangeIsBelievedAtTheThirdObservationThatDisagrees)
{
    const struct
    {
        const char* name;
        std::vector<int> observations; // 1 running, 0 absent, -1 the list fails
        std::vector<std::string> events;
        bool runningAfter;
    } rows[] = {
        {"two observations are not enough", {1, 1}, {}, false},
        {"the third one is", {1, 1, 1}, {"rl_detected"}, true},
        {"a single flicker is forgotten", {1, 1, 0, 1, 1}, {}, false},
        {"started and closed", {1, 1, 1, 0, 0, 0}, {"rl_detected", "rl_closed"}, false},
        {"one absent observation while running", {1, 1, 1, 0, 1, 0, 0}, {"rl_detected"}, true},
        {"a failing list counts as absent", {1, 1, 1, -1, -1, -1}, {"rl_detected", "rl_closed"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        events.Clear();
        auto supervisor = Make();
        for (int observation : row.observations) {
            listFails = observation < 0;
            gameRunning = observation > 0;
            supervisor->Supervise();
        }
        std::vector<std::string> names;
        for (const auto& seen : events.All()) {
            names.push_back(seen.name);
        }
        EXPECT_EQ(names, row.events);
        EXPECT_EQ(supervisor->LastRLRunningState(), row.runningAfter);
    }
}

TEST_F(SupervisorTest, WithoutALogFolderTheGameIsStillDetected)
{
    fs::remove_all(home);
    fs::create_directories(home);
    LogCapture log;
    auto supervisor = Make(true);
    EXPECT_TRUE(
        HasLogLine(log.Text(), {"level=DEBUG", "msg=\"No logs folder found for Rocket League on the system\""}));
    EXPECT_THAT(supervisor->LogFolders(), IsEmpty());
    EXPECT_FALSE(supervisor->IsWatching());
    Detect(*supervisor);
    EXPECT_THAT(events.All(), ElementsAre(Seen{"rl_detected", {}}));
}

TEST_F(SupervisorTest, AFolderReachedTwiceHasOneReader)
{
    const fs::path steam = home / ".local/share/Steam";
    const std::string inPrefix =
        "steamapps/compatdata/252950/pfx/drive_c/users/steamuser/Documents/My Games/Rocket League/TAGame/Logs";
    fs::create_directories(steam / inPrefix);
    fs::create_directories(home / ".var/app/com.valvesoftware.Steam/.local/share");
    fs::create_directory_symlink(steam, home / ".var/app/com.valvesoftware.Steam/.local/share/Steam");
    fs::create_directories(home / "Library/Application Support/Rocket League/TAGame");
    fs::create_directory_symlink(logs, home / "Library/Application Support/Rocket League/TAGame/Logs");

    auto supervisor = Make();
    EXPECT_THAT(supervisor->LogFolders(),
                ElementsAre(fs::canonical(logs).string(), fs::canonical(steam / inPrefix).string()));
}

TEST_F(SupervisorTest, TheFirstPassAfterDetectionOnlyPositionsAndTheSecondReadsTheWholeFile)
{
    Rewrite(launchLog, BuildLine() + Filler(3) + LoginLine(kAliceID));
    auto supervisor = Make();
    Detect(*supervisor);
    EXPECT_EQ(supervisor->LogInfo().GameVersion, "");
    EXPECT_FALSE(alice->Player->LastCheckOnline);

    supervisor->Supervise(); // nothing new: nothing read
    EXPECT_EQ(supervisor->LogInfo().GameVersion, "");

    Append(launchLog, Filler());
    supervisor->Supervise();
    EXPECT_EQ(supervisor->LogInfo().GameVersion, kVersion);
    EXPECT_EQ(supervisor->LogInfo().AccountFound, alice);
    EXPECT_TRUE(alice->Player->LastCheckOnline);
    EXPECT_THAT(events.All(), ElementsAre(Seen{"rl_detected", {}}, Seen{"rl_player_detected", 1}));
}

// Detects the game and reads `content` whole, as the game's log at that point.
class ReadingTest : public SupervisorTest
{
protected:
    std::unique_ptr<RLSupervisor> ReadFromStart(const std::string& content)
    {
        Rewrite(launchLog, content);
        auto supervisor = Make();
        Detect(*supervisor);
        Append(launchLog, Filler());
        supervisor->Supervise();
        return supervisor;
    }
};

TEST_F(ReadingTest, AShorterFileIsReadFromItsStart)
{
    auto supervisor = ReadFromStart(BuildLine("1.0") + Filler(50));
    ASSERT_EQ(supervisor->LogInfo().GameVersion, "1.0");
    Rewrite(launchLog, BuildLine("2.0"));
    supervisor->Supervise();
    EXPECT_EQ(supervisor->LogInfo().GameVersion, "2.0");
}

TEST_F(ReadingTest, AReplacedFileIsReadFromItsStartEvenWhenLonger)
{
    auto supervisor = ReadFromStart(BuildLine("1.0") + Filler(5));
    ASSERT_EQ(supervisor->LogInfo().GameVersion, "1.0");
    const fs::path fresh = logs / "Launch.log.new";
    Rewrite(fresh, BuildLine("2.0") + Filler(200));
    fs::rename(fresh, launchLog);
    supervisor->Supervise();
    EXPECT_EQ(supervisor->LogInfo().GameVersion, "2.0");
}

TEST_F(ReadingTest, ALineStillBeingWrittenIsReadWholeLater)
{
    auto supervisor = ReadFromStart(BuildLine("1.0"));
    Append(launchLog, "[0003.00] GPsyonixBuildID 2.");
    supervisor->Supervise();
    EXPECT_EQ(supervisor->LogInfo().GameVersion, "1.0");
    Append(launchLog, "5\n");
    supervisor->Supervise();
    EXPECT_EQ(supervisor->LogInfo().GameVersion, "2.5");
}

TEST_F(ReadingTest, ALineLongerThan64KiBIsPassedOver)
{
    const std::string longLine = "[0004.00] GPsyonixBuildID " + std::string(70 * 1024, 'x');
    const struct
    {
        const char* name;
        std::vector<std::string> writes; // one pass after each
    } rows[] = {
        {"in one write", {longLine + "\n" + LoginLine(kAliceID)}},
        {"written in parts", {longLine.substr(0, 40 * 1024), longLine.substr(40 * 1024), "\n" + LoginLine(kAliceID)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        alice->Player->LastCheckOnline = false;
        auto supervisor = ReadFromStart(BuildLine("1.0"));
        for (const auto& text : row.writes) {
            Append(launchLog, text);
            supervisor->Supervise();
        }
        EXPECT_EQ(supervisor->LogInfo().GameVersion, "1.0");
        EXPECT_EQ(supervisor->LogInfo().AccountFound, alice);
        EXPECT_TRUE(alice->Player->LastCheckOnline);
    }
}

TEST_F(ReadingTest, CarriageReturnsEndingLinesAreDropped)
{
    auto supervisor = ReadFromStart("[0001.05] GPsyonixBuildID 3.0\r\n" + Filler()
                                    + EpicLine(kBobID).insert(EpicLine(kBobID).size() - 1, "\r"));
    EXPECT_EQ(supervisor->LogInfo().GameVersion, "3.0");
    EXPECT_EQ(supervisor->LogInfo().AccountFound, bob);
}

TEST_F(ReadingTest, ClosingTheGameClearsTheMarkAndForgetsTheLog)
{
    auto supervisor = ReadFromStart(BuildLine() + LoginLine(kAliceID));
    ASSERT_TRUE(alice->Player->LastCheckOnline);
    gameRunning = false;
    for (int i = 0; i < 3; ++i) {
        supervisor->Supervise();
    }
    EXPECT_FALSE(alice->Player->LastCheckOnline);
    EXPECT_EQ(supervisor->LogInfo().GameVersion, "");
    EXPECT_EQ(supervisor->LogInfo().AccountFound, nullptr);
    EXPECT_THAT(events.All(),
                ElementsAre(Seen{"rl_detected", {}}, Seen{"rl_player_detected", 1}, Seen{"rl_closed", {}}));

    // The next session starts over: positions, then reads everything again.
    Detect(*supervisor);
    Append(launchLog, Filler());
    supervisor->Supervise();
    EXPECT_TRUE(alice->Player->LastCheckOnline);
    EXPECT_EQ(events.All().back(), (Seen{"rl_player_detected", 1}));
}

TEST_F(SupervisorTest, StoppingTheLooperForgetsTheRunningGameWithoutClosedEvent)
{
    Rewrite(launchLog, LoginLine(kAliceID));
    gameRunning = true;
    auto supervisor = Make(false, 1ms);
    supervisor->Start();
    world.ui.Drain();
    ASSERT_TRUE(events.WaitFor("rl_detected"));
    // The game writes on; the observation after the one that positioned the reader reads the whole file.
    // (The write may come before that positioning, which then passes over it: the game keeps writing.)
    ASSERT_TRUE(Eventually([&] {
        Append(launchLog, Filler());
        return events.WaitFor("rl_player_detected", 20ms);
    }));
    ASSERT_TRUE(alice->Player->LastCheckOnline);

    supervisor->Stop();
    ASSERT_TRUE(Eventually([&] { return !supervisor->LastRLRunningState(); }));
    EXPECT_FALSE(supervisor->IsLooperRunning());
    EXPECT_FALSE(alice->Player->LastCheckOnline);
    EXPECT_EQ(supervisor->LogInfo().AccountFound, nullptr);
    EXPECT_THAT(events.All(), ElementsAre(Seen{"rl_detected", {}}, Seen{"rl_player_detected", 1}));

    // Started again, the game is detected anew.
    supervisor->Start();
    world.ui.Drain();
    ASSERT_TRUE(Eventually([&] { return events.All().size() == 3; }));
    EXPECT_EQ(events.All().back(), (Seen{"rl_detected", {}}));
}

TEST_F(SupervisorTest, TheWatcherReadsWritesAsTheyHappen)
{
    Rewrite(launchLog, BuildLine());
    auto supervisor = Make(true);
    ASSERT_TRUE(Eventually([&] { return supervisor->IsWatching(); }));
    Detect(*supervisor);
    // No more observations: only the watcher can see this write.
    Append(launchLog, EpicLine(kBobID));
    ASSERT_TRUE(events.WaitFor("rl_player_detected"));
    EXPECT_EQ(supervisor->LogInfo().GameVersion, kVersion);
    EXPECT_TRUE(bob->Player->LastCheckOnline);
    // Destroying the supervisor ends and joins the watcher task.
    supervisor.reset();
}

TEST_F(SupervisorTest, ALogFolderMadeWhileTheGameRunsIsFoundAtTheNextTick)
{
    fs::remove_all(home);
    fs::create_directories(home);
    LogCapture log;
    auto supervisor = Make(true);
    ASSERT_THAT(supervisor->LogFolders(), IsEmpty());
    EXPECT_THAT(supervisor->LogSearch().lookedIn, Contains((home / kDocumentsLogs).string()));

    // The game is installed through umu after the program started; its prefix appears with the game.
    const fs::path prefix = home / "Games/umu/umu-252950";
    const fs::path prefixLogs = prefix / "drive_c/users/steamuser" / kDocumentsLogs;
    fs::create_directories(prefixLogs);
    Rewrite(prefixLogs / "Launch.log", BuildLine());
    supervisor->Supervise();
    ASSERT_TRUE(supervisor->WaitForLogSearch());
    EXPECT_THAT(supervisor->LogFolders(), IsEmpty()) << "no search while the game is not running";

    Detect(*supervisor);
    ASSERT_TRUE(supervisor->WaitForLogSearch());
    EXPECT_THAT(supervisor->LogFolders(), ElementsAre(fs::canonical(prefixLogs).string()));
    EXPECT_THAT(supervisor->LogSearch().lookedIn, Contains(prefix.string()));
    EXPECT_TRUE(supervisor->IsWatching());
    supervisor->Supervise(); // the next tick's fallback check positions the new reader, as detection does
    const std::string following = "msg=\"Following the game's log\"";
    EXPECT_TRUE(HasLogLine(log.Text(), {"level=INFO", following, (prefixLogs / "Launch.log").string()}));

    // The watcher follows it as well as the ticks do.
    Append(prefixLogs / "Launch.log", LoginLine(kAliceID));
    ASSERT_TRUE(events.WaitFor("rl_player_detected"));
    EXPECT_EQ(supervisor->LogInfo().GameVersion, kVersion);
    supervisor->Supervise();
    std::size_t lines = 0;
    for (auto at = log.Text().find(following); at != std::string::npos; at = log.Text().find(following, at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << "said once";
}

TEST_F(SupervisorTest, ASkippedLauncherRecordIsLoggedOnceByName)
{
    const fs::path vdf = home / ".local/share/Steam/steamapps/libraryfolders.vdf";
    // Steam's real list, cut short in the middle of a path (a disk filled up while Steam wrote it).
    const std::string list = orbisend::testing::launchers::SteamLibraryFolders({"/mnt/games/SteamLibrary"});
    orbisend::testing::WriteFile(vdf, list.substr(0, list.find("/mnt") + 4));
    fs::remove_all(logs);
    LogCapture log;
    auto supervisor = Make();
    const std::string text = log.Text();
    EXPECT_TRUE(HasLogLine(text, {"level=DEBUG", "msg=\"Launcher record skipped\"", vdf.string()}));
    Detect(*supervisor); // searches again at every tick: the same record is not reported again
    ASSERT_TRUE(supervisor->WaitForLogSearch());
    supervisor->Supervise();
    ASSERT_TRUE(supervisor->WaitForLogSearch());
    EXPECT_EQ(log.Text().find("Launcher record skipped", text.find("Launcher record skipped") + 1), std::string::npos);
}

// A search for the log folders that waits until the test lets it end (or the supervisor stops it), and
// records where and how often it ran.
class HeldSearch
{
public:
    LogFolderSearch operator()(const DiscoveryOptions& options)
    {
        std::unique_lock lock(mu);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
        // Bounded: a supervisor that waited for its search would otherwise hang the test.
        changed.wait_for(lock, options.stop, 5s, [&] { return released; });
        stopped = stopped || options.stop.stop_requested();
        LogFolderSearch found;
        found.lookedIn.push_back(options.homeFolder);
        return found;
    }

    void Release()
    {
        std::lock_guard lock(mu);
        released = true;
        changed.notify_all();
    }

    std::vector<std::thread::id> Threads()
    {
        std::lock_guard lock(mu);
        return threads;
    }

    bool EndedByStop()
    {
        std::lock_guard lock(mu);
        return stopped;
    }

private:
    std::mutex mu;
    std::condition_variable_any changed;
    bool released = false;
    bool stopped = false;
    std::vector<std::thread::id> threads;
};

TEST_F(SupervisorTest, TheLogSearchRunsOnATaskOfItsOwnOneAtATime)
{
    auto search = std::make_shared<HeldSearch>();
    auto supervisor =
        NewRLSupervisor(*config,
                        *manager,
                        {.homeFolder = home.string(),
                         .processLister = [this]() -> Result<std::vector<std::string>> {
                             return std::vector<std::string>{gameRunning ? "RocketLeague.ex" : "bash"};
                         },
                         .tickPeriod = 24h,
                         .watchLogs = false,
                         .uiQueue = world.ui.Queue(),
                         .discoverLogFolders = [search](const DiscoveryOptions& o) { return (*search)(o); }});
    events.Follow(supervisor->EventManager, {kRLLogSearched});
    // The constructor returned while its search still runs, elsewhere than on the constructing thread.
    ASSERT_TRUE(Eventually([&] { return search->Threads().size() == 1; }));
    EXPECT_NE(search->Threads().front(), std::this_thread::get_id());
    EXPECT_FALSE(supervisor->WaitForLogSearch(0ms));

    // The game runs without a known log folder: every tick asks for a search, and none waits for one or
    // starts a second beside it.
    Detect(*supervisor);
    supervisor->Supervise();
    EXPECT_EQ(search->Threads().size(), 1u);

    search->Release();
    ASSERT_TRUE(supervisor->WaitForLogSearch());
    ASSERT_TRUE(events.WaitFor("rl_log_searched"));
    EXPECT_THAT(supervisor->LogSearch().lookedIn, ElementsAre(home.string()));
    supervisor->Supervise();
    ASSERT_TRUE(supervisor->WaitForLogSearch());
    EXPECT_EQ(search->Threads().size(), 2u) << "the next tick searches again";
}

TEST_F(SupervisorTest, DestroyingTheSupervisorStopsItsSearch)
{
    auto search = std::make_shared<HeldSearch>();
    auto supervisor =
        NewRLSupervisor(*config,
                        *manager,
                        {.homeFolder = home.string(),
                         .processLister = [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); },
                         .watchLogs = false,
                         .uiQueue = world.ui.Queue(),
                         .discoverLogFolders = [search](const DiscoveryOptions& o) { return (*search)(o); }});
    ASSERT_TRUE(Eventually([&] { return search->Threads().size() == 1; }));
    supervisor.reset(); // never released: the destructor asks the search to stop, and joins it
    EXPECT_TRUE(search->EndedByStop());
}

// Runs `job` on a thread of its own and waits for it; a job still blocked after a long wait is released
// through `rescue` so that the test can end, and counts as hung.
bool FinishesWithoutHanging(const std::function<void()>& job, const std::function<void()>& rescue)
{
    std::packaged_task<void()> task(job);
    auto done = task.get_future();
    std::thread runner(std::move(task));
    const bool finished = done.wait_for(20s) == std::future_status::ready;
    if (!finished) {
        rescue();
    }
    runner.join();
    return finished;
}

TEST_F(SupervisorTest, AFifoNamedLaunchLogHoldsNeitherTheTickNorQuitting)
{
    ASSERT_EQ(::mkfifo(launchLog.c_str(), 0600), 0);
    // No writer ever opens it: opening it to read would wait for good. Releasing such a wait needs one.
    auto rescue = [&] {
        const int fd = ::open(launchLog.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
        }
    };
    auto supervisor = Make(true);
    ASSERT_THAT(supervisor->LogFolders(), ElementsAre(fs::canonical(logs).string()));
    EXPECT_TRUE(FinishesWithoutHanging(
        [&] {
            Detect(*supervisor);
            for (int i = 0; i < 3; ++i) {
                supervisor->Supervise();
            }
        },
        rescue));
    // The watcher is told of the FIFO's changes too.
    ::utimensat(AT_FDCWD, launchLog.c_str(), nullptr, 0);
    EXPECT_TRUE(FinishesWithoutHanging([&] { supervisor.reset(); }, rescue));
    EXPECT_THAT(events.All(), ElementsAre(Seen{"rl_detected", {}}));
}

TEST_F(SupervisorTest, ARealGameProcessAndItsLogGiveAllThreeEventsInOrder)
{
    // Other programs on this machine may play the game too: the supervisor looks at a process folder that
    // holds only this test's game, linked to its real entry in /proc.
    const fs::path procView = world.dir.Path() / "proc";
    fs::create_directories(procView);
    auto supervisor = NewRLSupervisor(*config,
                                      *manager,
                                      {.homeFolder = home.string(),
                                       .processLister = NewProcProcessLister(procView.string()),
                                       .tickPeriod = 10ms,
                                       .uiQueue = world.ui.Queue()});
    events.Follow(supervisor->EventManager, {kRLDetected, kRLPlayerDetected, kRLClosed});
    // The log folders are searched for on a task of their own; the watch begins when that search ends.
    ASSERT_TRUE(supervisor->WaitForLogSearch());
    ASSERT_TRUE(supervisor->IsWatching());
    supervisor->Start();
    world.ui.Drain();

    GameProcess game(world.dir.Path());
    ASSERT_TRUE(game.Started());
    fs::create_directory_symlink("/proc/" + std::to_string(game.Pid()), procView / std::to_string(game.Pid()));
    ASSERT_TRUE(events.WaitFor("rl_detected"));
    // The whole process list shows it too, by its comm.
    const auto everything = NewProcProcessLister()();
    ASSERT_TRUE(everything.has_value());
    EXPECT_THAT(*everything, ::testing::Contains("RocketLeague.ex"));

    // The game writes its log as it goes; the first write after detection is only positioned at.
    Append(launchLog, BuildLine());
    const bool found = Eventually(
        [&] {
            Append(launchLog, LoginLine(kAliceID));
            return events.WaitFor("rl_player_detected", 20ms);
        },
        10s);
    ASSERT_TRUE(found);
    EXPECT_TRUE(alice->Player->LastCheckOnline);

    game.End();
    ASSERT_TRUE(events.WaitFor("rl_closed"));
    EXPECT_FALSE(alice->Player->LastCheckOnline);
    EXPECT_THAT(events.All(),
                ElementsAre(Seen{"rl_detected", {}}, Seen{"rl_player_detected", 1}, Seen{"rl_closed", {}}));
    supervisor.reset();
}

// The game's exit, seen through the pidfds of its real processes. The supervisor looks at a process
// folder that holds only this test's games (linked to their entries in /proc), and its observations are
// a day apart: after detection only a process's exit can explain an "rl_closed".
class GameExitTest : public SupervisorTest
{
protected:
    std::unique_ptr<RLSupervisor> MakeWatchingProcesses()
    {
        fs::create_directories(procView);
        auto supervisor = NewRLSupervisor(*config,
                                          *manager,
                                          {.homeFolder = home.string(),
                                           .processLister = NewProcProcessLister(procView.string()),
                                           .gameProcesses = NewProcGameFinder(procView.string()),
                                           .tickPeriod = 24h,
                                           .watchLogs = false,
                                           .uiQueue = world.ui.Queue()});
        events.Follow(supervisor->EventManager, {kRLDetected, kRLPlayerDetected, kRLClosed});
        return supervisor;
    }

    void Show(const GameProcess& game)
    {
        fs::create_directory_symlink("/proc/" + std::to_string(game.Pid()), procView / std::to_string(game.Pid()));
    }

    const fs::path procView = world.dir.Path() / "proc";
};

TEST_F(GameExitTest, TheGameIsAnnouncedClosedWhenItsProcessExits)
{
    auto supervisor = MakeWatchingProcesses();
    GameProcess game(world.dir.Path());
    ASSERT_TRUE(game.Started());
    Show(game);
    for (int i = 0; i < 3; ++i) {
        supervisor->Supervise();
    }
    ASSERT_TRUE(supervisor->LastRLRunningState());
    EXPECT_THAT(supervisor->HeldGameProcesses(), ElementsAre(game.Pid()));

    const auto exited = std::chrono::steady_clock::now();
    game.End();
    ASSERT_TRUE(events.WaitFor("rl_closed", 30s));
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - exited);
    std::cout << "[ measured ] \"rl_closed\" " << after.count() << " ms after the game's exit\n";
    EXPECT_FALSE(supervisor->LastRLRunningState());
    EXPECT_THAT(supervisor->HeldGameProcesses(), IsEmpty());
    EXPECT_THAT(events.All(), ElementsAre(Seen{"rl_detected", {}}, Seen{"rl_closed", {}}));
}

TEST_F(GameExitTest, AGameReplacedByANewProcessAtOnceIsNotClosed)
{
    auto supervisor = MakeWatchingProcesses();
    GameProcess first(world.dir.Path());
    ASSERT_TRUE(first.Started());
    Show(first);
    for (int i = 0; i < 3; ++i) {
        supervisor->Supervise();
    }
    ASSERT_THAT(supervisor->HeldGameProcesses(), ElementsAre(first.Pid()));

    // The game restarts: its process ends and a new one starts right after.
    first.End();
    GameProcess second(world.dir.Path());
    ASSERT_TRUE(second.Started());
    Show(second);
    ASSERT_TRUE(Eventually([&] { return supervisor->HeldGameProcesses() == std::vector<pid_t>{second.Pid()}; }, 30s));
    EXPECT_TRUE(supervisor->LastRLRunningState());
    EXPECT_THAT(events.All(), ElementsAre(Seen{"rl_detected", {}}));

    // The new process is followed in turn.
    second.End();
    ASSERT_TRUE(events.WaitFor("rl_closed", 30s));
    EXPECT_THAT(events.All(), ElementsAre(Seen{"rl_detected", {}}, Seen{"rl_closed", {}}));
}

TEST_F(GameExitTest, AGameThatEndedButIsNotReapedIsAnnouncedClosed)
{
    auto supervisor = MakeWatchingProcesses();
    GameProcess game(world.dir.Path());
    ASSERT_TRUE(game.Started());
    Show(game);
    for (int i = 0; i < 3; ++i) {
        supervisor->Supervise();
    }
    ASSERT_THAT(supervisor->HeldGameProcesses(), ElementsAre(game.Pid()));

    // Killed but not waited for: a zombie keeps its name in /proc, and nothing of it runs. Neither the
    // process list nor the game finder counts it, so the look after its exit sees the game closed.
    ::kill(game.Pid(), SIGKILL);
    ASSERT_TRUE(events.WaitFor("rl_closed", 20s));
    ASSERT_TRUE(orbisend::testing::ReadFile("/proc/" + std::to_string(game.Pid()) + "/stat").find(") Z ")
                != std::string::npos);
    const auto names = NewProcProcessLister(procView.string())();
    ASSERT_TRUE(names.has_value());
    EXPECT_THAT(*names, IsEmpty());
    EXPECT_THAT(NewProcGameFinder(procView.string())(), IsEmpty());
    EXPECT_FALSE(supervisor->LastRLRunningState());
    EXPECT_THAT(events.All(), ElementsAre(Seen{"rl_detected", {}}, Seen{"rl_closed", {}}));
}

} // namespace
} // namespace orbisend::manager
