// The real orbisend executable without a window and without a display, as the user service runs it,
// against the sandbox: the stored sign-in, the upload at start, the quit on SIGTERM; and the sign-in on
// the terminal with a device code that a person enters on the sandbox's activate page.
#include <chrono>
#include <regex>

#include "core/psyclient/http_client.h"
#include "e2e/program_fixture.h"

namespace orbisend {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

constexpr auto kRunTimeout = seconds(120);

class HeadlessTest : public ProgramFixture
{
protected:
    // SIGTERM as a service manager sends it: the program must end by itself, with status 0, within the
    // workers' shutdown deadline (3 s) and what the last jobs take.
    void expectCleanStopOnSigterm()
    {
        const auto asked = std::chrono::steady_clock::now();
        program->Signal(SIGTERM);
        const auto status = program->Wait(seconds(10));
        ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM";
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        EXPECT_LT(took, 5s);
        program.reset();
        EXPECT_TRUE(logHas("Quitting"));
    }

    // The files the running program has mapped.
    std::string mapped() const { return testing::ReadFile("/proc/" + std::to_string(program->Pid()) + "/maps"); }
};

TEST_F(HeadlessTest, TheServiceSignsInFromStoredTokensStoresEveryReplayAndQuitsOnSigterm)
{
    startSandbox({"--matches", "3"});
    seed({.uploadOnLaunch = true});
    startProgram({}, {"--headless"}, false);
    ASSERT_TRUE(Eventually([&] { return everythingStored() && logHas("Upload complete"); }, kRunTimeout))
        << sandbox->Record().dump(2);
    expectEverythingStoredOnce();
    EXPECT_EQ(sandbox->Record()["violations"], json::array());
    EXPECT_TRUE(program->Running());
    const std::string out = testing::ReadFile(stdoutFile);
    EXPECT_NE(out.find("Running without a window"), std::string::npos) << "the log also goes to standard output";
    EXPECT_NE(out.find("Upload complete"), std::string::npos);
    EXPECT_EQ(out.find("qt.qpa"), std::string::npos) << "no display was looked for:\n" << out;
#ifdef ORBISEND_WINDOW_MODULE
    EXPECT_EQ(mapped().find("libQt"), std::string::npos) << "the service maps the toolkit:\n" << mapped();
#endif
    expectCleanStopOnSigterm();
    EXPECT_FALSE(logHas("level=ERROR")) << logText();

    // The lock went with it: the next start is a full one.
    startProgram({}, {"--headless"}, false);
    ASSERT_TRUE(Eventually([&] { return logHas("Upload complete"); }, kRunTimeout));
    expectCleanStopOnSigterm();
}

TEST_F(HeadlessTest, SignInOnTheTerminalThenTheServiceStoresEveryReplay)
{
    startSandbox({"--matches", "2", "--device-interval", "1"});
    seed({.uploadOnLaunch = true});
    fs::remove(configDir() / ".tokens" / "token_profile_0_egs");

    ChildProcess signIn(programSpec({"--headless", "--sign-in"}, false));
    const auto prompt = signIn.ReadLine(seconds(60));
    ASSERT_TRUE(prompt.has_value()) << logText();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*prompt, m, std::regex("Open (https://\\S+/activate) and enter (\\S+)"))) << *prompt;
    const std::string page = m[1];
    const std::string code = m[2];

    // The person enters the code on the activate page.
    testing::ScopedEnv ca("SSL_CERT_FILE", sandbox->Var("SSL_CERT_FILE"));
    testing::ScopedEnv direct("NO_PROXY", sandbox->Var("NO_PROXY"));
    testing::ScopedEnv directToo("no_proxy", sandbox->Var("no_proxy"));
    psyclient::HttpClient browser(psyclient::HttpClientOptions{.timeout = seconds(30)});
    auto entered = browser.Do({.method = "POST",
                               .url = page,
                               .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                               .body = "user_code=" + code});
    ASSERT_TRUE(entered) << entered.error().Text();
    EXPECT_EQ(entered->status, 200);

    const auto result = signIn.ReadLine(seconds(60));
    ASSERT_TRUE(result.has_value()) << logText();
    EXPECT_TRUE(result->starts_with("Signed in: account 0 is ready")) << *result;
    const auto status = signIn.Wait(seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(fs::exists(configDir() / ".tokens" / "token_profile_0_eos")) << "the sign-in is kept for the service";
    EXPECT_EQ(logText().find(code), std::string::npos) << "the code stays on the terminal";

    startProgram({}, {"--headless"}, false);
    ASSERT_TRUE(Eventually([&] { return everythingStored() && logHas("Upload complete"); }, kRunTimeout))
        << sandbox->Record().dump(2);
    expectEverythingStoredOnce();
    EXPECT_EQ(sandbox->Record()["violations"], json::array());
    expectCleanStopOnSigterm();
}

// `orbisend --headless | head`: once nothing reads its standard output, the service goes on, logging into
// its file only, and still stops cleanly.
TEST_F(HeadlessTest, AStandardOutputNobodyReadsNeitherEndsTheServiceNorItsLog)
{
    startSandbox({"--matches", "2"});
    seed({.uploadOnLaunch = true});
    program = std::make_unique<ChildProcess>(programSpec({"--headless"}, false));
    ASSERT_TRUE(program->ReadLine(seconds(30)).has_value()) << logText();
    program->CloseOutput();
    ASSERT_TRUE(Eventually([&] { return !program->Running() || (everythingStored() && logHas("Upload complete")); },
                           kRunTimeout))
        << sandbox->Record().dump(2);
    ASSERT_TRUE(program->Running()) << "ended by the closed pipe";
    EXPECT_TRUE(logHas("msg=\"Standard output has no reader any more: the log goes on in the log file only\""));
    expectEverythingStoredOnce();
    expectCleanStopOnSigterm();
}

// Started with descriptors 0 to 2 closed, the files it opens do not take their places: each log line is
// in the log file once.
TEST_F(HeadlessTest, StartedWithoutStandardStreamsItLogsEachLineOnce)
{
    startSandbox({"--matches", "1"});
    seed({.uploadOnLaunch = true});
    ChildProcess::Spec spec = programSpec({"--headless"}, false);
    spec.closedStandardStreams = true;
    program = std::make_unique<ChildProcess>(spec);
    ASSERT_TRUE(Eventually([&] { return logHas("Upload complete"); }, kRunTimeout)) << logText();
    EXPECT_EQ(countOf(logText(), "msg=\"Starting Orbisend\""), 1U) << logText();
    EXPECT_EQ(countOf(logText(), "msg=\"Running without a window"), 1U);
    expectCleanStopOnSigterm();
}

// Started from the menu while the service runs, the window program has nothing to show: it says why (in
// a dialog when there is a display, and on standard error, the only place without one, as here) and ends
// with status 1; the service goes on.
TEST_F(HeadlessTest, AWindowStartWhileTheServiceRunsSaysWhyThereIsNoWindow)
{
    startSandbox({"--matches", "1"});
    seed({.uploadOnLaunch = true});
    startProgram({}, {"--headless"}, false);
    ASSERT_TRUE(Eventually([&] { return logHas("Upload complete"); }, kRunTimeout)) << logText();

    ChildProcess::Spec spec = programSpec({}, false);
    spec.outputFile = (dir.Path() / "second-start.txt").string();
    ChildProcess second(spec);
    const auto status = second.Wait(seconds(30));
    ASSERT_TRUE(status.has_value()) << "the second start did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_EQ(testing::ReadFile(spec.outputFile),
              "orbisend: Orbisend runs as a background service. Stop it with `systemctl --user stop orbisend` to "
              "use the window.\n");
    EXPECT_TRUE(logHas("msg=\"Another start asked for the window, which this copy runs without\""));
    EXPECT_TRUE(program->Running());
    EXPECT_TRUE(logHas("Upload complete")) << "the second start left the service's log alone";
    expectCleanStopOnSigterm();
}

// Epic ends the stored sign-in (the account signed in on another device): the service says once, at WARN,
// whose sign-in lapsed and the command that signs it in again; started again while the account stays
// signed out, it says nothing more.
TEST_F(HeadlessTest, ALapsedSignInIsLoggedOnceWithTheCommandThatSignsItInAgain)
{
    startSandbox({"--matches", "1"});
    seed({.uploadOnLaunch = true, .knownPlayer = true});
    sandbox->Post("/control/epic/sign-out-elsewhere");
    const std::string notice =
        world["player_name"].get<std::string>() + " is signed out of Epic: sign in again to keep storing replays";
    const std::string checked = "No valid authentication token found";

    startProgram({}, {"--headless"}, false);
    ASSERT_TRUE(Eventually([&] { return logHas(notice) && logHas(checked); }, kRunTimeout)) << logText();
    const std::string log = logText();
    const size_t at = log.find(notice);
    const size_t begin = log.rfind('\n', at) + 1;
    const std::string line = log.substr(begin, log.find('\n', at) - begin);
    EXPECT_NE(line.find("level=WARN"), std::string::npos) << line;
    EXPECT_NE(line.find("command=\"orbisend --headless --sign-in 0\""), std::string::npos) << line;
    EXPECT_EQ(countOf(log, notice), 1U) << log;
    EXPECT_NE(testing::ReadFile(stdoutFile).find(notice), std::string::npos) << "the service's journal has it too";
    EXPECT_FALSE(fs::exists(configDir() / ".tokens" / "token_profile_0_egs"));
    expectCleanStopOnSigterm();

    startProgram({}, {"--headless"}, false);
    ASSERT_TRUE(Eventually([&] { return logHas(checked); }, kRunTimeout)) << logText();
    EXPECT_FALSE(logHas(notice)) << "the same lapse, told already:\n" << logText();
    expectCleanStopOnSigterm();
    EXPECT_EQ(sandbox->Record()["violations"], json::array());
}

// A copy upgraded from a version that kept its switches in the toolkit's preference file takes them over
// in the service too, with no display: the keys move into the settings and leave that file.
TEST_F(HeadlessTest, AnEarlierVersionsPreferencesAreTakenOverWithoutADisplay)
{
    startSandbox({"--matches", "1"});
    seed({.uploadOnLaunch = false});
    const fs::path legacy = home / ".config" / "com.tarvik.orbisend.conf";
    writePrivate(legacy, "[General]\norbisend_exitInTray=false\nsomething_else=kept\n");

    startProgram({}, {"--headless"}, false);
    const fs::path behavior = configDir() / "settings" / "behavior.json";
    ASSERT_TRUE(Eventually(
        [&] {
            // Not there yet until the program has saved its settings.
            const json saved = json::parse(testing::ReadFile(behavior), nullptr, false);
            return saved.is_object() && saved.value("exit_in_tray", true) == false;
        },
        seconds(30)))
        << testing::ReadFile(behavior) << logText();
    const std::string left = testing::ReadFile(legacy);
    EXPECT_EQ(left.find("orbisend_exitInTray"), std::string::npos) << left;
    EXPECT_NE(left.find("something_else=kept"), std::string::npos) << left;
    const std::string out = testing::ReadFile(stdoutFile);
    EXPECT_EQ(out.find("qt.qpa"), std::string::npos) << "no display was looked for:\n" << out;
    expectCleanStopOnSigterm();
    EXPECT_FALSE(logHas("level=ERROR")) << logText();
}

} // namespace
} // namespace orbisend
