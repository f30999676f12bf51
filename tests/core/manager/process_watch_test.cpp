/*
 * Checks what a ProcessWatch holds and what ends its wait: a held game's exit, a readable
 * descriptor or a wake. The tests about games start a real process, link it into a private process
 * folder and call Hold, which finds it there. Open has to come before Hold. An exit ends the wait
 * at once, but TakeDueExit reports it only after a delay.
 */
#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/manager/process_list.h"
#include "core/manager/process_watch.h"
#include "game_process.h"
#include "support/test_support.h"

namespace orbisend::manager {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::GameProcess;
using ::testing::IsEmpty;

// The watch looks at a process folder that holds only this test's game (linked to its entry in /proc), so
// games other programs on this machine play are not held.
class ProcessWatchTest : public ::testing::Test
{
protected:
    ProcessWatchTest() { fs::create_directories(procView); }

    void Show(const GameProcess& game)
    {
        // The link is named by the pid, like an entry in /proc, and dangles once the process is
        // reaped.
        fs::create_directory_symlink("/proc/" + std::to_string(game.Pid()), procView / std::to_string(game.Pid()));
    }

    // The order matters: each member is built from the one before it.
    orbisend::testing::TempDir dir;
    const fs::path procView = dir.Path() / "proc";
    ProcessWatch watch{NewProcGameFinder(procView.string())};
};

TEST_F(ProcessWatchTest, AHeldGameEndsTheWaitAtItsExitAndTheLookFallsDueOnceAfterTheDelay)
{
    ASSERT_TRUE(watch.Open().has_value());
    GameProcess game(dir.Path());
    ASSERT_TRUE(game.Started());
    Show(game);
    watch.Hold(false);
    ASSERT_THAT(watch.Held(), ElementsAre(game.Pid()));

    game.End();
    // Taken before the Wait that notices the exit, so a delay counted from there cannot measure
    // short.
    const auto ended = std::chrono::steady_clock::now();
    auto woken = watch.Wait(); // the pidfd is readable now: no wait
    ASSERT_TRUE(woken.has_value());
    EXPECT_FALSE(woken->sourceReady);
    EXPECT_THAT(watch.Held(), IsEmpty());
    EXPECT_FALSE(watch.TakeDueExit()) << "the look waits for a restarted game to show";

    // The next wait is bounded by the pending look.
    while (!watch.TakeDueExit()) {
        ASSERT_TRUE(watch.Wait().has_value());
    }
    EXPECT_GE(std::chrono::steady_clock::now() - ended, kGameExitConfirmDelay);
    EXPECT_FALSE(watch.TakeDueExit()) << "once";
}

TEST_F(ProcessWatchTest, TheAddedDescriptorAndAWakeEndTheWait)
{
    ASSERT_TRUE(watch.Open().has_value());
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ASSERT_TRUE(watch.AddSource(pipeFds[0]).has_value());
    ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
    auto woken = watch.Wait();
    ASSERT_TRUE(woken.has_value());
    EXPECT_TRUE(woken->sourceReady);

    // The byte is still unread, so the pipe stays readable; without this removal it could end the
    // next wait too.
    watch.RemoveSource(pipeFds[0]);
    // Comes before the Wait on the same thread, so the wake has to be remembered.
    watch.Wake();
    woken = watch.Wait();
    ASSERT_TRUE(woken.has_value());
    EXPECT_FALSE(woken->sourceReady);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST_F(ProcessWatchTest, ReleasingLetsGoOfTheGameAndNothingIsHeldWithoutAWaitSet)
{
    GameProcess game(dir.Path());
    ASSERT_TRUE(game.Started());
    Show(game);
    watch.Hold(false);
    EXPECT_THAT(watch.Held(), IsEmpty()) << "not opened";

    ASSERT_TRUE(watch.Open().has_value());
    // The same call now holds the same game, so the empty list above came from the missing Open.
    watch.Hold(false);
    ASSERT_THAT(watch.Held(), ElementsAre(game.Pid()));
    // The game still runs, so only Release can empty the list.
    watch.Release();
    EXPECT_THAT(watch.Held(), IsEmpty());
}

} // namespace
} // namespace orbisend::manager
