/*
 * Builds platform-qualified player identifiers and converts them to and from plain JSON strings.
 */
#include "core/psyclient/playerid.h"

#include "core/psyclient/lenient_json.h"

namespace orbisend::psyclient {

PlayerID NewPlayerID(const Platform& platform, std::string_view accountID)
{
    // The parts are joined unchecked, so an empty account ID gives "Epic||0".
    std::string id = platform.String();
    id += '|';
    id += accountID;
    id += "|0";
    return PlayerID(id);
}

void to_json(nlohmann::ordered_json& j, const PlayerID& id) { j = id.String(); }

// ordered_json and json are distinct types, so each needs its own overload.
void to_json(nlohmann::json& j, const PlayerID& id) { j = id.String(); }

Status FromJSON(const nlohmann::json& j, PlayerID& out)
{
    if (j.is_null()) {
        out = PlayerID();
        return {};
    }
    // A wrong type fails before `out` is assigned, so it keeps its old value.
    if (!j.is_string()) {
        return Fail("json: cannot unmarshal " + std::string(JSONTypeName(j)) + " into record PlayerID");
    }
    out = PlayerID(j.get<std::string>());
    return {};
}

} // namespace orbisend::psyclient
