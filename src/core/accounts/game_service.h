#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <vector>

#include "core/common/error.h"
#include "core/psyclient/matches.h"
#include "core/psyclient/playerid.h"
#include "core/psyclient/players.h"
#include "core/psyclient/psynet_rpc.h"

// The three steps that connect a sign-in to the game service for one piece of work. Each blocks on
// network work. The player drives them; nothing here knows the player.
namespace orbisend::accounts {

class Auth;

// Each request on the channel gets this long.
inline constexpr std::chrono::seconds kGameServiceRequestLimit{15};

struct GameServiceSession
{
    std::unique_ptr<psyclient::PsyNetRPC> Channel; // open; the caller closes it
    psyclient::PlayerID ID;                        // "Epic|<account id>|0"
};

// Gets a valid EOS token from `auth` and authenticates its account with PsyNet. The caller has checked
// the sign-in (the player does, and resets itself when none is left). `stop`, here and below, abandons
// the request in flight.
[[nodiscard]] Result<GameServiceSession> ConnectGameService(Auth& auth, std::stop_token stop = {});

// The authenticated player's match history.
[[nodiscard]] Result<std::vector<psyclient::MatchEntry>> GetReplays(psyclient::PsyNetRPC& channel,
                                                                    std::stop_token stop = {});

// Profiles of `ids`, asked for in order.
[[nodiscard]] Result<std::vector<psyclient::PlayerData>>
GetProfiles(psyclient::PsyNetRPC& channel, const std::vector<psyclient::PlayerID>& ids, std::stop_token stop = {});

} // namespace orbisend::accounts
