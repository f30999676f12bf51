#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace orbisend::shell {

// Limits of one streamed GET.
struct StreamOptions
{
    std::optional<std::chrono::milliseconds> timeout{}; // total time limit; none: only the stall guards
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    long lowSpeedBytes = 1;                         // a transfer slower than this per second ...
    std::chrono::seconds lowSpeedTime{60};          // ... for this long is aborted
    std::uint64_t maxBytes = 1024 * 1024;           // a longer body fails with errc "too_large"
};

namespace streamerr {
inline constexpr std::string_view kTooLarge = "too_large";
} // namespace streamerr

// Receives the body piece by piece; returning an error aborts the transfer with it.
using BodySink = std::function<Status(std::string_view chunk)>;

// A GET whose body goes to `sink` as it arrives, so a large download never sits in memory. Same
// transport rules as the program's HTTP client: TLS peers and host names verified (SSL_CERT_FILE
// honoured), proxies from the environment, redirects followed but never from https to http. Returns the
// final status code. `stop` aborts the transfer (error code errc::kCanceled).
[[nodiscard]] Result<long> StreamGet(const std::string& url,
                                     const StreamOptions& options,
                                     const BodySink& sink,
                                     std::stop_token stop = {});

} // namespace orbisend::shell
