#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "core/common/error.h"
#include "core/psyclient/matches.h"
#include "core/psyclient/playerid.h"
#include "core/psyclient/players.h"
#include "core/psyclient/psynet_rpc.h"

// The three steps that connect a player to the game service for one piece of work. Each blocks on
// network work.
namespace orbisend::accounts {

class Player;

// Each request on the channel gets this long.
inline constexpr std::chrono::seconds kGameServiceRequestLimit{15};

struct GameServiceSession
{
    std::unique_ptr<psyclient::PsyNetRPC> Channel; // open; the caller closes it
    psyclient::PlayerID ID;                        // "Epic|<account id>|0"
};

// Checks the player's sign-in, gets a valid EOS token and authenticates the player with PsyNet. A player
// with no sign-in left is reset and the error is "no valid authentication token" (code
// autherr::kSignedOut); a sign-in that could not be checked for now keeps everything.
[[nodiscard]] Result<GameServiceSession> GetRPC(Player& player);

// The authenticated player's match history.
[[nodiscard]] Result<std::vector<psyclient::MatchEntry>> GetReplays(psyclient::PsyNetRPC& channel);

// Profiles of `ids`, asked for in order.
[[nodiscard]] Result<std::vector<psyclient::PlayerData>> GetProfiles(psyclient::PsyNetRPC& channel,
                                                                     const std::vector<psyclient::PlayerID>& ids);

} // namespace orbisend::accounts
