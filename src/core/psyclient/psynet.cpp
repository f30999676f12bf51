/*
 * Signs a player in to the game service over HTTP and opens the WebSocket channel that the reply
 * points to. AuthPlayer builds the request, postJSON encodes, signs and sends it and unpacks the
 * reply, and establishSocket dials the address from the reply with its token and session ID.
 * OpenChannel does only the last step, for a caller that already holds those values. Both start
 * the channel before handing it over. HTTP calls and the channels opened from one PsyNet share a
 * request counter and use the same signing key.
 */
#include "core/psyclient/psynet.h"

#include <algorithm>
#include <cctype>

#include "core/common/json_util.h"
#include "core/psyclient/build_id.h"
#include "core/psyclient/lenient_json.h"
#include "core/psyclient/psy_sig.h"
#include "core/psyclient/psynet_frame.h"
#include "core/psyclient/secret_mask.h"

namespace orbisend::psyclient {

namespace {

// The size test comes first because std::equal would otherwise read past the end of a short
// `text`. The casts are needed because std::tolower is undefined for a negative char, which a byte
// above 127 can be.
bool startsWithFold(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// Go's net/http writes header names this way, and the service is used to seeing them so.
std::string canonicalHeaderKey(std::string_view name)
{
    // The first letter and any letter right after a hyphen become upper case and the rest lower
    // case, so "PsyBuildID" turns into "Psybuildid" and "User-Agent" stays as it is.
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (!upper && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        upper = c == '-';
    }
    return out;
}

// Parts are added as given, without escaping: {"Auth", "AuthPlayer", "v2"} appends
// "/Auth/AuthPlayer/v2" to the base.
std::string joinURL(std::string base, std::initializer_list<std::string_view> parts)
{
    for (std::string_view part : parts) {
        base += '/';
        base += part;
    }
    return base;
}

} // namespace

void to_json(nlohmann::ordered_json& j, const AuthPlayerRequest& r)
{
    // Empty fields are written too, so the BuildRegion that AuthPlayer leaves blank goes out as
    // "".
    j = nlohmann::ordered_json::object();
    j["Platform"] = r.Platform;
    j["PlayerName"] = r.PlayerName;
    j["PlayerID"] = r.PlayerID;
    j["Language"] = r.Language;
    j["AuthTicket"] = r.AuthTicket;
    j["BuildRegion"] = r.BuildRegion;
    j["FeatureSet"] = r.FeatureSet;
    j["Device"] = r.Device;
    j["LocalFirstPlayerID"] = r.LocalFirstPlayerID;
    j["bSkipAuth"] = r.SkipAuth;
    j["bSetAsPrimaryAccount"] = r.SetAsPrimaryAccount;
    j["EpicAuthTicket"] = r.EpicAuthTicket;
    j["EpicAccountID"] = r.EpicAccountID;
}

Status FromJSON(const nlohmann::json& j, AuthPlayerResponse& out)
{
    out = {};
    FieldReader r(j, "AuthPlayerResponse");
    r.Flag("IsLastChanceAuthBan", out.IsLastChanceAuthBan);
    r.Text("SessionID", out.SessionID);
    r.Text("VerifiedPlayerName", out.VerifiedPlayerName);
    r.Flag("UseWebSocket", out.UseWebSocket);
    r.Text("PerConURL", out.PerConURL);
    r.Text("PerConURLv2", out.PerConURLv2);
    r.Text("PsyToken", out.PsyToken);
    r.TextList("CountryRestrictions", out.CountryRestrictions);
    return r.Finish();
}

// The counter sits behind a shared_ptr so that channels made in establishSocket can draw from the
// same sequence as the HTTP calls.
PsyNet::PsyNet(config::ServiceSettings serviceSettings, ChannelOptions channelOptions, log::Logger sessionLogger)
    : settings(std::move(serviceSettings))
    , options(channelOptions)
    , requestID(std::make_shared<RequestIDCounter>())
    , logger(std::move(sessionLogger))
    , gameVersion(kGameVersion)
    , featureSet(kFeatureSet)
    , buildID(psyclient::BuildID(kGameVersion))
{
}

std::unique_ptr<PsyNet> NewPsyNet() { return std::make_unique<PsyNet>(config::Services()); }

// Posts one request and decodes the reply into `result`, whose type needs a FromJSON overload.
// Failures after the configuration checks mostly carry a prefix naming the step; an error sent by
// the service itself is passed on without one.
template <class T>
Status PsyNet::postJSON(std::initializer_list<std::string_view> pathParts,
                        const nlohmann::ordered_json& request,
                        T& result,
                        std::stop_token stop)
{
    // Without these nothing useful can be sent, and nothing is.
    if (settings.PsyNetRpcBase.empty()) {
        return Fail("PsyNetRpcBase is not configured");
    }
    if (settings.PsyNetSigningKey.empty()) {
        return Fail("PsyNetSigningKey is not configured");
    }
    const std::string url = joinURL(config::ServiceBaseURL(settings.PsyNetRpcBase), pathParts);
    // The match is exact, so a scheme in capitals is refused here.
    if (!url.starts_with("https://") && !url.starts_with("http://")) {
        return Fail(Error::Wrap("failed to create request: ", Error("unsupported protocol scheme")));
    }

    std::string body;
    try {
        body = EncodeJSON(request);
    } catch (const nlohmann::json::exception& e) {
        return Fail(Error::Wrap("failed to marshal params: ", Error(e.what())));
    }
    // The test avoids masking and cutting the text when Debug is off. Masking runs before cutting,
    // so it sees the whole JSON body.
    if (logger.Enabled(log::Level::Debug)) {
        logger.Log(
            log::Level::Debug,
            "sending http request",
            {{"url", url}, {"body", log::CutOutsideText(MaskJSONValues(body, {"AuthTicket", "EpicAuthTicket"}))}});
    }

    // The signature covers the exact bytes of `body`, so the string must not change between here
    // and its move into the request.
    auto sig = GeneratePsySig(settings.PsyNetSigningKey, body);
    if (!sig) {
        return Fail(Error::Wrap("failed to create request: ", sig.error()));
    }
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    // The request number is drawn here, after the configuration, encoding and signing steps, so a
    // call that fails in one of them uses up no number.
    req.headers = {
        {canonicalHeaderKey("Content-Type"), "application/x-www-form-urlencoded"},
        {canonicalHeaderKey("User-Agent"), "RL Win/" + gameVersion + " gzip (x86_64-pc-win32) curl-7.67.0 Schannel"},
        {canonicalHeaderKey("PsyBuildID"), buildID},
        {canonicalHeaderKey("PsyEnvironment"), "Prod"},
        {canonicalHeaderKey("PsyRequestID"), FormatRequestID(requestID->Next())},
        {canonicalHeaderKey("PsySig"), std::move(*sig)},
    };
    req.body = std::move(body);
    req.stop = std::move(stop);

    auto resp = client.Do(req);
    if (!resp) {
        // The client's error kind decides the prefix: a request that could not be built, a reply
        // that broke off while being read, or, for the rest, a failed send.
        if (resp.error().Is(httperr::kInvalidRequest)) {
            return Fail(Error::Wrap("failed to create request: ", resp.error()));
        }
        if (resp.error().Is(httperr::kReadFailed)) {
            return Fail(Error::Wrap("failed to read response body: ", resp.error()));
        }
        return Fail(Error::Wrap("failed to send request: ", resp.error()));
    }
    // Any status but 200 fails, 201 and 204 included, and the body is then not decoded.
    if (resp->status != 200) {
        return Fail("unexpected status: " + resp->statusLine);
    }
    if (logger.Enabled(log::Level::Debug)) {
        logger.Log(log::Level::Debug,
                   "received http response",
                   {{"status", resp->statusLine},
                    {"body", log::CutOutsideText(MaskJSONValues(resp->body, {"PsyToken", "SessionID"}))}});
    }

    auto envelope = DecodeEnvelope(resp->body);
    if (!envelope) {
        return Fail(Error::Wrap("failed to unmarshal wrapper: ", envelope.error()));
    }
    // An error in the envelope wins over a result, so `result` stays untouched when both are
    // there.
    if (envelope->Error) {
        return Fail(envelope->Error->ToError());
    }
    // An envelope without a result gets the same text as cut-off JSON, matching what ParseJSON
    // reports for empty input.
    if (!envelope->Result) {
        return Fail(Error::Wrap("failed to unmarshal result: ", Error("unexpected end of JSON input")));
    }
    if (auto st = FromJSON(*envelope->Result, result); !st) {
        return Fail(Error::Wrap("failed to unmarshal result: ", st.error()));
    }
    return {};
}

Result<std::unique_ptr<PsyNetRPC>> PsyNet::AuthPlayer(std::string_view ticket,
                                                      std::string_view accountID,
                                                      std::string_view playerName,
                                                      std::stop_token stop)
{
    // The request carries the account in two forms: for account abc, PlayerID and EpicAccountID
    // are the bare "abc", while LocalFirstPlayerID is "Epic|abc|0". The ticket likewise fills both
    // AuthTicket and EpicAuthTicket.
    const PlayerID localPlayerID = NewPlayerID(Platform(kPlatformEpic), accountID);
    AuthPlayerRequest request{
        .Platform = std::string(kPlatformEpic),
        .PlayerName = std::string(playerName),
        .PlayerID = std::string(accountID),
        .Language = "INT",
        .AuthTicket = std::string(ticket),
        .BuildRegion = "",
        .FeatureSet = featureSet,
        .Device = "PC",
        .LocalFirstPlayerID = localPlayerID,
        .SkipAuth = false,
        .SetAsPrimaryAccount = true,
        .EpicAuthTicket = std::string(ticket),
        .EpicAccountID = std::string(accountID),
    };
    AuthPlayerResponse response;
    if (auto st = postJSON({"Auth", "AuthPlayer", "v2"}, request, response, stop); !st) {
        return Fail(Error::Wrap("failed to authenticate player: ", st.error()));
    }
    // The channel address is taken from PerConURLv2, not PerConURL. A reply without that key still
    // decodes and leaves it empty, so the problem shows up in establishSocket instead.
    auto channel = establishSocket(response.PerConURLv2, localPlayerID, response.PsyToken, response.SessionID);
    if (!channel) {
        return Fail(Error::Wrap("failed to establish websocket: ", channel.error()));
    }
    (*channel)->Start();
    return channel;
}

Result<std::unique_ptr<PsyNetRPC>> PsyNet::OpenChannel(std::string_view url,
                                                       const PlayerID& localPlayerID,
                                                       std::string_view psyToken,
                                                       std::string_view sessionID)
{
    auto channel = establishSocket(url, localPlayerID, psyToken, sessionID);
    if (!channel) {
        return Fail(Error::Wrap("failed to establish websocket: ", channel.error()));
    }
    (*channel)->Start();
    return channel;
}

// Returns a connected channel that is not yet running; the caller must call Start() on it.
Result<std::unique_ptr<PsyNetRPC>> PsyNet::establishSocket(std::string_view url,
                                                           const PlayerID& localPlayerID,
                                                           std::string_view psyToken,
                                                           std::string_view sessionID)
{
    logger.Log(log::Level::Debug, "establishing websocket connection", {{"url", url}});
    // OpenChannel gets here without passing through postJSON, so the key is checked again before
    // it is handed to the channel.
    if (settings.PsyNetSigningKey.empty()) {
        return Fail("PsyNetSigningKey is not configured");
    }
    // The upgrade request carries the session's token: a service reached over TLS must not have it
    // sent in the clear to whatever channel address its reply names.
    if (startsWithFold(config::ServiceBaseURL(settings.PsyNetRpcBase), "https://") && !startsWithFold(url, "wss://")) {
        return Fail("refusing to send the channel credentials over an unencrypted connection (the service "
                    "is reached over https, the channel address is not wss://)");
    }
    WsDialOptions dial;
    dial.headers = {
        {"PsyBuildID", buildID},
        {"User-Agent", "RL Win/" + gameVersion + " gzip"},
        {"PsyEnvironment", "Prod"},
        {"PsyToken", std::string(psyToken)},
        {"PsySessionID", std::string(sessionID)},
    };
    dial.dialTimeout = options.dialTimeout;
    dial.closeTimeout = options.closeTimeout;
    auto conn = WsConnection::Dial(url, dial);
    if (!conn) {
        return Fail(Error::Wrap("failed to dial websocket: ", conn.error()));
    }
    // The connection is moved into the channel, which takes over its ownership.
    return std::make_unique<PsyNetRPC>(
        std::move(*conn), localPlayerID, requestID, settings.PsyNetSigningKey, logger, options);
}

} // namespace orbisend::psyclient
