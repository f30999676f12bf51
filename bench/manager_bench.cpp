/*
 * Measures what the supervisor and the log folder search cost: one observation against a bare
 * /proc scan, a full read of a large log, the idle time between ticks, and a search through many
 * launcher folders. Each benchmark builds its own World, a temporary home with a config and an
 * account manager, fills it with the files it needs and then drives the supervisor or the search
 * on it. UI jobs run inline on the thread that posts them, so their cost falls on that thread. The
 * log and discovery benchmarks check their outcome after the loop and report an error if the
 * expected result is missing.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "core/accounts/account.h"
#include "core/common/paths.h"
#include "core/config/app_config.h"
#include "core/manager/account_manager.h"
#include "core/manager/log_discovery.h"
#include "core/manager/supervisor.h"

namespace {

namespace fs = std::filesystem;
using namespace orbisend;
using namespace std::chrono_literals;

// Counts the CPU of the calling thread alone, so time spent waiting, or work handed to another
// thread, does not show in the difference of two readings.
double ThreadCPUSeconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Sums the CPU of every thread in the process, which is what the idle benchmark needs: its own
// thread sleeps while the supervisor may work on others.
double ProcessCPUSeconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What any program that looks for a process by name has to do at the least: list /proc and read every
// process's comm.
std::size_t BareCommScan()
{
    std::size_t found = 0;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) {
        return 0;
    }
    // Paths below are opened relative to this descriptor, so only "<pid>/comm" has to be formatted
    // and resolved for each process.
    const int dirFd = ::dirfd(dir);
    // A directory entry name has at most 255 bytes on Linux; "/comm" and the terminator bring that
    // to 261, which fits.
    char path[300];
    char comm[64];
    while (const dirent* entry = ::readdir(dir)) {
        // Process folders are the entries that start with a digit; the rest of /proc, such as
        // "self" or "meminfo", is passed over.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        std::snprintf(path, sizeof path, "%s/comm", entry->d_name);
        const int fd = ::openat(dirFd, path, O_RDONLY | O_CLOEXEC);
        // A process can end between the listing and this open, so a failure just means one process
        // fewer.
        if (fd < 0) {
            continue;
        }
        // The buffer is not terminated, which is fine because only its first byte is looked at,
        // and only after a read that returned something.
        if (::read(fd, comm, sizeof comm) > 0 && (comm[0] == 'R' || comm[0] == 'r')) {
            ++found;
        }
        ::close(fd);
    }
    ::closedir(dir);
    return found;
}

// A throw-away home with the settings folders and, when asked, the game's log folder.
struct World
{
    World()
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/orbisend-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        home = root / "home";
        fs::create_directories(home);
        const auto paths = shell::MakeFixedPaths((root / "cache").string(), (root / "config").string());
        fs::create_directories(paths.SettingsFolder);
        config = config::NewAppConfig(config::AppConfigOptions{
            .Paths = paths,
            .HomeFolder = home.string(),
            .Services = config::ServiceSettings{},
            .BootWaitPasses = 0,
            .BootWaitInterval = 0ms,
        });
        accounts = manager::NewAccountManager(*config, {.uiQueue = inlineQueue});
    }
    ~World()
    {
        // With an error code remove_all reports a failed deletion here instead of throwing, and an
        // exception leaving a destructor would end the program.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Runs a job at once on the calling thread. Nothing has to pump a queue, and a posted job has
    // finished when the post returns.
    UiQueue inlineQueue = [](std::function<void()> job) { job(); };
    fs::path root;
    fs::path home;
    std::unique_ptr<config::AppConfig> config;
    // Declared after config, from which it is built, so it is destroyed first and its reference
    // stays valid to the end.
    std::unique_ptr<manager::AccountManager> accounts;
};

// One observation (the looper's tick with the game absent) against the bare scan, timed alternately in
// the same loop so both see the same process table and caches.
void BM_ProcessObservation(benchmark::State& state)
{
    World world;
    // Declared after world in each benchmark, so the supervisor is gone before the World deletes
    // its folders and frees the config and accounts it refers to.
    auto supervisor =
        manager::NewRLSupervisor(*world.config,
                                 *world.accounts,
                                 {.homeFolder = world.home.string(), .watchLogs = false, .uiQueue = world.inlineQueue});
    double bare = 0;
    double observed = 0;
    for (auto _ : state) {
        double t0 = ThreadCPUSeconds();
        benchmark::DoNotOptimize(BareCommScan());
        // This reading ends the first interval and starts the second, so no work falls between the
        // two.
        double t1 = ThreadCPUSeconds();
        supervisor->Supervise();
        double t2 = ThreadCPUSeconds();
        bare += t1 - t0;
        observed += t2 - t1;
    }
    const auto n = static_cast<double>(state.iterations());
    // Seconds in total become microseconds per round: 0.5 s over 1,000 iterations gives 500. The
    // ratio below needs no such step, as the iteration count cancels out.
    state.counters["bare_us"] = bare / n * 1e6;
    state.counters["observation_us"] = observed / n * 1e6;
    state.counters["ratio"] = observed / bare;
    std::size_t processes = 0;
    // Counted once after the loop, as context for the timings: both scans grow with the size of
    // the process table.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        processes += std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0])) ? 1 : 0;
    }
    state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_ProcessObservation)->MinTime(2.0);

// A Launch.log of about `bytes`: the game's usual chatter, a build-id line, and now and then sign-in
// lines of players that are and are not configured.
std::size_t WriteLaunchLog(const fs::path& file, std::size_t bytes)
{
    static const char* const kChatter[] = {
        "Log: Loading map Park_P (streaming level 3 of 12) took 0.0123 seconds",
        "DevOnline: PsyNet: RPC Products/GetPlayerProducts v2 completed in 0.084s",
        "Party: Member joined, PartyID=8f1e2d3c4b5a69788796a5b4c3d2e1f0 Members=2",
        "ScriptLog: GFxData_Settings_TA::ApplyVideoSettings Resolution=1920x1080 VSync=False",
        "Net: NotifyAcceptingConnection accepted from: 127.0.0.1:7777",
        "EOS: Connect login result 'EOS_InvalidUser' for player 'ffffffffffffffffffffffffffffffff'",
        "OnlineGame: HandleLocalPlayerLoginStatusChanged LoginStatus=LS_NotLoggedIn PlayerName=Guest",
        "Log: Garbage collection took 2.41ms, 118712 objects in memory",
    };
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // A fixed seed makes the generator give the same sequence on every run, so the log has the
    // same content each time and results can be compared.
    std::mt19937 random(7);
    std::size_t written = 0;
    std::size_t line = 0;
    char stamp[32];
    auto put = [&](const std::string& text) {
        std::snprintf(stamp, sizeof stamp, "[%04zu.%02zu] ", line / 100 % 10000, line % 100);
        out << stamp << text << "\r\n";
        // Adds up the bytes as they are written, with 2 for the "\r\n", so the loop need not ask
        // the stream for its position.
        written += std::strlen(stamp) + text.size() + 2;
        ++line;
    };
    put("GPsyonixBuildID 260506.26700.517210");
    while (written < bytes) {
        if (line % 20000 == 0) {
            put("EOS: Connect login result 'EOS_Success' for player 'a1b2c3d4e5f60718293a4b5c6d7e8f90'");
            put("OnlineGame: HandleLocalPlayerLoginStatusChanged LoginStatus=LS_LoggedIn PlayerName=Bob "
                "PlayerID=Epic|0badc0de0badc0de0badc0de0badc0de|0 IsPrimary=True");
        }
        put(kChatter[random() % std::size(kChatter)]);
    }
    // The real size, which can pass the requested one because the last round is written whole.
    return written;
}

// The whole-file pass that follows the first observation after a reset, on a 50 MB Launch.log.
void BM_LogAnalysis(benchmark::State& state)
{
    World world;
    const fs::path logs = world.home / "Documents/My Games/Rocket League/TAGame/Logs";
    fs::create_directories(logs);
    const fs::path launchLog = logs / "Launch.log";
    const std::size_t size = WriteLaunchLog(launchLog, 50u * 1024 * 1024);

    auto player = std::make_shared<accounts::Account>();
    player->Player = std::make_unique<accounts::Player>();
    // The same id as in the 'EOS_Success' line of the generated log, so the log holds a sign-in of
    // this player. The other sign-in line names an id that no account here has.
    player->Player->PlayerID = psyclient::PlayerID("Epic|a1b2c3d4e5f60718293a4b5c6d7e8f90|0");
    player->Player->Auth = std::make_unique<accounts::Auth>();
    player->Player->Auth->ProfileId = 0;
    world.config->AccountSettings.Store({{0, player}});

    // Switches the fake process list between game present and absent. It is declared before the
    // supervisor because the lister captures it by reference.
    std::atomic<bool> running{false};
    auto supervisor =
        manager::NewRLSupervisor(*world.config,
                                 *world.accounts,
                                 {.homeFolder = world.home.string(),
                                  .processLister = [&]() -> Result<std::vector<std::string>> {
                                      // Linux cuts a process's comm to 15 characters, and
                                      // "RocketLeague.ex" is exactly that long.
                                      return std::vector<std::string>{running ? "RocketLeague.ex" : "bash"};
                                  },
                                  .watchLogs = false,
                                  .uiQueue = world.inlineQueue});
    supervisor->WaitForLogSearch(); // the log folder, found by a search of its own
    std::size_t analysed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Close and start the game again: the third observation positions the reader at the end, and
        // after one more line the next observation reads the whole file.
        running = false;
        for (int i = 0; i < 3; ++i) {
            supervisor->Supervise();
        }
        running = true;
        for (int i = 0; i < 3; ++i) {
            supervisor->Supervise();
        }
        // The temporary stream is closed at the end of this statement, so the line is in the file
        // before its size is taken. The log grows by 21 bytes each iteration, which is why the
        // size is asked for again every time.
        std::ofstream(launchLog, std::ios::binary | std::ios::app) << "[9999.99] Log: tick\r\n";
        analysed += static_cast<std::size_t>(fs::file_size(launchLog));
        state.ResumeTiming();
        supervisor->Supervise();
    }
    // Without this check a pass that read nothing would show up as a very fast one. The version
    // and the online time are both expected to come from the log.
    if (supervisor->LogInfo().GameVersion.empty() || !player->Player->LastCheckOnline) {
        state.SkipWithError("the log was not analysed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(analysed));
    // kIsRate divides by the measured time. A megabyte is 1e6 bytes here, so the 50 MiB file shows
    // as about 52.4 in file_MB.
    state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(analysed) / 1e6, benchmark::Counter::kIsRate);
    state.counters["file_MB"] = static_cast<double>(size) / 1e6;
}
BENCHMARK(BM_LogAnalysis)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The CPU the whole process uses while the supervisor waits between two observations (game absent, log
// folder watched): it should be none.
void BM_IdleBetweenTicks(benchmark::State& state)
{
    World world;
    fs::create_directories(world.home / "Documents/My Games/Rocket League/TAGame/Logs");
    auto supervisor = manager::NewRLSupervisor(
        *world.config, *world.accounts, {.homeFolder = world.home.string(), .uiQueue = world.inlineQueue});
    supervisor->Start();
    std::this_thread::sleep_for(200ms); // past the start's observation
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double c0 = ProcessCPUSeconds();
        const auto w0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(2s);
        // Divided below by the wall time really slept, since sleep_for may take longer than asked.
        // 100 µs of CPU over 2 s would be reported as 50.
        cpu += ProcessCPUSeconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    }
    state.counters["cpu_us_per_idle_s"] = cpu / wall * 1e6;
}
// One iteration is one two-second sleep. Real time is used because a sleeping thread gathers
// almost no CPU time to go by.
BENCHMARK(BM_IdleBetweenTicks)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Log folder discovery on a large setup: Steam with 50 libraries (each holding other games' prefixes),
// Heroic with 200 installed games and their settings files, a few Lutris games and Bottles bottles. The
// game sits in the 37th Steam library and in a Heroic prefix at a custom path. The supervisor runs this
// at start and at every tick while the game runs without a known log.
void BM_LogDiscovery(benchmark::State& state)
{
    World world;
    const fs::path& home = world.home;
    auto write = [](const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    };
    const std::string inPrefix = "drive_c/users/steamuser/Documents/My Games/Rocket League/TAGame/Logs";

    const fs::path steam = home / ".local/share/Steam";
    std::string vdf = "\"libraryfolders\"\n{\n";
    for (int i = 0; i < 50; ++i) {
        const fs::path library = world.root / ("disk" + std::to_string(i)) / "SteamLibrary";
        vdf += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + library.string()
               + "\"\n\t\t\"label\"\t\t\"\"\n\t\t\"contentid\"\t\t\"" + std::to_string(1000 + i)
               + "\"\n\t\t\"apps\"\n\t\t{\n";
        // The ids run from 200000 to 204919, so none of these prefixes can be the game's 252950
        // folder added below.
        for (int app = 0; app < 20; ++app) {
            vdf += "\t\t\t\"" + std::to_string(200000 + i * 100 + app) + "\"\t\t\"123456789\"\n";
            fs::create_directories(library / "steamapps/compatdata" / std::to_string(200000 + i * 100 + app)
                                   / "pfx/drive_c/users/steamuser");
        }
        vdf += "\t\t}\n\t}\n";
        if (i == 37) {
            fs::create_directories(library / "steamapps/compatdata/252950/pfx" / inPrefix);
        }
    }
    write(steam / "steamapps/libraryfolders.vdf", vdf + "}\n");

    const fs::path heroic = home / ".config/heroic";
    std::string installed = "{";
    for (int i = 0; i < 200; ++i) {
        const std::string app = i == 150 ? "Sugar" : "Game" + std::to_string(i);
        const std::string title = i == 150 ? "Rocket League" : "Some Game " + std::to_string(i);
        // The std::string around the quote matters: without it this would add two character
        // pointers instead of joining text.
        installed += (i == 0 ? "" : ",") + std::string("\"") + app + "\": {\"app_name\": \"" + app + "\", \"title\": \""
                     + title + "\", \"install_path\": \"/games/" + app
                     + "\", \"version\": \"1.0\", \"platform\": \"Windows\", \"install_size\": 123456789}";
        const fs::path prefix = world.root / "prefixes" / app;
        write(heroic / "GamesConfig" / (app + ".json"),
              "{\"" + app + "\": {\"winePrefix\": \"" + prefix.string()
                  + "\", \"wineVersion\": {\"bin\": \"/proton/proton\", \"name\": \"GE-Proton\", \"type\": "
                    "\"proton\"}, \"autoInstallDxvk\": true}, \"version\": \"v0\", \"explicit\": true}");
        if (i == 150) {
            // Only the game's prefix exists on disk; the other 199 settings files name folders
            // that are never created.
            fs::create_directories(prefix / "pfx" / inPrefix);
        }
    }
    write(heroic / "legendaryConfig/legendary/installed.json", installed + "}");

    // These prefixes hold no log folder, so they add to the work of the search but not to its
    // result.
    for (int i = 0; i < 10; ++i) {
        const fs::path prefix = world.root / "lutris" / std::to_string(i);
        fs::create_directories(prefix / "drive_c/users/steamuser");
        write(home / ".local/share/lutris/games" / ("game-" + std::to_string(i) + ".yml"),
              "game:\n  exe: /games/x.exe\n  prefix: " + prefix.string() + "\nsystem: {}\nwine:\n  version: ge\n");
        fs::create_directories(home / ".local/share/bottles/bottles" / ("Bottle" + std::to_string(i))
                               / "drive_c/users/steamuser");
    }

    const manager::DiscoveryOptions options{.homeFolder = home.string(), .loginName = "player"};
    std::size_t found = 0;
    for (auto _ : state) {
        found = manager::DiscoverLogFolders(options).folders.size();
    }
    // One folder from the Steam library and one from the Heroic prefix. The count is that of the
    // last pass.
    if (found != 2) {
        state.SkipWithError("the two log folders were not found");
    }
    state.counters["folders_found"] = static_cast<double>(found);
}
BENCHMARK(BM_LogDiscovery)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace
