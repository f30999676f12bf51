#include "core/accounts/player.h"

#include "core/common/logger.h"

namespace orbisend::accounts {

std::unique_ptr<Player> NewPlayer(std::int64_t profileId)
{
    FuncDebug();
    auto player = std::make_unique<Player>();
    player->PlayerName = "Player";
    player->Auth = NewAuth(profileId);
    return player;
}

void to_json(nlohmann::ordered_json& j, const Player& player) { j = config::EncodeValue(player); }

Status FromJSON(const nlohmann::json& j, Player& player) { return config::DecodeValue(j, player); }

} // namespace orbisend::accounts
