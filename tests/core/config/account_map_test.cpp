/*
 * Checks the reading and writing of the account map, whose JSON object has profile ids as its
 * member names. DecodeAccountMap fills a map passed by reference and reports success, so the tests
 * look at both the result and what became of the map.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/accounts/account.h"
#include "core/common/json_util.h"
#include "core/config/account_map_config.h"

namespace orbisend::config {
namespace {

// The account records themselves are tested with the accounts; these are the settings file's map of them.
using accounts::NewAccount;

// The auto parameter makes this a template: the value is first turned into JSON and then into
// text.
std::string encode(const auto& value) { return EncodeJSON(EncodeValue(value)); }

TEST(AccountMapDecoderTest, EmptyInputsGiveOneAccountForProfileZero)
{
    // Empty text is not valid JSON, yet it counts as an empty map here, just like "{}" and "null".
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
    const std::string text = encode(map);
    // The quotes keep the search to member names, since the profile ids inside the records are
    // written as bare numbers. As text "-" sorts before "1" and "1" before "2", giving -1, 10, 2
    // where numeric order would give -1, 2, 10.
    const auto minus = text.find("\"-1\"");
    const auto ten = text.find("\"10\"");
    const auto two = text.find("\"2\"");
    EXPECT_LT(minus, ten);
    EXPECT_LT(ten, two);
}

TEST(AccountMapDecoderTest, BadInputFailsAndLeavesTheMapUnchanged)
{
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
        // Profile 9 occurs in none of the inputs, so finding it alone afterwards shows that
        // nothing was cleared or added before the failure.
        AccountMapConfig map{{9, NewAccount(9)}};
        EXPECT_FALSE(DecodeAccountMap(row.input, map));
        ASSERT_EQ(map.size(), 1U);
        EXPECT_TRUE(map.contains(9));
    }
}

} // namespace
} // namespace orbisend::config
