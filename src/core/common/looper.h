#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "core/common/ui_queue.h"

namespace orbisend {

using Nanos = std::chrono::nanoseconds;

// One wait of a looper: the duration, or duration + jitterMin + r with 0 <= r < jitterMax - jitterMin
// drawn from the process-wide random source.
Nanos FuzzyDuration(Nanos duration, Nanos jitterMin, Nanos jitterMax);

class Ticker;

// Runs a job again and again on a background thread, a fuzzy wait apart, counted from the end of the
// previous run so runs never overlap. Starts are posted to the UI thread (a duplicate start is skipped);
// stops act at once on the caller's thread. Destroying the looper stops it and waits for its threads.
class Looper final
{
public:
    Looper(Nanos duration,
           std::function<void()> onTick,
           std::function<void()> onStart,
           std::function<void()> onStop,
           Nanos jitterMin,
           Nanos jitterMax,
           UiQueue uiQueue = ProcessUiQueue());
    ~Looper();
    Looper(const Looper&) = delete;
    Looper& operator=(const Looper&) = delete;

    void Start();
    void Stop();
    void Toggle(bool on);

    // For tests: whether a background loop is currently armed.
    bool IsRunning() const;

private:
    std::shared_ptr<Ticker> ticker;
    std::shared_ptr<std::mutex> tickerMu;
    UiQueue uiQueue;
};

} // namespace orbisend
