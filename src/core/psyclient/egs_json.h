#pragma once

#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/psyclient/lenient_json.h"

// Reply decoding for the Epic account services client (internal to it).
namespace orbisend::psyclient {

// A reply body as JSON; the error never quotes the body, which for a token reply holds secrets.
[[nodiscard]] Result<nlohmann::json> ParseReplyJSON(std::string_view body);

template <class T> [[nodiscard]] Result<T> DecodeReply(std::string_view body)
{
    auto parsed = ParseReplyJSON(body);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    T out{};
    if (auto ok = FromJSON(*parsed, out); !ok) {
        return std::unexpected(ok.error());
    }
    return out;
}

} // namespace orbisend::psyclient
