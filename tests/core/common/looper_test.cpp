/*
 * Drives Looper through its callbacks, stops, restarts and jitter limits, and checks the range of
 * FuzzyDuration. Start only posts a job to the ManualUiQueue, so no loop exists until the test
 * calls Drain; from then on the callbacks run on the loop's own thread. Results are therefore kept
 * in atomics and polled with eventually. Those atomics and the queue are declared before the
 * looper, so they are destroyed after it and its callbacks never refer to dead locals.
 */
#include "core/common/looper.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orbisend {
namespace {

using namespace std::chrono_literals;
using orbisend::testing::ManualUiQueue;

// Polls until `pred` holds or two seconds pass; loopers work on their own thread.
template <class Pred>
bool eventually(Pred pred)
{
    // The steady clock cannot be set back or forward, so a change of system time neither cuts the
    // wait short nor stretches it.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    // One last look after the deadline, for a condition that came true during the final sleep.
    return pred();
}

TEST(FuzzyDurationTest, StaysWithinItsBounds)
{
    EXPECT_EQ(FuzzyDuration(5s, 0s, 0s), Nanos(5s));
    EXPECT_EQ(FuzzyDuration(5s, 3s, 1s), Nanos(5s)) << "min >= max means no jitter";
    // Both start at the opposite extreme, so the first draw replaces them.
    Nanos lowest = Nanos::max();
    Nanos highest = Nanos::min();
    // The chance that 2000 uniform draws over 15 minutes all miss one given minute is
    // (14/15)^2000, about 1e-60, so the two checks after the loop do not fail by bad luck.
    for (int i = 0; i < 2000; ++i) {
        const Nanos d = FuzzyDuration(45min, 0min, 15min);
        lowest = std::min(lowest, d);
        highest = std::max(highest, d);
        ASSERT_GE(d, Nanos(45min));
        // The upper bound is exclusive: 45 min plus a full 15 min must not come out.
        ASSERT_LT(d, Nanos(60min));
    }
    // With 2000 uniform draws both ends of the quarter hour are reached within a minute.
    EXPECT_LT(lowest, Nanos(46min));
    EXPECT_GT(highest, Nanos(59min));
}

TEST(LooperTest, StartIsPostedToTheUiQueueAndTicksAfterTheFirstWait)
{
    ManualUiQueue ui;
    std::atomic<int> starts{0}, ticks{0};
    // The arguments are the wait, the tick, onStart, onStop, the lowest and highest jitter, and
    // the queue that Start posts to.
    Looper looper(5ms, [&] { ticks++; }, [&] { starts++; }, nullptr, 0ms, 0ms, ui.Queue());
    looper.Start();
    EXPECT_FALSE(looper.IsRunning()) << "nothing starts before the UI queue runs";
    ui.Drain();
    EXPECT_TRUE(eventually([&] { return ticks.load() >= 3; }));
    EXPECT_EQ(starts.load(), 1);
    looper.Stop();
}

TEST(LooperTest, DoubleStartMakesOneLoop)
{
    ManualUiQueue ui;
    std::atomic<int> starts{0};
    // An hour's wait keeps ticks out of this test, leaving only the start count to look at.
    Looper looper(1h, [] {}, [&] { starts++; }, nullptr, 0ms, 0ms, ui.Queue());
    looper.Start();
    looper.Start();
    // Both calls post a job; the second one finds the loop already there when it runs, not when
    // Start is called.
    EXPECT_EQ(ui.Drain(), 2U);
    EXPECT_TRUE(eventually([&] { return starts.load() == 1; }));
    // The poll above returns as soon as the count is 1, so this pause gives a wrongly made second
    // loop time to show up.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(starts.load(), 1);
    looper.Stop();
    looper.Stop(); // stopping a stopped looper is harmless
    EXPECT_FALSE(looper.IsRunning());
}

TEST(LooperTest, StopDuringTickLetsItFinishThenRunsOnStopOnce)
{
    ManualUiQueue ui;
    std::mutex mu;
    std::condition_variable cv;
    bool inTick = false, release = false;
    std::atomic<int> ticks{0}, stops{0}, starts{0};
    Looper looper(
        1ms,
        [&] {
            std::unique_lock lock(mu);
            inTick = true;
            cv.notify_all();
            // Waiting gives up the mutex, which lets the test thread see inTick and later set
            // release while the tick is still held here.
            cv.wait(lock, [&] { return release; });
            ticks++;
        },
        [&] { starts++; },
        [&] { stops++; },
        0ms,
        0ms,
        ui.Queue());
    looper.Start();
    ui.Drain();
    {
        std::unique_lock lock(mu);
        // Without this wait Stop could arrive before the first tick, and the case under test would
        // not happen.
        cv.wait(lock, [&] { return inTick; });
    }
    // This has to return while the tick is still blocked: release is set further down by this same
    // thread, so a Stop that waited for the tick would hang the test.
    looper.Stop();
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(eventually([&] { return stops.load() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks.load(), 1) << "no tick after the stop";
    EXPECT_EQ(stops.load(), 1);

    // A new start is a new loop with onStart again.
    looper.Start();
    ui.Drain();
    // The release flag is still true, so ticks of the second loop pass straight through their
    // wait.
    EXPECT_TRUE(eventually([&] { return starts.load() == 2; }));
    looper.Stop();
}

TEST(LooperTest, StopThenStartInQuickSuccessionRestartsTheLoop)
{
    ManualUiQueue ui;
    std::atomic<int> starts{0}, stops{0};
    Looper looper(1h, [] {}, [&] { starts++; }, [&] { stops++; }, 0ms, 0ms, ui.Queue());
    looper.Start();
    ui.Drain();
    looper.Stop();
    looper.Start();
    ui.Drain();
    // Both counts are polled together, so the test does not depend on whether the old loop's
    // onStop or the new loop's onStart comes first.
    EXPECT_TRUE(eventually([&] { return starts.load() == 2 && stops.load() == 1; }));
    // The end of the old loop must not mark the looper as stopped while the new loop runs.
    EXPECT_TRUE(looper.IsRunning());
}

TEST(LooperTest, JitterBelowMinusTheDurationBecomesZero)
{
    // Left as given, -10 ms of jitter would make every wait negative and ticks back to back.
    ManualUiQueue ui;
    std::atomic<int> ticks{0};
    // Taken before Start, so time spent on posting and draining can only add to the measured span.
    const auto begin = std::chrono::steady_clock::now();
    std::atomic<std::chrono::steady_clock::rep> firstTick{0};
    Looper looper(
        30ms,
        [&] {
            if (ticks++ == 0) {
                firstTick = (std::chrono::steady_clock::now() - begin).count();
            }
        },
        nullptr,
        nullptr,
        -100ms,
        0ms,
        ui.Queue());
    looper.Start();
    ui.Drain();
    EXPECT_TRUE(eventually([&] { return ticks.load() >= 1; }));
    looper.Stop();
    EXPECT_GE(std::chrono::steady_clock::duration(firstTick.load()), 30ms);
}

TEST(LooperTest, WithoutTickRunsStartAndStopOnce)
{
    ManualUiQueue ui;
    std::atomic<int> starts{0}, stops{0};
    Looper looper(1ms, nullptr, [&] { starts++; }, [&] { stops++; }, 0ms, 0ms, ui.Queue());
    looper.Start();
    ui.Drain();
    // Nobody calls Stop here: with no tick to repeat, the loop has to end and run onStop by
    // itself.
    EXPECT_TRUE(eventually([&] { return starts.load() == 1 && stops.load() == 1; }));
}

TEST(LooperTest, StartPostedAfterTheLooperIsGoneDoesNothing)
{
    ManualUiQueue ui;
    std::atomic<int> starts{0};
    {
        // The inner scope destroys the looper while its start job still sits in the queue; the
        // counter lives outside, so it can be read afterwards.
        Looper looper(1ms, nullptr, [&] { starts++; }, nullptr, 0ms, 0ms, ui.Queue());
        looper.Start();
    }
    ui.Drain();
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(starts.load(), 0);
}

} // namespace
} // namespace orbisend
