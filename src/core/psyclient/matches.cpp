#include "core/psyclient/matches.h"

#include "core/psyclient/lenient_json.h"

namespace orbisend::psyclient {

Status FromJSON(const nlohmann::json& j, MatchSkills& out)
{
    out = {};
    FieldReader r(j, "MatchSkills");
    r.Real("Mu", out.Mu);
    r.Real("Sigma", out.Sigma);
    r.Integer("Tier", out.Tier);
    r.Integer("Division", out.Division);
    r.Real("PrevMu", out.PrevMu);
    r.Real("PrevSigma", out.PrevSigma);
    r.Integer("PrevTier", out.PrevTier);
    r.Integer("PrevDivision", out.PrevDivision);
    r.Flag("bValid", out.Valid);
    return r.Finish();
}

Status FromJSON(const nlohmann::json& j, MatchPlayer& out)
{
    out = {};
    FieldReader r(j, "MatchPlayer");
    r.Text("PlayerID", out.PlayerID);
    r.Text("PlayerName", out.PlayerName);
    r.Integer("ConnectTimestamp", out.ConnectTimestamp);
    r.Integer("JoinTimestamp", out.JoinTimestamp);
    r.Integer("LeaveTimestamp", out.LeaveTimestamp);
    r.Text("PartyLeaderID", out.PartyLeaderID);
    r.Flag("InParty", out.InParty);
    r.Flag("bAbandoned", out.Abandoned);
    r.Flag("bMvp", out.MVP);
    r.Integer("LastTeam", out.LastTeam);
    r.Text("TeamColor", out.TeamColor);
    r.Real("SecondsPlayed", out.SecondsPlayed);
    r.Integer("Score", out.Score);
    r.Integer("Goals", out.Goals);
    r.Integer("Assists", out.Assists);
    r.Integer("Saves", out.Saves);
    r.Integer("Shots", out.Shots);
    r.Integer("Demolishes", out.Demolishes);
    r.Integer("OwnGoals", out.OwnGoals);
    r.Record("Skills", out.Skills);
    return r.Finish();
}

Status FromJSON(const nlohmann::json& j, Match& out)
{
    out = {};
    FieldReader r(j, "Match");
    r.Text("MatchGUID", out.MatchGUID);
    r.Integer("RecordStartTimestamp", out.RecordStartTimestamp);
    r.Text("MapName", out.MapName);
    r.Integer("Playlist", out.Playlist);
    r.Real("SecondsPlayed", out.SecondsPlayed);
    r.Real("OvertimeSecondsPlayed", out.OvertimeSecondsPlayed);
    r.Integer("WinningTeam", out.WinningTeam);
    r.Integer("Team0Score", out.Team0Score);
    r.Integer("Team1Score", out.Team1Score);
    r.Flag("bOverTime", out.OverTime);
    r.Flag("bNoContest", out.NoContest);
    r.Flag("bForfeit", out.Forfeit);
    r.Text("CustomMatchCreatorPlayerID", out.CustomMatchCreatorPlayerID);
    r.Flag("bClubVsClub", out.ClubVsClub);
    r.TextList("Mutators", out.Mutators);
    r.RecordList("Players", out.Players);
    return r.Finish();
}

Status FromJSON(const nlohmann::json& j, MatchEntry& out)
{
    out = {};
    FieldReader r(j, "MatchEntry");
    r.Text("ReplayUrl", out.ReplayUrl);
    r.Record("Match", out.Match);
    return r.Finish();
}

void to_json(nlohmann::ordered_json& j, const MatchSkills& s)
{
    j = nlohmann::ordered_json::object();
    j["Mu"] = s.Mu;
    j["Sigma"] = s.Sigma;
    j["Tier"] = s.Tier;
    j["Division"] = s.Division;
    j["PrevMu"] = s.PrevMu;
    j["PrevSigma"] = s.PrevSigma;
    j["PrevTier"] = s.PrevTier;
    j["PrevDivision"] = s.PrevDivision;
    j["bValid"] = s.Valid;
}

void to_json(nlohmann::ordered_json& j, const MatchPlayer& p)
{
    j = nlohmann::ordered_json::object();
    j["PlayerID"] = p.PlayerID;
    j["PlayerName"] = p.PlayerName;
    j["ConnectTimestamp"] = p.ConnectTimestamp;
    j["JoinTimestamp"] = p.JoinTimestamp;
    j["LeaveTimestamp"] = p.LeaveTimestamp;
    j["PartyLeaderID"] = p.PartyLeaderID;
    j["InParty"] = p.InParty;
    j["bAbandoned"] = p.Abandoned;
    j["bMvp"] = p.MVP;
    j["LastTeam"] = p.LastTeam;
    j["TeamColor"] = p.TeamColor;
    j["SecondsPlayed"] = p.SecondsPlayed;
    j["Score"] = p.Score;
    j["Goals"] = p.Goals;
    j["Assists"] = p.Assists;
    j["Saves"] = p.Saves;
    j["Shots"] = p.Shots;
    j["Demolishes"] = p.Demolishes;
    j["OwnGoals"] = p.OwnGoals;
    j["Skills"] = p.Skills;
}

void to_json(nlohmann::ordered_json& j, const Match& m)
{
    j = nlohmann::ordered_json::object();
    j["MatchGUID"] = m.MatchGUID;
    j["RecordStartTimestamp"] = m.RecordStartTimestamp;
    j["MapName"] = m.MapName;
    j["Playlist"] = m.Playlist;
    j["SecondsPlayed"] = m.SecondsPlayed;
    j["OvertimeSecondsPlayed"] = m.OvertimeSecondsPlayed;
    j["WinningTeam"] = m.WinningTeam;
    j["Team0Score"] = m.Team0Score;
    j["Team1Score"] = m.Team1Score;
    j["bOverTime"] = m.OverTime;
    j["bNoContest"] = m.NoContest;
    j["bForfeit"] = m.Forfeit;
    if (!m.CustomMatchCreatorPlayerID.empty()) {
        j["CustomMatchCreatorPlayerID"] = m.CustomMatchCreatorPlayerID;
    }
    j["bClubVsClub"] = m.ClubVsClub;
    j["Mutators"] = m.Mutators;
    j["Players"] = m.Players;
}

void to_json(nlohmann::ordered_json& j, const MatchEntry& e)
{
    j = nlohmann::ordered_json::object();
    j["ReplayUrl"] = e.ReplayUrl;
    j["Match"] = e.Match;
}

} // namespace orbisend::psyclient
