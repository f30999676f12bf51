/*
 * Checks how a Chromium is found and which arguments it gets, how the sign-in response is decoded,
 * how browser data is cleared, and how addresses and folders reach xdg-open. The pure functions
 * run against tables of rows or whole expected lists. The others work on real files in a TempDir,
 * with HOME and PATH redirected, and a LogCapture shows their failures, since the clearing and
 * opening calls are judged by what they log. The opening tests put a fake xdg-open on PATH that
 * records what it was given; its argument file must be awaited before its environment file is
 * read.
 */
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/browser/browser.h"
#include "support/test_support.h"

namespace orbisend {
namespace {

using namespace std::chrono_literals;
using orbisend::testing::LogCapture;
using orbisend::testing::ReadFile;
using orbisend::testing::WriteFile;
using orbisend::testing::ScopedEnv;
using orbisend::testing::TempDir;
namespace fs = std::filesystem;

TEST(ChromiumArgumentsTest, StandardSetThenSignInFlagsThenExtrasThenBlankPage)
{
    // Whole lists are compared, so position counts as much as presence: a flag added to
    // ChromiumArguments has to be added here at the same place.
    const std::vector<std::string> standard = {
        "--no-first-run",
        "--no-default-browser-check",
        "--hide-scrollbars",
        "--mute-audio",
        "--disable-background-networking",
        "--enable-features=NetworkService,NetworkServiceInProcess",
        "--disable-background-timer-throttling",
        "--disable-backgrounding-occluded-windows",
        "--disable-breakpad",
        "--disable-client-side-phishing-detection",
        "--disable-default-apps",
        "--disable-dev-shm-usage",
        "--disable-extensions",
        "--disable-features=site-per-process,Translate,BlinkGenPropertyTrees",
        "--disable-hang-monitor",
        "--disable-ipc-flooding-protection",
        "--disable-popup-blocking",
        "--disable-prompt-on-repost",
        "--disable-renderer-backgrounding",
        "--disable-sync",
        "--force-color-profile=srgb",
        "--metrics-recording-only",
        "--safebrowsing-disable-auto-update",
        "--enable-automation",
        "--password-store=basic",
        "--use-mock-keychain",
    };
    // The folder and the number passed to ChromiumArguments show up here: the folder goes
    // unchanged into --user-data-dir, and 3 becomes orbisend_profile_3, the same folder name that
    // ClearBrowserProfile(3, ...) removes.
    const std::vector<std::string> signIn = {
        "--user-data-dir=/cache/orbisend/browser",
        "--profile-directory=orbisend_profile_3",
        "--disable-restore-session-state",
        "--disable-blink-features=AutomationControlled",
        "--remote-debugging-pipe",
    };

    std::vector<std::string> visible = standard;
    visible.insert(visible.end(), signIn.begin(), signIn.end());
    visible.emplace_back("about:blank");
    EXPECT_EQ(ChromiumArguments("/cache/orbisend/browser", 3, false, {}), visible);

    std::vector<std::string> headless = standard;
    // --headless goes between the standard set and the sign-in flags, while the caller's extras
    // follow the sign-in flags. The blank page stays last in both cases.
    headless.emplace_back("--headless");
    headless.insert(headless.end(), signIn.begin(), signIn.end());
    headless.insert(headless.end(), {"--no-sandbox", "--lang=en"});
    headless.emplace_back("about:blank");
    EXPECT_EQ(ChromiumArguments("/cache/orbisend/browser", 3, true, {"--no-sandbox", "--lang=en"}), headless);
}

TEST(FindChromiumExecutableTest, FirstKnownNameOnThePathWins)
{
    // A real browser at one of these places could be found instead of the files the rows create,
    // so the test is skipped there rather than failing on a developer's machine.
    for (const char* absolute : {"/usr/bin/google-chrome", "/usr/local/bin/chrome", "/snap/bin/chromium"}) {
        if (fs::exists(absolute)) {
            GTEST_SKIP() << absolute << " exists on this machine";
        }
    }
    struct Row
    {
        const char* name;
        std::vector<const char*> executables; // under the temp folder
        std::vector<const char*> plainFiles;
        std::string path; // "A", "B": the two temp folders
        // Relative to the temp folder, except the bare google-chrome, which is the fallback name
        // returned when nothing was found.
        std::string expected;
    };
    // The first two rows fix the search order: names are tried one after another, and each name is
    // looked up in the folders in PATH order. With A/chromium and B/headless_shell on A:B, the
    // result is B/headless_shell because that name ranks higher, although A is the earlier folder.
    // Folder order decides only between files of the same name.
    const Row rows[] = {
        {"earlier name beats earlier folder", {"A/chromium", "B/headless_shell"}, {}, "A:B", "B/headless_shell"},
        {"earlier folder wins for one name", {"A/chromium", "B/chromium"}, {}, "A:B", "A/chromium"},
        {"file without execute bit skipped", {"B/chromium-browser"}, {"A/chromium"}, "A:B", "B/chromium-browser"},
        {"folder named like a browser skipped", {"B/google-chrome-beta"}, {}, "A:B", "B/google-chrome-beta"},
        {"relative and empty entries skipped", {"A/chrome"}, {}, "::rel:A", "A/chrome"},
        {"none found", {}, {"A/chromium"}, "A:B", "google-chrome"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        // Every row gets a folder called A/google-chrome. Folders normally carry execute bits too,
        // so a lookup that tested just those would return this one; the candidate has to be a
        // regular file as well.
        fs::create_directories(dir.Path() / "A/google-chrome");
        fs::create_directories(dir.Path() / "B");
        for (const char* file : row.executables) {
            WriteFile(dir.Path() / file, "#!/bin/sh\n", fs::perms::owner_all);
        }
        for (const char* file : row.plainFiles) {
            WriteFile(dir.Path() / file, "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
        }
        std::string path;
        for (char c : row.path) {
            // Swaps each capital A or B for its temp folder and copies other characters, so
            // "::rel:A" keeps its two empty entries and the relative one and ends in an absolute
            // path. A row's path therefore can't use these two letters for anything else.
            path += c == 'A' || c == 'B' ? (dir.Path() / std::string(1, c)).string() : std::string(1, c);
        }
        const std::string expected =
            row.expected == "google-chrome" ? row.expected : (dir.Path() / row.expected).string();
        EXPECT_EQ(FindChromiumExecutable(path), expected);
    }
}

TEST(FindChromiumExecutableTest, TheUsersFlatpakChromiumIsFoundWhenNoneIsOnThePath)
{
    for (const char* absolute : {"/usr/bin/google-chrome", "/usr/local/bin/chrome", "/snap/bin/chromium",
                                 "/var/lib/flatpak/exports/bin/org.chromium.Chromium",
                                 "/var/lib/flatpak/exports/bin/com.google.Chrome"}) {
        if (fs::exists(absolute)) {
            GTEST_SKIP() << absolute << " exists on this machine";
        }
    }
    TempDir home;
    // The per-user Flatpak launcher is looked up below HOME, so pointing HOME at the temp folder
    // keeps the developer's own installation out of the result.
    ScopedEnv homeEnv("HOME", home.Path().string());
    const fs::path launcher = home.Path() / ".local/share/flatpak/exports/bin/org.chromium.Chromium";
    WriteFile(launcher, "#!/bin/sh\n", fs::perms::owner_all);
    // The folder "empty" is never created: a PATH entry that doesn't exist must simply yield no
    // match and let the search go on to the Flatpak launcher.
    EXPECT_EQ(FindChromiumExecutable((home.Path() / "empty").string()), launcher.string());

    // A browser on the path still comes first.
    WriteFile(home.Path() / "bin/chromium", "#!/bin/sh\n", fs::perms::owner_all);
    // The Flatpak launcher from above is still in place, so this result shows precedence and not
    // just that the file can be found.
    EXPECT_EQ(FindChromiumExecutable((home.Path() / "bin").string()), (home.Path() / "bin/chromium").string());
}

TEST(DecodeEpicAuthResponseTest, ReadsTheCodeAndNeverQuotesTheText)
{
    struct Row
    {
        const char* name;
        const char* text;
        // Exactly one of code and error is set in each row, and a null code selects the failure
        // branch. An empty code is a success: a null or missing authorizationCode decodes to an
        // empty string, which callers have to check for themselves.
        const char* code;  // when decoding succeeds
        const char* error; // when it fails
    };
    // Two of the failing texts contain secret-1. Comparing the complete error text proves that no
    // input leaks into it; for the same reason the parse error stops before the "last read" part
    // that nlohmann's own message would append, as that quotes the input.
    const Row rows[] = {
        {"code", R"({"redirectUrl":"x","authorizationCode":"abc123","sid":null})", "abc123", nullptr},
        {"trailing newline", "{\"authorizationCode\":\"abc\"}\n", "abc", nullptr},
        {"null code", R"({"authorizationCode":null})", "", nullptr},
        {"missing code", R"({"exchangeCode":"secret-1"})", "", nullptr},
        {"code not a text", R"({"authorizationCode":42})", nullptr, "authorizationCode is not a text"},
        {"not an object", R"(["authorizationCode","secret-1"])", nullptr, "not a JSON object"},
        {"not JSON", R"(Done. "authorizationCode": secret-1)", nullptr, "parse error at line 1, column 1: syntax error while parsing value - invalid literal"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto decoded = DecodeEpicAuthResponse(row.text);
        if (row.code != nullptr) {
            ASSERT_TRUE(decoded) << decoded.error().Text();
            EXPECT_EQ(decoded->AuthorizationCode, row.code);
        } else {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error().Text(), std::string("failed to decode the authorization response: ") + row.error);
        }
    }
}

TEST(ClearBrowserTest, ProfileClearRemovesOnlyThatProfileAndSessionClearRemovesAll)
{
    TempDir dir;
    LogCapture logs;
    BrowserOptions options;
    options.sessionFolder = dir / "session";
    const fs::path session = options.sessionFolder;
    // Profile 33 begins with the same characters as profile 3, so deleting by name prefix would be
    // caught here. Local State sits beside the profiles and belongs to the whole session, so
    // clearing one profile must leave it.
    WriteFile(session / "orbisend_profile_3/Cookies", "three");
    WriteFile(session / "orbisend_profile_33/Cookies", "thirty-three");
    WriteFile(session / "orbisend_profile_4/Cookies", "four");
    WriteFile(session / "Local State", "{}");

    ClearBrowserProfile(3, options);
    EXPECT_FALSE(fs::exists(session / "orbisend_profile_3"));
    EXPECT_EQ(ReadFile(session / "orbisend_profile_33/Cookies"), "thirty-three");
    EXPECT_EQ(ReadFile(session / "orbisend_profile_4/Cookies"), "four");
    EXPECT_TRUE(fs::exists(session / "Local State"));

    ClearBrowserProfile(3, options); // already gone
    ClearBrowserSession(options);
    EXPECT_FALSE(fs::exists(session));
    EXPECT_TRUE(fs::exists(dir.Path()));
    ClearBrowserSession(options); // already gone
    // The capture covers the whole test, so this also proves that clearing a profile or session
    // that is already gone counts as success and logs nothing.
    EXPECT_EQ(logs.Text(), "");
}

TEST(ClearBrowserTest, LogsWhatCouldNotBeDeleted)
{
    TempDir dir;
    // A path leading through a plain file fails for root as well, which a folder stripped of its
    // permissions would not.
    WriteFile(dir.Path() / "file", "x");
    BrowserOptions options;
    options.sessionFolder = dir / "file/session"; // below a plain file: cannot be walked
    {
        LogCapture logs;
        ClearBrowserSession(options);
        EXPECT_TRUE(
            logs.Contains("level=ERROR msg=\"Failed to clear browser session\" component=orbisend err=\"remove "));
    }
    {
        LogCapture logs;
        ClearBrowserProfile(2, options);
        EXPECT_TRUE(
            logs.Contains("level=ERROR msg=\"Failed to clear browser profile\" component=orbisend err=\"remove "));
    }
}

// Gives each test its own temp folder with a recording xdg-open in bin. GoogleTest builds a new
// fixture object per test, so records from one test can't satisfy another.
class OpenBrowserTest : public ::testing::Test
{
protected:
    // $0 is the path the script was started by, so the records land beside it as xdg-open.env and
    // xdg-open.args. The rename makes the argument file appear complete or not at all, and by then
    // the environment file is finished. The script needs env and mv, which is why tests that
    // expect it to run keep /usr/bin and /bin on PATH.
    void SetUp() override
    {
        // Records its environment, then its argument count and arguments, one per line, and publishes
        // the argument file last, at once.
        WriteFile(dir.Path() / "bin/xdg-open",
                  "#!/bin/sh\n"
                  "env > \"$0.env\"\n"
                  "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$0.args.tmp\"\n"
                  "mv \"$0.args.tmp\" \"$0.args\"\n",
                  fs::perms::owner_all);
    }

    // Polls because the script is not a child of the test and can't be waited for. It gives up
    // after 500 sleeps of 10 ms, about 5 seconds, and then reads the file regardless, leaving the
    // caller's comparison to fail.
    std::string recordedArguments()
    {
        const fs::path record = dir.Path() / "bin/xdg-open.args";
        for (int i = 0; i < 500 && !fs::exists(record); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return ReadFile(record);
    }

    TempDir dir;
};

TEST_F(OpenBrowserTest, PassesTheUrlAsOneArgumentWithoutAShellAndLeavesNoChild)
{
    LogCapture logs;
    ScopedEnv path("PATH", (dir.Path() / "bin").string() + ":/usr/bin:/bin");
    // Each shell construct would create a different file if a shell ever read the address, so a
    // failure names the one that got through. The space would also split an unquoted argument in
    // two.
    const std::string url = "https://127.0.0.1/sign in?a=1;touch " + (dir / "semicolon") + "&b=$(touch "
                            + (dir / "substituted") + ")`touch " + (dir / "backtick") + "`|x>" + (dir / "redirected");

    OpenBrowser(url);

    // The launcher's intermediate process is reaped and xdg-open belongs to the system, not to us.
    errno = 0;
    // With WNOHANG, a running child would give 0 and an unreaped one its process id. Only a
    // process with no children at all gets -1 with ECHILD.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // The leading 1 is the argument count, so the address arrived unsplit. Waiting for it here
    // also means the script has run before the files are looked for below.
    EXPECT_EQ(recordedArguments(), "1\n" + url + "\n");
    for (const char* name : {"semicolon", "substituted", "backtick", "redirected"}) {
        EXPECT_FALSE(fs::exists(dir.Path() / name)) << name;
    }
    EXPECT_EQ(logs.Text(), "");
}

TEST_F(OpenBrowserTest, TheBrowserGetsNoneOfOurOwnVariables)
{
    ScopedEnv path("PATH", (dir.Path() / "bin").string() + ":/usr/bin:/bin");
    ScopedEnv secret("ORBISEND_EOS_CLIENT_SECRET", "client-secret-value");
    ScopedEnv key("ORBISEND_PSYNET_SIGNING_KEY", "signing-key-value");
    // Not a secret, yet it must vanish too: the ORBISEND_ prefix decides, not a list of known
    // names. The next variable has the prefix in the middle of its name and must survive.
    ScopedEnv other("ORBISEND_TEST_NEIGHBOUR", "kept-neighbour");
    ScopedEnv plain("NOT_ORBISEND_VALUE", "kept-value");

    OpenBrowser("https://127.0.0.1/x");

    ASSERT_EQ(recordedArguments(), "1\nhttps://127.0.0.1/x\n");
    const std::string env = ReadFile(dir.Path() / "bin/xdg-open.env");
    EXPECT_NE(env.find("NOT_ORBISEND_VALUE=kept-value\n"), std::string::npos) << env;
    EXPECT_NE(env.find("PATH="), std::string::npos) << env;
    // Two checks are needed: the first variable has no newline before it, so the search for a
    // newline plus prefix would miss it there.
    EXPECT_FALSE(env.starts_with("ORBISEND_")) << env;
    EXPECT_EQ(env.find("\nORBISEND_"), std::string::npos) << env;
    for (const char* secretText : {"client-secret-value", "signing-key-value", "kept-neighbour"}) {
        EXPECT_EQ(env.find(secretText), std::string::npos) << secretText;
    }
}

TEST_F(OpenBrowserTest, LogsWhyItCannotOpen)
{
    struct Row
    {
        const char* name;
        const char* url;
        bool hasXdgOpen;
        const char* err;
    };
    const Row rows[] = {
        {"file address", "file:///etc/passwd", true, "only http and https addresses are opened"},
        {"custom scheme", "steam://run/252950", true, "only http and https addresses are opened"},
        {"no xdg-open", "https://www.epicgames.com/activate", false, "xdg-open not found on PATH"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture logs;
        // Without the script, PATH holds just the temp folder itself, so an xdg-open installed on
        // the machine can't be picked up. The refused addresses run with the script available, so
        // their error comes from the scheme and not from a failed lookup.
        ScopedEnv path("PATH", row.hasXdgOpen ? (dir.Path() / "bin").string() : dir.Path().string());
        OpenBrowser(row.url);
        EXPECT_TRUE(logs.Contains(
            std::string("level=ERROR msg=\"Failed to open the browser\" component=orbisend err=\"") + row.err))
            << logs.Text();
    }
    EXPECT_FALSE(fs::exists(dir.Path() / "bin/xdg-open.args"));
}

TEST_F(OpenBrowserTest, OpenFolderHandsAnExistingFolderToXdgOpenWithoutOurVariables)
{
    ScopedEnv path("PATH", (dir.Path() / "bin").string() + ":/usr/bin:/bin");
    ScopedEnv secret("ORBISEND_EOS_CLIENT_SECRET", "client-secret-value");
    const fs::path folder = dir.Path() / "my replays; $(touch x)";
    // The folder has to exist before the call, as OpenFolder refuses anything else. Its name
    // carries a space and shell syntax to show that it too arrives as a single argument.
    fs::create_directories(folder);

    OpenFolder(folder.string());

    EXPECT_EQ(recordedArguments(), "1\n" + folder.string() + "\n");
    const std::string env = ReadFile(dir.Path() / "bin/xdg-open.env");
    EXPECT_EQ(env.find("client-secret-value"), std::string::npos) << env;
}

TEST_F(OpenBrowserTest, OpenFolderOpensNothingButAnExistingAbsoluteFolder)
{
    ScopedEnv path("PATH", (dir.Path() / "bin").string() + ":/usr/bin:/bin");
    WriteFile(dir.Path() / "file.replay", "x");
    // "-e" stands for input that xdg-open could take as an option, and file.replay for a path that
    // is absolute and exists but is no folder. One message covers all these refusals.
    const std::string rows[] = {
        "", "relative/folder", "-e", (dir.Path() / "missing").string(), (dir.Path() / "file.replay").string()};
    for (const std::string& row : rows) {
        SCOPED_TRACE(row);
        LogCapture logs;
        OpenFolder(row);
        EXPECT_TRUE(logs.Contains("level=ERROR msg=\"Failed to open the folder\" component=orbisend "
                                  "err=\"not an existing folder\""))
            << logs.Text();
    }
    EXPECT_FALSE(fs::exists(dir.Path() / "bin/xdg-open.args"));
}

} // namespace
} // namespace orbisend
