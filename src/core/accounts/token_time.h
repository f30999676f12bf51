#pragma once

#include <chrono>
#include <string_view>

#include "core/common/error.h"

namespace orbisend::accounts {

// Tokens count as expired this long before the expiry they carry, so a token handed out is still good
// for the work that follows.
inline constexpr std::chrono::minutes kTokenExpiryMargin{15};

// An RFC 3339 date-time as Epic writes it ("2024-05-01T12:00:00.000Z", or with a "+hh:mm" offset).
[[nodiscard]] Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

// True while `now` is before `expiresAt` less the margin. An unparsable expiry counts as expired:
// it logs DEBUG "Failed to parse expire date:" and uses `now` instead.
bool IsBeforeExpiry(std::string_view expiresAt,
                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace orbisend::accounts
