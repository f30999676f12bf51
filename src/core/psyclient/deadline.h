#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/common/error.h"

namespace orbisend::psyclient {

// A cancellation token with an optional time limit, shared by copies. It ends when the limit passes or
// when someone cancels it, and then tells why: "context deadline exceeded" (code errc::kDeadline) or
// "context canceled" (errc::kCanceled), whichever happened first.
class Deadline final
{
public:
    using Clock = std::chrono::steady_clock;

    // Ends only when cancelled.
    Deadline();
    static Deadline After(Clock::duration limit);
    static Deadline At(Clock::time_point limit);

    // A deadline that ends with this one or when cancelled itself; cancelling it leaves this one running.
    Deadline Child() const;

    void Cancel() const;
    bool Done() const;
    // Empty while the deadline runs.
    std::optional<Error> Err() const;
    std::optional<Clock::time_point> Limit() const;
    // Requested when the deadline is cancelled; the time limit is not reflected here (see Limit).
    std::stop_token Token() const;

    // Blocks until the deadline ends or `stop` is requested; true when the deadline ended.
    bool Wait(std::stop_token stop = {}) const;

private:
    struct State;
    explicit Deadline(std::shared_ptr<State> s);

    std::shared_ptr<State> state;
};

} // namespace orbisend::psyclient
