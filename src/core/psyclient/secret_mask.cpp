/*
 * Replaces the string values of chosen JSON members with "***" and copies other text as it stands.
 * MaskJSONValues goes through the text once, stepping over string literals with stringEnd and
 * finding the colon and the value with skipSpace. The text as a whole is not parsed, so cut-off or
 * malformed input still gives a result.
 */
#include "core/psyclient/secret_mask.h"

#include <nlohmann/json.hpp>

#include "core/psyclient/lenient_json.h"

namespace orbisend::psyclient {

namespace {

constexpr std::string_view kSecretMark = "***";

// Index just past the string literal that opens at text[start], or npos when it never ends.
size_t stringEnd(std::string_view text, size_t start)
{
    for (size_t i = start + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Skips the escaped character, so the quote in \" does not end the literal.
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

size_t skipSpace(std::string_view text, size_t i)
{
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) {
        ++i;
    }
    return i;
}

} // namespace

std::string MaskJSONValues(std::string_view text, std::initializer_list<std::string_view> keys)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        const size_t keyEnd = stringEnd(text, i);
        if (keyEnd == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        const std::string_view keyToken = text.substr(i, keyEnd - i);
        out.append(keyToken);
        i = keyEnd;
        const size_t colon = skipSpace(text, keyEnd);
        // A literal with no colon after it is a value or an array element, not a member name.
        if (colon >= text.size() || text[colon] != ':') {
            continue;
        }
        // Escapes count: "Psy\u0054oken" names the same member as "PsyToken" once decoded.
        std::string key;
        try {
            key = nlohmann::json::parse(keyToken).get<std::string>();
        } catch (const nlohmann::json::exception&) {
            // A literal the parser rejects is compared by its raw text between the quotes.
            key = keyToken.substr(1, keyToken.size() - 2);
        }
        bool secret = false;
        for (std::string_view k : keys) {
            secret = secret || EqualFoldASCII(key, k);
        }
        const size_t value = skipSpace(text, colon + 1);
        // For other members the scan goes on right after the name, so members inside a nested
        // object are examined too.
        if (!secret || value >= text.size() || text[value] != '"') {
            continue;
        }
        // Keeps the colon and spacing: "PsyToken" : "abc" becomes "PsyToken" : "***" when that key
        // is listed.
        out.append(text.substr(keyEnd, value - keyEnd));
        out += '"';
        out += kSecretMark;
        out += '"';
        const size_t valueEnd = stringEnd(text, value);
        // A value without a closing quote is masked through to the end of the text.
        i = valueEnd == std::string_view::npos ? text.size() : valueEnd;
    }
    return out;
}

} // namespace orbisend::psyclient
