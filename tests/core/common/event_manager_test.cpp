/*
 * Checks an event bus that calls listeners by event name, either inside Notify or later from a
 * queue that the test drains by hand. The fixture gives that queue to the bus and collects a tag
 * for each recorded call, so a test can compare what ran before and after the drain. A listener
 * stays subscribed while its token lives, and much of the file is about when tokens are reset,
 * moved, replaced or destroyed. The last tests notify from within listeners and from several
 * threads.
 */
#include "core/common/event_manager.h"

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orbisend {
namespace {

using orbisend::testing::ManualUiQueue;

// The order of the members matters. The queue comes before the bus that is built from it, and the
// kept tokens come last, so they are destroyed first, while the bus and the list their listeners
// write to still exist.
class EventManagerTest : public ::testing::Test
{
protected:
    ManualUiQueue ui;
    EventManager bus{ui.Queue()};
    std::vector<std::string> calls;
    // Listeners that stay for the whole test.
    std::vector<Subscription> kept;

    // The listener holds a copy of the tag but only a pointer to the fixture, so it must not run
    // after the fixture is gone. It ignores the payload and therefore counts notifications of
    // every type.
    std::function<void(const Payload&)> record(std::string tag)
    {
        return [this, tag](const Payload&) { calls.push_back(tag); };
    }
    // Without a place to live, the returned token would be destroyed at the end of the statement
    // and take its listener with it.
    void keep(Subscription subscription) { kept.push_back(std::move(subscription)); }
};

TEST_F(EventManagerTest, NotifyWithoutSubscribersDoesNothing)
{
    bus.Notify("nobody_listens", 1.0);
    EXPECT_EQ(ui.Pending(), 0U);
    EXPECT_TRUE(calls.empty());
}

TEST_F(EventManagerTest, SyncListenersRunBeforeNotifyReturnsAsyncOnesWhenTheUiQueueRuns)
{
    double seen = 0;
    keep(bus.Subscribe("upload_progress", [&](const Payload& p) {
        // The pointer form of any_cast gives null for another type, where the reference form would
        // throw.
        if (auto* v = std::any_cast<double>(&p)) {
            seen = *v;
        }
    }, true));
    keep(bus.Subscribe("upload_progress", record("async"), false));
    bus.Notify("upload_progress", 0.25);

    EXPECT_DOUBLE_EQ(seen, 0.25);
    EXPECT_TRUE(calls.empty()) << "the asynchronous listener must wait for the UI thread";
    EXPECT_EQ(ui.Drain(), 1U);
    EXPECT_EQ(calls, std::vector<std::string>{"async"});
}

TEST_F(EventManagerTest, ListenersRunInSubscriptionOrderAndWrongPayloadTypesAreIgnoredByThem)
{
    std::vector<int> ids;
    keep(bus.Subscribe("select_account", [&](const Payload& p) {
        if (auto* id = std::any_cast<int>(&p)) {
            ids.push_back(*id);
        }
    }, true));
    keep(bus.Subscribe("select_account", record("second"), true));
    bus.Notify("select_account", 4);
    // Three notifications carry an int, a string and nothing. The first listener stores only the
    // 4, and the second, which does not look at the payload, is called all three times.
    bus.Notify("select_account", std::string("not an id"));
    bus.Notify("select_account");
    EXPECT_EQ(ids, std::vector<int>{4});
    EXPECT_EQ(calls.size(), 3U);
}

TEST_F(EventManagerTest, MultiSubscribeRepeatedNameRunsTwicePerNotification)
{
    // A name listed twice is registered twice: the first notification adds 2 calls, and the other
    // name then adds 1, for 3 in all.
    keep(bus.MultiSubscribe({"replay_uploaded", "upload_completed", "replay_uploaded"}, record("x"), true));
    bus.Notify("replay_uploaded");
    EXPECT_EQ(calls.size(), 2U);
    bus.Notify("upload_completed");
    EXPECT_EQ(calls.size(), 3U);
}

TEST_F(EventManagerTest, ATokenRemovesOnlyItsOwnListenerFromEveryName)
{
    keep(bus.Subscribe("rl_closed", record("kept"), true));
    Subscription reset = bus.Subscribe("rl_closed", record("reset"), true);
    Subscription multi = bus.MultiSubscribe({"rl_closed", "rl_detected"}, record("multi"), true);
    Subscription queued = bus.Subscribe("rl_closed", record("queued"), false);
    {
        // This token dies at the closing brace, before the notification, so its tag is missing
        // from the list below.
        const Subscription scoped = bus.Subscribe("rl_closed", record("scoped"), true);
    }
    bus.Notify("rl_closed");
    EXPECT_EQ(calls, (std::vector<std::string>{"kept", "reset", "multi"}));
    reset.Reset();
    // A second reset on a spent token must do nothing, and above all must not remove "kept".
    reset.Reset();
    // Assigning an empty token drops the old listener under both of its names, which the later
    // rl_detected notification confirms.
    multi = Subscription();
    queued.Reset();
    EXPECT_EQ(ui.Pending(), 1U);
    // Drain still counts the entry posted before the reset, but the listener behind it is not
    // called, so calls stays at 3.
    EXPECT_EQ(ui.Drain(), 1U);
    EXPECT_EQ(calls.size(), 3U) << "a call still queued for the UI thread is dropped with its listener";

    calls.clear();
    bus.Notify("rl_closed");
    bus.Notify("rl_detected");
    ui.Drain();
    EXPECT_EQ(calls, std::vector<std::string>{"kept"});
}

TEST_F(EventManagerTest, AMovedTokenKeepsItsListenerAndAnAssignedOneDropsTheOldOne)
{
    Subscription first = bus.Subscribe("upload_started", record("first"), true);
    Subscription moved(std::move(first));
    first.Reset(); // moved from: owns nothing any more
    Subscription second = bus.Subscribe("upload_started", record("second"), true);
    bus.Notify("upload_started");
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));

    calls.clear();
    // The assignment first gives up what the target held, so "second" falls silent while "first"
    // goes on under its new owner.
    second = std::move(moved);
    bus.Notify("upload_started");
    EXPECT_EQ(calls, std::vector<std::string>{"first"});
    second.Reset();
    bus.Notify("upload_started");
    EXPECT_EQ(calls, std::vector<std::string>{"first"});
}

TEST_F(EventManagerTest, TokensMayOutliveTheBus)
{
    auto shortLived = std::make_unique<EventManager>(ui.Queue());
    Subscription reset = shortLived->Subscribe("rl_closed", record("reset"), true);
    const Subscription destroyed = shortLived->MultiSubscribe({"rl_closed", "rl_detected"}, record("x"), false);
    shortLived->Notify("rl_closed");
    // One call has already run and one is still posted when the bus goes. The reset below must
    // cope with a missing bus, and the posted call still runs because its token is alive.
    shortLived.reset();
    reset.Reset();
    ui.Drain();
    EXPECT_EQ(calls, (std::vector<std::string>{"reset", "x"})) << "a posted call outlives the bus, not its token";
}

TEST_F(EventManagerTest, AListenerMayResetTokensDuringItsCallAndRemovedOnesAreSkipped)
{
    // Both tokens are declared before the listener that captures them by reference, and are filled
    // in afterwards.
    Subscription own;
    Subscription later;
    own = bus.Subscribe(
        "rl_closed",
        [&](const Payload&) {
            calls.push_back("own");
            // The listener's own function object must stay alive until this call returns, although
            // its registration is already gone. The next one is removed while the notification is
            // under way and has to be skipped in it.
            own.Reset(); // its own token, while it runs
            later.Reset();
        },
        true);
    later = bus.Subscribe("rl_closed", record("later"), true);
    bus.Notify("rl_closed");
    bus.Notify("rl_closed");
    EXPECT_EQ(calls, std::vector<std::string>{"own"});
}

TEST_F(EventManagerTest, TokensResetWhileAnotherThreadNotifies)
{
    // Shared ownership keeps this alive for a call that may still be running after its token is
    // reset. The counter is atomic because synchronous calls arrive on the notifier thread.
    struct Heard
    {
        std::atomic<int> calls{0};
        bool reset = false; // read only by calls on this thread
    };
    std::atomic<bool> done{false};
    std::thread notifier([&] {
        while (!done) {
            bus.Notify("upload_progress");
        }
    });
    int lateCalls = 0;
    for (int i = 0; i < 100; ++i) {
        // Even rounds subscribe a synchronous listener and odd rounds a queued one, 50 of each.
        const bool sync = i % 2 == 0;
        auto heard = std::make_shared<Heard>();
        Subscription token = bus.Subscribe(
            "upload_progress",
            [heard, sync, &lateCalls](const Payload&) {
                // The order of the test matters: a synchronous call stops at the first half, so
                // the notifier thread does not read the plain flag or touch lateCalls.
                if (!sync && heard->reset) {
                    ++lateCalls;
                }
                ++heard->calls;
            },
            sync);
        // Removed only once it is being called, so the removal meets notifications in flight.
        while (heard->calls == 0) {
            // In the odd rounds the listener runs only from this drain; without it the loop would
            // not end.
            ui.Drain();
            std::this_thread::yield();
        }
        token.Reset();
        heard->reset = true;
        // Calls posted before the reset are drained with the flag already set, so one that still
        // reached the listener would be counted as late.
        ui.Drain();
    }
    done = true;
    notifier.join();
    ui.Drain();
    EXPECT_EQ(lateCalls, 0) << "no call posted to this thread runs after its token was reset here";
}

TEST_F(EventManagerTest, ListenerAddedDuringNotificationOnlySeesLaterOnes)
{
    keep(bus.Subscribe("rl_detected", [&](const Payload&) {
        calls.push_back("outer");
        // Each outer call adds one more inner listener. The second notification therefore runs the
        // inner one added by the first, but not the one it adds itself.
        keep(bus.Subscribe("rl_detected", record("inner"), true));
    }, true));
    bus.Notify("rl_detected");
    EXPECT_EQ(calls, std::vector<std::string>{"outer"});
    calls.clear();
    bus.Notify("rl_detected");
    EXPECT_EQ(calls, (std::vector<std::string>{"outer", "inner"}));
}

TEST_F(EventManagerTest, ListenerMayNotifyTheSameBusWithoutDeadlock)
{
    // A bus that held a plain mutex while calling listeners would block on this nested call.
    keep(bus.Subscribe("click_upload", [&](const Payload&) { bus.Notify("upload_started"); }, true));
    keep(bus.Subscribe("upload_started", record("started"), true));
    bus.Notify("click_upload");
    EXPECT_EQ(calls, std::vector<std::string>{"started"});
}

TEST_F(EventManagerTest, ConcurrentNotifiersAllReachTheListener)
{
    std::atomic<int> count{0};
    // The synchronous listener runs on all four notifying threads, hence the atomic counter: 4
    // threads times 200 notifications make 800.
    keep(bus.Subscribe("replay_uploaded", [&](const Payload&) { count.fetch_add(1); }, true));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                bus.Notify("replay_uploaded");
                if (i % 50 == 0) {
                    // Subscribed and removed again while the others notify.
                    const Subscription passing = bus.Subscribe("other", [](const Payload&) {}, false);
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(count.load(), 800);
}

} // namespace
} // namespace orbisend
