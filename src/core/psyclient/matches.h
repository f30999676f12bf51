#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/error.h"

// A player's recent matches as the game service reports them. Members are declared in the service's
// order, which is also the order they are written in.
namespace orbisend::psyclient {

struct MatchSkills
{
    double Mu = 0;
    double Sigma = 0;
    int64_t Tier = 0;
    int64_t Division = 0;
    double PrevMu = 0;
    double PrevSigma = 0;
    int64_t PrevTier = 0;
    int64_t PrevDivision = 0;
    bool Valid = false; // "bValid"

    bool operator==(const MatchSkills&) const = default;
};

struct MatchPlayer
{
    std::string PlayerID; // platform-qualified, as received
    std::string PlayerName;
    int64_t ConnectTimestamp = 0;
    int64_t JoinTimestamp = 0;
    int64_t LeaveTimestamp = 0;
    std::string PartyLeaderID;
    bool InParty = false;
    bool Abandoned = false; // "bAbandoned"
    bool MVP = false;       // "bMvp"
    int64_t LastTeam = 0;
    std::string TeamColor;
    double SecondsPlayed = 0;
    int64_t Score = 0;
    int64_t Goals = 0;
    int64_t Assists = 0;
    int64_t Saves = 0;
    int64_t Shots = 0;
    int64_t Demolishes = 0;
    int64_t OwnGoals = 0;
    MatchSkills Skills;

    bool operator==(const MatchPlayer&) const = default;
};

struct Match
{
    std::string MatchGUID;
    int64_t RecordStartTimestamp = 0; // seconds since the epoch, though milliseconds and nanoseconds occur
    std::string MapName;
    int64_t Playlist = 0;
    double SecondsPlayed = 0;
    double OvertimeSecondsPlayed = 0;
    int64_t WinningTeam = 0; // -1 when no winner is recorded
    int64_t Team0Score = 0;
    int64_t Team1Score = 0;
    bool OverTime = false;                  // "bOverTime"
    bool NoContest = false;                 // "bNoContest"
    bool Forfeit = false;                   // "bForfeit"
    std::string CustomMatchCreatorPlayerID; // left out when written empty
    bool ClubVsClub = false;                // "bClubVsClub"
    std::vector<std::string> Mutators;
    std::vector<MatchPlayer> Players;

    bool operator==(const Match&) const = default;
};

struct MatchEntry
{
    std::string ReplayUrl;
    psyclient::Match Match;

    bool operator==(const MatchEntry&) const = default;
};

// Lenient decoding: unknown keys ignored, missing or null keys give zero values, keys matched without
// regard to case, a wrong JSON type fails. `out` is reset first.
[[nodiscard]] Status FromJSON(const nlohmann::json& j, MatchSkills& out);
[[nodiscard]] Status FromJSON(const nlohmann::json& j, MatchPlayer& out);
[[nodiscard]] Status FromJSON(const nlohmann::json& j, Match& out);
[[nodiscard]] Status FromJSON(const nlohmann::json& j, MatchEntry& out);

// Writing in declaration order under the service's keys, every member always written except an empty
// CustomMatchCreatorPlayerID. Encode the result with EncodeJSON.
void to_json(nlohmann::ordered_json& j, const MatchSkills& skills);
void to_json(nlohmann::ordered_json& j, const MatchPlayer& player);
void to_json(nlohmann::ordered_json& j, const Match& match);
void to_json(nlohmann::ordered_json& j, const MatchEntry& entry);

} // namespace orbisend::psyclient
