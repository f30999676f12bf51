#include <atomic>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/common/main_loop.h"

namespace orbisend {
namespace {

// Jobs posted from several threads run on the loop's thread, each thread's in its order, and Quit from
// a job ends Run once that job is done.
TEST(MainLoopTest, RunsPostsFromAnyThreadOnItsOwnThreadInOrder)
{
    MainLoop loop;
    const UiQueue queue = loop.Queue();
    constexpr int kThreads = 4;
    constexpr int kPosts = 200;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> done{0};
    std::thread::id loopThread;
    bool offThread = false;
    std::vector<std::jthread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) {
                queue([&, t, i] {
                    offThread = offThread || std::this_thread::get_id() != loopThread;
                    seen[t].push_back(i);
                    if (++done == kThreads * kPosts) {
                        loop.Quit();
                    }
                });
            }
        });
    }
    loopThread = std::this_thread::get_id();
    loop.Run();
    posters.clear();
    EXPECT_FALSE(offThread);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPosts));
        for (int i = 0; i < kPosts; ++i) {
            EXPECT_EQ(seen[t][i], i);
        }
    }
}

// A worker that outlives the loop (a quit that could not wait for it) posts into nothing; a quit asked
// before Run makes Run return at once; a watched descriptor wakes the loop.
TEST(MainLoopTest, QuitsFromOutsideWatchesDescriptorsAndDropsLatePosts)
{
    UiQueue late;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    {
        MainLoop loop;
        late = loop.Queue();
        int woken = 0;
        loop.Watch(fds[0], [&] {
            char byte = 0;
            ASSERT_EQ(::read(fds[0], &byte, 1), 1);
            ++woken;
            loop.Quit();
        });
        std::jthread signaller([&] { ASSERT_EQ(::write(fds[1], "x", 1), 1); });
        loop.Run();
        EXPECT_EQ(woken, 1);

        loop.Quit();
        loop.Run(); // returns: quit stays asked for

        bool ran = false;
        late([&] { ran = true; });
        EXPECT_EQ(loop.RunPending(), 1);
        EXPECT_TRUE(ran);
    }
    bool ranLate = false;
    late([&] { ranLate = true; });
    EXPECT_FALSE(ranLate);
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace
} // namespace orbisend
