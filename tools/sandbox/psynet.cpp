/*
 * Generates the player's match history and feeds it to the fake PsyNet server. The player's
 * ratings run through MMR: a walk goes from match to match, and tier, division and mu values are
 * worked out from it. The matches live in world, newest first, under the sandbox lock; the history
 * is built from a copy and published with the lock released. setUpPsyNet publishes the first
 * history and accepts the EOS tokens that the Epic side issued, and addRankedMatch later adds a
 * match and publishes again.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "sandbox_internal.h"

namespace orbisend::sandbox {

namespace {

// The other players of every match.
constexpr std::array<std::pair<const char*, const char*>, 3> others = {{
    {"Epic|0f9e8d7c6b5a49382716aabbccddeeff|0", "Kestrel"},
    {"Steam|76561198000000001|0", "ember_drift"},
    {"PS4|nova_flare|0", "nova_flare"},
}};

// Where each playlist's walk starts (MMR): near a division's edge, so that the first matches move the rank.
int startMmr(int playlist)
{
    // Playlist 10 starts at 888, tier 14 division 0: a win to 899 gives division 1, a loss to 879
    // drops to tier 13 division 3. Playlist 13 at 1054 goes from tier 16 division 3 to tier 17
    // division 0 with a win.
    switch (playlist) {
    case 10:
        return 888;
    case 11:
        return 1013;
    case 13:
        return 1054;
    default:
        return 700;
    }
}

// The sandbox's own ranks: a tier every 60 MMR from 100 on, four divisions of 15 in each.
std::pair<int, int> rankOf(int mmr)
{
    // MMR under 100 counts as 100, which keeps the tier at 1 or more; the top is capped at 22.
    // Divisions are 0 to 3. For 1013, above is 913: tier 913 / 60 + 1 = 16 and division 13 / 15 =
    // 0.
    const int above = std::max(0, mmr - 100);
    return {std::min(22, above / 60 + 1), std::min(3, above % 60 / 15)};
}

double muOf(int mmr) { return (mmr - 100) / 20.0; }
// Inverse of muOf: 888 gives 39.4, which gives 888 again. Rounding matters, since the double can
// fall just under the whole number and a plain cast would lose a point.
int mmrOf(double mu) { return static_cast<int>(std::lround(mu * 20 + 100)); }

} // namespace

// Continues from the rating reached in the earlier match, so its mu becomes this match's prevMu;
// with none, the walk starts at the playlist's own value.
WorldRating nextRating(int playlist, bool won, const std::optional<WorldRating>& before)
{
    WorldRating r;
    const int from = before ? mmrOf(before->mu) : startMmr(playlist);
    const int to = from + (won ? 11 : -9);
    r.prevMu = muOf(from);
    r.mu = muOf(to);
    std::tie(r.prevTier, r.prevDivision) = rankOf(from);
    std::tie(r.tier, r.division) = rankOf(to);
    // Casual play shows no competitive rating.
    r.valid = playlist == 10 || playlist == 11 || playlist == 13;
    return r;
}

std::vector<WorldMatch> Sandbox::Impl::worldNow() const
{
    std::lock_guard lock(mu);
    return world;
}

// Builds the reply from the list it is given and doesn't read world, so callers can run it without
// the lock. It needs replays to exist, as each match's download address is built from that server.
json Sandbox::Impl::matchHistory(const std::vector<WorldMatch>& matches) const
{
    const std::string me = std::string("Epic|") + FakeEpicServer::kAccountId + "|0";
    json out = json::array();
    for (size_t i = 0; i < matches.size(); ++i) {
        const WorldMatch& m = matches[i];
        const int myTeam = static_cast<int>(i % 2);
        // A win puts the winner on the player's team, a loss on the other: in match 1 the player
        // is on team 1, so a loss makes team 0 the winner.
        const int winner = m.won ? myTeam : 1 - myTeam;
        auto player = [&](const std::string& id, const std::string& name, int team, int score, const json& skills) {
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
                        {"Skills", skills}};
        };
        const WorldRating& r = m.rating;
        const json mySkills = {{"Mu", r.mu},
                               {"Sigma", 2.5},
                               {"Tier", r.tier},
                               {"Division", r.division},
                               {"PrevMu", r.prevMu},
                               {"PrevSigma", 2.6},
                               {"PrevTier", r.prevTier},
                               {"PrevDivision", r.prevDivision},
                               {"bValid", r.valid}};
        const json otherSkills = {{"Mu", 30.5}, {"Sigma", 2.5}, {"Tier", 14}, {"Division", 2}, {"bValid", true}};
        json players = json::array({player(me, kPlayerName, myTeam, 612, mySkills)});
        // With the player on team i % 2, the other three land on the opposite, the same and the
        // opposite team, giving two against two.
        for (size_t k = 0; k < others.size(); ++k) {
            players.push_back(player(others[k].first,
                                     others[k].second,
                                     static_cast<int>((i + k + 1) % 2),
                                     300 + 40 * static_cast<int>(k),
                                     otherSkills));
        }
        out.push_back({{"ReplayUrl", replays->BaseURL() + "/replays/" + m.guid + ".replay"},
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
    return {{"Matches", out}, {"HasMore", false}};
}

json Sandbox::Impl::addRankedMatch()
{
    std::vector<WorldMatch> matches;
    WorldMatch m;
    {
        std::lock_guard lock(mu);
        // world is newest first, so the first hit is the latest match of this playlist.
        const auto last =
            std::find_if(world.begin(), world.end(), [](const WorldMatch& w) { return w.playlist == 11; });
        m.rating = nextRating(11, true, last == world.end() ? std::nullopt : std::optional<WorldRating>(last->rating));
        // Up to just past the next division's edge, whatever the walk gave.
        const int from = mmrOf(m.rating.prevMu);
        // A win alone can stay inside the division: from 1000 it reaches 1011, still tier 16
        // division 0. The second term takes the next edge, 1015, plus 2, so the match ends at 1017
        // in division 1. From 1013 the win's 1024 is already further and is kept.
        const int to = std::max(mmrOf(m.rating.mu), (from - 100) / 15 * 15 + 15 + 100 + 2);
        m.rating.mu = muOf(to);
        std::tie(m.rating.tier, m.rating.division) = rankOf(to);
        char guid[33];
        // Eight fixed characters and three eight-digit fields make 32, plus the terminator: 33.
        // The match count sets one addition apart from the next.
        std::snprintf(
            guid, sizeof guid, "5A4DB0C5%08X%08X%08X", static_cast<unsigned>(world.size() + 1), 0xBEEFu, 0x77u);
        m.guid = guid;
        m.timestamp =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        m.playlist = 11;
        m.won = true;
        world.insert(world.begin(), m);
        // matchHistory and the PsyNet call below work on this copy with the lock released,
        // following the lock order that record() also keeps.
        matches = world;
    }
    psynet->SetMatchHistoryResult(matchHistory(matches));
    log("psynet",
        "a new Ranked Doubles match " + m.guid + ": MMR " + std::to_string(mmrOf(m.rating.prevMu)) + " -> "
            + std::to_string(mmrOf(m.rating.mu)));
    return {{"guid", m.guid}, {"mmr", mmrOf(m.rating.mu)}, {"tier", m.rating.tier}, {"division", m.rating.division}};
}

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
    // nullopt accepts the ticket, a text refuses it with that reason. authCalls counts refused
    // attempts too.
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
    psynet->SetProfile(
        me, {{"PlayerID", me}, {"PlayerName", kPlayerName}, {"PresenceState", "Offline"}, {"PresenceInfo", ""}});
    psynet->SetProfile(others[0].first,
                       {{"PlayerID", others[0].first},
                        {"PlayerName", others[0].second},
                        {"PresenceState", "Online"},
                        {"PresenceInfo", "In Match"}});

    psynet->SetMatchHistoryResult(matchHistory(worldNow()));
}

} // namespace orbisend::sandbox
