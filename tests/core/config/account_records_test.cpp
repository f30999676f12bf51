/*
 * Checks single account records: the exact JSON they are written as, what is filled in when
 * members are absent, how the display name is put together, and that the match history holds no
 * duplicates. Records are made with NewAccount or read with FromJSON, and compared through their
 * encoded text. The later tests decode whole maps of such records, keyed by profile id.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/accounts/account.h"
#include "core/common/json_util.h"
#include "core/config/account_map_config.h"

namespace orbisend::config {
namespace {

using accounts::Account;
using accounts::NewAccount;

// Takes a single account as well as a whole map; EncodeValue is chosen by the type of the
// argument.
std::string encode(const auto& value) { return EncodeJSON(EncodeValue(value)); }

TEST(AccountRecordsTest, NewAccountJSONHoldsPlayerAndProfileOnly)
{
    auto account = NewAccount(5);
    // Comparing the whole text also fixes the member order and shows that an unset unused mark and
    // a missing player id are left out, not written as false or null.
    EXPECT_EQ(encode(*account), R"({"player":{"player_name":"Player","auth":{"profile_id":5}}})");
    EXPECT_EQ(account->Id(), 5);
    EXPECT_FALSE(account->IsUnused);
    EXPECT_TRUE(account->HistorySended().empty());
}

TEST(AccountRecordsTest, UnusedMarkAndPlayerIdAreWrittenWhenSetAndReadBack)
{
    auto account = NewAccount(2);
    account->IsUnused = true;
    account->Player->PlayerName = "Bob";
    account->Player->PlayerID = psyclient::NewPlayerID(psyclient::Platform("Epic"), "abc");
    const std::string text = encode(*account);
    // The platform and the id are joined with bars; the closing 0 is not passed in by the test.
    // The new members come after the existing ones in their objects.
    EXPECT_EQ(text,
              R"({"player":{"player_name":"Bob","auth":{"profile_id":2},"player_id":"Epic|abc|0"},"is_unused":true})");

    Account read;
    ASSERT_TRUE(accounts::FromJSON(nlohmann::json::parse(text), read));
    // Encoding the read account again compares every written member at once, without needing an
    // equality operator for accounts.
    EXPECT_EQ(encode(read), text);
    EXPECT_EQ(read.AccountName(), "Bob (ID: 2)");
}

TEST(AccountRecordsTest, AccountReadFromAuthAloneHasNoNameAndNoIdentifier)
{
    Account read;
    ASSERT_TRUE(accounts::FromJSON(nlohmann::json::parse(R"({"player":{"auth":{"profile_id":3}}})"), read));
    // The missing name is replaced by "Player" for display, while the id still comes from the auth
    // part.
    EXPECT_EQ(read.AccountName(), "Player (ID: 3)");
    EXPECT_FALSE(read.Player->PlayerID.has_value());
    EXPECT_FALSE(read.Player->LastCheckOnline);
    EXPECT_TRUE(read.HistorySended().empty());
}

TEST(AccountRecordsTest, AccountNameRules)
{
    // A sign-in is needed for any name: without it even "Bob" becomes "Unknown". With it, an empty
    // name turns into "Player", and the id is left out only when the name is empty and the profile
    // negative, so -1 gives "Player" but "Bob (ID: -1)".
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
        {"no sign-in", true, false, "Bob", 0, "Unknown"},
        {"no player", false, false, "", 0, "Unknown"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Account account;
        if (row.hasPlayer) {
            account.Player = std::make_unique<accounts::Player>();
            account.Player->PlayerName = row.playerName;
            // Looked at only when there is a player, because the sign-in data is a member of the
            // player.
            if (row.hasAuth) {
                account.Player->Auth = accounts::NewAuth(row.profile);
            }
        }
        EXPECT_EQ(account.AccountName(), row.expected);
    }
}

TEST(AccountRecordsTest, AddToMatchHistoryKeepsEachIdentifierOnce)
{
    auto account = NewAccount(0);
    account->AddToMatchHistory("A");
    account->AddToMatchHistory("B");
    account->AddToMatchHistory("A");
    account->AddToMatchHistory("a");
    // Four calls leave three entries: the second "A" is dropped and the first keeps its place,
    // while "a" counts as different because case matters.
    EXPECT_EQ(account->HistorySended(), (std::vector<std::string>{"A", "B", "a"}));
}

TEST(AccountMapDecoderTest, EmptyInputsGiveOneAccountForProfileZero)
{
    // All three spellings of "nothing saved" must give a usable map, so callers find profile 0
    // without a special case.
    for (std::string_view input : {"", "{}", "null"}) {
        SCOPED_TRACE(std::string(input));
        AccountMapConfig map;
        ASSERT_TRUE(DecodeAccountMap(input, map));
        ASSERT_EQ(map.size(), 1U);
        ASSERT_TRUE(map.contains(0));
        EXPECT_EQ(map.at(0)->Id(), 0);
        EXPECT_EQ(map.at(0)->AccountName(), "Player (ID: 0)");
    }
}

TEST(AccountMapDecoderTest, MembersAreWrittenInTextOrderOfTheirNames)
{
    AccountMapConfig map;
    ASSERT_TRUE(DecodeAccountMap(R"({"2": {"player": {"player_name": "Two", "auth": {"profile_id": 2}}},
                                    "10": {"player": {"player_name": "Ten", "auth": {"profile_id": 10}}},
                                    "-1": {"player": {"player_name": "Minus", "auth": {"profile_id": -1}}}})",
                                 map));
    ASSERT_EQ(map.size(), 3U);
    EXPECT_EQ(map.at(10)->AccountName(), "Ten (ID: 10)");
    // The input lists 2, 10, -1, so an encoder that merely kept the input order would fail the
    // comparisons below.
    const std::string text = encode(map);
    const auto minus = text.find("\"-1\"");
    const auto ten = text.find("\"10\"");
    const auto two = text.find("\"2\"");
    EXPECT_LT(minus, ten);
    EXPECT_LT(ten, two);
}

TEST(AccountMapDecoderTest, BadInputFailsAndLeavesTheMapUnchanged)
{
    // The rows go wrong at different depths: the outer value, a member name, a player field, a
    // field inside auth, and the JSON syntax itself.
    const struct
    {
        const char* name;
        std::string_view input;
    } rows[] = {
        {"array", "[]"},
        {"profile id not a number", R"({"abc": {"player": {}}})"},
        {"number for a name", R"({"1": {"player": {"player_name": 7}}})"},
        {"text for a profile id", R"({"1": {"player": {"auth": {"profile_id": "1"}}}})"},
        {"malformed", "{"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, so one failing input cannot affect the next; its single account
        // must survive the failed decode.
        AccountMapConfig map{{9, NewAccount(9)}};
        EXPECT_FALSE(DecodeAccountMap(row.input, map));
        ASSERT_EQ(map.size(), 1U);
        EXPECT_TRUE(map.contains(9));
    }
}

} // namespace
} // namespace orbisend::config
