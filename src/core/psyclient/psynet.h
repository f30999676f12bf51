#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/error.h"
#include "core/common/logger.h"
#include "core/config/service_settings.h"
#include "core/psyclient/http_client.h"
#include "core/psyclient/playerid.h"
#include "core/psyclient/psynet_rpc.h"
#include "core/psyclient/request_id.h"

namespace orbisend::psyclient {

// The game build this client presents itself as.
inline constexpr std::string_view kGameVersion = "260506.26700.517210";
inline constexpr std::string_view kFeatureSet = "PrimeUpdate58_1";

struct AuthPlayerRequest
{
    std::string Platform;
    std::string PlayerName;
    std::string PlayerID;
    std::string Language;
    std::string AuthTicket;
    std::string BuildRegion;
    std::string FeatureSet;
    std::string Device;
    psyclient::PlayerID LocalFirstPlayerID;
    bool SkipAuth = false;           // "bSkipAuth"
    bool SetAsPrimaryAccount = true; // "bSetAsPrimaryAccount"
    std::string EpicAuthTicket;
    std::string EpicAccountID;
};

struct AuthPlayerResponse
{
    bool IsLastChanceAuthBan = false;
    std::string SessionID;
    std::string VerifiedPlayerName;
    bool UseWebSocket = false;
    std::string PerConURL;
    std::string PerConURLv2;
    std::string PsyToken;
    std::vector<std::string> CountryRestrictions;
};

void to_json(nlohmann::ordered_json& j, const AuthPlayerRequest& request);
[[nodiscard]] Status FromJSON(const nlohmann::json& j, AuthPlayerResponse& out);

// A player's session with PsyNet: one signed HTTPS call presents the player's EOS access token and
// yields the address and credentials of the WebSocket channel, which is then opened. Used once: create,
// AuthPlayer, drop; the channel lives on until closed.
class PsyNet final
{
public:
    // The endpoint and signing key come from `settings` (PsyNetRpcBase, PsyNetSigningKey). Records go to
    // `sessionLogger`, by default the process's default logger, which drops this client's DEBUG records.
    explicit PsyNet(config::ServiceSettings settings,
                    ChannelOptions channelOptions = {},
                    log::Logger sessionLogger = log::Default());
    PsyNet(const PsyNet&) = delete;
    PsyNet& operator=(const PsyNet&) = delete;

    // Authenticates the player (the EOS access token and the Epic account id of that token) and gives
    // the open channel, its reader and keep-alive already running. `stop` abandons the authentication
    // request in flight.
    [[nodiscard]] Result<std::unique_ptr<PsyNetRPC>> AuthPlayer(std::string_view ticket,
                                                                std::string_view accountID,
                                                                std::string_view playerName,
                                                                std::stop_token stop = {});

    // The second half of AuthPlayer on its own: dials `url` with the credentials an authentication gave
    // and starts the channel.
    [[nodiscard]] Result<std::unique_ptr<PsyNetRPC>> OpenChannel(std::string_view url,
                                                                 const PlayerID& localPlayerID,
                                                                 std::string_view psyToken,
                                                                 std::string_view sessionID);

    const std::string& GameVersion() const { return gameVersion; }
    const std::string& FeatureSet() const { return featureSet; }
    const std::string& BuildID() const { return buildID; }

private:
    template <class T>
    [[nodiscard]] Status postJSON(std::initializer_list<std::string_view> pathParts,
                                  const nlohmann::ordered_json& request,
                                  T& result,
                                  std::stop_token stop = {});
    [[nodiscard]] Result<std::unique_ptr<PsyNetRPC>> establishSocket(std::string_view url,
                                                                     const PlayerID& localPlayerID,
                                                                     std::string_view psyToken,
                                                                     std::string_view sessionID);

    const config::ServiceSettings settings;
    const ChannelOptions options;
    HttpClient client;
    std::shared_ptr<RequestIDCounter> requestID;
    log::Logger logger;
    std::string gameVersion;
    std::string featureSet;
    std::string buildID;
};

// A session on the process's service settings.
std::unique_ptr<PsyNet> NewPsyNet();

} // namespace orbisend::psyclient
