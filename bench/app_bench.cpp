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
// Prints one line per measurement and the ratios, and the memory of a session started into the tray over
// its window's life (in the tray, shown, closed again) beside its yardsticks, with where it lies by mapping. Goals: start to window at most 0.5 s, idle CPU at most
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
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <map>
#include <vector>

#include <xcb/xcb.h>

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

// Resident KiB by mapping, from /proc/<pid>/smaps: each file by its name, "[heap]", "[anon]" for anonymous
// memory (thread stacks, the allocator's other arenas, the toolkit's buffers) and the kernel's other names.
std::map<std::string, long> residentByMapping(pid_t pid)
{
    std::map<std::string, long> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    std::string current = "[anon]";
    while (std::getline(in, line)) {
        if (line.rfind("Rss:", 0) == 0) {
            out[current] += std::atol(line.c_str() + 4);
            continue;
        }
        // A mapping's header: "start-end perms offset dev inode [path]"; attribute lines start with a name.
        const auto dash = line.find('-');
        if (dash == std::string::npos || dash == 0 || line.find(':') < dash) {
            continue;
        }
        std::istringstream header(line);
        std::string range, perms, offset, device, inode, path;
        header >> range >> perms >> offset >> device >> inode;
        std::getline(header >> std::ws, path);
        current = path.empty() ? "[anon]" : path.front() == '[' ? path : fs::path(path).filename().string();
    }
    return out;
}

// The kinds of resident memory the figures are explained by.
std::string mappingKind(const std::string& name)
{
    if (name == "[heap]" || name == "[anon]") {
        return "heap and anonymous";
    }
    if (name.rfind("orbisend", 0) == 0) {
        return "the program's own code";
    }
    if (name.rfind("libQt6", 0) == 0) {
        return "Qt libraries";
    }
    if (name.find(".so") != std::string::npos) {
        return "other libraries";
    }
    return "other (stack, fonts, caches)";
}

// Where a program's resident memory lies beside a yardstick's: by kind, then the mappings that differ most.
void printResidentDifference(const char* what,
                             const std::map<std::string, long>& program,
                             const char* yardstickName,
                             const std::map<std::string, long>& yardstick)
{
    std::map<std::string, std::pair<long, long>> byName;
    std::map<std::string, std::pair<long, long>> byKind;
    for (const auto& [name, kib] : program) {
        byName[name].first += kib;
        byKind[mappingKind(name)].first += kib;
    }
    for (const auto& [name, kib] : yardstick) {
        byName[name].second += kib;
        byKind[mappingKind(name)].second += kib;
    }
    std::printf("    where it lies, %s vs %s (KiB resident):\n", what, yardstickName);
    for (const auto& [kind, kib] : byKind) {
        std::printf("      %-34s %7ld %7ld %+7ld\n", kind.c_str(), kib.first, kib.second, kib.first - kib.second);
    }
    std::vector<std::pair<std::string, std::pair<long, long>>> rows(byName.begin(), byName.end());
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return a.second.first - a.second.second > b.second.first - b.second.second;
    });
    std::printf("      largest differences by mapping:\n");
    for (std::size_t i = 0; i < rows.size() && i < 10; ++i) {
        const auto& [name, kib] = rows[i];
        std::printf("        %-32s %7ld %7ld %+7ld\n", name.c_str(), kib.first, kib.second, kib.first - kib.second);
    }
}

// The X display as a window manager would use it: who owns the tray, and asking a window to close.
class Display
{
public:
    explicit Display(const std::string& name)
        : connection(xcb_connect(name.c_str(), nullptr))
    {
    }
    ~Display() { xcb_disconnect(connection); }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    bool Usable() const { return xcb_connection_has_error(connection) == 0; }

    // Whether a system tray (an XEmbed tray host) has taken the tray selection of the first screen.
    bool TrayShown()
    {
        xcb_get_selection_owner_reply_t* reply =
            xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom("_NET_SYSTEM_TRAY_S0")), nullptr);
        const bool owned = reply != nullptr && reply->owner != XCB_NONE;
        std::free(reply);
        return owned;
    }

    // Sends window `id` the window manager's close request (WM_DELETE_WINDOW), as its title bar's button does.
    void Close(xcb_window_t id)
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = id;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection, 0, id, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(connection);
    }

    // From now on, hear of every top-level window being mapped (as a window manager does).
    void WatchMaps()
    {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection);
    }

    // Waits until a top-level window titled `title` is mapped (after WatchMaps); false at the deadline.
    // The display's own event tells the moment, with no polling beside the program being timed.
    bool WaitForMap(const char* title, Clock::time_point deadline)
    {
        const int fd = xcb_get_file_descriptor(connection);
        while (Clock::now() < deadline && Usable()) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
                bool found = false;
                if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                    const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
                    found = !map->override_redirect && name(map->window) == title;
                }
                std::free(event);
                if (found) {
                    return true;
                }
            }
            pollfd wait{fd, POLLIN, 0};
            ::poll(&wait, 1, 50);
        }
        return false;
    }

private:
    std::string name(xcb_window_t window)
    {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
        std::string text;
        if (reply != nullptr) {
            text.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                        static_cast<std::size_t>(xcb_get_property_value_length(reply)));
            std::free(reply);
        }
        return text;
    }

    xcb_atom_t atom(const char* name)
    {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t found = reply != nullptr ? reply->atom : XCB_NONE;
        std::free(reply);
        return found;
    }

    xcb_connection_t* connection;
};

// The id of the window titled "Orbisend" on `display`, or 0.
xcb_window_t orbisendWindow(const std::string& display)
{
    const std::string info = capture("DISPLAY=" + display + " xwininfo -name Orbisend 2>/dev/null");
    const auto at = info.find("Window id: ");
    return at == std::string::npos ? 0 : static_cast<xcb_window_t>(std::strtoul(info.c_str() + at + 11, nullptr, 16));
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
        Display screen(display);
        screen.WatchMaps();
        const auto started = Clock::now();
        const pid_t pid = spawn(program.Argv(), Env(home.Path(), program), true);
        std::optional<double> seconds;
        if (screen.WaitForMap("Orbisend", started + 20s)) {
            seconds = std::chrono::duration<double>(Clock::now() - started).count();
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

    // Resident memory after `settle`, whole and by mapping.
    std::pair<long, std::map<std::string, long>> Resident(const Program& program, std::chrono::seconds settle)
    {
        orbisend::testing::TempDir home;
        fs::create_directories(home.Path() / "run");
        fs::permissions(home.Path() / "run", fs::perms::owner_all);
        const pid_t pid = spawn(program.Argv(), Env(home.Path(), program), true);
        std::this_thread::sleep_for(settle);
        std::pair<long, std::map<std::string, long>> out{rssKiB(pid), residentByMapping(pid)};
        stop(pid);
        return out;
    }

    // One program's memory over its window's life, the way an autostarted session lives it: started into
    // the tray (ExitInTray and StartInTray on), the window opened by a second start (as from the menu), then
    // closed to the tray with the window manager's close request. Each figure after `settle`.
    struct WindowLife
    {
        bool startedInTray = false;
        long inTray = -1;
        long shown = -1;
        long closed = -1;
        std::map<std::string, long> inTrayMaps{};
        std::map<std::string, long> shownMaps{};
        std::map<std::string, long> closedMaps{};
    };
    std::optional<WindowLife> MemoryAcrossTheWindow(const Program& program, std::chrono::seconds settle)
    {
        orbisend::testing::TempDir home;
        fs::create_directories(home.Path() / "run");
        fs::permissions(home.Path() / "run", fs::perms::owner_all);
        const fs::path settings = home.Path() / "config" / "orbisend" / "settings";
        fs::create_directories(settings);
        std::ofstream(settings / "behavior.json") << R"({"exit_in_tray": true, "start_in_tray": true})";
        const auto env = Env(home.Path(), program);
        const pid_t pid = spawn(program.Argv(), env, true);
        const auto waitFor = [this](bool shown) {
            for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
                if (windowShown(display) == shown) {
                    return true;
                }
            }
            return false;
        };
        // Once the window is (or is not) shown, and the program has settled: its memory.
        const auto measureOnce = [&](bool shown, long& kib, std::map<std::string, long>& maps) {
            if (!waitFor(shown)) {
                return false;
            }
            std::this_thread::sleep_for(settle);
            kib = rssKiB(pid);
            maps = residentByMapping(pid);
            return true;
        };
        WindowLife life;
        std::this_thread::sleep_for(settle);
        life.startedInTray = !windowShown(display);
        life.inTray = rssKiB(pid);
        life.inTrayMaps = residentByMapping(pid);

        const pid_t opener = spawn(program.Argv(), env, true);
        ::waitpid(opener, nullptr, 0);
        bool measured = measureOnce(true, life.shown, life.shownMaps);
        if (measured) {
            Display x(display);
            x.Close(orbisendWindow(display));
            measured = measureOnce(false, life.closed, life.closedMaps);
        }
        stop(pid);
        if (!measured) {
            return std::nullopt;
        }
        return life;
    }

private:
    std::string display;
    std::string service;
};

// A system tray for the display while it lives: trayer, an XEmbed tray host as a panel would hold it.
// The programs embed their icons in it, so their idle is a desktop's, with the tray's own traffic.
class TrayHost
{
public:
    explicit TrayHost(const std::string& display)
        : pid(spawn({"/usr/bin/trayer", "--expand", "false"}, {"PATH=/usr/bin:/bin", "DISPLAY=" + display}, true))
    {
        Display x(display);
        for (auto until = Clock::now() + 10s; x.Usable() && !x.TrayShown() && Clock::now() < until;) {
            std::this_thread::sleep_for(20ms);
        }
        shown = x.Usable() && x.TrayShown();
    }
    ~TrayHost() { stop(pid); }
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    bool Shown() const { return shown; }

private:
    pid_t pid;
    bool shown = false;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

long medianKiB(std::vector<long> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

// The memory figures of a session that starts into the tray, each beside the yardstick it is held to: in
// the tray and idle vs the minimal tray program with its libcurl request (aim 1.10 x; that one shows a
// window, this one none); with the window shown vs the same plus a line of text (aim 1.15 x); closed to
// the tray again vs never opened (aim: within 1 MiB). Everything with a tray host on the display.
void printMemoryAcrossTheWindow(Bench& bench,
                                const std::string& display,
                                const Program& orbisend,
                                const Program& withCurl,
                                const Program& withText,
                                int runs)
{
    constexpr auto kSettle = 5s;
    TrayHost tray(display);
    std::printf("memory over the window's life, started into the tray, median of %d runs (tray host: %s)\n",
                runs,
                tray.Shown() ? "trayer" : "none came up, figures not comparable");
    std::vector<long> inTray, shown, closed;
    std::optional<Bench::WindowLife> last;
    int startedInTray = 0;
    for (int i = 0; i < runs; ++i) {
        if (auto life = bench.MemoryAcrossTheWindow(orbisend, kSettle)) {
            inTray.push_back(life->inTray);
            shown.push_back(life->shown);
            closed.push_back(life->closed);
            startedInTray += life->startedInTray ? 1 : 0;
            last = std::move(life);
        }
    }
    if (!last) {
        std::printf("  the window never opened or closed: no figures\n");
        return;
    }
    std::vector<long> curl, text;
    std::map<std::string, long> curlMaps, textMaps;
    for (int i = 0; i < runs; ++i) {
        auto [curlKiB, curlByMapping] = bench.Resident(withCurl, kSettle);
        auto [textKiB, textByMapping] = bench.Resident(withText, kSettle);
        curl.push_back(curlKiB);
        text.push_back(textKiB);
        curlMaps = std::move(curlByMapping);
        textMaps = std::move(textByMapping);
    }
    const auto ratio = [](long a, long b) { return b > 0 ? static_cast<double>(a) / static_cast<double>(b) : 0.0; };
    std::printf("  in the tray, idle             %6ld KiB  vs tray + libcurl request %6ld KiB: %.2f x (aim <= 1.10)%s\n",
                medianKiB(inTray),
                medianKiB(curl),
                ratio(medianKiB(inTray), medianKiB(curl)),
                startedInTray == static_cast<int>(inTray.size()) ? "" : " (some runs showed the window at start)");
    std::printf("  window shown                  %6ld KiB  vs tray + libcurl + text  %6ld KiB: %.2f x (aim <= 1.15)\n",
                medianKiB(shown),
                medianKiB(text),
                ratio(medianKiB(shown), medianKiB(text)));
    std::printf("  closed to the tray again      %6ld KiB  vs never opened           %6ld KiB: %+ld KiB (aim within 1024)\n",
                medianKiB(closed),
                medianKiB(inTray),
                medianKiB(closed) - medianKiB(inTray));
    printResidentDifference("in the tray", last->inTrayMaps, "tray + libcurl", curlMaps);
    printResidentDifference("window shown", last->shownMaps, "tray + libcurl + text", textMaps);
    printResidentDifference("closed to the tray", last->closedMaps, "never opened", last->inTrayMaps);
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
    // Taken in turns, so that whatever else the machine does meanwhile weighs on both alike.
    const Program* timed[] = {&orbisend, &minimal};
    std::vector<double> times[2];
    for (int i = 0; i < runs; ++i) {
        for (int p = 0; p < 2; ++p) {
            if (auto t = bench.StartToWindow(*timed[p])) {
                times[p].push_back(*t);
            }
        }
    }
    double startMedian[2] = {};
    for (int p = 0; p < 2; ++p) {
        startMedian[p] = median(times[p]);
        std::printf("  %-26s %.3f s (%zu of %d runs showed the window)\n",
                    timed[p]->name,
                    startMedian[p],
                    times[p].size(),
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

    printMemoryAcrossTheWindow(bench, display, orbisend, minimalCurl, minimalText, std::min(runs, 3));

    const TrayHost tray(display);
    std::printf("idle for %ld s with no game, %s (goals: orbisend <= 0.04 %% CPU, memory <= 1.5 x minimal;\n"
                "headless <= 0.05 %% CPU, memory <= 0.5 x orbisend)\n",
                idleSeconds,
                tray.Shown() ? "beside a system tray (trayer)" : "WITHOUT a system tray (trayer did not start)");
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
