#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orbisend::psyclient {

// CRC-32/BZIP2: polynomial 0x04C11DB7, not reflected, initial value and final xor 0xFFFFFFFF.
uint32_t CRC32BZIP2(std::span<const uint8_t> bytes);

// The text as little-endian UTF-16 code units; invalid UTF-8 becomes U+FFFD.
std::string ToUTF16LE(std::string_view utf8);

// The build identifier a game client of `gameVersion` presents: the checksum of the version in UTF-16LE,
// read as a signed 32-bit number, in decimal.
std::string BuildID(std::string_view gameVersion);

} // namespace orbisend::psyclient
