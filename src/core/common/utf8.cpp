/*
 * Decodes UTF-8 one sequence at a time and builds two kinds of plain text from outside input.
 * PrintableLine walks the text with DecodeRune, whose length result moves it on by at least one
 * byte even over invalid input. PercentEncode works on single bytes and needs no decoding.
 */
#include "core/common/utf8.h"

#include <algorithm>

namespace orbisend {

std::pair<std::int32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::int32_t cp = 0;
    std::int32_t minimum = 0;
    if (b0 < 0x80) {
        return {b0, 1};
    } else if ((b0 & 0xE0) == 0xC0) {
        // `minimum` is the smallest code point that needs this many bytes; a smaller result is an
        // overlong form.
        len = 2, cp = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, minimum = 0x10000;
    } else {
        return {-1, 1};
    }
    if (i + len > s.size()) {
        return {-1, 1};
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return {-1, 1};
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // C0 80, for instance, decodes to 0, below its minimum of 0x80, and is refused.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return {-1, 1};
    }
    return {cp, len};
}

std::string PrintableLine(std::string_view text, std::size_t maxBytes)
{
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD
    std::string out;
    out.reserve(std::min(text.size(), maxBytes));
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, len] = DecodeRune(text, i);
        std::string_view piece = text.substr(i, len);
        if (cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r') {
            piece = " ";
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) // an invalid byte (-1) as well
                   || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
            piece = kReplacement;
        }
        // Measured on what is written, not on what was read: a replaced byte takes three. With
        // maxBytes 4, "ab" and an ESC would need 5, so the result is "ab".
        if (out.size() + piece.size() > maxBytes) {
            break;
        }
        out += piece;
        i += len;
    }
    return out;
}

std::string PercentEncode(std::string_view text, std::string_view alsoPlain)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, so that a byte above 0x7F gives a table index from 0 to 15 below: 0xE9 becomes
        // "%E9".
        const auto b = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
                                || c == '.' || c == '_' || c == '~';
        if (unreserved || alsoPlain.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

} // namespace orbisend
