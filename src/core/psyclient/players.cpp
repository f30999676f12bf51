/*
 * Converts a player's profile and presence between JSON and PlayerData, with the same four keys in
 * both directions.
 */
#include "core/psyclient/players.h"

#include "core/psyclient/lenient_json.h"

namespace orbisend::psyclient {

Status FromJSON(const nlohmann::json& j, PlayerData& out)
{
    // The reset clears values from an earlier decode, which absent keys would otherwise leave in
    // place.
    out = {};
    FieldReader r(j, "PlayerData");
    r.Text("PlayerID", out.PlayerID);
    r.Text("PlayerName", out.PlayerName);
    r.Text("PresenceState", out.PresenceState);
    r.Text("PresenceInfo", out.PresenceInfo);
    return r.Finish();
}

void to_json(nlohmann::ordered_json& j, const PlayerData& d)
{
    j = nlohmann::ordered_json::object();
    j["PlayerID"] = d.PlayerID;
    j["PlayerName"] = d.PlayerName;
    j["PresenceState"] = d.PresenceState;
    j["PresenceInfo"] = d.PresenceInfo;
}

} // namespace orbisend::psyclient
