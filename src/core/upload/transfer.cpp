/*
 * Turns the shared transfer limits into HTTP client options, and provides a stoppable wait and a
 * cap for quoted outside text.
 */
#include "core/upload/transfer.h"

#include <condition_variable>
#include <mutex>

#include "core/upload/file_name.h"

namespace orbisend::upload {

namespace {
constexpr size_t kMaxQuotedBytes = 1024;
}

TransferLimits::TransferLimits() = default;

// The stop token in `limits` is not copied, so these options alone carry no stop request.
psyclient::HttpClientOptions ClientOptions(const TransferLimits& limits)
{
    psyclient::HttpClientOptions options;
    options.timeout = limits.total;
    options.connectTimeout = limits.connect;
    options.lowSpeedBytes = limits.lowSpeedBytes;
    options.lowSpeedTime = limits.lowSpeedTime;
    return options;
}

bool SleepFor(std::chrono::milliseconds duration, std::stop_token stop)
{
    // Zero or negative waits for nothing, but still returns false if a stop was already requested.
    if (duration <= std::chrono::milliseconds::zero()) {
        return !stop.stop_requested();
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Only a stop request ends the wait early; the predicate is never true otherwise.
    return !cv.wait_for(lock, stop, duration, [] { return false; });
}

std::string CapText(std::string_view text) { return std::string(CutUtf8(text, kMaxQuotedBytes)); }

} // namespace orbisend::upload
