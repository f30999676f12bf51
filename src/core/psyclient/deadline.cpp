/*
 * Implements a cancellable time limit whose copies share one State. Cancel records the moment and
 * fires a stop source, while the time limit is only compared with the clock when Err is asked.
 * Child links a new State to its parent's stop source, and Wait sleeps until a stop or the limit.
 */
#include "core/psyclient/deadline.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace orbisend::psyclient {

namespace {

constexpr int64_t kNotCanceled = INT64_MAX;

int64_t ticks(Deadline::Clock::time_point t) { return t.time_since_epoch().count(); }

} // namespace

struct Deadline::State
{
    std::optional<Clock::time_point> limit;
    std::stop_source source;
    std::atomic<int64_t> canceledAt{kNotCanceled};
    // Declared last so it is unregistered before the source it feeds goes away.
    std::optional<std::stop_callback<std::function<void()>>> parentLink;

    void cancel()
    {
        // Only the first cancel stores its time. It is stored before the stop is requested, so
        // code woken by the token already finds the deadline cancelled.
        int64_t expected = kNotCanceled;
        canceledAt.compare_exchange_strong(expected, ticks(Clock::now()));
        source.request_stop();
    }
};

Deadline::Deadline()
    : state(std::make_shared<State>())
{
}

Deadline::Deadline(std::shared_ptr<State> s)
    : state(std::move(s))
{
}

Deadline Deadline::After(Clock::duration limit) { return At(Clock::now() + limit); }

Deadline Deadline::At(Clock::time_point limit)
{
    auto s = std::make_shared<State>();
    s->limit = limit;
    return Deadline(std::move(s));
}

Deadline Deadline::Child() const
{
    auto child = std::make_shared<State>();
    child->limit = state->limit;
    State* raw = child.get();
    // If the parent is already cancelled, the callback runs right here and the child starts out
    // cancelled. The raw pointer avoids a State owning itself; it stays valid because parentLink
    // is a member of the State it points to.
    child->parentLink.emplace(state->source.get_token(), [raw] { raw->cancel(); });
    return Deadline(std::move(child));
}

void Deadline::Cancel() const { state->cancel(); }

bool Deadline::Done() const { return Err().has_value(); }

std::optional<Error> Deadline::Err() const
{
    const int64_t canceledAt = state->canceledAt.load();
    if (state->limit) {
        const int64_t limit = ticks(*state->limit);
        // With a limit at tick 100, a cancel at 90 reads as canceled even when asked at 150, while
        // a cancel at 110 reads as exceeded.
        if (canceledAt != kNotCanceled && canceledAt < limit) {
            return Error("context canceled", errc::kCanceled);
        }
        if (ticks(Clock::now()) >= limit) {
            return Error("context deadline exceeded", errc::kDeadline);
        }
    }
    if (canceledAt != kNotCanceled) {
        return Error("context canceled", errc::kCanceled);
    }
    return std::nullopt;
}

std::optional<Deadline::Clock::time_point> Deadline::Limit() const { return state->limit; }

std::stop_token Deadline::Token() const { return state->source.get_token(); }

bool Deadline::Wait(std::stop_token stop) const
{
    // One local stop source fed by both the deadline and the caller lets a single wait watch both.
    std::stop_source either;
    // Declared after `either`, so both callbacks are unregistered before the source they refer to
    // is destroyed. A token already stopped fires its callback at once, and the wait below returns
    // immediately.
    std::stop_callback fromDeadline(state->source.get_token(), [&either] { either.request_stop(); });
    std::stop_callback fromCaller(stop, [&either] { either.request_stop(); });
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (state->limit) {
        // The predicate is never true, so spurious wake-ups are ignored and only a stop or the
        // limit ends the wait.
        cv.wait_until(lock, either.get_token(), *state->limit, [] { return false; });
    } else {
        cv.wait(lock, either.get_token(), [] { return false; });
    }
    return Done();
}

} // namespace orbisend::psyclient
