#pragma once

#include <compare>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/common/error.h"

namespace orbisend::psyclient {

// The platform name in player identifiers; the program's own players are always on Epic.
inline constexpr std::string_view kPlatformEpic = "Epic";

class Platform
{
public:
    Platform() = default;
    explicit Platform(std::string_view name)
        : text(name)
    {
    }

    const std::string& String() const { return text; }
    auto operator<=>(const Platform&) const = default;

private:
    std::string text;
};

// A platform-qualified player identifier, "<platform>|<platform account id>|0". Identifiers received
// from the game service are kept exactly as they come.
class PlayerID
{
public:
    PlayerID() = default;
    explicit PlayerID(std::string_view id)
        : text(id)
    {
    }

    const std::string& String() const { return text; }
    bool Empty() const { return text.empty(); }
    auto operator<=>(const PlayerID&) const = default;

private:
    std::string text;
};

// "Epic|abc|0" for Epic account abc.
PlayerID NewPlayerID(const Platform& platform, std::string_view accountID);

// A player identifier is a JSON string; null reads as empty.
void to_json(nlohmann::ordered_json& j, const PlayerID& id);
void to_json(nlohmann::json& j, const PlayerID& id);
[[nodiscard]] Status FromJSON(const nlohmann::json& j, PlayerID& out);

} // namespace orbisend::psyclient

template <> struct std::hash<orbisend::psyclient::PlayerID>
{
    size_t operator()(const orbisend::psyclient::PlayerID& id) const noexcept
    {
        return std::hash<std::string>{}(id.String());
    }
};
