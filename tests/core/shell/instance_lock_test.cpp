#include "core/shell/instance_lock.h"

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orbisend::shell {
namespace {

using orbisend::testing::TempDir;

// A child process that takes the lock and then waits to be killed; returns once it holds the lock.
pid_t holdLockInChild(const std::string& path)
{
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        InstanceLock lock;
        auto held = lock.TryAcquire(path);
        const char answer = held && *held ? 'y' : 'n';
        (void)::write(ready[1], &answer, 1);
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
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

} // namespace
} // namespace orbisend::shell
