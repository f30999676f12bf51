#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/accounts/auth.h"
#include "core/common/error.h"
#include "core/config/record_members.h"
#include "core/psyclient/playerid.h"

// A player identifier is stored as its text.
template <> struct orbisend::config::CustomCodec<orbisend::psyclient::PlayerID>
{
    static nlohmann::ordered_json Encode(const psyclient::PlayerID& id) { return id.String(); }
    static Status Decode(const nlohmann::json& j, psyclient::PlayerID& id)
    {
        if (!j.is_string()) {
            return Fail("cannot decode JSON " + std::string(j.type_name()) + " as a player identifier");
        }
        id = psyclient::PlayerID(j.get<std::string>());
        return {};
    }
};

namespace orbisend::accounts {

// The player of one account: display name, Epic sign-in and game-service identifier.
class Player final
{
public:
    Player() = default;
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    std::string PlayerName;                      // "Player" until the game service tells the real one
    std::unique_ptr<accounts::Auth> Auth;        // owned
    std::optional<psyclient::PlayerID> PlayerID; // known once the player was authenticated
    std::atomic<bool> LastCheckOnline{false};    // not stored

    template <class Self, class V> static void ListMembers(Self& self, V&& v)
    {
        v("PlayerName", "player_name", self.PlayerName);
        v("Auth", "auth", self.Auth);
        v("PlayerID", "player_id", self.PlayerID, config::kOmitEmpty);
    }
};

// Named "Player", with a new sign-in for `profileId`.
std::unique_ptr<Player> NewPlayer(std::int64_t profileId);

void to_json(nlohmann::ordered_json& j, const Player& player);
[[nodiscard]] Status FromJSON(const nlohmann::json& j, Player& player);

} // namespace orbisend::accounts
