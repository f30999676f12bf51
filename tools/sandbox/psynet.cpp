#include <array>

#include "sandbox_internal.h"

namespace orbisend::sandbox {

void Sandbox::Impl::setUpPsyNet()
{
    const testing::FakeTlsIdentity identity{tls.serverCert, tls.serverKey};
    psynet = std::make_unique<FakePsyNet>(testing::FakePsyNetOptions{
        .channelTls = identity,
        .rpcTls = identity,
        .strict = true,
        .onViolation =
            [this](const std::string& what) {
                log("psynet", "PROTOCOL VIOLATION: " + what);
                std::lock_guard lock(mu);
                violations.push_back("psynet: " + what);
            },
    });
    psynet->SetTicketCheck(
        [this](const std::string& ticket, const std::string& accountID) -> std::optional<std::string> {
            bool known = false;
            {
                std::lock_guard lock(mu);
                ++authCalls;
                known = issuedEOSAccess.contains(ticket);
            }
            if (!known) {
                log("psynet", "authentication refused: the ticket is not an EOS access token of this sandbox");
                return "The auth ticket is not valid";
            }
            if (accountID != FakeEpicServer::kAccountId) {
                log("psynet", "authentication refused: account id does not match the ticket");
                return "The account id does not match the ticket";
            }
            log("psynet", "player authenticated");
            return std::nullopt;
        });

    const std::string me = std::string("Epic|") + FakeEpicServer::kAccountId + "|0";
    const std::array<std::pair<const char*, const char*>, 3> others = {{
        {"Epic|0f9e8d7c6b5a49382716aabbccddeeff|0", "Kestrel"},
        {"Steam|76561198000000001|0", "ember_drift"},
        {"PS4|nova_flare|0", "nova_flare"},
    }};
    psynet->SetProfile(
        me, {{"PlayerID", me}, {"PlayerName", kPlayerName}, {"PresenceState", "Offline"}, {"PresenceInfo", ""}});
    psynet->SetProfile(others[0].first,
                       {{"PlayerID", others[0].first},
                        {"PlayerName", others[0].second},
                        {"PresenceState", "Online"},
                        {"PresenceInfo", "In Match"}});

    json matches = json::array();
    for (size_t i = 0; i < world.size(); ++i) {
        const WorldMatch& m = world[i];
        const int myTeam = static_cast<int>(i % 2);
        const int winner = m.won ? myTeam : 1 - myTeam;
        auto player = [&](const std::string& id, const std::string& name, int team, int score) {
            return json{{"PlayerID", id},
                        {"PlayerName", name},
                        {"ConnectTimestamp", m.timestamp - 20},
                        {"JoinTimestamp", m.timestamp - 15},
                        {"LeaveTimestamp", m.timestamp + 330},
                        {"PartyLeaderID", ""},
                        {"InParty", false},
                        {"bAbandoned", false},
                        {"bMvp", score > 500},
                        {"LastTeam", team},
                        {"TeamColor", team == 0 ? "1873FF" : "FF7F00"},
                        {"SecondsPlayed", 300},
                        {"Score", score},
                        {"Goals", score / 200},
                        {"Assists", 1},
                        {"Saves", 2},
                        {"Shots", 3},
                        {"Demolishes", 0},
                        {"OwnGoals", 0},
                        {"Skills", {{"Mu", 30.5}, {"Sigma", 2.5}, {"Tier", 14}, {"Division", 2}, {"bValid", true}}}};
        };
        json players = json::array({player(me, kPlayerName, myTeam, 612)});
        for (size_t k = 0; k < others.size(); ++k) {
            players.push_back(player(
                others[k].first, others[k].second, static_cast<int>((i + k + 1) % 2), 300 + 40 * static_cast<int>(k)));
        }
        matches.push_back({{"ReplayUrl", replays->BaseURL() + "/replays/" + m.guid + ".replay"},
                           {"Match",
                            {{"MatchGUID", m.guid},
                             {"RecordStartTimestamp", m.timestamp},
                             {"MapName", i % 2 == 0 ? "Stadium_P" : "EuroStadium_Night_P"},
                             {"Playlist", m.playlist},
                             {"SecondsPlayed", 300.0},
                             {"OvertimeSecondsPlayed", 0.0},
                             {"WinningTeam", winner},
                             {"Team0Score", winner == 0 ? 3 : 1},
                             {"Team1Score", winner == 1 ? 3 : 1},
                             {"bOverTime", false},
                             {"bNoContest", false},
                             {"bForfeit", false},
                             {"bClubVsClub", false},
                             {"Mutators", json::array()},
                             {"ServerRegion", "EU"},
                             {"Players", players}}}});
    }
    psynet->SetMatchHistoryResult({{"Matches", matches}, {"HasMore", false}});
}

} // namespace orbisend::sandbox
