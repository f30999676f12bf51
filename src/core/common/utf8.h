#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace orbisend {

// Decodes the UTF-8 sequence that starts at s[i]: the code point and the sequence's length in bytes, or
// -1 and 1 for a byte that starts no valid sequence (overlong forms, surrogates and values past
// U+10FFFF are invalid). `i` must be less than s.size().
std::pair<std::int32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i);

// Outside text made safe for one line of a terminal or a list, at most `maxBytes` bytes long: tabs and
// line breaks become spaces, every other C0 or C1 control character (ESC and CSI start terminal escape
// sequences), every bidirectional embedding, override or isolate (U+202A to U+202E, U+2066 to U+2069:
// a player's name could otherwise show the rest of the line reversed) and every byte that starts no
// valid UTF-8 sequence becomes U+FFFD, and the text is cut without splitting a sequence.
std::string PrintableLine(std::string_view text, std::size_t maxBytes);

// `text` with every byte but the unreserved ones of a URI (letters, digits, "-._~") and those in
// `alsoPlain` written as "%XX".
std::string PercentEncode(std::string_view text, std::string_view alsoPlain = {});

} // namespace orbisend
