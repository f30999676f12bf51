#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace orbisend::psyclient {

// Request numbering shared by a session and the channel it opens, so the HTTP call is 0 and the
// channel's first request 1.
class RequestIDCounter final
{
public:
    // The value before the increase.
    int64_t Next() { return value.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<int64_t> value{0};
};

// "PsyNetMessage_X_<n>"
std::string FormatRequestID(int64_t number);

} // namespace orbisend::psyclient
