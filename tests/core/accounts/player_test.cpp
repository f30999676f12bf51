/*
 * Runs Player against a fake world of Epic, PsyNet, token files and a UI queue, and checks what
 * each operation leaves in the player, in the log and on the wire. The fixture signs a player in,
 * a test scripts the fakes' replies, calls the player and reads back the recorded requests.
 * Several tests are about what survives a failure: a refused sign-in resets the player, a passing
 * outage does not, and a cancelled fetch keeps the old history. Tests with threads hold a reply
 * back in a handler, so that the overlap they need is certain before they go on.
 */
#include <any>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/accounts/account.h"
#include "core/accounts/game_service.h"
#include "core/accounts/player.h"
#include "core/common/json_util.h"
#include "support/fake_world_accounts.h"

namespace orbisend::accounts {
namespace {

using namespace std::chrono_literals;
using orbisend::testing::FakeEpicServer;
using orbisend::testing::FakePsyNet;
using orbisend::testing::FakeReply;
using orbisend::testing::FakeWorld;
using orbisend::testing::HasLogLine;
using orbisend::testing::LogCapture;
using orbisend::testing::PsyChannelRequest;
using orbisend::testing::RecordedRequest;

// Handlers are installed and requests counted by these exact strings, version suffix included, so
// a changed service name has to be changed here too.
constexpr const char* kHistoryService = "Matches/GetMatchHistory v1";
constexpr const char* kProfileService = "Players/GetProfile v1";

// A match as the service sends it. The stamp is what the newest-first order is judged by.
nlohmann::json Entry(const std::string& guid, std::int64_t stamp)
{
    return {{"ReplayUrl", "https://replays.example/" + guid},
            {"Match", {{"MatchGUID", guid}, {"RecordStartTimestamp", stamp}}}};
}

// The same match in decoded form, for planting a history without a fetch. The time stamp stays at
// its default, as the tests that use it compare identifiers only.
psyclient::MatchEntry StoredEntry(const std::string& guid)
{
    psyclient::MatchEntry entry;
    entry.ReplayUrl = "https://replays.example/" + guid;
    entry.Match.MatchGUID = guid;
    return entry;
}

nlohmann::json Profile(const std::string& id, const std::string& name)
{
    return {{"PlayerID", id}, {"PlayerName", name}, {"PresenceState", "Online"}, {"PresenceInfo", ""}};
}

// Keeps the order of the history, so one ElementsAre check covers both content and sorting.
std::vector<std::string> Guids(const std::vector<psyclient::MatchEntry>& history)
{
    std::vector<std::string> out;
    for (const auto& entry : history) {
        out.push_back(entry.Match.MatchGUID);
    }
    return out;
}

// Each test gets a new world, so recorded calls, handlers and token files never carry over from
// one test to the next.
class PlayerTest : public ::testing::Test
{
protected:
    // Checked after every test: a breach of the protocol that the fake noted fails the test even
    // when its own expectations hold.
    void TearDown() override { EXPECT_THAT(world.psynet.Violations(), ::testing::IsEmpty()); }

    // Signing in makes no PsyNet call, so tests can count HttpCalls from zero afterwards. The
    // check is an EXPECT because ASSERT can only be used in functions that return void.
    std::unique_ptr<Player> SignedInPlayer(std::int64_t profileId = 0)
    {
        auto player = NewPlayer(profileId);
        EXPECT_TRUE(player->Auth->AuthenticateWithAuthCode(FakeEpicServer::kAuthorizationCode).has_value());
        return player;
    }

    // Counts over the whole life of the world, so a test that needs the requests of one step has
    // to compare with an earlier count.
    size_t ChannelRequestsOf(const std::string& service) const
    {
        size_t n = 0;
        for (const auto& request : world.psynet.ChannelRequests()) {
            n += request.service == service ? 1 : 0;
        }
        return n;
    }

    // Every channel a test opened has been closed by the client (close code 1000).
    void ExpectChannelsClosed()
    {
        // The server may notice a close only after the client call has returned, so the count is
        // waited for rather than read once.
        EXPECT_TRUE(world.psynet.WaitUntil([&] { return world.psynet.OpenConnections() == 0; }));
        for (int code : world.psynet.CloseCodes()) {
            EXPECT_EQ(code, 1000);
        }
    }

    FakeWorld world;
};

TEST_F(PlayerTest, GetInfoTakesNameAndHistoryNewestFirst)
{
    auto player = SignedInPlayer();
    world.psynet.SetProfile(FakeWorld::PlayerID(), Profile(FakeWorld::PlayerID(), "Bob"));
    // Sent as 100, 300, 200, which is neither ascending nor descending, so the expected 300, 200,
    // 100 can only come from sorting.
    world.psynet.SetMatchHistoryResult(
        {{"Matches", nlohmann::json::array({Entry("m100", 100), Entry("m300", 300), Entry("m200", 200)})}});

    auto info = player->GetInfo();
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    EXPECT_EQ(player->Name(), "Bob");
    ASSERT_TRUE(player->ID().has_value());
    EXPECT_EQ(player->ID()->String(), FakeWorld::PlayerID());
    EXPECT_THAT(Guids(player->History()), ::testing::ElementsAre("m300", "m200", "m100"));

    const auto calls = world.psynet.HttpCalls();
    // One log-in serves both channel requests: the conversation is opened once and asks for the
    // profile first, then for the history.
    ASSERT_EQ(calls.size(), 1U);
    const auto body = nlohmann::json::parse(calls[0].body);
    EXPECT_EQ(body["PlayerName"], "");
    EXPECT_EQ(body["EpicAccountID"], FakeEpicServer::kAccountId);
    const auto requests = world.psynet.ChannelRequests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].service, kProfileService);
    EXPECT_EQ(nlohmann::json::parse(requests[0].body)["PlayerIDs"], nlohmann::json::array({FakeWorld::PlayerID()}));
    EXPECT_EQ(requests[1].service, kHistoryService);
    ExpectChannelsClosed();
}

TEST_F(PlayerTest, FailedHistoryFetchKeepsTheNewNameAndLeavesAnEmptyHistory)
{
    auto player = SignedInPlayer();
    // A history from before, so that the empty one found at the end shows it was dropped and not
    // merely never filled.
    player->MatchHistory = {StoredEntry("old")};
    world.psynet.SetProfile(FakeWorld::PlayerID(), Profile(FakeWorld::PlayerID(), "Bob"));
    world.psynet.SetHandler(kHistoryService, [](const PsyChannelRequest& request) {
        return std::vector<std::string>{FakePsyNet::ReplyFrame(
            request.requestID, R"({"Result":null,"Error":{"Type":"ServiceDown","Message":"try later"}})")};
    });
    LogCapture log;

    auto info = player->GetInfo();
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().Text(), "ServiceDown: try later");
    // The profile was answered before the history request failed, and that part of the result is
    // kept although GetInfo as a whole reports an error.
    EXPECT_EQ(player->Name(), "Bob");
    EXPECT_TRUE(player->History().empty());
    // The failure is logged at two levels of the call, under the keys error and err. The leading
    // space keeps a key from matching the tail of a longer one.
    EXPECT_TRUE(HasLogLine(log.Text(), {"msg=\"Failed to get match history\"", " error=\"ServiceDown: try later\""}));
    EXPECT_TRUE(HasLogLine(log.Text(), {"msg=\"Failed to get replays:\"", " err=\"ServiceDown: try later\""}));
    ExpectChannelsClosed();
}

// Both operations fail at the same log-in, yet only UpdateProfile forgets the identifier. The last
// row has no token at all, so it fails before PsyNet is asked.
TEST_F(PlayerTest, FailedGameServiceLogInClearsTheIdentifierOnlyInUpdateProfile)
{
    const struct
    {
        const char* name;
        bool isSignedIn;
        // A plain function pointer is enough because the lambdas in the rows capture nothing.
        Status (*operation)(Player&);
        std::string error;
        bool keepsID;
    } rows[] = {
        {"UpdateProfile, PsyNet refuses",
         true,
         [](Player& p) { return p.UpdateProfile(); },
         "failed to authenticate player: unexpected status: 403 Forbidden",
         false},
        {"GetInfo, PsyNet refuses",
         true,
         [](Player& p) { return p.GetInfo(); },
         "failed to authenticate player: unexpected status: 403 Forbidden",
         true},
        {"UpdateProfile, no token",
         false,
         [](Player& p) { return p.UpdateProfile(); },
         "no valid authentication token",
         false},
    };
    // Applies to all rows. The row without a token never gets as far as this reply, which is why
    // its error text differs.
    world.psynet.SetAuthReply(403, "{}");
    std::int64_t profile = 10;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto account = std::make_shared<Account>();
        // Raised before use, so the rows run with profiles 11, 12 and 13. With a shared number,
        // the token files of a signed-in row could sign in the row that must have none.
        ++profile;
        account->Player = row.isSignedIn ? SignedInPlayer(profile) : NewPlayer(profile);
        Player& player = *account->Player;
        // Planted by hand, since a successful conversation, the usual source of name and
        // identifier, is just what these rows do not get.
        player.PlayerName = "Bob";
        player.PlayerID = psyclient::PlayerID("Epic|known|0");

        auto result = row.operation(player);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().Text(), row.error);
        // The account is encoded after the operation to check the saved form as well: a cleared
        // identifier has to leave the key out altogether, not write it empty.
        const std::string stored = EncodeJSON(config::EncodeValue(*account));
        if (row.keepsID) {
            ASSERT_TRUE(player.ID().has_value());
            EXPECT_EQ(player.ID()->String(), "Epic|known|0");
        } else {
            EXPECT_FALSE(player.ID().has_value());
            EXPECT_THAT(stored, ::testing::Not(::testing::HasSubstr("player_id")));
        }
    }
}

// Without a sign-in, GetInfo puts name and identifier back to their defaults and returns before it
// contacts PsyNet. The presence flag is not part of that reset.
TEST_F(PlayerTest, SignedOutPlayerIsResetBeforeAnyGameServiceCall)
{
    auto player = NewPlayer(2);
    player->PlayerName = "Bob";
    player->PlayerID = psyclient::PlayerID("Epic|known|0");
    player->LastCheckOnline = true;
    LogCapture log;

    auto info = player->GetInfo();
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().Text(), "no valid authentication token");
    EXPECT_TRUE(info.error().Is(autherr::kSignedOut));
    EXPECT_EQ(player->Name(), "Player");
    EXPECT_FALSE(player->ID().has_value());
    EXPECT_TRUE(player->LastCheckOnline);
    EXPECT_TRUE(log.Contains("msg=\"No valid authentication token found. Please retrieve a new token.\""));
    // The error text alone would not show when the call gave up; the empty call list does.
    EXPECT_TRUE(world.psynet.HttpCalls().empty());
}

TEST_F(PlayerTest, ALapsedSignInIsAnnouncedOncePerLapseWithThePlayersName)
{
    // Launcher tokens that are expired on arrival, so every check asks Epic to refresh them; Epic refuses
    // the refresh tokens the test names.
    orbisend::testing::HandOutExpiredTokens(world.epic, "/account/api/oauth/token");
    // These replies carry lifetimes of 0 seconds and minus one hour, so nothing received here can
    // satisfy a later check without asking Epic again.
    world.epic.Override(
        "POST", "/epic/oauth/v2/token", [](const RecordedRequest&) { return FakeWorld::EOSTokenReply(1, 0s, -1h); });
    world.WriteTokenFile(2, "egs", FakeWorld::kStoredEGSRefresh);
    // What the game service tells after a sign-in.
    const psyclient::PlayerData named{FakeWorld::PlayerID(), "Bob", "Online", ""};
    // Put together by hand so that the name, the profile number and the subscription are all in
    // place before the first sign-in check.
    Player player;
    player.PlayerName = "Bob";
    player.Auth = std::make_unique<Auth>(world.Options());
    player.Auth->ProfileId = 2;
    std::vector<SignInLapse> lapses;
    const Subscription listening = player.Auth->EventManager.Subscribe(
        std::string(kSignInLapsed),
        [&](const Payload& payload) {
            // The pointer form of any_cast gives null for a payload of another type instead of
            // throwing. The ASSERT after it leaves only this handler, not the test.
            const auto* lapse = std::any_cast<SignInLapse>(&payload);
            ASSERT_NE(lapse, nullptr);
            lapses.push_back(*lapse);
        },
        false);
    // Notices travel through the UI queue, so it is drained before counting; otherwise one still
    // queued would be missed and a count of zero would prove nothing.
    auto announced = [&] {
        world.ui.Drain();
        return lapses.size();
    };

    // Signed in from the stored token; no lapse.
    ASSERT_TRUE(player.CheckSignIn().has_value());
    EXPECT_FALSE(player.SignedOut());
    EXPECT_EQ(announced(), 0U);

    // Epic refuses the token the sign-in holds now: one notice, with the name the player had.
    const std::string refused = *world.ReadTokenFile(2, "egs");
    world.epic.RejectRefreshToken(refused);
    auto lapsed = player.CheckSignIn();
    ASSERT_FALSE(lapsed.has_value());
    // A lapse matches both codes, so callers that only ask for kSignedOut handle it too, while
    // kLapsed tells it from a player who was never signed in.
    EXPECT_TRUE(lapsed.error().Is(autherr::kSignedOut));
    EXPECT_TRUE(lapsed.error().Is(autherr::kLapsed));
    ASSERT_EQ(announced(), 1U);
    EXPECT_EQ(lapses[0].profileId, 2);
    EXPECT_EQ(lapses[0].playerName, "Bob");
    EXPECT_EQ(SignInLapseNotice(lapses[0]), "Bob is signed out of Epic: sign in again to keep storing replays");
    EXPECT_TRUE(player.SignedOut());
    // The notice had to take the name before this reset, or it would speak of "Player" instead of
    // Bob.
    EXPECT_EQ(player.Name(), "Player");

    // Still lapsed: the checks of later runs say nothing new, also when a token file that could not be
    // removed is refused again.
    player.SetProfile(named);
    EXPECT_FALSE(player.IsAuthenticated());
    world.WriteTokenFile(2, "egs", refused);
    EXPECT_FALSE(player.IsAuthenticated());
    EXPECT_EQ(announced(), 1U);

    // Signed in again, then lapsed anew: a new notice.
    ASSERT_TRUE(player.Auth->AuthenticateWithAuthCode(FakeEpicServer::kAuthorizationCode).has_value());
    // The new sign-in lifts the lapsed state at once, without another check. That is what allows
    // the next refusal to be announced again.
    EXPECT_FALSE(player.SignedOut());
    player.SetProfile(named);
    world.epic.RejectRefreshToken(*world.ReadTokenFile(2, "egs"));
    EXPECT_FALSE(player.IsAuthenticated());
    ASSERT_EQ(announced(), 2U);
    EXPECT_EQ(lapses[1].playerName, "Bob");
}

// A 503 from Epic says nothing about the token, so name, identifier, token file and browser
// profile must all stay. Only a refusal may sign the player out.
TEST_F(PlayerTest, TransientSignInFailureKeepsThePlayerAndItsTokenFiles)
{
    world.WriteTokenFile(0, "egs", FakeWorld::kStoredEGSRefresh);
    // Loaded from its saved form, as at program start, with the token file already lying there for
    // profile 0.
    Account account;
    ASSERT_TRUE(FromJSON(
        nlohmann::json::parse(R"({"player":{"player_name":"Bob","auth":{"profile_id":0},"player_id":"Epic|known|0"}})"),
        account));
    Player& player = *account.Player;
    world.epic.Override("POST", "/account/api/oauth/token", FakeReply{.status = 503, .body = "{}"});

    EXPECT_FALSE(account.IsConnected());
    auto info = player.GetInfo();
    ASSERT_FALSE(info.has_value());
    // Callers tell the two cases apart by this code: its absence means that trying again later is
    // worthwhile.
    EXPECT_FALSE(info.error().Is(autherr::kSignedOut));
    EXPECT_THAT(info.error().Text(), ::testing::StartsWith("Epic sign-in unavailable for now: "));
    EXPECT_EQ(player.Name(), "Bob");
    EXPECT_EQ(player.ID(), psyclient::PlayerID("Epic|known|0"));
    EXPECT_EQ(world.ReadTokenFile(0, "egs"), FakeWorld::kStoredEGSRefresh);
    EXPECT_TRUE(world.ClearedBrowserProfiles().empty());

    // With Epic answering again, the same player signs in from the kept token, with no new
    // authorization code.
    world.epic.ClearOverrides();
    EXPECT_TRUE(account.IsConnected());
    EXPECT_TRUE(player.GetInfo().has_value());
}

// The start-up profile refresh and an upload run's history fetch meet on the same player: the fetch must
// wait for the refresh and then fetch, or the run starts from an empty history. The other requests
// still skip.
TEST_F(PlayerTest, GetInfoWaitsForAConversationInFlightWhileOthersSkipIt)
{
    auto player = SignedInPlayer();
    std::mutex mu;
    std::condition_variable cv;
    bool isReleased = false;
    // Holds the profile reply back until the test releases it, which keeps the refresh in flight
    // for as long as needed. The 10-second limit stops a failed test from blocking the server for
    // good.
    world.psynet.SetHandler(kProfileService, [&](const PsyChannelRequest& request) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 10s, [&] { return isReleased; });
        return std::vector<std::string>{FakePsyNet::ResultFrame(
            request.requestID, {{"PlayerData", nlohmann::json::array({Profile(FakeWorld::PlayerID(), "Bob")})}})};
    });
    world.psynet.SetHandler(kHistoryService, [](const PsyChannelRequest& request) {
        return std::vector<std::string>{
            FakePsyNet::ResultFrame(request.requestID, {{"Matches", nlohmann::json::array({Entry("m1", 1)})}})};
    });
    LogCapture log;

    Status refreshed;
    std::thread refresh([&] { refreshed = player->UpdateProfile(); });
    // Once the request has reached the server, the refresh surely has the conversation. Starting
    // the others earlier would leave it to chance who comes first.
    ASSERT_TRUE(world.psynet.WaitUntil([&] { return ChannelRequestsOf(kProfileService) == 1; }));

    // A skipped update counts as success and a skipped profile query gives an empty list, so
    // callers cannot tell a skip from the result; only the log shows it.
    EXPECT_TRUE(player->UpdateProfile().has_value());
    EXPECT_TRUE(player->GetProfiles({player.get()}).empty());
    EXPECT_TRUE(log.Contains("level=DEBUG msg=\"Duplicate request at the same time, skipping\""));

    std::atomic<bool> fetched{false};
    Status info;
    std::thread run([&] {
        info = player->GetInfo();
        fetched = true;
    });
    // The log line is the sign that GetInfo has reached its wait. Without it, the check that
    // nothing was fetched could pass just because the thread had not started yet.
    ASSERT_TRUE(world.psynet.WaitUntil([&] { return log.Contains("Waiting for the request in flight"); }));
    EXPECT_FALSE(fetched.load()) << "the history fetch went ahead of the refresh in flight";
    // Still the one log-in of the refresh: neither the skipped calls nor the waiting one has
    // opened a conversation.
    EXPECT_EQ(world.psynet.HttpCalls().size(), 1U);
    {
        // The flag changes under the mutex, so the handler cannot test it, miss the change and
        // then go to sleep after the notification.
        std::lock_guard lock(mu);
        isReleased = true;
    }
    cv.notify_all();
    refresh.join();
    run.join();

    ASSERT_TRUE(refreshed.has_value()) << refreshed.error().Text();
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    EXPECT_THAT(Guids(player->History()), ::testing::ElementsAre("m1"));
    EXPECT_EQ(player->Name(), "Bob");
    // Exactly one fetch: waiting neither dropped the request nor doubled it.
    EXPECT_EQ(ChannelRequestsOf(kHistoryService), 1U);
    ExpectChannelsClosed();
}

// Quitting during a run's history fetch: both the wait for the turn and a request the service does not
// answer end at once, and the history of before stays.
TEST_F(PlayerTest, AStopEndsGetInfoWaitingOrFetching)
{
    auto player = SignedInPlayer();
    player->MatchHistory = {StoredEntry("old")};
    // The service takes the history request and never answers it.
    world.psynet.SetHandler(kHistoryService, [](const PsyChannelRequest&) { return std::vector<std::string>{}; });

    // Each call gets its own stop source, so the two can be ended separately and in a chosen
    // order.
    std::stop_source fetchStop;
    Status fetching;
    std::thread fetch([&] { fetching = player->GetInfo(fetchStop.get_token()); });
    // From here on the first call has the turn and is stuck on its unanswered request, so the
    // second one can only wait.
    ASSERT_TRUE(world.psynet.WaitUntil([&] { return ChannelRequestsOf(kHistoryService) == 1; }));

    std::stop_source waitStop;
    Status waiting;
    std::thread wait([&] { waiting = player->GetInfo(waitStop.get_token()); });
    // Gives the second thread time to reach its wait, which nothing on the server side would show.
    std::this_thread::sleep_for(100ms);
    const auto asked = std::chrono::steady_clock::now();
    // The waiting call is stopped and joined while the fetch still holds the turn. In the other
    // order it might end because its turn came and not because of the stop.
    waitStop.request_stop();
    wait.join();
    fetchStop.request_stop();
    fetch.join();
    const auto took = std::chrono::steady_clock::now() - asked;

    ASSERT_FALSE(waiting.has_value());
    EXPECT_TRUE(waiting.error().Is(errc::kCanceled)) << waiting.error().Text();
    ASSERT_FALSE(fetching.has_value());
    EXPECT_TRUE(fetching.error().Is(errc::kCanceled)) << fetching.error().Text();
    EXPECT_LT(took, 10s) << "the stop waited for the request's own time limit";
    // A cancelled fetch leaves the history alone, unlike one the service answers with an error,
    // which empties it.
    EXPECT_THAT(Guids(player->History()), ::testing::ElementsAre("old"));
    ExpectChannelsClosed();
}

TEST_F(PlayerTest, GetProfilesAsksForPlayersWithAnIdentifierInOrder)
{
    auto self = SignedInPlayer();
    // The player without an identifier is left out of the request and gets no placeholder in it.
    Player a, unknown, b;
    a.PlayerID = psyclient::PlayerID("Epic|a|0");
    b.PlayerID = psyclient::PlayerID("Epic|b|0");
    // Only one of the two has a profile on the server, so the other comes back with an empty name.
    // The result still has an entry for it, in the order asked.
    world.psynet.SetProfile("Epic|a|0", Profile("Epic|a|0", "Ann"));

    const struct
    {
        const char* name;
        std::vector<const Player*> players;
        nlohmann::json asked;
        std::vector<std::string> names;
    } rows[] = {
        {"two of three known", {&b, &unknown, &a}, {"Epic|b|0", "Epic|a|0"}, {"", "Ann"}},
        {"none known", {&unknown}, nlohmann::json::array(), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The fake keeps recording across rows, so each row measures from here and expects exactly
        // one request more.
        const size_t before = world.psynet.ChannelRequests().size();
        const auto profiles = self->GetProfiles(row.players);
        std::vector<std::string> names;
        for (const auto& p : profiles) {
            names.push_back(p.PlayerName);
        }
        EXPECT_EQ(names, row.names);
        const auto requests = world.psynet.ChannelRequests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(nlohmann::json::parse(requests.back().body)["PlayerIDs"], row.asked);
    }
    // This player's own identifier is not learned here.
    EXPECT_FALSE(self->ID().has_value());
    ExpectChannelsClosed();
}

TEST_F(PlayerTest, FailedProfileRequestGivesAnEmptyList)
{
    auto self = SignedInPlayer();
    Player other;
    other.PlayerID = psyclient::PlayerID("Epic|a|0");
    // GetProfiles has no error to return, so a refusal by the service shows only as an empty list
    // and a log line.
    world.psynet.SetHandler(kProfileService, [](const PsyChannelRequest& request) {
        return std::vector<std::string>{
            FakePsyNet::ReplyFrame(request.requestID, R"({"Result":null,"Error":{"Type":"Busy","Message":"no"}})")};
    });
    LogCapture log;
    EXPECT_TRUE(self->GetProfiles({&other}).empty());
    EXPECT_TRUE(HasLogLine(log.Text(), {"msg=\"Failed to get online statuses:\"", " err=\"Busy: no\""}));
    ExpectChannelsClosed();
}

TEST_F(PlayerTest, ResetSignsOutButKeepsThePresence)
{
    auto player = SignedInPlayer(5);
    player->PlayerName = "Bob";
    player->PlayerID = psyclient::PlayerID("Epic|known|0");
    player->MatchHistory = {StoredEntry("g")};
    player->LastCheckOnline = true;
    // Proves that the token file was there, so that its absence after the reset means it was
    // removed.
    ASSERT_TRUE(world.ReadTokenFile(5, "egs").has_value());

    player->Reset();
    EXPECT_EQ(player->Name(), "Player");
    EXPECT_FALSE(player->ID().has_value());
    EXPECT_TRUE(player->History().empty());
    EXPECT_TRUE(player->LastCheckOnline);
    EXPECT_FALSE(world.ReadTokenFile(5, "egs").has_value());
    EXPECT_FALSE(world.ReadTokenFile(5, "eos").has_value());
    // The browser's stored session for the profile goes as well as the tokens.
    EXPECT_EQ(world.ClearedBrowserProfiles().back(), 5);
    // With both token files gone there is nothing left to restore a sign-in from, so the check
    // must not quietly bring the player back.
    EXPECT_FALSE(player->IsAuthenticated());
}

} // namespace
} // namespace orbisend::accounts
