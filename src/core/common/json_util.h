#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/common/error.h"

namespace orbisend {

// Containers nested deeper than this are refused while parsing: outside input (files, replies, frames)
// must not be able to exhaust the stack of whatever walks the value afterwards.
inline constexpr int kMaxJSONDepth = 64;

// Every JSON decode of outside input goes through these. They never throw; they refuse nesting deeper
// than kMaxJSONDepth; and their error texts name the place (line and column) but never quote the input,
// which may hold tokens and keys. DecodeJSON wants exactly one value with nothing but white space after
// it. ReadJSONValue reads the first value of a stream and leaves what follows unread.
[[nodiscard]] Result<nlohmann::json> DecodeJSON(std::string_view text);
[[nodiscard]] Result<nlohmann::ordered_json> DecodeOrderedJSON(std::string_view text);
[[nodiscard]] Result<nlohmann::json> ReadJSONValue(std::istream& in);

// The text of a library JSON error without the library's "[json.exception...]" tag and without anything
// quoted from the input (the "; last read: ..." tail, the digits of an overflowing number).
std::string JSONErrorText(const nlohmann::json::exception& e);

// Everything the program writes uses these rules: members in insertion (declaration) order, `<`, `>`,
// `&`, U+2028 and U+2029 escaped so the text is safe to embed in HTML, invalid UTF-8 replaced.
// indent < 0 gives the compact wire form, otherwise that many spaces per level.
std::string EncodeJSON(const nlohmann::ordered_json& value, int indent = -1);

} // namespace orbisend
