#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/common/error.h"

namespace orbisend::psyclient {

// The presence value that means the player is in the game; compared exactly, case included.
inline constexpr std::string_view kPresenceOnline = "Online";

// A player's profile and presence.
struct PlayerData
{
    std::string PlayerID; // platform-qualified, as received
    std::string PlayerName;
    std::string PresenceState;
    std::string PresenceInfo;

    bool IsOnline() const { return PresenceState == kPresenceOnline; }
    bool operator==(const PlayerData&) const = default;
};

[[nodiscard]] Status FromJSON(const nlohmann::json& j, PlayerData& out);
void to_json(nlohmann::ordered_json& j, const PlayerData& data);

} // namespace orbisend::psyclient
