#pragma once

#include <string>
#include <string_view>

#include "core/common/error.h"

namespace orbisend::psyclient {

// The request signature: HMAC-SHA256 keyed with the signing key's bytes as they are, over "-" followed
// by the exact body bytes, in padded standard Base64. An empty key fails: nothing may go out unsigned.
[[nodiscard]] Result<std::string> GeneratePsySig(std::string_view signingKey, std::string_view body);

} // namespace orbisend::psyclient
