/*
 * Checks the logger from the text of a single value up to the redirected streams of a whole
 * process. The format tests call the formatting functions directly; the level, filter and trace
 * tests capture what the logger writes and search it. The set-up tests run in child processes,
 * because they change standard error for the process, and read the resulting files afterwards.
 * Expected lines put time, level and message first, then the preset attributes, then those of the
 * call.
 */
#include "core/common/logger.h"

#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orbisend::log {
namespace {

using orbisend::testing::LogCapture;
using orbisend::testing::ScopedEnv;
using orbisend::testing::ReadFile;
using orbisend::testing::TempDir;
using orbisend::testing::WriteFile;

TEST(LoggerFormatTest, QuotesValuesOnlyWhenNeeded)
{
    struct Row
    {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Quotes are forced by empty text, spaces, equals signs, double quotes, control bytes, broken
    // UTF-8 and characters that do not print. A backslash alone does not force them, but it is
    // doubled once something else does.
    const Row rows[] = {
        {"plain", "orbisend", "orbisend"},
        {"empty", "", R"("")"},
        {"space", "a b", R"("a b")"},
        {"equals", "a=b", R"("a=b")"},
        {"double quote", "say \"hi\"", R"("say \"hi\"")"},
        {"lone backslash stays bare", R"(C:\dir)", R"(C:\dir)"},
        {"backslash inside quotes is escaped", "a \\b", R"("a \\b")"},
        {"newline", "a\nb", R"("a\nb")"},
        {"tab", "a\tb", R"("a\tb")"},
        {"control byte", std::string("a\x01", 2), R"("a\x01")"},
        {"delete", "a\x7f", R"("a\x7f")"},
        {"invalid utf-8", "a\xff", R"("a\xff")"},
        {"truncated utf-8", "\xc3", R"("\xc3")"},
        {"printable non-ascii stays bare", "h\xc3\xa9llo", "h\xc3\xa9llo"},
        {"no-break space is not printable", "a\xc2\xa0" "b", R"("a\u00a0b")"},
        {"line separator", "a\xe2\x80\xa8", R"("a\u2028")"},
        {"url", "https://example.com/a?b=c", R"("https://example.com/a?b=c")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The function appends to its argument, so each row needs a fresh string.
        std::string out;
        AppendValue(out, row.input);
        EXPECT_EQ(out, row.expected);
    }
}

TEST(LoggerFormatTest, LineHasTimeLevelMessageThenPresetThenCallAttributes)
{
    const std::vector<Attr> preset{{"component", "orbisend"}};
    // The values have different types: an error is written as its text, a bool as a word, and an
    // empty string as a pair of quotes so that it stays visible.
    const std::vector<Attr> attrs{
        {"err", orbisend::Error("connection refused")}, {"Account", 3}, {"Online", true}, {"empty", ""}, {"progress", 0.5}};
    const std::string line = FormatLine(
        Record{std::chrono::system_clock::now(), Level::Warn, "Failed to load settings:", attrs}, preset);
    // The zone of the machine is not known here, so both Z and a numeric offset are accepted. The
    // match must cover the whole line with its newline.
    const std::regex shape(
        R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=WARN msg="Failed to load settings:" )"
        R"(component=orbisend err="connection refused" Account=3 Online=true empty="" progress=0\.5\n)");
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(LoggerFormatTest, UtcTimesEndInZ)
{
    // The C library takes over a new TZ when tzset runs, so the variable has to be set before that
    // call.
    ScopedEnv tz("TZ", "UTC");
    ::tzset();
    // A default time point of the system clock is the Unix epoch, which gives a fixed text to
    // compare, milliseconds included.
    const std::string line = FormatLine(Record{std::chrono::system_clock::time_point{}, Level::Info, "x", {}}, {});
    ::unsetenv("TZ");
    EXPECT_EQ(line, "time=1970-01-01T00:00:00.000Z level=INFO msg=x\n");
}

TEST(LoggerLevelTest, ParsesOnlyExactLowerCaseNames)
{
    EXPECT_EQ(ParseLevel("debug"), Level::Debug);
    EXPECT_EQ(ParseLevel("info"), Level::Info);
    EXPECT_EQ(ParseLevel("warn"), Level::Warn);
    EXPECT_EQ(ParseLevel("error"), Level::Error);
    // A null pointer is what getenv returns for an unset variable; it falls back to Info just as
    // an unknown name does.
    EXPECT_EQ(ParseLevel(nullptr), Level::Info);
    EXPECT_EQ(ParseLevel("Debug"), Level::Info);
    EXPECT_EQ(ParseLevel("DEBUG"), Level::Info);
    EXPECT_EQ(ParseLevel("warning"), Level::Info);
}

TEST(LoggerLevelTest, InfoLevelDropsDebugAndKeepsTheRest)
{
    LogCapture capture(Level::Info);
    log::Debug("hidden");
    log::Info("shown info");
    log::Warn("shown warn");
    log::Error("shown error");
    const std::string text = capture.Text();
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    // The call names no component: the program's own log functions add it.
    EXPECT_NE(text.find("level=INFO msg=\"shown info\" component=orbisend"), std::string::npos);
    EXPECT_NE(text.find("level=WARN"), std::string::npos);
    EXPECT_NE(text.find("level=ERROR"), std::string::npos);
}

TEST(LoggerFilterTest, DefaultLoggerKeepsDebugOnlyFromTheProgram)
{
    LogCapture capture(Level::Debug);
    Default().Log(Level::Debug, "ours", {{"component", "orbisend"}});
    Default().Log(Level::Debug, "other component", {{"component", "other"}});
    Default().Log(Level::Debug, "no component");
    // When the attribute is repeated, the last one decides, so this record counts as coming from x
    // and is dropped.
    Default().Log(Level::Debug, "last one counts", {{"component", "orbisend"}, {"component", "x"}});
    // The filter applies to debug records only, so a warning without a component passes.
    Default().Log(Level::Warn, "library warning");
    log::Debug("program debug");
    const std::string text = capture.Text();
    EXPECT_NE(text.find("msg=ours component=orbisend"), std::string::npos);
    EXPECT_EQ(text.find("other component"), std::string::npos);
    EXPECT_EQ(text.find("no component"), std::string::npos);
    EXPECT_EQ(text.find("last one counts"), std::string::npos);
    // The newline right after the message shows that the default logger adds no component of its
    // own.
    EXPECT_NE(text.find("msg=\"library warning\"\n"), std::string::npos);
    EXPECT_NE(text.find("msg=\"program debug\" component=orbisend"), std::string::npos);
}

TEST(FuncDebugTest, TracesCallerOnlyWithFlagAndDebugLevel)
{
    struct Row
    {
        const char* name;
        const char* flag;
        Level level;
        bool traced;
    };
    // Tracing needs both the exact lower-case "true" and the debug level; each of the last three
    // rows lacks one of them.
    const Row rows[] = {
        {"flag and debug", "true", Level::Debug, true},
        {"flag at info", "true", Level::Info, false},
        {"flag spelled TRUE", "TRUE", Level::Debug, false},
        {"no flag", nullptr, Level::Debug, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A string must not be built from a null pointer, so the row without a flag passes
        // nullopt.
        ScopedEnv flag("FUNC_DEBUG", row.flag ? std::optional<std::string>(row.flag) : std::nullopt);
        LogCapture capture(row.level);
        // The call must stay on the very next line, because the expected text uses this line's
        // number plus one; anything put between them breaks the match.
        const int line = __LINE__ + 1;
        FuncDebug();
        // The text holds GCC's spelling of an unnamed namespace and the class name that GoogleTest
        // builds from suite and test, so renaming the test means changing it here.
        const std::string expected =
            "msg=[orbisend::log::{anonymous}::FuncDebugTest_TracesCallerOnlyWithFlagAndDebugLevel_Test::TestBody:"
            + std::to_string(line) + "] component=orbisend";
        EXPECT_EQ(capture.Contains(expected), row.traced) << capture.Text();
    }
}

TEST(FuncDebugTest, QualifiedNameDropsReturnTypeAndParameters)
{
    struct Row
    {
        const char* pretty;
        const char* expected;
    };
    // The rows hold what makes the name hard to find: spaces and brackets inside types, a
    // constructor without a return type, a trailing const, and the list of template arguments that
    // GCC appends.
    const Row rows[] = {
        {"void orbisend::EventManager::Notify(const EventType&, Payload)", "orbisend::EventManager::Notify"},
        {"int main(int, char**)", "main"},
        {"std::vector<int> ns::f(std::function<void(int)>) const", "ns::f"},
        {"orbisend::Looper::Looper(Nanos)", "orbisend::Looper::Looper"},
        {"T ns::get(int) [with T = std::map<int, int>]", "ns::get"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pretty);
        EXPECT_EQ(detail::QualifiedName(row.pretty), row.expected);
    }
}

// SetLogger redirects the process's standard error, so each run happens in a child process whose
// standard output goes to a file we can read.
void runSetLoggerInChild(const std::string& logFile, const std::string& stdoutFile, const char* message)
{
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The file is truncated for each run, and it takes the place of standard output before the
        // logger is set up.
        const int out = ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::setenv("SLOG_LEVEL", "info", 1);
        // The redirected output and the level variable are in place by now, so the logger starts
        // with both.
        SetLogger(logFile);
        log::Info(message);
        // This goes around the logger on purpose: text that other code writes to standard error
        // must reach the log file too.
        std::fputs("to stderr\n", stderr);
        // Leaving by _exit does not flush the C streams, so anything still buffered has to be
        // written out here.
        std::fflush(stderr);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(WIFEXITED(status));
}

TEST(SetLoggerTest, TruncatesWritesBannerAndMirrorsToStandardOutput)
{
    TempDir dir;
    const std::string logFile = dir / "orbisend.log";
    // Both runs share one log file but have separate output files, so the second run can be judged
    // alone.
    runSetLoggerInChild(logFile, dir / "out1", "first run");
    runSetLoggerInChild(logFile, dir / "out2", "second run");

    const std::string log = ReadFile(logFile);
    EXPECT_EQ(log.find("first run"), std::string::npos) << "the log keeps one run only";
    // The pattern must match the whole file: two newlines and the banner, then the record, then
    // the raw line sent to standard error. Anything left from the first run would break it.
    const std::regex banner(R"(\n\n--- App Started at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) ---\n)"
                            R"(time=\S+ level=INFO msg="second run" component=orbisend\nto stderr\n)");
    EXPECT_TRUE(std::regex_match(log, banner)) << log;

    const std::string out = ReadFile(dir / "out2");
    EXPECT_EQ(out.find("App Started"), std::string::npos) << "the banner goes to the file only";
    EXPECT_NE(out.find("msg=\"second run\" component=orbisend"), std::string::npos);
}

TEST(SetLoggerTest, FallsBackToStandardOutputWhenTheFileCannotBeOpened)
{
    TempDir dir;
    // The parent folder does not exist, so the log file cannot be opened, and the record has to
    // turn up on standard output instead.
    runSetLoggerInChild(dir / "missing-folder/orbisend.log", dir / "out", "still logging");
    EXPECT_NE(ReadFile(dir / "out").find("msg=\"still logging\""), std::string::npos);
}

} // namespace
} // namespace orbisend::log
