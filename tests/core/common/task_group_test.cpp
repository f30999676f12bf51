/*
 * Follows tasks in a TaskGroup through the three ways to stop them: one task through its own stop
 * source, all current ones through StopRunning, and the whole group for good through RequestStop.
 * The order matters, since nothing can be started after the last.
 */
#include "core/common/task_group.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace orbisend {
namespace {

using namespace std::chrono_literals;

// A task that runs until its stop token is set, then records that it saw the stop.
TaskGroup::Task UntilStopped(std::atomic<int>& stopped)
{
    return [&stopped](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The predicate is always false, so only a stop request ends this wait. It takes
        // condition_variable_any, as the plain condition_variable has no wait with a stop token.
        cv.wait(lock, stop, [] { return false; });
        ++stopped;
    };
}

TEST(TaskGroupTest, AStartedTaskStopsAloneAndStopRunningLeavesTheGroupOpen)
{
    std::atomic<int> stopped{0};
    TaskGroup group;
    std::stop_source first = group.Start(UntilStopped(stopped));
    ASSERT_TRUE(first.stop_possible());
    ASSERT_TRUE(group.Spawn(UntilStopped(stopped)));
    EXPECT_EQ(group.Running(), 2U);

    first.request_stop();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (stopped.load() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(stopped.load(), 1);
    EXPECT_FALSE(group.WaitIdle(20ms)) << "the other task still runs";

    group.StopRunning();
    EXPECT_TRUE(group.WaitIdle(10s));
    EXPECT_EQ(stopped.load(), 2);

    // A move-only task still starts after StopRunning; nothing starts after RequestStop.
    ASSERT_TRUE(group.Spawn([one = std::make_unique<int>(1), &stopped](std::stop_token) { stopped += *one; }));
    group.WaitIdle();
    // Two stopped tasks plus the 1 held by the move-only task.
    EXPECT_EQ(stopped.load(), 3);
    group.RequestStop();
    EXPECT_FALSE(group.Spawn([](std::stop_token) {}));
    // A refused Start is recognised by a stop source without a stop state.
    EXPECT_FALSE(group.Start([](std::stop_token) {}).stop_possible());
    EXPECT_TRUE(group.StopAndJoin(10s));
}

} // namespace
} // namespace orbisend
