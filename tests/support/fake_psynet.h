#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/service_settings.h"

namespace orbisend::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

// An HTTP call as the fake received it; header names as sent.
struct PsyHttpCall
{
    std::string method;
    std::string path;
    FakeHeaders headers;
    std::string body;

    // First header with this name, compared case-insensitively.
    std::optional<std::string> Header(std::string_view name) const;
};

// The upgrade request of a channel connection; header names as sent.
struct PsyUpgrade
{
    std::string target;
    FakeHeaders headers;
};

// A request frame received on a channel.
struct PsyChannelRequest
{
    std::string raw;
    FakeHeaders headers; // in the order sent, names and values trimmed
    std::string service;
    std::string requestID;
    std::string body;
};

// Certificate and key files for serving wss://.
struct FakeTlsIdentity
{
    std::string certFile;
    std::string keyFile;
};

// How a FakePsyNet serves and how hard it is on breaches.
struct FakePsyNetOptions
{
    // Serve the channel as wss:// (at "localhost") with this certificate.
    std::optional<FakeTlsIdentity> channelTls{};
    // Serve the RPC endpoint as https://127.0.0.1 with this certificate.
    std::optional<FakeTlsIdentity> rpcTls{};
    // A call or request frame that breaks the protocol gets an error reply instead of a normal answer.
    bool strict = false;
    // Told of every breach as it is recorded (on the fake's server threads).
    std::function<void(const std::string&)> onViolation{};
};

// An in-process PsyNet on 127.0.0.1 with ephemeral ports: the HTTP RPC endpoint (cpp-httplib) and the
// WebSocket channel (Beast). It checks everything a game client must send (signatures, headers, the
// authentication body, frame layout) and records each breach in Violations(), which a test expects
// empty. Replies are scriptable per HTTP call and per channel service; defaults give a working session.
class FakePsyNet final
{
public:
    // 32 characters, like the real key.
    static constexpr std::string_view kSigningKey = "fake-psynet-signing-key-32-chars";
    static constexpr std::string_view kPsyToken = "fake-psy-token-7d1c";
    static constexpr std::string_view kSessionID = "fake-session-4b2a";
    static constexpr std::string_view kGameVersion = "260506.26700.517210";
    static constexpr std::string_view kBuildID = "-1652286008";

    // With `channelTls`, the channel is served as wss:// (at "localhost") with that certificate.
    explicit FakePsyNet(std::optional<FakeTlsIdentity> channelTls = std::nullopt);
    explicit FakePsyNet(FakePsyNetOptions options);
    ~FakePsyNet();
    FakePsyNet(const FakePsyNet&) = delete;
    FakePsyNet& operator=(const FakePsyNet&) = delete;

    // Service settings with PsyNetRpcBase and PsyNetSigningKey pointing at this fake.
    config::ServiceSettings Settings() const;
    std::string RpcBase() const;    // "http://127.0.0.1:<port>/rpc" ("https" with rpcTls)
    std::string ChannelURL() const; // what a successful authentication hands out as "PerConURLv2"

    // The reply to authentication calls: status and body. The default is a 200 whose "Result" names
    // this fake's channel and credentials (AuthResult()).
    void SetAuthReply(int status, std::string body);
    nlohmann::json AuthResult() const;
    // Judges the ticket and account id of each authentication call; a returned text refuses the call
    // with a PsyNet error carrying that text. Without a check every ticket is taken.
    using TicketCheck = std::function<std::optional<std::string>(const std::string& ticket, const std::string& accountID)>;
    void SetTicketCheck(TicketCheck check);

    // Frames sent back for a request of `service`; an empty list sends nothing.
    using RequestHandler = std::function<std::vector<std::string>(const PsyChannelRequest&)>;
    void SetHandler(const std::string& service, RequestHandler handler);
    // The default match-history handler answers with this "Result" ({"Matches":[]} until set).
    void SetMatchHistoryResult(nlohmann::json result);
    // The default profile handler answers each requested id with its entry here, or an offline player.
    void SetProfile(const std::string& playerID, nlohmann::json playerData);
    // Answer "PsyPing" frames with a pong (the default) or stay silent.
    void SetAnswerPings(bool answer);

    // Sends a text frame to every open channel connection.
    void Push(std::string text);
    // Cuts every channel connection without a close frame.
    void DropConnections();

    // "PsyResponseID: <id>\r\n\r\n<body>"
    static std::string ReplyFrame(std::string_view requestID, std::string_view body);
    // A reply frame carrying {"Result": result, "Error": null}.
    static std::string ResultFrame(std::string_view requestID, const nlohmann::json& result);

    std::vector<PsyHttpCall> HttpCalls() const;
    std::vector<PsyUpgrade> Upgrades() const;
    std::vector<PsyChannelRequest> ChannelRequests() const;
    size_t Pings() const;
    std::vector<int> CloseCodes() const; // close codes clients sent, one per closed connection
    size_t OpenConnections() const;
    std::vector<std::string> Violations() const;

    // Waits until `ready` holds; it is re-checked whenever the fake records something and every 20 ms, so
    // a condition met outside the fake (a client log line) is seen too.
    bool WaitUntil(const std::function<bool()>& ready,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // The signature the fake expects for a body, computed independently of the client.
    static std::string Sign(std::string_view body);

    // Defined with the servers; public only so their connection handlers can name it.
    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace orbisend::testing
