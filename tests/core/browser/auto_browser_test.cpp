// Drives the real Chromium, headless, against pages served on 127.0.0.1. Every other address is made
// unreachable for the browser (host names resolve to nothing, other traffic goes to a dead proxy).
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <stop_token>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/browser/browser.h"
#include "core/browser/cdp_pipe.h"
#include "support/test_support.h"

namespace orbisend {
namespace {

using namespace std::chrono_literals;
using orbisend::testing::LogCapture;
using orbisend::testing::ScopedEnv;
using orbisend::testing::TempDir;
namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";
// The pages served below repeat this value literally, so the two must be changed together.
// Otherwise the checks that it stays out of the log would search for something no page ever
// showed.
constexpr const char* kCode = "c0de-7f3a91";

struct ProcessInfo
{
    pid_t pid = 0;
    pid_t parent = 0;
    std::string name;
};

// Takes a snapshot of /proc. A process may end between the listing and the read; its stat line is
// then empty, no parentheses are found and it is skipped.
std::vector<ProcessInfo> allProcesses()
{
    std::vector<ProcessInfo> list;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only folders with purely numeric names are processes; /proc holds much else.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so cut at the last ')'.
        const size_t open = stat.find('(');
        const size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        // Skips the parenthesis and the blank after it. For "42 (a) b) S 7" the last parenthesis
        // ends the name "a) b", and the rest reads as state S and parent 7.
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        ProcessInfo info;
        rest >> state >> info.parent;
        info.pid = std::stoi(name);
        info.name = stat.substr(open + 1, close - open - 1);
        list.push_back(info);
    }
    return list;
}

// Follows the parents of each process upwards until it meets this one, so grandchildren and deeper
// helpers are found too. The process itself is not in the result.
std::vector<ProcessInfo> descendantsOfThisProcess()
{
    const auto list = allProcesses();
    std::map<pid_t, pid_t> parentOf;
    for (const auto& p : list) {
        parentOf[p.pid] = p.parent;
    }
    std::vector<ProcessInfo> found;
    for (const auto& p : list) {
        // Ends at init, or with 0 when a parent is not in the snapshot because it died in the
        // meantime. Such a process is not counted.
        for (pid_t up = p.parent; up > 1; up = parentOf.contains(up) ? parentOf[up] : 0) {
            if (up == ::getpid()) {
                found.push_back(p);
                break;
            }
        }
    }
    return found;
}

// Port 0 in the zeroed address lets the kernel pick a free port. The socket is closed again
// without ever listening, so a connection to that port is refused.
int unusedLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Headless, without the root-only sandbox refusal, and with every address but loopback unreachable.
BrowserOptions testOptions(const std::string& sessionFolder)
{
    BrowserOptions options;
    options.sessionFolder = sessionFolder;
    options.executable = kChromium;
    options.headless = true;
    // Long enough for a slow browser start. Rows that expect a timeout set a shorter one, and the
    // stop test a longer one.
    options.allowance = 20s;
    options.pollInterval = 100ms;
    // Chromium does not use a proxy for loopback addresses, so the test server stays reachable
    // although the proxy is dead.
    options.extraFlags = {"--no-sandbox",
                          "--disable-gpu",
                          "--disable-component-update",
                          "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                          "--proxy-server=127.0.0.1:9"};
    return options;
}

// Gives each test its own page server, session folder and log capture, and fails any test that
// leaves a browser process behind. The sign-in runs on the test's thread, the server on its own,
// and some tests add a third thread that steps in once the page has loaded.
class AutoBrowserTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Orphaned browser helpers come back to us instead of init, so the check below sees all of them.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // The handler copies only the two pointers, so the arguments must outlive the server.
        // String literals do.
        auto page = [](const char* body, const char* type) {
            return [=](const httplib::Request&, httplib::Response& res) { res.set_content(body, type); };
        };
        server.Get("/code", page(R"({"authorizationCode":"c0de-7f3a91","expires_in":300})", "application/json"));
        // A null code is a valid answer and gives an empty string, not an error.
        server.Get("/null-code", page(R"({"authorizationCode":null,"exchangeCode":"x"})", "application/json"));
        // Holds the word the sign-in waits for, but not as JSON, so the wait ends and decoding is
        // what fails.
        server.Get("/not-json", page(R"(Signed in: "authorizationCode" = c0de-7f3a91)", "text/plain"));
        // The delay lets the first page load fully, so the code turns up only after a second
        // navigation that the sign-in did not start itself.
        server.Get(
            "/script-redirect",
            page("<p>Signing in</p><script>setTimeout(() => location.href = '/code', 200)</script>", "text/html"));
        server.Get("/click",
                   page("<a id=go href=/redirect>Continue</a>"
                        "<script>setTimeout(() => document.getElementById('go').click(), 200)</script>",
                        "text/html"));
        server.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/code"); });
        // Reports from inside the page once its document has loaded, so interference starts on a live page.
        server.Get("/wait",
                   page("<p>Please sign in</p><script>addEventListener('load', () => fetch('/loaded'))</script>",
                        "text/html"));
        server.Get("/loaded", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content("", "text/plain");
            // Runs on the server's threads. Only the first report may fulfil the promise, since a
            // second set_value would throw.
            if (!isWaitPageLoaded.exchange(true)) {
                waitPageLoaded.set_value();
            }
        });
        // Binding comes before listening, so the port is known and the address can be built before
        // the server thread starts.
        port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        serverThread = std::jthread([this] { server.listen_after_bind(); });
        // stop() before the accept loop runs would be lost and leave TearDown waiting for good.
        for (int i = 0; i < 500 && !server.is_running(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(server.is_running());

        options = testOptions(dir / "session");
    }

    // The order matters: the server stops first, the process check follows, and the subreaper role
    // is given up last, since orphans would otherwise go to init and escape the check.
    void TearDown() override
    {
        server.stop();
        // Assigning an empty jthread joins the old one, so the server has finished before the
        // check begins.
        serverThread = {};
        expectNoProcessLeft();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // Waits for the browser's own helpers to finish dying (they are killed, not awaited), reaping them.
    void expectNoProcessLeft()
    {
        const auto giveUp = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            // A child that has died but was not reaped still has its entry in /proc and would
            // count as left behind, so everything finished is collected before each look.
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            const auto left = descendantsOfThisProcess();
            if (left.empty()) {
                return;
            }
            // Dying takes a moment, so processes get 5 seconds. What is left then is reported by
            // number and name and killed, so that it cannot disturb later tests.
            if (std::chrono::steady_clock::now() > giveUp) {
                std::string names;
                for (const auto& p : left) {
                    names += std::to_string(p.pid) + ":" + p.name + " ";
                }
                ADD_FAILURE() << "processes left behind: " << names;
                for (const auto& p : left) {
                    ::kill(p.pid, SIGKILL);
                }
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    // May be called once per test, because a promise hands out its future only once and throws on
    // a second request. The 15 seconds stay below the usual 20-second allowance, so a page that
    // never loads is noticed before the sign-in gives up.
    bool waitForTheWaitPage() { return waitPageLoaded.get_future().wait_for(15s) == std::future_status::ready; }

    TempDir dir;
    LogCapture logs;
    httplib::Server server;
    // Declared after the server, so it is destroyed first and never runs on a server that is gone.
    std::jthread serverThread;
    int port = 0;
    std::promise<void> waitPageLoaded;
    std::atomic<bool> isWaitPageLoaded{false};
    BrowserOptions options;
};

struct CodeRow
{
    const char* name;
    const char* path;
    const char* code;
};

// Found by GoogleTest when it prints the parameter; without it a failure would show the raw bytes
// of the row.
void PrintTo(const CodeRow& row, std::ostream* out) { *out << row.name; }

class AutoBrowserCodeTest : public AutoBrowserTest, public ::testing::WithParamInterface<CodeRow>
{
};

TEST_P(AutoBrowserCodeTest, ReturnsTheCodeOnceThePageShowsIt)
{
    const CodeRow& row = GetParam();
    auto code = OpenAutoChromiumBrowser(url(row.path), 3, options);

    // Success and an empty code are different things: the row with the null code passes here and
    // then expects an empty string.
    ASSERT_TRUE(code) << code.error().Text();
    EXPECT_EQ(*code, row.code);
    EXPECT_TRUE(logs.Contains("level=DEBUG msg=\"Opening browser for Epic Games authentication...\""));
    EXPECT_TRUE(logs.Contains("level=DEBUG msg=\"Auth retrieved, waiting for browser to save profile.\""));
    // Searches the whole capture at debug level, so it covers the messages checked above as well.
    EXPECT_FALSE(logs.Contains(kCode)) << "the code must never reach the log";
    EXPECT_FALSE(logs.Contains("level=ERROR"));
    // The browser kept the account's profile in its own folder, inside a private session folder.
    EXPECT_TRUE(fs::is_directory(fs::path(options.sessionFolder) / "orbisend_profile_3"));
    struct stat st = {};
    ASSERT_EQ(::stat(options.sessionFolder.c_str(), &st), 0);
    // Masked to the permission bits. The folder holds the browser's sign-in state, so only its
    // owner may enter.
    EXPECT_EQ(st.st_mode & 0777, 0700U);
}

INSTANTIATE_TEST_SUITE_P(Pages,
                         AutoBrowserCodeTest,
                         ::testing::Values(CodeRow{"JsonPage", "/code", kCode},
                                           CodeRow{"NullCode", "/null-code", ""},
                                           CodeRow{"ScriptRedirect", "/script-redirect", kCode},
                                           CodeRow{"ClickedLinkThroughHttpRedirect", "/click", kCode}),
                         [](const auto& row) { return std::string(row.param.name); });

// Quitting the program during a sign-in must not wait for the allowance: the stop ends the wait and the
// browser is closed (TearDown checks that no process is left).
TEST_F(AutoBrowserTest, AStopEndsTheSignInAndClosesTheBrowser)
{
    options.allowance = 60s; // far longer than the test runs: only the stop can end the wait
    // The stopped start has to come first: both rounds share the session folder, and once the
    // second has run a browser, the profile folder exists. Only the second round waits for the
    // page, which is possible just once per test.
    for (const bool isStoppedBeforeStart : {true, false}) {
        SCOPED_TRACE(isStoppedBeforeStart ? "stopped before the start" : "stopped while the page waits");
        std::stop_source stop;
        std::jthread stopper;
        if (isStoppedBeforeStart) {
            stop.request_stop();
        } else {
            stopper = std::jthread([this, &stop] {
                // If the page never loads, no stop is asked for, and the sign-in ends with its
                // allowance and an error that fails the kCanceled check.
                if (waitForTheWaitPage()) {
                    stop.request_stop();
                }
            });
        }

        auto code = OpenAutoChromiumBrowser(url("/wait"), 6, options, stop.get_token());
        // Joins the helper thread before the round is judged.
        stopper = {};

        ASSERT_FALSE(code) << "unexpected code";
        EXPECT_TRUE(code.error().Is(errc::kCanceled)) << code.error().Text();
        EXPECT_TRUE(logs.Contains("level=INFO msg=\"Browser sign-in stopped\"")) << logs.Text();
        // Stopping is a normal end: it is logged as information, not as an error and not as a
        // browser closed by the user.
        EXPECT_FALSE(logs.Contains("level=ERROR")) << logs.Text();
        EXPECT_FALSE(logs.Contains("User hsas closed the browser.")) << logs.Text();
        // Only a started browser makes its profile folder.
        EXPECT_EQ(fs::exists(fs::path(options.sessionFolder) / "orbisend_profile_6"), !isStoppedBeforeStart);
        expectNoProcessLeft();
    }
}

// Run by BrowserDiesWithTheProgram as a program of its own, which that test then kills.
TEST(AutoBrowserHelper, SignInUntilKilled)
{
    const char* target = std::getenv("ORBISEND_TEST_SIGN_IN_URL");
    const char* folder = std::getenv("ORBISEND_TEST_SESSION_FOLDER");
    const char* browser = std::getenv("ORBISEND_TEST_BROWSER");
    // In an ordinary run of the test program these variables are not set, so the test skips
    // itself.
    if (target == nullptr || folder == nullptr || browser == nullptr) {
        GTEST_SKIP() << "runs only as the helper of BrowserDiesWithTheProgram";
    }
    BrowserOptions options = testOptions(folder);
    options.executable = browser;
    options.allowance = 60s;
    (void)OpenAutoChromiumBrowser(target, 1, options);
}

TEST_F(AutoBrowserTest, BrowserDiesWithTheProgram)
{
    // Chromium also quits when its connection closes; the deaf one shows the kernel ends it anyway.
    const std::string deafBrowser = dir / "deaf-browser";
    {
        // With exec the shell is replaced by sleep under the same process number. That is why the
        // search below looks for a process named "sleep", and why this browser never reacts to its
        // connection closing.
        std::ofstream(deafBrowser) << "#!/bin/sh\nexec sleep 60\n";
    }
    fs::permissions(deafBrowser, fs::perms::owner_all);
    for (const std::string& browser : {std::string(kChromium), deafBrowser}) {
        SCOPED_TRACE(browser);
        // Set before the fork, so the child inherits them and they survive its exec. They are the
        // only way the helper learns its target.
        ScopedEnv targetEnv("ORBISEND_TEST_SIGN_IN_URL", url("/wait"));
        ScopedEnv folderEnv("ORBISEND_TEST_SESSION_FOLDER", options.sessionFolder);
        ScopedEnv browserEnv("ORBISEND_TEST_BROWSER", browser);
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // The child has only the forking thread, and a lock held by another thread would stay
        // locked in it. It therefore makes nothing but system calls before it becomes a new copy
        // of this test program.
        const pid_t program = ::fork();
        if (program == 0) {
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
            ::execl("/proc/self/exe", "browser_test", "--gtest_filter=AutoBrowserHelper.SignInUntilKilled", nullptr);
            ::_exit(127);
        }
        ::close(devNull);
        ASSERT_GT(program, 0);
        bool isBrowserRunning = false;
        // Up to 750 looks 20 milliseconds apart, so about 15 seconds. The browser has to be a
        // direct child of the program; a process of that name elsewhere does not count.
        for (int i = 0; i < 750 && !isBrowserRunning; ++i) {
            std::this_thread::sleep_for(20ms);
            for (const auto& p : allProcesses()) {
                isBrowserRunning =
                    isBrowserRunning || (p.parent == program && (p.name == "chromium" || p.name == "sleep"));
            }
        }
        EXPECT_TRUE(isBrowserRunning);

        // SIGKILL cannot be caught, so the program gets no chance to close its browser. Whatever
        // ends the browser then is not the program's own clean-up.
        ASSERT_EQ(::kill(program, SIGKILL), 0);
        ASSERT_EQ(::waitpid(program, nullptr, 0), program);
        // Once the program is dead its orphans belong to this process as their subreaper, so they
        // can be found and reaped here.
        expectNoProcessLeft();
    }
}

// Ends the browser from outside while the sign-in waits, the way a user or a crash would.
using Interference = std::function<void(AutoBrowserTest&, const BrowserOptions&)>;

// Needs the browser to run with a debugging port, which the row for it switches on by flag. The
// browser picks the port and writes it to a file in its session folder.
void closeThePageThroughTheDebugPort(AutoBrowserTest&, const BrowserOptions& options)
{
    std::string port;
    for (int i = 0; i < 250 && port.empty(); ++i) {
        // Reads the first word, which is the port. As long as the file is missing or empty, the
        // string stays empty and the loop tries again, for about 5 seconds.
        std::ifstream(fs::path(options.sessionFolder) / "DevToolsActivePort") >> port;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(port.empty());
    httplib::Client client("127.0.0.1", std::stoi(port));
    auto list = client.Get("/json/list");
    ASSERT_TRUE(list);
    for (const auto& target : nlohmann::json::parse(list->body)) {
        // The list can hold targets other than pages, and closing one of those would not end the
        // sign-in.
        if (target.value("type", "") == "page") {
            auto closed = client.Get("/json/close/" + target.value("id", ""));
            ASSERT_TRUE(closed);
            EXPECT_EQ(closed->status, 200);
            return;
        }
    }
    FAIL() << "no page among the browser's targets";
}

void killTheBrowser(AutoBrowserTest&, const BrowserOptions&)
{
    for (const auto& p : allProcesses()) {
        // Only the main browser process is a direct child of this one; its helpers sit deeper, and
        // killing one of them would not end the browser.
        if (p.parent == ::getpid() && p.name == "chromium") {
            ASSERT_EQ(::kill(p.pid, SIGKILL), 0);
            return;
        }
    }
    FAIL() << "no browser process found";
}

// One way for a sign-in to fail, with what must come back and what must be logged. Empty or null
// members switch off the matching step or check.
struct FailureRow
{
    const char* name;
    const char* path; // nullptr: an address nothing listens on
    std::chrono::milliseconds allowance;
    Interference interfere;
    std::vector<std::string> moreFlags;
    // A name here is looked up in the test's temporary folder, where nothing by that name exists.
    const char* executable; // nullptr: the real browser
    const char* errorText;
    const char* errorCode;
    const char* logLine;
    bool isClosedByUser;
};

void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.name; }

class AutoBrowserFailureTest : public AutoBrowserTest, public ::testing::WithParamInterface<FailureRow>
{
};

TEST_P(AutoBrowserFailureTest, FailsWithTheErrorAndLogLines)
{
    const FailureRow& row = GetParam();
    options.allowance = row.allowance;
    options.extraFlags.insert(options.extraFlags.end(), row.moreFlags.begin(), row.moreFlags.end());
    if (row.executable != nullptr) {
        options.executable = dir / row.executable;
    }
    std::jthread interferer;
    if (row.interfere) {
        interferer = std::jthread([this, &row] {
            // Interference starts only once the page is live, so it hits a waiting sign-in and not
            // a browser that is still starting.
            if (waitForTheWaitPage()) {
                row.interfere(*this, options);
            }
        });
    }
    const std::string target =
        row.path != nullptr ? url(row.path) : "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/";

    auto code = OpenAutoChromiumBrowser(target, 5, options);
    // Joined before the checks, so a failure inside the interference is recorded first and nothing
    // touches the options any more.
    interferer = {};

    ASSERT_FALSE(code) << "unexpected code";
    EXPECT_NE(code.error().Text().find(row.errorText), std::string::npos) << code.error().Text();
    if (row.errorCode != nullptr) {
        EXPECT_TRUE(code.error().Is(row.errorCode)) << code.error().Text();
    }
    EXPECT_TRUE(logs.Contains(row.logLine)) << logs.Text();
    // Compares both ways: the warning has to appear when the page or browser went away, and must
    // be absent after a timeout, a load error or a failed start.
    EXPECT_EQ(logs.Contains("level=WARN msg=\"User hsas closed the browser.\""), row.isClosedByUser) << logs.Text();
    EXPECT_FALSE(logs.Contains(kCode)) << "the page text must never reach the log";
}

// Stops right after "err=", because the error that follows differs from row to row and is checked
// through errorText.
constexpr const char* kDelayError =
    "level=ERROR msg=\"Error or expiration of the delay for authentification\" component=orbisend err=";

// Only the first row is meant to run out of time, so it gets 3 seconds. The others keep 20, and
// their expected error texts show that they ended for their own reason and not because the
// allowance ran out.
INSTANTIATE_TEST_SUITE_P(
    Failures,
    AutoBrowserFailureTest,
    ::testing::Values(
        FailureRow{
            "PageWithoutCodeTimesOut", "/wait", 3s, {}, {}, nullptr, "timed out", "deadline", kDelayError, false},
        FailureRow{"NavigationError",
                   nullptr,
                   20s,
                   {},
                   {},
                   nullptr,
                   "page load error net::ERR_CONNECTION_REFUSED",
                   nullptr,
                   kDelayError,
                   false},
        FailureRow{"CodeWordWithoutJson",
                   "/not-json",
                   20s,
                   {},
                   {},
                   nullptr,
                   "failed to decode the authorization response: parse error at line 1, column 1",
                   nullptr,
                   "level=ERROR msg=\"Unable to parse the JSON response\" component=orbisend err=",
                   false},
        // The test opens its own debugging port (loopback only) to close the page as a user would.
        FailureRow{"PageClosed",
                   "/wait",
                   20s,
                   closeThePageThroughTheDebugPort,
                   {"--remote-debugging-port=0"},
                   nullptr,
                   "target closed",
                   cdp::kTargetClosed.data(),
                   kDelayError,
                   true},
        FailureRow{"BrowserKilled",
                   "/wait",
                   20s,
                   killTheBrowser,
                   {},
                   nullptr,
                   "target closed",
                   cdp::kTargetClosed.data(),
                   kDelayError,
                   true},
        FailureRow{"BrowserMissing",
                   "/wait",
                   20s,
                   {},
                   {},
                   "no-such-browser",
                   "failed to start the browser: exec ",
                   nullptr,
                   kDelayError,
                   false}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace orbisend
