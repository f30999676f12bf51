/*
 * Starts the built program as a child process and judges it from outside: by its log, its lock
 * file, the modes of its folder and socket, and its exit status. ProgramRun owns one child from
 * spawn until it is reaped, and the tests steer it with signals. Each test makes its own temporary
 * home, and programs started with the same home compete for one lock. The tests wait for a log
 * line before they look at the lock, since the child starts up in its own time.
 */
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

extern char** environ;

namespace orbisend {
namespace {

using orbisend::testing::ReadFile;

using namespace std::chrono_literals;
using orbisend::testing::TempDir;

// Runs the real program with its folders in a temporary home and no display.
class ProgramRun
{
public:
    explicit ProgramRun(const TempDir& home)
    {
        std::vector<std::string> env{
            "HOME=" + home.Path().string(),
            "XDG_CONFIG_HOME=" + (home.Path() / "config").string(),
            "XDG_CACHE_HOME=" + (home.Path() / "cache").string(),
            "QT_QPA_PLATFORM=offscreen",
            "PATH=/usr/bin:/bin",
        };
        // These pointers lead into the strings of env, so env must neither grow nor go away before
        // the spawn below; the closing null tells posix_spawn where the array ends.
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::string exe = ORBISEND_EXECUTABLE;
        char* argv[] = {exe.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    // Ends a child that a finished test or a failed assertion left running, and reaps it so that
    // no zombie stays. A pid of -1 means it was reaped already.
    ~ProgramRun()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // The exit status, or nullopt when still running after `limit`.
    std::optional<int> WaitExit(std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // A reaped number may be given to another process, so it is forgotten here and the
                // destructor signals nobody.
                pid = -1;
                // A death by signal is reported as a shell does: SIGTERM, number 15, gives 128 +
                // 15 = 143, so it can't pass for a clean exit with 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // Needs a child that is not reaped yet: with pid at -1, kill would address every process the
    // user may signal.
    void Signal(int number) { ::kill(pid, number); }

    // Returns only after the child is reaped. By then the kernel has closed its descriptors, so
    // the lock can be tested straight away.
    void Kill()
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

private:
    pid_t pid = -1;
};

bool waitForLog(const std::string& logFile, const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ReadFile(logFile).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Tries the lock without blocking and gives it back by closing the descriptor. A lock file that
// can't be opened counts as not free, so a true result also shows that the file exists.
bool lockIsFree(const std::string& lockFile)
{
    const int fd = ::open(lockFile.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// The first copy starts in the tray (offscreen there is none, so it waits for one before showing its
// window); a second start asks it for its window and ends, leaving its lock and log alone.
TEST(SingleInstanceTest, ASecondStartShowsTheRunningWindowAndAKilledInstanceFreesTheLock)
{
    TempDir home;
    const std::string logFile = (home.Path() / "cache/orbisend/orbisend.log").string();
    const std::string lockFile = (home.Path() / "config/orbisend/orbisend.lock").string();
    orbisend::testing::WriteFile(home.Path() / "config/orbisend/settings/behavior.json",
                                 R"({"exit_in_tray": true, "start_in_tray": true, "auto_upload": false})");

    ProgramRun first(home);
    ASSERT_TRUE(waitForLog(logFile, "No system tray yet: waiting for one before showing the window"));
    const std::string firstLog = ReadFile(logFile);

    struct stat st
    {
    };
    ASSERT_EQ(::stat((home.Path() / "config/orbisend").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    ASSERT_EQ(::stat((home.Path() / "config/orbisend/orbisend.socket").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);

    ProgramRun second(home);
    EXPECT_EQ(second.WaitExit(20s), std::optional<int>(0));
    EXPECT_TRUE(waitForLog(logFile, "msg=\"Another start asked for the window\"")) << ReadFile(logFile);
    // The first instance may still be writing, but what it wrote must all be there, once.
    const std::string afterSecond = ReadFile(logFile);
    // A match at position 0 makes this a prefix test: the earlier log must still stand unchanged
    // at the start, whatever was appended since.
    EXPECT_EQ(afterSecond.rfind(firstLog, 0), 0U) << "the second instance must leave the first one's log alone";
    // The search begins behind the snapshot, so the first instance's own start message doesn't
    // count.
    EXPECT_EQ(afterSecond.find("App Started", firstLog.size()), std::string::npos);
    EXPECT_FALSE(lockIsFree(lockFile)) << "the first instance keeps the lock";

    first.Kill();
    EXPECT_TRUE(lockIsFree(lockFile));

    ProgramRun third(home);
    EXPECT_TRUE(waitForLog(logFile, "Starting Orbisend"));
    // No value means still running after 200 ms, whereas a refused start would have ended.
    EXPECT_FALSE(third.WaitExit(200ms).has_value()) << "a start after a killed instance runs normally";
}

TEST(SingleInstanceTest, TerminationQuitsCleanlyAndFreesTheLock)
{
    TempDir home;
    const std::string logFile = (home.Path() / "cache/orbisend/orbisend.log").string();
    const std::string lockFile = (home.Path() / "config/orbisend/orbisend.lock").string();
    ProgramRun program(home);
    // Offscreen there is no tray; the warning comes once the program runs with its workers.
    ASSERT_TRUE(waitForLog(logFile, "msg=\"No system tray on this desktop"));
    EXPECT_FALSE(lockIsFree(lockFile));
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitExit(20s), std::optional<int>(0)) << "quit through Close, not killed by the signal";
    EXPECT_TRUE(lockIsFree(lockFile));
}

} // namespace
} // namespace orbisend
