/*
 * Runs one thread's work from poll and an eventfd. A post through Queue stores the job in the
 * shared State and writes to the eventfd, which wakes Run to drain the jobs and then call the
 * handlers of ready descriptors. One mutex guards the State, but jobs and handlers run with it
 * released, so they may post or quit themselves.
 */
#include "core/common/main_loop.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/common/logger.h"

namespace orbisend {

struct MainLoop::State
{
    struct Watcher
    {
        int fd;
        std::function<void()> onReadable;
    };

    std::mutex mu;
    std::deque<std::function<void()>> jobs;
    std::vector<Watcher> watchers;
    bool quit = false;
    int wake = -1;

    // Called with `mu` held, so the descriptor cannot be closed under it.
    void Wake() const
    {
        // An eventfd adds up the 8-byte values written to it: three posts before a wake-up leave
        // 3, and the single read in Run clears them all.
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }
};

MainLoop::MainLoop()
    : state(std::make_shared<State>())
{
    state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake < 0) {
        log::Error("Failed to create the main loop's wake-up descriptor", {{"err", std::strerror(errno)}});
    }
}

MainLoop::~MainLoop()
{
    // Declared before the lock, so it is destroyed after the unlock. Captures that post while
    // being destroyed would otherwise lock a mutex this thread already holds.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(state->mu);
    state->quit = true;
    // Destroyed outside the loop's jobs, but a job's captures may post again: drop them after the close.
    dropped.swap(state->jobs);
    if (state->wake >= 0) {
        ::close(state->wake);
        state->wake = -1;
    }
}

UiQueue MainLoop::Queue() const
{
    return [weak = std::weak_ptr<State>(state)](std::function<void()> job) {
        auto s = weak.lock();
        if (!s) {
            return;
        }
        std::lock_guard lock(s->mu);
        if (s->wake < 0) {
            return;
        }
        s->jobs.push_back(std::move(job));
        s->Wake();
    };
}

void MainLoop::Watch(int fd, std::function<void()> onReadable)
{
    std::lock_guard lock(state->mu);
    // Run keeps pointers into this vector while unlocked, and growing it could move the elements.
    state->watchers.push_back({fd, std::move(onReadable)});
}

void MainLoop::Quit()
{
    std::lock_guard lock(state->mu);
    state->quit = true;
    if (state->wake >= 0) {
        state->Wake();
    }
}

int MainLoop::RunPending()
{
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(state->mu);
        // The swap fixes the batch: with two jobs queued, the first of which posts a third, the
        // result is 2 and the third stays queued.
        batch.swap(state->jobs);
    }
    int ran = 0;
    for (auto& job : batch) {
        job();
        ++ran;
    }
    return ran;
}

void MainLoop::Run()
{
    std::vector<pollfd> fds;
    std::vector<std::function<void()>*> handlers;
    for (;;) {
        fds.clear();
        handlers.clear();
        {
            std::lock_guard lock(state->mu);
            if (state->quit || state->wake < 0) {
                return;
            }
            fds.push_back({state->wake, POLLIN, 0});
            for (auto& w : state->watchers) {
                fds.push_back({w.fd, POLLIN, 0});
                handlers.push_back(&w.onReadable);
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            log::Error("The main loop failed to wait", {{"err", std::strerror(errno)}});
            return;
        }
        if (fds[0].revents != 0) {
            std::uint64_t count = 0;
            (void)!::read(fds[0].fd, &count, sizeof count);
        }
        // Jobs one at a time, each seeing the quit of the one before it.
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(state->mu);
                if (state->quit || state->jobs.empty()) {
                    // Leaves the job loop alone; a quit ends Run at the top of the next round.
                    break;
                }
                job = std::move(state->jobs.front());
                state->jobs.pop_front();
            }
            job();
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            // poll also reports hang-ups and errors, which were not asked for, so a handler can
            // run without data to read.
            if (fds[i].revents != 0) {
                (*handlers[i - 1])();
            }
        }
    }
}

} // namespace orbisend
