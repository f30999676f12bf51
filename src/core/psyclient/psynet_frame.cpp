/*
 * Builds the channel's signed text frames and turns received text back into replies. On the way
 * out, BuildMessage encodes the body, signs that text and places the headers before it. On the way
 * in, ParseMessage splits the frame with ParseFrameHeaders, hands the body to DecodeEnvelope and
 * then puts the id from the headers in the reply. The functions share no state, and malformed
 * input comes back as an error Result.
 */
#include "core/psyclient/psynet_frame.h"

#include <algorithm>

#include "core/common/json_util.h"
#include "core/psyclient/lenient_json.h"
#include "core/psyclient/psy_sig.h"

namespace orbisend::psyclient {

namespace {

constexpr std::string_view kDelimiter = "\r\n\r\n";
constexpr std::string_view kPongPrefix = "PsyPong:";

std::string_view trimSpace(std::string_view s)
{
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const size_t first = s.find_first_not_of(kSpace);
    // Empty or blank text has no first character to keep, and substr(npos) would throw.
    if (first == std::string_view::npos) {
        return {};
    }
    // For " ab " the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

Status decodeError(const nlohmann::json& j, PsyNetError& out)
{
    out = {};
    FieldReader r(j, "psyNetError");
    r.Text("Type", out.Type);
    r.Text("Message", out.Message);
    return r.Finish();
}

} // namespace

bool IsPong(std::string_view message) { return message.starts_with(kPongPrefix); }

Result<std::string>
BuildMessage(FrameHeaders headers, const std::optional<nlohmann::ordered_json>& body, std::string_view signingKey)
{
    std::string bodyText;
    if (body) {
        try {
            // Encoded once: the same bytes are signed and sent, so the signature fits the body
            // exactly.
            bodyText = EncodeJSON(*body);
        } catch (const nlohmann::json::exception& e) {
            return Fail(Error::Wrap("failed to marshal body: ", Error(e.what())));
        }
        auto sig = GeneratePsySig(signingKey, bodyText);
        if (!sig) {
            return Fail(sig.error());
        }
        // `headers` is this function's own copy, so the caller's list is untouched; the signature
        // becomes the last header line.
        headers.emplace_back("PsySig", std::move(*sig));
    }
    std::string out;
    for (const auto& [name, value] : headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "\r\n";
    out += bodyText;
    return out;
}

Result<FrameHeaders> ParseFrameHeaders(std::string_view text, std::string_view* bodyOut)
{
    // The first delimiter counts, so a body may contain an empty line of its own.
    const size_t delimiter = text.find(kDelimiter);
    if (delimiter == std::string_view::npos) {
        return Fail("message does not contain expected delimiter");
    }
    if (bodyOut != nullptr) {
        *bodyOut = text.substr(delimiter + kDelimiter.size());
    }
    FrameHeaders headers;
    std::string_view head = text.substr(0, delimiter);
    while (true) {
        const size_t end = head.find("\r\n");
        // On the last line `end` is npos and substr takes all that remains; the loop stops after
        // handling it.
        const std::string_view line = head.substr(0, end);
        // Split at the first colon only, so a value may contain more of them.
        if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
            std::string name(trimSpace(line.substr(0, colon)));
            std::string value(trimSpace(line.substr(colon + 1)));
            // Names are compared with case; a repeated one keeps its first position and takes the
            // new value.
            auto same = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
            if (same != headers.end()) {
                same->second = std::move(value);
            } else {
                headers.emplace_back(std::move(name), std::move(value));
            }
        }
        if (end == std::string_view::npos) {
            break;
        }
        head.remove_prefix(end + 2);
    }
    return headers;
}

Result<PsyResponse> DecodeEnvelope(std::string_view text)
{
    auto parsed = ParseJSON(text);
    if (!parsed) {
        return Fail(parsed.error());
    }
    PsyResponse out;
    std::optional<nlohmann::json> error;
    FieldReader r(*parsed, "PsyResponse");
    r.Text("PsyResponseID", out.ResponseID);
    r.Raw("Result", out.Result);
    r.Raw("Error", error);
    if (auto st = r.Finish(); !st) {
        return Fail(st.error());
    }
    if (error && !error->is_null()) {
        PsyNetError e;
        if (auto st = decodeError(*error, e); !st) {
            return Fail(st.error());
        }
        out.Error = std::move(e);
    }
    return out;
}

Result<PsyResponse> ParseMessage(std::string_view text)
{
    std::string_view body;
    auto headers = ParseFrameHeaders(text, &body);
    if (!headers) {
        return Fail(headers.error());
    }
    auto response = DecodeEnvelope(body);
    if (!response) {
        return Fail(Error::Wrap("failed to parse json payload: ", response.error()));
    }
    response->ResponseID.clear();
    // Repeated names are already merged, so at most one entry matches.
    for (const auto& [name, value] : *headers) {
        if (name == "PsyResponseID") {
            response->ResponseID = value;
        }
    }
    return response;
}

} // namespace orbisend::psyclient
