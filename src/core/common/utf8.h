#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace orbisend {

// Decodes the UTF-8 sequence that starts at s[i]: the code point and the sequence's length in bytes, or
// -1 and 1 for a byte that starts no valid sequence (overlong forms, surrogates and values past
// U+10FFFF are invalid). `i` must be less than s.size().
std::pair<std::int32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i);

} // namespace orbisend
