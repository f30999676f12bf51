/*
 * Derives a build identifier from a version string: the text becomes UTF-16LE bytes, the bytes go
 * through a table-driven CRC, and the result is printed as a signed number. The table is computed
 * at compile time.
 */
#include "core/psyclient/build_id.h"

#include <array>

#include "core/common/utf8.h"

namespace orbisend::psyclient {

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7;

constexpr std::array<uint32_t, 256> makeTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        // The byte sits in the top eight bits because this CRC shifts left. Entry 1 reaches the
        // top bit after seven shifts and ends as kPolynomial itself.
        uint32_t value = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 0x80000000u) != 0 ? (value << 1) ^ kPolynomial : value << 1;
        }
        table[i] = value;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = makeTable();

void appendUnit(std::string& out, uint32_t unit)
{
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>((unit >> 8) & 0xFF);
}

} // namespace

uint32_t CRC32BZIP2(std::span<const uint8_t> bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (const uint8_t b : bytes) {
        crc = (crc << 8) ^ kTable[((crc >> 24) ^ b) & 0xFF];
    }
    return ~crc;
}

std::string ToUTF16LE(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size() * 2);
    for (size_t i = 0; i < utf8.size();) {
        // Invalid bytes become U+FFFD one at a time, as the game's own conversion does.
        auto [rune, len] = DecodeRune(utf8, i);
        const uint32_t cp = rune < 0 ? 0xFFFD : static_cast<uint32_t>(rune);
        if (cp >= 0x10000) {
            // A surrogate pair: U+1F600 gives v = 0xF600, hence the units 0xD83D and 0xDE00.
            const uint32_t v = cp - 0x10000;
            appendUnit(out, 0xD800 + (v >> 10));
            appendUnit(out, 0xDC00 + (v & 0x3FF));
        } else {
            appendUnit(out, cp);
        }
        i += len;
    }
    return out;
}

std::string BuildID(std::string_view gameVersion)
{
    const std::string units = ToUTF16LE(gameVersion);
    const uint32_t crc = CRC32BZIP2(std::span(reinterpret_cast<const uint8_t*>(units.data()), units.size()));
    // The cast makes the upper half of the range negative: 0xFFFFFFFF prints as -1.
    return std::to_string(static_cast<int32_t>(crc));
}

} // namespace orbisend::psyclient
