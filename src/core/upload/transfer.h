#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/psyclient/http_client.h"

// Limits every upload-side transfer shares, so that no transfer can hang an upload run.
namespace orbisend::upload {

struct TransferLimits
{
    // Defined out of line: GCC 12 otherwise reports the empty stop token of every inlined default
    // construction as "maybe uninitialized" when it unwinds the options that hold it.
    TransferLimits();

    // Total time of one download or upload (the connection included).
    std::chrono::milliseconds total{std::chrono::minutes(10)};
    std::chrono::milliseconds connect{std::chrono::seconds(30)};
    // Slower than lowSpeedBytes per second for lowSpeedTime: the peer is taken as stalled.
    long lowSpeedBytes = 1;
    std::chrono::seconds lowSpeedTime{60};
    // Stopping the run abandons transfers and waits in flight.
    std::stop_token stop{};
};

// An HTTP client with the stall guards of `limits`.
psyclient::HttpClientOptions ClientOptions(const TransferLimits& limits);

// Waits `duration` unless `stop` is requested first; false when stopped.
bool SleepFor(std::chrono::milliseconds duration, std::stop_token stop);

// Outside text quoted in an error or a log line, cut to 1 KiB at a character boundary.
std::string CapText(std::string_view text);

} // namespace orbisend::upload
