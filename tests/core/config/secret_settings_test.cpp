/*
 * Checks how secret members are found in a configuration, taken out before saving and put back
 * after loading. Small structs declare their members through ListMembers with a name, a tag and
 * flags; the walk turns these into paths, which serve as keys in SecretSettings. Extraction moves
 * values from the structure into that map as JSON text and can restore them, while applying goes
 * from the map to the structure. The closing tests cover the value and file forms of the map.
 */
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/app_config.h"
#include "core/config/secret_settings.h"
#include "core/config/setting.h"

namespace orbisend::config {
namespace {

// A record with an identity: the kSecretId flag on Id makes list paths read [id=a] instead of
// using the position. Port has no flag and must not show up in any path.
struct Credential
{
    std::string Id;
    std::string Secret;
    int Port = 0;

    // Self is deduced as const or non-const, so a single listing serves both reading and changing
    // the members.
    template <class Self, class V> static void ListMembers(Self& self, V&& v)
    {
        v("Id", "id", self.Id, kSecretId);
        v("Secret", "secret,omitempty", self.Secret, kSecret | kOmitEmpty);
        v("Port", "port", self.Port);
    }
};

// A record without an id member, so its list elements are addressed by position. An empty tag
// falls back to the member name, which gives "Secret" with a capital.
struct Plain
{
    std::string Secret;
    std::string Ignored;

    template <class Self, class V> static void ListMembers(Self& self, V&& v)
    {
        v("Secret", "", self.Secret, kSecret);
        // The tag "-" leaves the member out altogether, even though it is flagged as a secret.
        v("Ignored", "-", self.Ignored, kSecret);
    }
};

// Combines the container shapes the walk has to handle: lists with and without ids, a map, and a
// setting that holds shared read-only records. The order of listing is the order in which paths
// are visited.
struct Vault
{
    std::vector<Credential> Named;
    std::vector<Plain> Positional;
    std::map<std::string, Plain> ByKey;
    Setting<std::vector<std::shared_ptr<const Credential>>> Shared;

    template <class Self, class V> static void ListMembers(Self& self, V&& v)
    {
        v("Named", "named", self.Named);
        v("Positional", "positional", self.Positional);
        v("ByKey", "by_key", self.ByKey);
        v("Shared", "shared", self.Shared);
    }
};

Vault sampleVault(const std::shared_ptr<const Credential>& shared)
{
    Vault vault;
    vault.Named = {{"a", "s-a", 1}, {"My Server", "s-my", 2}};
    vault.Positional = {{"p0", "ignored"}, {"p1", "ignored"}};
    vault.ByKey = {{"k", {"s-k", ""}}};
    // The null entry must be passed over; no path for shared.[1] is expected in the tests.
    vault.Shared.Store({shared, nullptr});
    return vault;
}

// Collects the paths in visiting order. Taking auto& keeps constness, so the same helper walks a
// const structure.
std::vector<std::string> visitedPaths(auto& root)
{
    std::vector<std::string> paths;
    SecretPath path;
    EXPECT_TRUE(walkSecretSettings(root, path, [&](SecretField&, const SecretPath& at) -> Status {
        paths.push_back(JoinSecretPath(at));
        return {};
    }));
    // The walk extends and shortens one path object as it goes, so it must be empty again at the
    // end; a leftover segment would spoil later paths.
    EXPECT_TRUE(path.empty());
    return paths;
}

TEST(SecretWalkTest, PathsNameListElementsByIdOrPositionAndMapEntriesByKey)
{
    auto shared = std::make_shared<const Credential>(Credential{"sh", "s-sh", 3});
    const Vault vault = sampleVault(shared);
    EXPECT_EQ(visitedPaths(vault),
              (std::vector<std::string>{
                  "named.[id=a].secret",
                  "named.[id=My Server].secret",
                  "positional.[0].Secret",
                  "positional.[1].Secret",
                  "by_key.[k].Secret",
                  "shared.[id=sh].secret",
              }));
}

TEST(SecretWalkTest, FieldNamesAndListSegments)
{
    // The JSON name is the part of the tag before the comma, and the member name is used when that
    // part is empty.
    EXPECT_EQ(jsonFieldName("Token", "token,omitempty"), "token");
    EXPECT_EQ(jsonFieldName("Token", ",omitempty"), "Token");
    EXPECT_EQ(jsonFieldName("Token", ""), "Token");
    EXPECT_EQ(listPathSegment(Credential{"x y", "", 0}, 4), "[id=x y]");
    EXPECT_EQ(listPathSegment(Plain{}, 4), "[4]");
    // A null pointer has no id to read, so the position is used, as for types without an id
    // member.
    EXPECT_EQ(listPathSegment(std::shared_ptr<Credential>(), 2), "[2]");
    EXPECT_EQ(listPathSegment(std::string("text"), 7), "[7]");
}

TEST(SecretWalkTest, ExtractionEmptiesMembersAndRestorePutsThemBack)
{
    auto shared = std::make_shared<const Credential>(Credential{"sh", "s-sh", 3});
    Vault vault = sampleVault(shared);
    SecretSettings taken;
    SecretExtraction extraction = extractSecretSettings(vault, taken);
    ASSERT_TRUE(extraction.Result);

    // Values are stored as JSON text, so the quotes are part of each one: s-k is kept as "s-k"
    // with its quotes.
    EXPECT_EQ(taken,
              (SecretSettings{
                  {"by_key.[k].Secret", R"("s-k")"},
                  {"named.[id=My Server].secret", R"("s-my")"},
                  {"named.[id=a].secret", R"("s-a")"},
                  {"positional.[0].Secret", R"("p0")"},
                  {"positional.[1].Secret", R"("p1")"},
                  {"shared.[id=sh].secret", R"("s-sh")"},
              }));
    EXPECT_EQ(vault.Named[0].Secret, "");
    EXPECT_EQ(vault.ByKey["k"].Secret, "");
    EXPECT_EQ(vault.Positional[0].Ignored, "ignored");
    // The shared record was copied before it was emptied: its other holders keep the value.
    EXPECT_EQ(vault.Shared.Get()[0]->Secret, "");
    EXPECT_EQ(shared->Secret, "s-sh");

    extraction.Restore();
    // A second Restore must change nothing.
    extraction.Restore();
    EXPECT_EQ(vault.Named[0].Secret, "s-a");
    EXPECT_EQ(vault.Named[1].Secret, "s-my");
    EXPECT_EQ(vault.Positional[1].Secret, "p1");
    EXPECT_EQ(vault.ByKey["k"].Secret, "s-k");
    EXPECT_EQ(vault.Shared.Get()[0]->Secret, "s-sh");
}

// Equal ids lead to equal paths. Extraction visits "first" and then "second" under one key, so the
// later value remains; applying then gives the single value to both elements.
TEST(SecretWalkTest, DuplicateNamesShareOnePathLaterValueWinsAndBothReceiveIt)
{
    Vault vault;
    vault.Named = {{"dup", "first", 0}, {"dup", "second", 0}};
    SecretSettings taken;
    ASSERT_TRUE(extractSecretSettings(vault, taken).Result);
    EXPECT_EQ(taken, (SecretSettings{{"named.[id=dup].secret", R"("second")"}}));

    ASSERT_TRUE(applySecretSettings(vault, SecretSettings{{"named.[id=dup].secret", R"("shared")"}}));
    EXPECT_EQ(vault.Named[0].Secret, "shared");
    EXPECT_EQ(vault.Named[1].Secret, "shared");
}

TEST(SecretWalkTest, ApplyDecodesEachValueAndLeavesOthersAlone)
{
    Vault vault;
    vault.Named = {{"a", "old-a", 0}, {"b", "old-b", 0}};
    ASSERT_TRUE(applySecretSettings(vault,
                                    SecretSettings{
                                        {"named.[id=a].secret", R"("new\u0026a")"},
                                        {"named.[id=gone].secret", R"("x")"},
                                        {"named.[id=b].secret", "null"},
                                    }));
    EXPECT_EQ(vault.Named[0].Secret, "new&a");
    EXPECT_EQ(vault.Named[1].Secret, ""); // null decodes into a new, empty value
}

// A 5 is valid JSON but not text. The error names the type found, and the member keeps its old
// value instead of being cleared.
TEST(SecretWalkTest, ApplyFailsOnAValueOfTheWrongType)
{
    Vault vault;
    vault.Named = {{"a", "old", 0}};
    auto st = applySecretSettings(vault, SecretSettings{{"named.[id=a].secret", "5"}});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("number"), std::string::npos) << st.error().Text();
    EXPECT_EQ(vault.Named[0].Secret, "old");
}

TEST(SecretWalkTest, ReadOnlyConfigurationCannotGiveUpOrTakeSecrets)
{
    Vault vault;
    vault.Named = {{"a", "s", 0}};
    // Only the reference is const, so the test can check through vault afterwards that nothing was
    // modified.
    const Vault& readOnly = vault;
    SecretSettings taken;
    SecretExtraction extraction = extractSecretSettings(readOnly, taken);
    ASSERT_FALSE(extraction.Result);
    EXPECT_EQ(extraction.Result.error().Text(), "secret field named.[id=a].secret cannot be read or changed");
    EXPECT_TRUE(taken.empty());

    auto applied = applySecretSettings(readOnly, SecretSettings{{"named.[id=a].secret", R"("x")"}});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Text(), "secret field named.[id=a].secret cannot be changed");
    EXPECT_EQ(vault.Named[0].Secret, "s");
}

// Storages are identified by name, which gives the [name=...] form used as keys in the secret
// file. The walk also visits an empty token, and the account adds no path.
TEST(SecretWalkTest, StorageTokensArePathedByStorageName)
{
    AppConfigData config;
    config.StorageSettings.Store({
        std::make_shared<const StorageConfig>(StorageConfig{.Name = "My Server", .Token = "t1"}),
        std::make_shared<const StorageConfig>(StorageConfig{.Name = "Ballchasing"}),
    });
    config.AccountSettings.Store({{0, accounts::NewAccount(0)}});
    EXPECT_EQ(visitedPaths(config),
              (std::vector<std::string>{"StorageSettings.[name=My Server].token",
                                        "StorageSettings.[name=Ballchasing].token"}));
}

// Emptiness is judged on the parsed JSON, so spaces around null do not matter, while the text
// "null" is an ordinary string. Zero and false are real values. Input that does not parse,
// including no bytes at all, is not treated as empty.
TEST(SecretValueTest, EmptyValues)
{
    const struct
    {
        const char* name;
        std::string_view raw;
        bool empty;
    } rows[] = {
        {"null", "null", true},
        {"empty text", R"("")", true},
        {"empty array", "[]", true},
        {"empty object", "{}", true},
        {"spaced null", " null ", true},
        {"text null", R"("null")", false},
        {"zero", "0", false},
        {"false", "false", false},
        {"token", R"("abc")", false},
        {"not JSON", "{", false},
        {"no bytes", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isEmptySecretValue(row.raw), row.empty);
    }
}

TEST(SecretFileFormTest, MembersAscendingAndValuesKeptAsJSON)
{
    auto json = SecretSettingsToJSON({{"b", R"("x")"}, {"a", "[1,2]"}, {"B", "null"}});
    ASSERT_TRUE(json);
    // Keys are ordered by byte value, so the capital B comes before a.
    EXPECT_EQ(json->dump(), R"({"B":null,"a":[1,2],"b":"x"})");
    auto back = SecretSettingsFromJSON(nlohmann::json::parse(json->dump()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at("a"), "[1,2]");
    // The file form has to be an object, so an array is refused on reading, and a value that is
    // not valid JSON is refused on writing.
    EXPECT_FALSE(SecretSettingsFromJSON(nlohmann::json::parse("[]")));
    EXPECT_FALSE(SecretSettingsToJSON({{"a", "{"}}));
}

} // namespace
} // namespace orbisend::config
