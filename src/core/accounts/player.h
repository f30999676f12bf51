#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/accounts/auth.h"
#include "core/accounts/game_service.h"
#include "core/common/error.h"
#include "core/config/record_members.h"
#include "core/psyclient/matches.h"
#include "core/psyclient/playerid.h"
#include "core/psyclient/players.h"

// A player identifier is stored as its text.
template <> struct orbisend::config::CustomCodec<orbisend::psyclient::PlayerID>
{
    static nlohmann::ordered_json Encode(const psyclient::PlayerID& id) { return id.String(); }
    static Status Decode(const nlohmann::json& j, psyclient::PlayerID& id)
    {
        if (!j.is_string()) {
            return Fail("cannot decode JSON " + std::string(j.type_name()) + " as a player identifier");
        }
        id = psyclient::PlayerID(j.get<std::string>());
        return {};
    }
};

namespace orbisend::accounts {

// The player of one account: display name, Epic sign-in, game-service identifier and the match history
// last fetched.
//
// GetInfo, UpdateProfile and GetProfiles block on network work (Epic, then PsyNet): call them from
// background tasks. While one of them runs for a player, UpdateProfile and GetProfiles on the same player
// return at once (rpcMu is only tried); GetInfo waits for it, since a run must start from a fresh history. They write
// PlayerName, PlayerID and MatchHistory under fieldsMu; code on other threads reads those through Name(), ID() and
// History(), and the JSON form takes the same lock.
class Player final
{
public:
    Player() = default;
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    std::string PlayerName;                          // "Player" until the game service tells the real one
    std::unique_ptr<accounts::Auth> Auth;            // owned
    std::optional<psyclient::PlayerID> PlayerID;     // known once the player was authenticated
    std::vector<psyclient::MatchEntry> MatchHistory; // newest first; not stored
    std::atomic<bool> LastCheckOnline{false};        // seen in the game at the last check; not stored

    // Snapshots, safe while a background operation writes.
    std::string Name() const;
    std::optional<psyclient::PlayerID> ID() const;
    std::vector<psyclient::MatchEntry> History() const;

    // Takes the display name from a game-service profile.
    void SetProfile(const psyclient::PlayerData& data);
    // Signs the player out: name "Player", no identifier, no history, then the sign-in's clearToken.
    // LastCheckOnline is left alone.
    void Reset();
    // Name and match history from the game service (history sorted newest first). A conversation in
    // flight for this player is waited for, not skipped; `stop` ends the wait and the requests at once
    // (errc::kCanceled), leaving the history as it was.
    [[nodiscard]] Status GetInfo(std::stop_token stop = {});
    // Name from the game service; after a failed game-service log-in the identifier is absent.
    [[nodiscard]] Status UpdateProfile();
    // Profiles of the given players (those with an identifier, in order) through this player's sign-in;
    // empty on any failure.
    std::vector<psyclient::PlayerData> GetProfiles(const std::vector<const Player*>& players);
    // The player has a usable Epic sign-in. A player with no sign-in left is reset; after a transient
    // failure (network down, Epic unavailable) nothing is cleared and the next check tries again.
    bool IsAuthenticated();
    // IsAuthenticated with the reason: the error carries autherr::kSignedOut when the player was reset.
    // When the reset came from Epic refusing the refresh token, for the first time since the last sign-in,
    // the Auth's bus publishes kSignInLapsed with the name the player had.
    [[nodiscard]] Status CheckSignIn();
    // The outcome of the last sign-in or sign-in check, read without waiting and without the network
    // (the sign-in holds a token in memory). The windows show this on the UI thread; the real checks
    // (IsAuthenticated) run on background tasks and keep it current.
    bool SignedIn() const;
    // Known to be signed out (Auth::IsSignedOut): the windows mark such an account. Never waits.
    bool SignedOut() const;

    template <class Self, class V> static void ListMembers(Self& self, V&& v)
    {
        // Settings saves read the fields from another thread than the one fetching them.
        std::lock_guard lock(self.fieldsMu);
        v("PlayerName", "player_name", self.PlayerName);
        v("Auth", "auth", self.Auth);
        v("PlayerID", "player_id", self.PlayerID, config::kOmitEmpty);
    }

private:
    // One game-service conversation: the held rpcMu and the session (or why there is none).
    struct Conversation
    {
        std::unique_lock<std::mutex> turn;
        Result<GameServiceSession> session;
    };
    // Nothing when another conversation of this player is under way; else checks the sign-in (a player
    // with none left is reset: "no valid authentication token", autherr::kSignedOut) and connects.
    // Tries the turn, or waits for it until `stop` when `wait` is set; then connects.
    std::optional<Conversation> beginConversation(bool wait = false, std::stop_token stop = {});
    Result<GameServiceSession> connect(std::stop_token stop = {});
    // Takes the name from the game service's profile of this player.
    Status fetchOwnProfile(GameServiceSession& session, std::stop_token stop = {});

    mutable std::mutex fieldsMu; // guards PlayerName, PlayerID and MatchHistory
    std::mutex rpcMu;            // one game-service conversation at a time; waited for only by GetInfo
    std::mutex authMu;           // serialises the sign-in checks
};

// Named "Player", with a new sign-in for `profileId` (which is checked at once, see NewAuth).
std::unique_ptr<Player> NewPlayer(std::int64_t profileId);

void to_json(nlohmann::ordered_json& j, const Player& player);
[[nodiscard]] Status FromJSON(const nlohmann::json& j, Player& player);

} // namespace orbisend::accounts
