#include "core/common/event_manager.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orbisend {
namespace {

using orbisend::testing::ManualUiQueue;

class EventManagerTest : public ::testing::Test
{
protected:
    ManualUiQueue ui;
    EventManager bus{ui.Queue()};
    std::vector<std::string> calls;

    std::function<void(const Payload&)> record(std::string tag)
    {
        return [this, tag](const Payload&) { calls.push_back(tag); };
    }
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
    bus.Subscribe("upload_progress", [&](const Payload& p) {
        if (auto* v = std::any_cast<double>(&p)) {
            seen = *v;
        }
    }, true);
    bus.Subscribe("upload_progress", record("async"), false);
    bus.Notify("upload_progress", 0.25);

    EXPECT_DOUBLE_EQ(seen, 0.25);
    EXPECT_TRUE(calls.empty()) << "the asynchronous listener must wait for the UI thread";
    EXPECT_EQ(ui.Drain(), 1U);
    EXPECT_EQ(calls, std::vector<std::string>{"async"});
}

TEST_F(EventManagerTest, ListenersRunInSubscriptionOrderAndWrongPayloadTypesAreIgnoredByThem)
{
    std::vector<int> ids;
    bus.Subscribe("select_account", [&](const Payload& p) {
        if (auto* id = std::any_cast<int>(&p)) {
            ids.push_back(*id);
        }
    }, true);
    bus.Subscribe("select_account", record("second"), true);
    bus.Notify("select_account", 4);
    bus.Notify("select_account", std::string("not an id"));
    bus.Notify("select_account");
    EXPECT_EQ(ids, std::vector<int>{4});
    EXPECT_EQ(calls.size(), 3U);
}

TEST_F(EventManagerTest, MultiSubscribeRepeatedNameRunsTwicePerNotification)
{
    bus.MultiSubscribe({"replay_uploaded", "upload_completed", "replay_uploaded"}, record("x"), true);
    bus.Notify("replay_uploaded");
    EXPECT_EQ(calls.size(), 2U);
    bus.Notify("upload_completed");
    EXPECT_EQ(calls.size(), 3U);
}

TEST_F(EventManagerTest, UnsubscribeAllThenSubscribeKeepsOnlyTheNewListener)
{
    bus.Subscribe("rl_closed", record("old"), true);
    bus.Subscribe("rl_closed", record("old async"), false);
    bus.UnsubscribeAll("rl_closed");
    bus.UnsubscribeAll("never_subscribed");
    bus.Subscribe("rl_closed", record("new"), true);
    bus.Notify("rl_closed");
    ui.Drain();
    EXPECT_EQ(calls, std::vector<std::string>{"new"});
}

TEST_F(EventManagerTest, ListenerAddedDuringNotificationOnlySeesLaterOnes)
{
    bus.Subscribe("rl_detected", [&](const Payload&) {
        calls.push_back("outer");
        bus.Subscribe("rl_detected", record("inner"), true);
    }, true);
    bus.Notify("rl_detected");
    EXPECT_EQ(calls, std::vector<std::string>{"outer"});
    calls.clear();
    bus.Notify("rl_detected");
    EXPECT_EQ(calls, (std::vector<std::string>{"outer", "inner"}));
}

TEST_F(EventManagerTest, ListenerMayNotifyTheSameBusWithoutDeadlock)
{
    bus.Subscribe("click_upload", [&](const Payload&) { bus.Notify("upload_started"); }, true);
    bus.Subscribe("upload_started", record("started"), true);
    bus.Notify("click_upload");
    EXPECT_EQ(calls, std::vector<std::string>{"started"});
}

TEST_F(EventManagerTest, ConcurrentNotifiersAllReachTheListener)
{
    std::atomic<int> count{0};
    bus.Subscribe("replay_uploaded", [&](const Payload&) { count.fetch_add(1); }, true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                bus.Notify("replay_uploaded");
                if (i % 50 == 0) {
                    bus.Subscribe("other", [](const Payload&) {}, false);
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
