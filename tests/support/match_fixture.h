#pragma once

#include <cstdint>
#include <string>

#include "core/psyclient/matches.h"

namespace orbisend::testing {

// One match of `playerId` (on team 0, with a rival on team 1) with the player's rating after it at `mu`
// (before: `prevMu`), in `tier` and `division` (before: the same unless given).
struct RatedMatch
{
    std::string guid;
    std::int64_t at = 0; // Unix seconds
    std::int64_t playlist = 11;
    double mu = 40;
    std::int64_t tier = 16;
    std::int64_t division = 0;
    double prevMu = 40;
    bool valid = true;
    std::int64_t winningTeam = 0; // the player's team is 0
    std::int64_t prevTier = -1;   // -1: the tier after
    std::int64_t prevDivision = -1;

    psyclient::MatchEntry Entry(const std::string& playerId, const std::string& playerName = "Bob") const
    {
        psyclient::MatchEntry e;
        e.ReplayUrl = "http://127.0.0.1:1/" + guid;
        e.Match.MatchGUID = guid;
        e.Match.RecordStartTimestamp = at;
        e.Match.Playlist = playlist;
        e.Match.WinningTeam = winningTeam;
        e.Match.Team0Score = winningTeam == 0 ? 3 : 1;
        e.Match.Team1Score = winningTeam == 0 ? 1 : 3;
        psyclient::MatchPlayer me;
        me.PlayerID = playerId;
        me.PlayerName = playerName;
        me.LastTeam = 0;
        me.Goals = 2;
        me.Assists = 1;
        me.Saves = 4;
        me.Shots = 5;
        me.Score = 420;
        me.MVP = winningTeam == 0;
        me.Skills = {.Mu = mu,
                     .Sigma = 2.5,
                     .Tier = tier,
                     .Division = division,
                     .PrevMu = prevMu,
                     .PrevSigma = 2.6,
                     .PrevTier = prevTier < 0 ? tier : prevTier,
                     .PrevDivision = prevDivision < 0 ? division : prevDivision,
                     .Valid = valid};
        psyclient::MatchPlayer rival;
        rival.PlayerID = "Steam|rival|0";
        rival.PlayerName = "Rival";
        rival.LastTeam = 1;
        e.Match.Players = {rival, me};
        return e;
    }
};

} // namespace orbisend::testing
