// Start-up time, idle CPU and resident memory of the program, each next to a minimal Qt 6 tray program
// measured in the same run, and of the headless program (orbisend --headless, no display) beside them.
// All run as real processes, the windowed ones on a private Xvfb display, with their folders in a
// temporary home; the program's update service is a local fake answering "no update". Beside the minimal
// program, two variants of it that are no goal show what one HTTPS request and one line of text bring.
// The idle figures are taken with a real system tray on the display (trayer, an XEmbed tray: the programs
// put their icons in it, as on a desktop, and no D-Bus session is needed).
//
//     app_bench [--runs N] [--idle-seconds S]
//
// Prints one line per measurement and the ratios. Goals: start to window at most 0.5 s, idle CPU at most
// 0.2 %, resident memory at most 1.5 times the minimal program's; the headless program at most half the
// window program's memory and at most 0.05 % CPU when idle.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/fake_http.h"
#include "support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool quiet)
{
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t pid)
{
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// Output of a short command (xwininfo).
std::string capture(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
            out.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return out;
}

// Whether a window titled "Orbisend" is mapped and viewable on `display`.
bool windowShown(const std::string& display)
{
    return capture("DISPLAY=" + display + " xwininfo -name Orbisend 2>/dev/null").find("IsViewable")
           != std::string::npos;
}

// CPU time of a process, all its threads (ended ones too), to the nanosecond; -1 when it cannot be read.
// /proc's utime and stime move in 10 ms ticks: over a minute one tick is a third of the headless goal.
double cpuSeconds(pid_t pid)
{
    clockid_t clock{};
    timespec spent{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &spent) != 0) {
        return -1;
    }
    return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

long rssKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

struct Program
{
    const char* name;
    std::string path;
    std::vector<std::string> args{};
    bool display = true;

    std::vector<std::string> Argv() const
    {
        std::vector<std::string> argv{path};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

class Bench
{
public:
    Bench(std::string displayName, std::string serviceBase)
        : display(std::move(displayName))
        , service(std::move(serviceBase))
    {
    }

    std::vector<std::string> Env(const fs::path& home, const Program& program) const
    {
        std::vector<std::string> env = {
            "HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
            "XDG_RUNTIME_DIR=" + (home / "run").string(),
            "PATH=/usr/bin:/bin",
            "ORBISEND_UPDATE_SERVICE_HOST=" + service,
        };
        if (program.display) {
            env.push_back("DISPLAY=" + display);
            env.push_back("QT_QPA_PLATFORM=xcb");
        }
        return env;
    }

    // Seconds from the spawn of the headless program to its first log line in the log file.
    std::optional<double> StartToFirstLogLine(const Program& program)
    {
        orbisend::testing::TempDir home;
        fs::create_directories(home.Path() / "run");
        fs::permissions(home.Path() / "run", fs::perms::owner_all);
        const fs::path log = home.Path() / "cache" / "orbisend" / "orbisend.log";
        const auto started = Clock::now();
        const pid_t pid = spawn(program.Argv(), Env(home.Path(), program), true);
        std::optional<double> seconds;
        while (Clock::now() - started < 20s) {
            std::ifstream in(log);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.find(" msg=") != std::string::npos) {
                seconds = std::chrono::duration<double>(Clock::now() - started).count();
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        stop(pid);
        return seconds;
    }

    // Seconds from the spawn to the window mapped, or nullopt when it never showed.
    std::optional<double> StartToWindow(const Program& program)
    {
        orbisend::testing::TempDir home;
        fs::create_directories(home.Path() / "run");
        fs::permissions(home.Path() / "run", fs::perms::owner_all);
        const auto started = Clock::now();
        const pid_t pid = spawn(program.Argv(), Env(home.Path(), program), true);
        std::optional<double> seconds;
        while (Clock::now() - started < 20s) {
            if (windowShown(display)) {
                seconds = std::chrono::duration<double>(Clock::now() - started).count();
                break;
            }
        }
        stop(pid);
        return seconds;
    }

    // CPU share over `idle` after a settling pause, and the resident memory at its end.
    std::pair<double, long> Idle(const Program& program, std::chrono::seconds idle)
    {
        orbisend::testing::TempDir home;
        fs::create_directories(home.Path() / "run");
        fs::permissions(home.Path() / "run", fs::perms::owner_all);
        const pid_t pid = spawn(program.Argv(), Env(home.Path(), program), true);
        std::this_thread::sleep_for(5s);
        const double before = cpuSeconds(pid);
        const auto from = Clock::now();
        std::this_thread::sleep_for(idle);
        const double after = cpuSeconds(pid);
        const double wall = std::chrono::duration<double>(Clock::now() - from).count();
        const long rss = rssKiB(pid);
        stop(pid);
        return {100.0 * (after - before) / wall, rss};
    }

private:
    std::string display;
    std::string service;
};

// A system tray on `display` for the idle measurements: the programs embed their icons in it, so their
// idle is a desktop's, with the tray's own traffic. Stopped when it goes out of scope.
class TrayHost
{
public:
    explicit TrayHost(const std::string& display)
    {
        const std::vector<std::string> argv = {
            "/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"};
        pid = spawn(argv, {"PATH=/usr/bin:/bin", "DISPLAY=" + display}, true);
        // Its panel window shows once it owns the tray selection.
        for (auto until = Clock::now() + 10s; pid > 0 && Clock::now() < until; std::this_thread::sleep_for(50ms)) {
            if (capture("DISPLAY=" + display + " xwininfo -root -tree 2>/dev/null").find("\"trayer\"")
                != std::string::npos) {
                running = true;
                break;
            }
        }
    }
    ~TrayHost() { stop(pid); }
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    bool Running() const { return running; }

private:
    pid_t pid = -1;
    bool running = false;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char* argv[])
{
    int runs = 5;
    long idleSeconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) {
            runs = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--idle-seconds") == 0) {
            idleSeconds = std::max(1L, std::atol(argv[i + 1]));
        }
    }

    // A display of our own, so nothing else on the machine draws into the measurement.
    const std::string display = ":" + std::to_string(90 + ::getpid() % 100);
    // -noreset: the server would otherwise reset each time its last client (a window probe) leaves, and
    // refuse a program that connects just then.
    const pid_t xvfb = spawn({"/usr/bin/Xvfb", display, "-noreset", "-nolisten", "tcp", "-screen", "0", "1280x800x24"},
                             {"PATH=/usr/bin:/bin"},
                             true);
    const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
    for (auto until = Clock::now() + 10s; !fs::exists(socket) && Clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
    }
    if (!fs::exists(socket)) {
        std::fprintf(stderr, "Xvfb did not start\n");
        stop(xvfb);
        return 1;
    }

    orbisend::testing::FakeHttpServer updates;
    updates.Override("GET", "/zandor/api/orbisend", orbisend::testing::FakeReply{200, R"({"version":""})"});
    Bench bench(display, updates.BaseURL());

    const Program orbisend{"orbisend", ORBISEND_EXECUTABLE};
    const Program minimal{"minimal Qt tray program", ORBISEND_MINIMAL_TRAY};
    const Program minimalCurl{"  the same + libcurl check", ORBISEND_MINIMAL_TRAY_CURL};
    const Program minimalText{"  + a line of text", ORBISEND_MINIMAL_TRAY_TEXT};
    const Program headless{"orbisend --headless", ORBISEND_EXECUTABLE, {"--headless"}, false};

    std::printf("start to window shown, median of %d runs each (goal: orbisend <= 0.5 s)\n", runs);
    double startMedian[2] = {};
    int index = 0;
    for (const Program* program : {&orbisend, &minimal}) {
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            if (auto t = bench.StartToWindow(*program)) {
                times.push_back(*t);
            }
        }
        startMedian[index++] = median(times);
        std::printf("  %-26s %.3f s (%zu of %d runs showed the window)\n",
                    program->name,
                    median(times),
                    times.size(),
                    runs);
    }
    std::printf("  ratio                      %.2f\n", startMedian[1] > 0 ? startMedian[0] / startMedian[1] : 0.0);
    std::vector<double> firstLines;
    for (int i = 0; i < runs; ++i) {
        if (auto t = bench.StartToFirstLogLine(headless)) {
            firstLines.push_back(*t);
        }
    }
    std::printf("  %-26s %.3f s to its first log line (%zu of %d runs logged)\n",
                headless.name,
                median(firstLines),
                firstLines.size(),
                runs);

    const TrayHost tray(display);
    std::printf("idle for %ld s with no game, %s (goals: orbisend <= 0.04 %% CPU, memory <= 1.5 x minimal;\n"
                "headless <= 0.05 %% CPU, memory <= 0.5 x orbisend)\n",
                idleSeconds,
                tray.Running() ? "beside a system tray (trayer)" : "WITHOUT a system tray (trayer did not start)");
    const auto [cpuApp, rssApp] = bench.Idle(orbisend, std::chrono::seconds(idleSeconds));
    const auto [cpuMin, rssMin] = bench.Idle(minimal, std::chrono::seconds(idleSeconds));
    const auto [cpuCurl, rssCurl] = bench.Idle(minimalCurl, std::chrono::seconds(idleSeconds));
    const auto [cpuText, rssText] = bench.Idle(minimalText, std::chrono::seconds(idleSeconds));
    const auto [cpuHeadless, rssHeadless] = bench.Idle(headless, std::chrono::seconds(idleSeconds));
    const auto ratio = [](long a, long b) { return b > 0 ? static_cast<double>(a) / static_cast<double>(b) : 0.0; };
    std::printf("  %-26s CPU %.3f %%  RSS %ld KiB\n", orbisend.name, cpuApp, rssApp);
    std::printf("  %-26s CPU %.3f %%  RSS %ld KiB\n", minimal.name, cpuMin, rssMin);
    std::printf("  memory ratio               %.2f\n", ratio(rssApp, rssMin));
    // Not a goal: how much of the gap the HTTP library brings, which the program needs before its window.
    std::printf("  %-26s CPU %.3f %%  RSS %ld KiB (%.2f x minimal; orbisend is %.2f x this)\n",
                minimalCurl.name,
                cpuCurl,
                rssCurl,
                ratio(rssCurl, rssMin),
                ratio(rssApp, rssCurl));
    // Nor this: the fonts and text shaping that the first line of text loads, which the minimal window
    // (no text at all) never does.
    std::printf("  %-26s CPU %.3f %%  RSS %ld KiB (%.2f x minimal; orbisend is %.2f x this)\n",
                minimalText.name,
                cpuText,
                rssText,
                ratio(rssText, rssMin),
                ratio(rssApp, rssText));
    std::printf("  %-26s CPU %.3f %%  RSS %ld KiB\n", headless.name, cpuHeadless, rssHeadless);
    std::printf("  memory ratio headless/orbisend %.2f\n", ratio(rssHeadless, rssApp));

    stop(xvfb);
    return 0;
}
