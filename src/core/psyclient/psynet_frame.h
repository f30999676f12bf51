#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/error.h"

// The game service's message formats: the reply envelope shared by its HTTP calls and its channel, and
// the channel's text frames (header lines, an empty line, then a JSON body or nothing).
namespace orbisend::psyclient {

// An error object of the service. Its text is "<Type>: <Message>".
struct PsyNetError
{
    std::string Type;
    std::string Message;

    orbisend::Error ToError() const { return orbisend::Error(Type + ": " + Message); }
    bool operator==(const PsyNetError&) const = default;
};

// A decoded reply: "Result" kept as raw JSON (absent when the key is missing, a null value when null)
// and "Error" when present and not null.
struct PsyResponse
{
    std::string ResponseID;
    std::optional<nlohmann::json> Result;
    std::optional<PsyNetError> Error;
};

using FrameHeaders = std::vector<std::pair<std::string, std::string>>;

// The whole text of the keep-alive ping: "PsyPing: \r\n\r\n".
inline constexpr std::string_view kPingFrame = "PsyPing: \r\n\r\n";

// A pong is any message that starts with these 8 bytes.
bool IsPong(std::string_view message);

// One line "<name>: <value>\r\n" per header, "\r\n", then the body. With a body, "PsySig" carrying its
// signature is added to the headers.
[[nodiscard]] Result<std::string>
BuildMessage(FrameHeaders headers, const std::optional<nlohmann::ordered_json>& body, std::string_view signingKey);

// Splits a received frame into headers and body and decodes the body as a reply. ResponseID always comes
// from the "PsyResponseID" header line (empty without one), never from the body.
[[nodiscard]] Result<PsyResponse> ParseMessage(std::string_view text);

// The reply envelope from JSON text (the HTTP calls' whole body, or a frame's body).
[[nodiscard]] Result<PsyResponse> DecodeEnvelope(std::string_view text);

// Header lines of a frame, names and values trimmed; a later line with the same name wins. Lines without
// ":" are skipped. Fails when the text has no "\r\n\r\n"; `bodyOut` receives the text after it.
[[nodiscard]] Result<FrameHeaders> ParseFrameHeaders(std::string_view text, std::string_view* bodyOut = nullptr);

} // namespace orbisend::psyclient
