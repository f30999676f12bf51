#include <cstdio>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace orbisend {
namespace {

// Output and exit status of the real program with one argument, without a display or a home.
std::pair<int, std::string> runProgram(const std::string& argument)
{
    const std::string command = "env -i PATH=/usr/bin:/bin '" + std::string(ORBISEND_EXECUTABLE) + "' " + argument;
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

} // namespace
} // namespace orbisend
