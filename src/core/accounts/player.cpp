/*
 * Runs one account's exchanges with the game service and keeps what they bring back: name, ID and
 * match history. GetInfo, UpdateProfile and GetProfiles each go through beginConversation, which
 * takes rpcMu, checks the Epic sign-in and opens a channel; the channel is closed before the turn
 * is given up. Locks nest in the order rpcMu, authMu, fieldsMu. fieldsMu is held just to copy or
 * store fields, so readers do not wait for network work.
 */
#include "core/accounts/player.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/accounts/game_service.h"
#include "core/common/logger.h"

namespace orbisend::accounts {

namespace {

constexpr std::string_view kDuplicateRequest = "Duplicate request at the same time, skipping";

// Closes the channel on every way out of an operation; no channel outlives the operation that opened it.
class ChannelCloser
{
public:
    explicit ChannelCloser(psyclient::PsyNetRPC& rpc)
        : channel(rpc)
    {
    }
    ~ChannelCloser() { (void)channel.Close(); }
    ChannelCloser(const ChannelCloser&) = delete;
    ChannelCloser& operator=(const ChannelCloser&) = delete;

private:
    psyclient::PsyNetRPC& channel;
};

} // namespace

// Blocks while NewAuth checks the token files with Epic, so it belongs on a background task.
std::unique_ptr<Player> NewPlayer(std::int64_t profileId)
{
    FuncDebug();
    auto player = std::make_unique<Player>();
    player->PlayerName = "Player";
    player->Auth = NewAuth(profileId);
    return player;
}

std::string Player::Name() const
{
    std::lock_guard lock(fieldsMu);
    return PlayerName;
}

std::optional<psyclient::PlayerID> Player::ID() const
{
    std::lock_guard lock(fieldsMu);
    return PlayerID;
}

std::vector<psyclient::MatchEntry> Player::History() const
{
    std::lock_guard lock(fieldsMu);
    return MatchHistory;
}

void Player::SetProfile(const psyclient::PlayerData& data)
{
    std::lock_guard lock(fieldsMu);
    PlayerName = data.PlayerName;
}

// Gives up fieldsMu before clearToken, so readers of the name or history do not wait for the token
// files to be deleted. It does not take authMu, which CheckSignIn holds while calling it.
void Player::Reset()
{
    FuncDebug();
    {
        std::lock_guard lock(fieldsMu);
        PlayerName = "Player";
        PlayerID.reset();
        MatchHistory.clear();
    }
    if (Auth) {
        Auth->clearToken();
    }
}

Status Player::CheckSignIn()
{
    FuncDebug();
    std::lock_guard lock(authMu);
    if (!Auth) {
        Reset();
        return Fail("no valid authentication token", autherr::kSignedOut);
    }
    // The reset forgets the name, which the notice of a lapse needs.
    const std::string name = Name();
    // A transient failure passes through unchanged: name, ID, history and tokens all stay for the
    // next check.
    auto checked = Auth->checkSignIn();
    if (!checked && checked.error().Is(autherr::kSignedOut)) {
        Reset();
        if (checked.error().Is(autherr::kLapsed)) {
            // Sent after the reset, so a listener finds the player already signed out and has to
            // take the old name from the payload. authMu is still held here: a synchronous
            // listener should not call CheckSignIn.
            Auth->EventManager.Notify(std::string(kSignInLapsed), SignInLapse{Auth->ProfileId, name});
        }
    }
    return checked;
}

// Takes no authMu, so it does not wait behind a check that is talking to Epic.
bool Player::SignedIn() const { return Auth && Auth->HoldsToken(); }

// Not the opposite of SignedIn: before the first check, or without an Auth, both are false.
bool Player::SignedOut() const { return Auth && Auth->IsSignedOut() && !Auth->HoldsToken(); }

// False also covers a transient failure, so it does not prove that the profile is signed out.
bool Player::IsAuthenticated()
{
    FuncDebug();
    return CheckSignIn().has_value();
}

// Callers have two failures to tell apart: an empty result means no turn was had or a stop came,
// while a Conversation whose session holds an error had its turn but could not connect.
std::optional<Player::Conversation> Player::beginConversation(bool wait, std::stop_token stop)
{
    std::unique_lock turn(rpcMu, std::try_to_lock);
    if (!turn.owns_lock()) {
        if (!wait) {
            log::Debug(kDuplicateRequest);
            return std::nullopt;
        }
        log::Debug("Waiting for the request in flight");
        // Polled rather than a timed lock: the wait must end on a stop request, and a conversation takes
        // seconds, so a few milliseconds more do not matter.
        while (!turn.try_lock()) {
            if (stop.stop_requested()) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The loop looks at the stop only after a failed attempt, so a stop that arrives just as the
    // turn is won, or before a free turn was taken, is caught here.
    if (stop.stop_requested()) {
        return std::nullopt;
    }
    // Braced initialisers run left to right: the lock moves into the Conversation first, and
    // connect then runs with rpcMu held.
    return Conversation{std::move(turn), connect(stop)};
}

Result<GameServiceSession> Player::connect(std::stop_token stop)
{
    FuncDebug();
    const auto known = ID();
    log::Info("Log in to player account",
              {{"PlayerName", Name()},
               {"PlayerID", known ? known->String() : std::string()},
               {"Online", LastCheckOnline.load()}});

    if (auto signedIn = CheckSignIn(); !signedIn) {
        if (signedIn.error().Is(autherr::kSignedOut)) {
            log::Error("No valid authentication token found. Please retrieve a new token.");
            Reset();
            return Fail("no valid authentication token", autherr::kSignedOut);
        }
        return Fail(Error::Wrap("Epic sign-in unavailable for now: ", signedIn.error()));
    }
    return ConnectGameService(*Auth, std::move(stop));
}

Status Player::GetInfo(std::stop_token stop)
{
    FuncDebug();
    auto conversation = beginConversation(true, stop);
    if (!conversation) {
        return Fail("context canceled", errc::kCanceled);
    }
    auto& session = conversation->session;
    if (!session) {
        return std::unexpected(session.error());
    }
    // Declared after the conversation and so destroyed before it: the channel closes while it
    // still exists and the turn is still held.
    ChannelCloser closer(*session->Channel);
    {
        std::lock_guard lock(fieldsMu);
        PlayerID = session->ID;
    }

    if (auto named = fetchOwnProfile(*session, stop); !named) {
        return named;
    }

    auto replays = GetReplays(*session->Channel, stop);
    if (stop.stop_requested()) {
        // Whatever came back was cut short: the history of before serves better than a partial one.
        return Fail("context canceled", errc::kCanceled);
    }
    // A failed fetch that was not stopped stores an empty history, replacing the old one.
    std::vector<psyclient::MatchEntry> history = replays ? std::move(*replays) : std::vector<psyclient::MatchEntry>{};
    // Newest first: start times 100, 300, 200 become 300, 200, 100. Equal times keep the order of
    // the reply.
    std::stable_sort(history.begin(), history.end(), [](const auto& a, const auto& b) {
        return a.Match.RecordStartTimestamp > b.Match.RecordStartTimestamp;
    });
    {
        std::lock_guard lock(fieldsMu);
        MatchHistory = std::move(history);
    }
    if (!replays) {
        log::Error("Failed to get replays:", {{"err", replays.error()}});
        return std::unexpected(replays.error());
    }
    return {};
}

Status Player::UpdateProfile()
{
    FuncDebug();
    auto conversation = beginConversation();
    if (!conversation) {
        // Reported as success although nothing was fetched; the name and ID stay as they were.
        return {};
    }
    auto& session = conversation->session;
    {
        std::lock_guard lock(fieldsMu);
        // A failed connection clears the ID here, whereas GetInfo returns before touching it.
        PlayerID = session ? std::optional(session->ID) : std::nullopt;
    }
    if (!session) {
        return std::unexpected(session.error());
    }
    ChannelCloser closer(*session->Channel);

    return fetchOwnProfile(*session);
}

Status Player::fetchOwnProfile(GameServiceSession& session, std::stop_token stop)
{
    auto profiles = accounts::GetProfiles(*session.Channel, {session.ID}, std::move(stop));
    if (!profiles) {
        // GetProfiles has told of the failure (and kept quiet about a quit cancelling the fetch).
        return std::unexpected(profiles.error());
    }
    // The service answers with the requested player; a reply without any leaves the name as it was.
    if (!profiles->empty()) {
        SetProfile(profiles->front());
    }
    return {};
}

// Uses this player's sign-in to ask about others. The pointers are read only after connecting, so
// the players must live that long. Null entries and players without an ID are skipped, so results
// do not line up with the input by index: of three players with one lacking an ID, two are asked
// for.
std::vector<psyclient::PlayerData> Player::GetProfiles(const std::vector<const Player*>& players)
{
    FuncDebug();
    auto conversation = beginConversation();
    if (!conversation || !conversation->session) {
        return {};
    }
    auto& session = conversation->session;
    ChannelCloser closer(*session->Channel);

    std::vector<psyclient::PlayerID> ids;
    for (const Player* player : players) {
        if (player == nullptr) {
            continue;
        }
        // This player's own identifier is read under its lock too; rpcMu does not cover it.
        if (auto id = player->ID()) {
            ids.push_back(std::move(*id));
        }
    }
    auto profiles = accounts::GetProfiles(*session->Channel, ids);
    if (!profiles) {
        log::Error("Failed to get online statuses:", {{"err", profiles.error()}});
        return {};
    }
    return std::move(*profiles);
}

void to_json(nlohmann::ordered_json& j, const Player& player) { j = config::EncodeValue(player); }

Status FromJSON(const nlohmann::json& j, Player& player) { return config::DecodeValue(j, player); }

} // namespace orbisend::accounts
