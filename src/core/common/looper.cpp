/*
 * Runs a callback at jittered intervals on a background thread. A Looper sends Start through
 * uiQueue, while Stop acts at once on the calling thread; both end in Ticker, where each new loop
 * gets a thread and a StopSignal of its own. Stop raises the signal without waiting, so a callback
 * may still be running after it returns, even while a restarted loop begins. Ended threads are
 * joined by a later Start, the rest in ~Ticker.
 */
#include "core/common/looper.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <random>
#include <thread>
#include <vector>

#include "core/common/logger.h"

namespace orbisend {

namespace {

std::mutex randomMu;

std::mt19937_64& randomSource()
{
    static std::mt19937_64 source{std::random_device{}()};
    return source;
}

// The stop signal of one background loop.
struct StopSignal
{
    std::mutex mu;
    std::condition_variable cv;
    bool raised = false;

    void Raise()
    {
        {
            // Set under the mutex, so a waiter can't miss it between testing `raised` and going to
            // sleep. It is never lowered again; a new loop needs a new signal.
            std::lock_guard lock(mu);
            raised = true;
        }
        cv.notify_all();
    }

    // True when stopped before the deadline.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(mu);
        return cv.wait_until(lock, deadline, [this] { return raised; });
    }
};

} // namespace

Nanos FuzzyDuration(Nanos duration, Nanos jitterMin, Nanos jitterMax)
{
    if (jitterMin >= jitterMax) {
        return duration;
    }
    const auto span = static_cast<uint64_t>((jitterMax - jitterMin).count());
    uint64_t r = 0;
    {
        std::lock_guard lock(randomMu);
        // The bound is span - 1, so the jitter stays below jitterMax: limits of -2 and 3 give r
        // from 0 to 4 and a jitter from -2 to 2. The lock is there because loops on different
        // threads share the generator.
        r = std::uniform_int_distribution<uint64_t>(0, span - 1)(randomSource());
    }
    return duration + jitterMin + Nanos(static_cast<int64_t>(r));
}

class Ticker
{
public:
    Ticker(Nanos d, std::function<void()> tick, std::function<void()> start, std::function<void()> stop, Nanos jmin, Nanos jmax)
        : duration(d)
        , onTick(std::move(tick))
        , onStart(std::move(start))
        , onStop(std::move(stop))
        , jitterMin(jmin)
        , jitterMax(jmax)
    {
    }

    ~Ticker()
    {
        Stop();
        // Taken only after Stop has released `mu`. The joins must finish before the members go
        // away, as the loops use them through `this`.
        std::lock_guard lock(mu);
        for (auto& t : threads) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

    void Start()
    {
        std::lock_guard lock(mu);
        if (stopSignal) {
            return;
        }
        reapFinished();
        auto signal = std::make_shared<StopSignal>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The thread shares ownership of the signal, since Stop drops the ticker's pointer while
        // the loop may still be using it.
        threads.emplace_back([this, signal, done] {
            run(*signal);
            done->store(true);
        });
        finished.push_back(done);
        stopSignal = std::move(signal);
    }

    void Stop()
    {
        std::lock_guard lock(mu);
        if (stopSignal) {
            stopSignal->Raise();
            stopSignal.reset();
        }
    }

    bool IsRunning()
    {
        std::lock_guard lock(mu);
        // Tells whether a stop is still due, not whether the thread lives: without onTick the loop
        // ends by itself, yet this stays true until Stop.
        return stopSignal != nullptr;
    }

private:
    void run(StopSignal& signal)
    {
        // Set before onStart, whose run time therefore counts: with a 10 s wait and an onStart of
        // 3 s, the first tick comes 7 s after onStart ends.
        auto deadline = std::chrono::steady_clock::now() + FuzzyDuration(duration, jitterMin, jitterMax);
        if (onStart) {
            onStart();
        }
        if (onTick) {
            while (!signal.WaitUntil(deadline)) {
                onTick();
                // Counted from the end of the tick, so slow ticks don't pile up: 2 s of work and a
                // 10 s wait put 12 s between tick starts.
                deadline = std::chrono::steady_clock::now() + FuzzyDuration(duration, jitterMin, jitterMax);
            }
        }
        if (onStop) {
            onStop();
        }
    }

    // Joins loops that have already ended, so a looper toggled for months keeps no dead threads.
    void reapFinished()
    {
        for (size_t i = 0; i < threads.size();) {
            if (finished[i]->load()) {
                threads[i].join();
                threads.erase(threads.begin() + static_cast<std::ptrdiff_t>(i));
                finished.erase(finished.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }

    const Nanos duration;
    const std::function<void()> onTick;
    const std::function<void()> onStart;
    const std::function<void()> onStop;
    const Nanos jitterMin;
    const Nanos jitterMax;

    std::mutex mu;
    std::shared_ptr<StopSignal> stopSignal;
    std::vector<std::thread> threads;
    // Runs parallel to `threads`: entry i belongs to thread i, so both must grow and shrink
    // together.
    std::vector<std::shared_ptr<std::atomic<bool>>> finished;
};

Looper::Looper(Nanos duration,
               std::function<void()> onTick,
               std::function<void()> onStart,
               std::function<void()> onStop,
               Nanos jitterMin,
               Nanos jitterMax,
               UiQueue queue)
    : tickerMu(std::make_shared<std::mutex>())
    , uiQueue(std::move(queue))
{
    FuncDebug();
    // A jitter below -duration could make the wait negative. It becomes zero, not -duration.
    if (jitterMin < -duration) {
        jitterMin = Nanos(0);
    }
    ticker = std::make_shared<Ticker>(duration, std::move(onTick), std::move(onStart), std::move(onStop), jitterMin, jitterMax);
}

Looper::~Looper()
{
    ticker->Stop();
}

void Looper::Start()
{
    FuncDebug();
    // The posted job may run after this looper is gone; it then finds nothing to start.
    uiQueue([weak = std::weak_ptr<Ticker>(ticker), mu = tickerMu] {
        std::unique_lock lock(*mu, std::try_to_lock);
        if (!lock.owns_lock()) {
            log::Debug("Duplicate Start ticker at the same time, skipping");
            return;
        }
        auto t = weak.lock();
        if (!t) {
            return;
        }
        try {
            // Callbacks run on the new thread, so the handler below catches a failure to create
            // it, not exceptions from them.
            t->Start();
        } catch (const std::exception& e) {
            std::printf("Recovered from panic: %s\n", e.what());
            std::fflush(stdout);
        }
    });
}

void Looper::Stop()
{
    FuncDebug();
    ticker->Stop();
}

void Looper::Toggle(bool on)
{
    FuncDebug();
    if (on) {
        Start();
    } else {
        Stop();
    }
}

bool Looper::IsRunning() const
{
    return ticker->IsRunning();
}

} // namespace orbisend
