#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orbisend {
namespace {

// Standard output and exit status of a shell command line, in an empty environment (no display, no home)
// but for what it sets itself.
std::pair<int, std::string> runCommand(const std::string& line)
{
    const std::string command = "env -i PATH=/usr/bin:/bin " + line;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, ""};
    }
    std::string out;
    char buffer[1024];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
        out.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The real program with `arguments`, without a display or a home.
std::pair<int, std::string> runProgram(const std::string& arguments)
{
    return runCommand("'" + std::string(ORBISEND_EXECUTABLE) + "' " + arguments);
}

TEST(CommandLineTest, VersionAndHelpAnswerWithoutStarting)
{
    const auto [versionStatus, version] = runProgram("--version");
    EXPECT_EQ(versionStatus, 0);
    EXPECT_EQ(version, "orbisend 1.3.0\n");

    const auto [helpStatus, help] = runProgram("--help");
    EXPECT_EQ(helpStatus, 0);
    for (const char* name : {"SLOG_LEVEL", "FUNC_DEBUG", "ADD_LOCALHOST", "FAKE_UPLOAD", "SKIP_UPDATE", "ORBISEND_"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(help.find(name), std::string::npos) << help;
    }
}

// A mistyped option is refused before the program takes its lock or opens its log: the help on standard
// error, status 2, and nothing created in the home (no folders, no lock file, no log). A program that
// starts its window instead is ended after a minute.
TEST(CommandLineTest, AnOptionItDoesNotKnowPrintsTheHelpAndTouchesNothing)
{
    const char* rows[] = {
        "--histroy",
        "--version --json",
        "--help now",
        "-platform",
        "-platform offscreen --headless",
        "--headless --sign-on",
    };
    for (const char* arguments : rows) {
        SCOPED_TRACE(arguments);
        orbisend::testing::TempDir home;
        const std::string errors = home / "stderr.txt";
        const auto [status, out] =
            runCommand("HOME='" + home.Path().string() + "' XDG_CONFIG_HOME='" + (home / "config")
                       + "' XDG_CACHE_HOME='" + (home / "cache") + "' timeout -k 5 60 '" + ORBISEND_EXECUTABLE + "' "
                       + arguments + " 2>'" + errors + "'");
        EXPECT_EQ(status, 2);
        EXPECT_EQ(out, "");
        EXPECT_TRUE(orbisend::testing::ReadFile(errors).starts_with("Usage: orbisend "))
            << orbisend::testing::ReadFile(errors);
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home.Path())) {
            if (entry.path().filename() != "stderr.txt") {
                left.push_back(entry.path().string());
            }
        }
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

} // namespace
} // namespace orbisend
