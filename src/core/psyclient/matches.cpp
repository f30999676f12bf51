/*
 * Converts match records between JSON and structs in both directions from one set of key tables.
 * Each Members overload hands a record's keys and fields to a visitor: Decode passes one that
 * reads through FieldReader, Encode one that writes into an ordered object. The FromJSON and
 * to_json overloads at the end are the way in, and nested records come back through them, so a
 * MatchEntry leads to its Match, then to the players and their skills.
 */
#include "core/psyclient/matches.h"

#include <concepts>
#include <string_view>
#include <type_traits>

#include "core/psyclient/lenient_json.h"

namespace orbisend::psyclient {

namespace {

// Each record's members are named once, in wire order, here; the decoder and the encoder below both
// walk these tables, so a member can never be read under one key and written under another.
enum class Written
{
    Always,
    UnlessEmpty, // left out of the written form when empty
};

// A new record needs a place in this list, a Members overload and its own FromJSON and to_json
// pair, since Decode and Encode accept nothing else.
template <class S>
concept RecordOf = std::same_as<std::remove_const_t<S>, MatchSkills> || std::same_as<std::remove_const_t<S>, MatchPlayer>
                   || std::same_as<std::remove_const_t<S>, Match> || std::same_as<std::remove_const_t<S>, MatchEntry>;

// S is deduced as MatchSkills when decoding and as const MatchSkills when encoding, so one table
// gives the reader writable fields and the writer read-only ones. remove_const_t lets the
// constraint accept both.
template <class S, class V>
    requires std::same_as<std::remove_const_t<S>, MatchSkills>
void Members(S& s, V&& v)
{
    v("Mu", s.Mu);
    v("Sigma", s.Sigma);
    v("Tier", s.Tier);
    v("Division", s.Division);
    v("PrevMu", s.PrevMu);
    v("PrevSigma", s.PrevSigma);
    v("PrevTier", s.PrevTier);
    v("PrevDivision", s.PrevDivision);
    v("bValid", s.Valid);
}

template <class S, class V>
    requires std::same_as<std::remove_const_t<S>, MatchPlayer>
void Members(S& p, V&& v)
{
    v("PlayerID", p.PlayerID);
    v("PlayerName", p.PlayerName);
    v("ConnectTimestamp", p.ConnectTimestamp);
    v("JoinTimestamp", p.JoinTimestamp);
    v("LeaveTimestamp", p.LeaveTimestamp);
    v("PartyLeaderID", p.PartyLeaderID);
    v("InParty", p.InParty);
    v("bAbandoned", p.Abandoned);
    v("bMvp", p.MVP);
    v("LastTeam", p.LastTeam);
    v("TeamColor", p.TeamColor);
    v("SecondsPlayed", p.SecondsPlayed);
    v("Score", p.Score);
    v("Goals", p.Goals);
    v("Assists", p.Assists);
    v("Saves", p.Saves);
    v("Shots", p.Shots);
    v("Demolishes", p.Demolishes);
    v("OwnGoals", p.OwnGoals);
    v("Skills", p.Skills);
}

template <class S, class V>
    requires std::same_as<std::remove_const_t<S>, Match>
void Members(S& m, V&& v)
{
    v("MatchGUID", m.MatchGUID);
    v("RecordStartTimestamp", m.RecordStartTimestamp);
    v("MapName", m.MapName);
    v("Playlist", m.Playlist);
    v("SecondsPlayed", m.SecondsPlayed);
    v("OvertimeSecondsPlayed", m.OvertimeSecondsPlayed);
    v("WinningTeam", m.WinningTeam);
    v("Team0Score", m.Team0Score);
    v("Team1Score", m.Team1Score);
    v("bOverTime", m.OverTime);
    v("bNoContest", m.NoContest);
    v("bForfeit", m.Forfeit);
    // The one member marked UnlessEmpty: an empty string here drops the key, while an empty
    // Mutators is still written as [].
    v("CustomMatchCreatorPlayerID", m.CustomMatchCreatorPlayerID, Written::UnlessEmpty);
    v("bClubVsClub", m.ClubVsClub);
    v("Mutators", m.Mutators);
    v("Players", m.Players);
}

template <class S, class V>
    requires std::same_as<std::remove_const_t<S>, MatchEntry>
void Members(S& e, V&& v)
{
    v("ReplayUrl", e.ReplayUrl);
    v("Match", e.Match);
}

// Reads one member with the lenient reader's rule for its type.
struct MemberReader
{
    FieldReader& r;

    template <class T> void operator()(std::string_view key, T& out, Written = Written::Always) const
    {
        // The order of these tests matters. std::string and std::vector<std::string> also have
        // begin(), so they must be caught before the generic list branch, which would treat their
        // elements as records. Players lands in that branch; Skills and Match fall through to
        // Record.
        if constexpr (std::same_as<T, std::string>) {
            r.Text(key, out);
        } else if constexpr (std::same_as<T, bool>) {
            r.Flag(key, out);
        } else if constexpr (std::same_as<T, int64_t>) {
            r.Integer(key, out);
        } else if constexpr (std::same_as<T, double>) {
            r.Real(key, out);
        } else if constexpr (std::same_as<T, std::vector<std::string>>) {
            r.TextList(key, out);
        } else if constexpr (requires { out.begin(); }) {
            r.RecordList(key, out);
        } else {
            r.Record(key, out);
        }
    }
};

template <RecordOf R> Status Decode(const nlohmann::json& j, R& out, std::string_view name)
{
    // Fields read before a failure stay in `out`, so its contents count only when the returned
    // Status is a success.
    out = {};
    FieldReader r(j, name);
    Members(out, MemberReader{r});
    return r.Finish();
}

template <RecordOf R> void Encode(nlohmann::ordered_json& j, const R& record)
{
    j = nlohmann::ordered_json::object();
    Members(record, [&j](std::string_view key, const auto& value, Written written = Written::Always) {
        // Numbers, bools and nested records have no empty(), so the check is compiled only for
        // strings and vectors.
        if constexpr (requires { value.empty(); }) {
            if (written == Written::UnlessEmpty && value.empty()) {
                return;
            }
        }
        // The assignment makes the json library call to_json for nested records and for lists of
        // them. ordered_json keeps insertion order, so keys come out in table order.
        j[std::string(key)] = value;
    });
}

} // namespace

Status FromJSON(const nlohmann::json& j, MatchSkills& out) { return Decode(j, out, "MatchSkills"); }
Status FromJSON(const nlohmann::json& j, MatchPlayer& out) { return Decode(j, out, "MatchPlayer"); }
Status FromJSON(const nlohmann::json& j, Match& out) { return Decode(j, out, "Match"); }
Status FromJSON(const nlohmann::json& j, MatchEntry& out) { return Decode(j, out, "MatchEntry"); }

void to_json(nlohmann::ordered_json& j, const MatchSkills& s) { Encode(j, s); }
void to_json(nlohmann::ordered_json& j, const MatchPlayer& p) { Encode(j, p); }
void to_json(nlohmann::ordered_json& j, const Match& m) { Encode(j, m); }
void to_json(nlohmann::ordered_json& j, const MatchEntry& e) { Encode(j, e); }

} // namespace orbisend::psyclient
