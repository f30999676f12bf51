/*
 * Checks how the stored list of storages is decoded from JSON and completed with the built-in
 * ones. The built-ins are made from a home path and the service hosts. DecodeStorageList puts
 * Zandor first, keeps the stored entries in their order and appends the built-ins that are not
 * among them, with Localhost added last when ADD_LOCALHOST asks for it. A failed decode leaves the
 * caller's list as it was. The tests compare the order through the names and then look closer at
 * single entries.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "core/config/storage_config.h"
#include "support/test_support.h"

namespace orbisend::config {
namespace {

using orbisend::testing::ScopedEnv;
using testing::storageNames;
using testing::testServices;

// Built anew on each call, so an expected value taken from it after a decode is independent of the
// object that was passed in.
PredefinedStorages predefined() { return MakePredefinedStorages("/home/tester", testServices()); }

TEST(PredefinedStoragesTest, AddressesComeFromTheServiceHosts)
{
    const PredefinedStorages p = predefined();
    EXPECT_EQ(p.Zandor.URL, "https://zandor.example/zandor/api");
    EXPECT_EQ(p.Ballchasing.URL, "https://ballchasing.com/api");
    EXPECT_EQ(p.Localhost.URL, "http://localhost:3000");
    EXPECT_EQ(p.FileSystem.ReplayPath, "/home/tester");
    EXPECT_TRUE(p.Zandor.IsPrimary);
    EXPECT_TRUE(p.Zandor.SendReplay);
    EXPECT_EQ(p.Ballchasing.URIParams, (std::map<std::string, std::string>{{"visibility", "public"}}));
    EXPECT_FALSE(p.FileSystem.URIParams.has_value());
    EXPECT_EQ(p.FileSystem.TemplateName, "{YEAR}-{MONTH}-{DAY}.{HOUR}.{MIN} {PLAYER} {MODE} {WINLOSS}");

    ServiceSettings local = testServices();
    local.BallchasingServiceHost = "http://127.0.0.1:8080/";
    local.ZandorServiceHost.clear();
    const PredefinedStorages q = MakePredefinedStorages("/h", local);
    // The scheme in the host is kept and its trailing slash is dropped before /api is added, so no
    // double slash appears. An empty host gives an empty address and not a lone /zandor/api path.
    EXPECT_EQ(q.Ballchasing.URL, "http://127.0.0.1:8080/api");
    EXPECT_EQ(q.Zandor.URL, "");
}

TEST(StorageListDecoderTest, MergesThePredefinedStorages)
{
    ScopedEnv noLocalhost("ADD_LOCALHOST", std::nullopt);
    const struct
    {
        const char* name;
        std::string_view input;
        std::vector<std::string> names;
    } rows[] = {
        {"zero bytes", "", {"Zandor", "Ballchasing", "FileSystem"}},
        {"empty array", "[]", {"Zandor", "Ballchasing", "FileSystem"}},
        {"null", "null", {"Zandor", "Ballchasing", "FileSystem"}},
        {"custom storage", R"([{"name": "Mine"}])", {"Zandor", "Mine", "Ballchasing", "FileSystem"}},
        {"lower-case ballchasing is another storage",
         R"([{"name": "ballchasing"}])",
         {"Zandor", "ballchasing", "Ballchasing", "FileSystem"}},
        {"stored order is kept",
         R"([{"name": "FileSystem"}, {"name": "Mine"}, {"name": "Ballchasing"}])",
         {"Zandor", "FileSystem", "Mine", "Ballchasing"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StorageList list;
        // Zero bytes, an empty array and null all count as no stored entries. Names are compared
        // with their case, so a stored ballchasing does not replace Ballchasing. In the last row
        // FileSystem and Ballchasing are already stored and keep their places, so only Zandor is
        // added, in front.
        ASSERT_TRUE(DecodeStorageList(row.input, predefined(), list));
        EXPECT_EQ(storageNames(list), row.names);
    }
}

TEST(StorageListDecoderTest, DecodedBallchasingKeepsItsValuesButTakesTheBuiltInKind)
{
    ScopedEnv noLocalhost("ADD_LOCALHOST", std::nullopt);
    StorageList list;
    ASSERT_TRUE(DecodeStorageList(
        R"([{"name": "Ballchasing", "is_predefined": false, "is_primary": true, "storage_type": 1,
             "url": "https://mirror.example/api", "send_replay": true, "uri_params": {}}])",
        predefined(),
        list));
    ASSERT_EQ(storageNames(list), (std::vector<std::string>{"Zandor", "Ballchasing", "FileSystem"}));
    const StorageConfig& b = *list[1];
    EXPECT_EQ(b.URL, "https://mirror.example/api");
    EXPECT_TRUE(b.SendReplay);
    // The stored is_predefined false and is_primary true both come back reversed: the built-in
    // entry decides what kind of storage this is, while the file decides the address and what is
    // sent.
    EXPECT_TRUE(b.IsPredefined);
    EXPECT_FALSE(b.IsPrimary);
    EXPECT_EQ(b.StorageType, StorageTypeWebsite);
    EXPECT_EQ(b.URIParams, (std::map<std::string, std::string>{})); // {} stays {}, not absent
    EXPECT_EQ(b.ReplayPath, "");                                    // members stay as decoded
    // FileSystem was not in the input, so it is the predefined entry with no member changed.
    EXPECT_EQ(*list[2], predefined().FileSystem);
}

TEST(StorageListDecoderTest, LocalhostOnlyWithAddLocalhostExactlyTrue)
{
    const struct
    {
        const char* name;
        // No value stands for a variable that is not set at all.
        std::optional<std::string> env;
        std::string_view input;
        std::vector<std::string> names;
    } rows[] = {
        {"true", "true", "[]", {"Zandor", "Ballchasing", "FileSystem", "Localhost"}},
        {"TRUE", "TRUE", "[]", {"Zandor", "Ballchasing", "FileSystem"}},
        {"1", "1", "[]", {"Zandor", "Ballchasing", "FileSystem"}},
        {"unset", std::nullopt, "[]", {"Zandor", "Ballchasing", "FileSystem"}},
        {"stored Localhost is kept as decoded",
         "true",
         R"([{"name": "Localhost", "url": "http://127.0.0.1:9"}])",
         {"Zandor", "Localhost", "Ballchasing", "FileSystem"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedEnv env("ADD_LOCALHOST", row.env);
        StorageList list;
        ASSERT_TRUE(DecodeStorageList(row.input, predefined(), list));
        EXPECT_EQ(storageNames(list), row.names);
        // Only the first and last rows have a Localhost. One added by the switch has the built-in
        // address; a stored one keeps its own address and its place in the list, and is not added
        // a second time at the end.
        if (auto local = FindStorage(list, "Localhost")) {
            EXPECT_EQ(local->URL, row.input == "[]" ? "http://localhost:3000" : "http://127.0.0.1:9");
        }
    }
}

TEST(StorageListDecoderTest, WrongShapeFailsAndLeavesTheListUnchanged)
{
    // A single member of the wrong type fails the whole decode; it is not replaced by a default.
    const struct
    {
        const char* name;
        std::string_view input;
    } rows[] = {
        {"string instead of array", R"("storages")"},
        {"object instead of array", R"({"name": "Mine"})"},
        {"text for a boolean", R"([{"name": "Mine", "send_replay": "yes"}])"},
        {"number for a text", R"([{"name": 5}])"},
        {"fraction for an integer", R"([{"name": "Mine", "storage_type": 1.5}])"},
        {"malformed", "[{"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The list starts with one entry so that a failure which clears it, fills it halfway or
        // still merges the built-ins would show.
        StorageList list{std::make_shared<const StorageConfig>(StorageConfig{.Name = "Before"})};
        EXPECT_FALSE(DecodeStorageList(row.input, predefined(), list));
        EXPECT_EQ(storageNames(list), std::vector<std::string>{"Before"});
    }
}

TEST(StorageListDecoderTest, MatchDataSwitchIsOnUnlessTheFileSwitchesItOff)
{
    ScopedEnv noLocalhost("ADD_LOCALHOST", std::nullopt);
    const struct
    {
        const char* name;
        std::string_view member; // appended to the stored Ballchasing element
        bool expected;
    } rows[] = {
        {"a file from before the switch", "", true},
        {"null", R"(, "send_match_data": null)", true},
        {"switched on", R"(, "send_match_data": true)", true},
        {"switched off", R"(, "send_match_data": false)", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The member brings its own leading comma, so an empty one still leaves valid JSON.
        const std::string input = R"([{"name": "Ballchasing", "send_replay": true)" + std::string(row.member) + "}]";
        StorageList list;
        ASSERT_TRUE(DecodeStorageList(input, predefined(), list));
        ASSERT_EQ(list[1]->Name, "Ballchasing");
        // A missing key and null both mean on, and only an explicit false switches it off. If
        // absence were read as false, files written before the key existed would stop sending
        // match data.
        EXPECT_EQ(list[1]->SendMatchData, row.expected);
    }
    EXPECT_TRUE(predefined().Ballchasing.SendMatchData);
}

TEST(StorageListDecoderTest, GroupsAreOffUnlessTheRecordHasThem)
{
    ScopedEnv noLocalhost("ADD_LOCALHOST", std::nullopt);
    StorageList list;
    ASSERT_TRUE(DecodeStorageList(
        R"([{"name": "Ballchasing", "groups": {"root": "Team", "levels": ["player", "month"]}}, {"name": "Mine"}])",
        predefined(),
        list));
    ASSERT_EQ(list[1]->Name, "Ballchasing");
    // Groups is optional: it has to be tested before its members are read, as an entry without the
    // key holds no value.
    ASSERT_TRUE(list[1]->Groups);
    EXPECT_EQ(list[1]->Groups->Root, "Team");
    EXPECT_EQ(list[1]->Groups->Levels, (std::vector<std::string>{"player", "month"}));
    EXPECT_FALSE(list[2]->Groups);
    EXPECT_FALSE(predefined().Ballchasing.Groups);
    // Written back as read; an absent one is left out.
    const auto written = EncodeValue(*list[1]);
    EXPECT_EQ(written["groups"], nlohmann::ordered_json::parse(R"({"root": "Team", "levels": ["player", "month"]})"));
    EXPECT_FALSE(EncodeValue(*list[2]).contains("groups"));
}

TEST(StorageListDecoderTest, KeysDifferingInCaseAndUnknownKeysAreAccepted)
{
    StorageList list;
    // Keys match in any case, unlike storage names, and a key that is not known is skipped even
    // when its value is an array.
    ASSERT_TRUE(DecodeStorageList(R"([{"Name": "Mine", "SEND_REPLAY": true, "extra": [1, 2]}])", predefined(), list));
    ASSERT_EQ(list[1]->Name, "Mine");
    EXPECT_TRUE(list[1]->SendReplay);
}

// A name over the limit would give an upload cache file name longer than the file system allows, so the
// storage could never record a store: such a name from an older file is cut at a character boundary.
TEST(StorageListDecoderTest, OverlongNamesAreShortenedAtACharacterBoundary)
{
    const std::string ascii(kMaxStorageNameBytes + 40, 'a');
    std::string accented;
    while (accented.size() < kMaxStorageNameBytes + 1) {
        accented += "\xc3\xa9"; // é, two bytes: the limit falls inside one
    }
    for (const std::string& name : {ascii, accented}) {
        StorageList list;
        const nlohmann::json input = nlohmann::json::array({{{"name", name}, {"storage_type", 1}}});
        ASSERT_TRUE(DecodeStorageList(input.dump(), predefined(), list));
        ASSERT_EQ(list.size(), 4u);
        const std::string& got = list[1]->Name;
        EXPECT_LE(got.size(), kMaxStorageNameBytes);
        // The longest character used here has two bytes, so stopping at a character boundary may
        // cost one byte below the limit and no more.
        EXPECT_GE(got.size(), kMaxStorageNameBytes - 1);
        // The shortened name must be a prefix of the given one, with nothing appended to mark the
        // cut.
        EXPECT_EQ(name.compare(0, got.size(), got), 0);
        // In UTF-8 a byte with both top bits set starts a character of several bytes, so it must
        // not come last. For é, a cut after 0xC3 gives 0xC0 and fails, while 0xA9 gives 0x80; a
        // plain letter a gives 0x40.
        EXPECT_NE(static_cast<unsigned char>(got.back()) & 0xC0, 0xC0) << "cut inside a character";
    }
}

} // namespace
} // namespace orbisend::config
