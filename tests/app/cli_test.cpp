#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/upload/history.h"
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

// The real program with `arguments` (shell words, redirections too), without a display or a home; with
// nothing in its environment but PATH and `environment` ("NAME=value ...", which may end in a command that
// starts the program, such as setpriv).
std::pair<int, std::string> runProgram(const std::string& arguments, const std::string& environment = "")
{
    return runCommand(environment + " '" + std::string(ORBISEND_EXECUTABLE) + "' " + arguments);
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

// `orbisend --history` in the states a user's cache folder is found in: what can be read is printed,
// what cannot is said (exit 1, never an abort), and a failed write to standard output fails. Run as a
// user other than root, whose rights the folders' modes hold (root's they would not).
TEST(CommandLineTest, HistoryReadsWhatThereIsAndSaysWhatFails)
{
    namespace fs = std::filesystem;
    // Root runs the program as nobody, and the folders below are nobody's except where a row says root's.
    const bool root = ::geteuid() == 0;
    const std::string user = root ? " setpriv --reuid=65534 --regid=65534 --clear-groups" : "";
    auto own = [root](const fs::path& path) {
        if (root) {
            (void)::lchown(path.c_str(), 65534, 65534);
        }
    };
    auto seedHistory = [&](const fs::path& cache) {
        fs::create_directories(cache / "orbisend");
        auto history = upload::UploadHistory::Open(cache / "orbisend" / "history.db");
        ASSERT_NE(history, nullptr);
        upload::HistoryEntry entry;
        entry.matchGuid = "readable-guid";
        entry.storage = "FileSystem";
        entry.state = upload::ReplayState::Stored;
        ASSERT_TRUE(history->Record(entry).has_value());
        history.reset();
        own(cache / "orbisend");
        own(cache / "orbisend" / "history.db");
    };
    struct Row
    {
        const char* name;
        std::function<void(const fs::path& cache)> arrange;
        const char* redirect;
        int status;
        const char* said; // in the output, standard error included
    };
    const Row rows[] = {
        {"an empty history file",
         [&](const fs::path& cache) {
             testing::WriteFile(cache / "orbisend" / "history.db", "");
             own(cache / "orbisend");
             own(cache / "orbisend" / "history.db");
         },
         "2>&1",
         0,
         "[]"},
        {"a read-only cache folder",
         [&](const fs::path& cache) {
             seedHistory(cache);
             // Left by a run as root: the user can neither write the folder nor change its mode.
             fs::permissions(cache / "orbisend", static_cast<fs::perms>(0555));
             if (root) {
                 (void)::chown((cache / "orbisend").c_str(), 0, 0);
             }
         },
         "2>&1",
         0,
         "readable-guid"},
        {"a cache folder nobody can search",
         [&](const fs::path& cache) { fs::permissions(cache, fs::perms::none); },
         "2>&1",
         1,
         "orbisend: failed to open the upload history: Permission denied"},
        {"a symlink loop",
         [&](const fs::path& cache) {
             fs::create_symlink("orbisend", cache / "orbisend");
             own(cache / "orbisend");
         },
         "2>&1",
         1,
         "orbisend: failed to open the upload history: Too many levels of symbolic links"},
        {"standard output full",
         [&](const fs::path& cache) { seedHistory(cache); },
         "2>&1 >/dev/full",
         1,
         "orbisend: failed to write the upload history: No space left on device"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        const fs::path cache = dir.Path() / "cache";
        fs::create_directories(cache);
        own(dir.Path());
        own(cache);
        row.arrange(cache);
        const auto [status, output] =
            runProgram("--history --json " + std::string(row.redirect),
                       "HOME=" + dir.Path().string() + " XDG_CACHE_HOME=" + cache.string() + user);
        fs::permissions(cache, fs::perms::owner_all);
        std::error_code ec;
        fs::permissions(cache / "orbisend", fs::perms::owner_all, ec);
        EXPECT_EQ(status, row.status) << output;
        EXPECT_NE(output.find(row.said), std::string::npos) << output;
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
