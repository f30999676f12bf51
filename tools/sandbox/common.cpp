/*
 * Builds fake HTTP replies and synthetic replay files for the sandbox. A replay is derived
 * entirely from its GUID and a magic string: replayBytes writes it, and replayGuid recognizes it
 * by writing it again and comparing, so a change to the format belongs in both. The remaining
 * helpers escape text for HTML and hash bytes to lowercase hex.
 */
#include <array>

#include <openssl/evp.h>

#include "sandbox_internal.h"

namespace orbisend::sandbox {

FakeReply jsonReply(int status, const json& body) { return FakeReply{.status = status, .body = body.dump()}; }

FakeReply textReply(int status, std::string text)
{
    return FakeReply{.status = status, .body = std::move(text), .contentType = "text/plain"};
}

FakeReply htmlReply(int status, std::string html)
{
    return FakeReply{.status = status, .body = std::move(html), .contentType = "text/html; charset=utf-8"};
}

std::string htmlEscape(std::string_view in)
{
    std::string out;
    for (char c : in) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string sha256Hex(std::string_view bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High nibble first: byte 0x3f becomes "3f".
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::string replayBytes(const std::string& guid, const char* magic)
{
    std::string out = std::string(magic) + "\nMatchGUID=" + guid + "\n";
    // Xorshift maps a zero state to zero forever, so the lowest bit is forced on. The filler
    // repeats exactly for the same GUID, which replayGuid relies on.
    unsigned long long x = std::hash<std::string>{}(guid) | 1;
    out.reserve(out.size() + 48 * 1024);
    for (int i = 0; i < 48 * 1024; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out += static_cast<char>(x & 0xff);
    }
    return out;
}

std::optional<std::string> replayGuid(const std::string& content, const char* magic)
{
    const std::string head = std::string(magic) + "\nMatchGUID=";
    if (!content.starts_with(head)) {
        return std::nullopt;
    }
    const size_t end = content.find('\n', head.size());
    if (end == std::string::npos) {
        return std::nullopt;
    }
    std::string guid = content.substr(head.size(), end - head.size());
    // Comparing the whole content, not just the header, means a truncated file or a single changed
    // byte gives nullopt.
    if (content != replayBytes(guid, magic)) {
        return std::nullopt;
    }
    return guid;
}

} // namespace orbisend::sandbox
