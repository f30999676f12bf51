/*
 * Tests how an account gets its displayed name, its JSON form and its sign-in, against a fake
 * world that records requests to Epic and cleared browser profiles. The cases build accounts by
 * hand, from JSON, through NewAccount or through the settings decoder, then compare names, encoded
 * text and those records. Several cases turn on what must not happen: reading an account makes no
 * request, and only a later check does. The last case reads an account while another thread
 * changes it.
 */
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/accounts/account.h"
#include "core/common/json_util.h"
#include "core/config/account_map_config.h"
#include "support/fake_world_accounts.h"

namespace orbisend::accounts {
namespace {

using orbisend::testing::FakeEpicServer;
using orbisend::testing::FakeWorld;

// Gives the text form that the cases compare as a whole, so the order of members and the absence
// of empty ones count too.
std::string Encode(const Account& account) { return EncodeJSON(config::EncodeValue(account)); }

class AccountTest : public ::testing::Test
{
protected:
    FakeWorld world;
};

TEST_F(AccountTest, AccountNameFollowsNameAndProfileNumber)
{
    // The number is left out only when the name is empty and the profile negative: "" with -1
    // gives "Player", but "Bob" with -1 keeps "Bob (ID: -1)". Without a sign-in even a named
    // player shows as "Unknown".
    const struct
    {
        const char* name;
        bool hasPlayer;
        bool hasAuth;
        std::string playerName;
        std::int64_t profile;
        std::string expected;
    } rows[] = {
        {"named", true, true, "Bob", 2, "Bob (ID: 2)"},
        {"unnamed profile 0", true, true, "", 0, "Player (ID: 0)"},
        {"unnamed negative profile", true, true, "", -1, "Player"},
        {"named negative profile", true, true, "Bob", -1, "Bob (ID: -1)"},
        {"no sign-in", true, false, "Bob", 2, "Unknown"},
        {"no player", false, false, "", 0, "Unknown"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Account account;
        if (row.hasPlayer) {
            account.Player = std::make_unique<Player>();
            account.Player->PlayerName = row.playerName;
            // The sign-in hangs on the player, so hasAuth matters only in rows that have a player.
            if (row.hasAuth) {
                account.Player->Auth = std::make_unique<Auth>(world.Options());
                account.Player->Auth->ProfileId = row.profile;
            }
        }
        EXPECT_EQ(account.AccountName(), row.expected);
    }
}

TEST_F(AccountTest, JSONRoundTripKeepsMembersInOrderAndOmitsEmptyOnes)
{
    const struct
    {
        const char* name;
        std::string text;
        const char* accountName;
        bool unused;
    } rows[] = {
        {"new account", R"({"player":{"player_name":"Player","auth":{"profile_id":5}}})", "Player (ID: 5)", false},
        {"known and unused",
         R"({"player":{"player_name":"Bob","auth":{"profile_id":2},"player_id":"Epic|abc|0"},"is_unused":true})",
         "Bob (ID: 2)",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Account read;
        ASSERT_TRUE(FromJSON(nlohmann::json::parse(row.text), read));
        // Each row's text must be written just as the encoder writes it, members in its order and
        // without spaces, because this compares strings and not parsed values.
        EXPECT_EQ(Encode(read), row.text);
        EXPECT_EQ(read.AccountName(), row.accountName);
        EXPECT_EQ(read.IsUnused, row.unused);
        EXPECT_TRUE(read.HistorySended().empty());
        EXPECT_TRUE(read.Player->History().empty());
        EXPECT_FALSE(read.Player->LastCheckOnline);
    }
    // Reading fetches and tests nothing.
    EXPECT_TRUE(world.epic.Requests().empty());
    EXPECT_TRUE(world.ClearedBrowserProfiles().empty());
}

TEST_F(AccountTest, AccountReadFromItsSignInAloneShowsAsUnnamedPlayer)
{
    Account read;
    ASSERT_TRUE(FromJSON(nlohmann::json::parse(R"({"player":{"auth":{"profile_id":3}}})"), read));
    EXPECT_EQ(read.AccountName(), "Player (ID: 3)");
    EXPECT_EQ(read.Id(), 3);
    EXPECT_FALSE(read.Player->ID().has_value());
    EXPECT_FALSE(read.IsUnused);
}

TEST_F(AccountTest, NewAccountIsCheckedAtOnceAndConnectedAfterSignIn)
{
    auto account = NewAccount(4);
    EXPECT_EQ(account->AccountName(), "Player (ID: 4)");
    EXPECT_FALSE(account->IsConnected());
    // Creating the account clears the browser profile of the same number, 4.
    EXPECT_THAT(world.ClearedBrowserProfiles(), ::testing::Contains(4));

    ASSERT_TRUE(account->Player->Auth->AuthenticateWithAuthCode(FakeEpicServer::kAuthorizationCode).has_value());
    EXPECT_TRUE(account->IsConnected());
    // Signing in adds nothing to the encoded account: no token shows up, only the name and the
    // profile number.
    EXPECT_EQ(Encode(*account), R"({"player":{"player_name":"Player","auth":{"profile_id":4}}})");
}

// The settings load runs on the UI thread: the account it makes up when the file has none must not read
// token files or ask Epic there; the first check (on a background task) signs it in.
TEST_F(AccountTest, TheSettingsDefaultAccountAsksEpicNothingUntilChecked)
{
    // Stored before the decoding, so that a sign-in is there to be found and the empty request
    // list below shows it was left alone.
    world.WriteTokenFile(0, "egs", FakeWorld::kStoredEGSRefresh);
    config::AccountMapConfig map;
    // A null JSON value stands for settings without accounts; the decoder then makes up one
    // account under key 0.
    ASSERT_TRUE(config::DecodeAccountMap(nullptr, map));
    ASSERT_TRUE(map.contains(0));
    EXPECT_EQ(map.at(0)->AccountName(), "Player (ID: 0)");
    EXPECT_TRUE(world.epic.Requests().empty());
    EXPECT_TRUE(world.ClearedBrowserProfiles().empty());
    // SignedIn reports the state without a check, so it stays false until IsAuthenticated has done
    // the work and turned to Epic.
    EXPECT_FALSE(map.at(0)->Player->SignedIn());

    EXPECT_TRUE(map.at(0)->Player->IsAuthenticated());
    EXPECT_TRUE(map.at(0)->Player->SignedIn());
    EXPECT_FALSE(world.epic.Requests().empty());
}

TEST_F(AccountTest, AddToMatchHistoryKeepsEachIdentifierOnce)
{
    Account account;
    for (const char* guid : {"A", "B", "A", "a"}) {
        account.AddToMatchHistory(guid);
    }
    // The second "A" is dropped and the first keeps its place, while "a" stays because the
    // comparison is case-sensitive.
    EXPECT_THAT(account.HistorySended(), ::testing::ElementsAre("A", "B", "a"));
}

// The upload task renames players and the account manager marks accounts unused while the windows
// show names and a save encodes the accounts; ThreadSanitizer checks that these never race.
TEST_F(AccountTest, NamesAndUnusedMarksReadSafelyWhileOtherThreadsWrite)
{
    Account account;
    account.Player = std::make_unique<Player>();
    account.Player->Auth = std::make_unique<Auth>(world.Options());
    account.Player->Auth->ProfileId = 8;
    // Tells the reading loop when to stop; atomic because both threads use it.
    std::atomic<bool> writing{true};
    std::jthread writer([&] {
        for (int i = 0; i < 500; ++i) {
            psyclient::PlayerData profile;
            profile.PlayerName = i % 2 == 0 ? "Even" : "Odd";
            account.Player->SetProfile(profile);
            account.IsUnused = i % 2 == 0;
        }
        writing = false;
    });
    // The body runs before the test of the flag, so there is at least one read even if the writer
    // finishes first.
    do {
        const std::string name = account.AccountName();
        const std::string text = Encode(account);
        // "Player" is what a read before the first SetProfile sees; a mixture of two names would
        // match none of the three.
        EXPECT_THAT(name, ::testing::AnyOf("Player (ID: 8)", "Even (ID: 8)", "Odd (ID: 8)"));
        EXPECT_NE(text.find("\"profile_id\":8"), std::string::npos);
    } while (writing);
    // The final state may be checked only after the writer has ended. Its last round is i = 499,
    // which is odd, so the name is "Odd" and IsUnused is false.
    writer.join();
    EXPECT_EQ(account.AccountName(), "Odd (ID: 8)");
    EXPECT_FALSE(account.IsUnused);
}

} // namespace
} // namespace orbisend::accounts
