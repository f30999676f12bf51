/*
 * Exercises a lock file that one holder at a time can have, and the socket derived from its path
 * through which a later start asks the holder what it is. The holder calls TryAcquire, then
 * Listen, then AnswerShowRequests again and again; the asker waits in AskRunningCopyToShow
 * meanwhile, so it runs on another thread or in another process. Tests of a killed holder fork a
 * child and end it with SIGKILL, so that no cleanup of its own can run.
 */
#include "core/shell/instance_lock.h"

#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orbisend::shell {
namespace {

using orbisend::testing::TempDir;

using namespace std::chrono_literals;

// A child process that takes the lock (and with `listen` listens for show requests) and then waits to be
// killed; returns once it holds the lock.
pid_t holdLockInChild(const std::string& path, bool listen = false)
{
    // The pipe is the handshake: the parent's read waits until the child has reported on the lock,
    // so the tests need no sleep.
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        InstanceLock lock;
        auto held = lock.TryAcquire(path);
        // The conditional binds last, so the whole && chain is its condition; Listen is tried only
        // once the lock is held.
        const char answer = held && *held && (!listen || lock.Listen()) ? 'y' : 'n';
        (void)::write(ready[1], &answer, 1);
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    // Should the child die before it writes, read returns 0, because the parent has closed its own
    // write end, and this value stays 0 instead of 'y'.
    char answer = 0;
    EXPECT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(answer, 'y');
    return pid;
}

TEST(InstanceLockTest, SecondHolderIsRefusedUntilTheFirstDies)
{
    TempDir dir;
    const std::string path = dir / "orbisend.lock";
    const pid_t first = holdLockInChild(path);

    InstanceLock second;
    auto held = second.TryAcquire(path);
    ASSERT_TRUE(held) << held.error().Text();
    // A lock held elsewhere is a normal result with the value false, not an error.
    EXPECT_FALSE(*held);
    EXPECT_FALSE(second.IsHeld());

    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);

    auto after = second.TryAcquire(path);
    ASSERT_TRUE(after);
    EXPECT_TRUE(*after) << "a killed holder's lock is gone and the old file is reused";
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST(InstanceLockTest, ReleaseLetsAnotherHolderIn)
{
    TempDir dir;
    const std::string path = dir / "orbisend.lock";
    InstanceLock a;
    ASSERT_TRUE(a.TryAcquire(path).value_or(false));
    a.Release();
    InstanceLock b;
    EXPECT_TRUE(b.TryAcquire(path).value_or(false));
}

TEST(InstanceLockTest, UnopenableLockFileIsAnError)
{
    TempDir dir;
    InstanceLock lock;
    auto held = lock.TryAcquire(dir / "no-such-folder/orbisend.lock");
    ASSERT_FALSE(held);
    EXPECT_NE(held.error().Text().find("no-such-folder"), std::string::npos);
}

// Answers show requests on `lock` until `asking` has its answer; how many were answered.
int answerUntil(InstanceLock& lock, RunningCopy what, const std::function<bool()>& asked)
{
    int answered = 0;
    // Bounds the loop should the asker never finish.
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (!asked() && std::chrono::steady_clock::now() < giveUp) {
        answered += lock.AnswerShowRequests(what);
        std::this_thread::sleep_for(5ms);
    }
    return answered;
}

TEST(InstanceLockTest, ASecondStartLearnsWhatTheHolderIsThroughAnOwnerOnlySocket)
{
    TempDir dir;
    const std::string path = dir / "orbisend.lock";
    InstanceLock holder;
    ASSERT_TRUE(holder.TryAcquire(path).value_or(false));
    ASSERT_TRUE(holder.Listen());
    struct stat st{};
    ASSERT_EQ(::stat(ShowRequestSocket(path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600U);

    for (const RunningCopy what : {RunningCopy::Window, RunningCopy::Service}) {
        // Asked from this thread, the call would wait for an answer that this same thread has yet
        // to give.
        auto asking = std::async(std::launch::async, [&] { return AskRunningCopyToShow(path, 10s); });
        EXPECT_EQ(answerUntil(holder, what, [&] { return asking.wait_for(0s) == std::future_status::ready; }), 1);
        EXPECT_EQ(asking.get(), what);
    }

    holder.Release();
    EXPECT_FALSE(std::filesystem::exists(ShowRequestSocket(path))) << "the socket goes with the lock";
    EXPECT_EQ(AskRunningCopyToShow(path, 100ms), RunningCopy::Unknown);
}

TEST(InstanceLockTest, TheSocketOfAKilledHolderIsReplacedByTheNextOne)
{
    TempDir dir;
    const std::string path = dir / "orbisend.lock";
    const pid_t first = holdLockInChild(path, true);
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    // SIGKILL leaves the socket file behind; a plain bind on an existing path fails, so Listen has
    // to cope with the old file.
    ASSERT_TRUE(std::filesystem::exists(ShowRequestSocket(path)));

    InstanceLock next;
    ASSERT_TRUE(next.TryAcquire(path).value_or(false));
    ASSERT_TRUE(next.Listen());
    auto asking = std::async(std::launch::async, [&] { return AskRunningCopyToShow(path, 10s); });
    answerUntil(next, RunningCopy::Window, [&] { return asking.wait_for(0s) == std::future_status::ready; });
    EXPECT_EQ(asking.get(), RunningCopy::Window);
}

// Even when the socket is reachable (its folder and file opened up here on purpose), a request of another
// user is neither answered nor counted: it shows nothing.
TEST(InstanceLockTest, AnotherUsersRequestIsTurnedAway)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    TempDir dir;
    const std::string path = dir / "orbisend.lock";
    InstanceLock holder;
    ASSERT_TRUE(holder.TryAcquire(path).value_or(false));
    ASSERT_TRUE(holder.Listen());
    // With owner-only modes the file system itself would turn the other user away, and the
    // holder's own refusal would go untested.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(ShowRequestSocket(path).c_str(), 0666), 0);

    const pid_t other = ::fork();
    if (other == 0) {
        // The group goes first, since it can no longer be changed once root's user id is given up.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(100);
        }
        ::_exit(static_cast<int>(AskRunningCopyToShow(path, 5s)));
    }
    int status = 0;
    // WNOHANG makes waitpid a poll; the call that returns the child also reaps it and fills
    // status. The child asks for at most 5 s, inside the 10 s of answerUntil.
    const int answered = answerUntil(holder, RunningCopy::Window, [&] { return ::waitpid(other, &status, WNOHANG) == other; });
    EXPECT_EQ(answered, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(RunningCopy::Unknown));
}

} // namespace
} // namespace orbisend::shell
