/*
 * Checks how version texts are ordered, which ones count as valid and when a "v" is put in front.
 * A table holds pairs of texts with the expected result, and one loop compares each pair in both
 * directions, so a pair needs just one row. The last test covers normalising and validity without
 * a table.
 */
#include "core/shell/version.h"

#include <gtest/gtest.h>

namespace orbisend::shell {
namespace {

struct CompareRow
{
    const char* name;
    const char* a;
    const char* b;
    // Exactly 1, 0 or -1: the check compares the value itself, not just its sign.
    int expected;
};

TEST(VersionTest, ComparesBySemanticVersionPrecedence)
{
    const CompareRow rows[] = {
        {"greater minor", "v1.4.0", "v1.3.0", 1},
        {"equal", "v1.3.0", "v1.3.0", 0},
        {"missing patch counts as zero", "v1.2", "v1.2.0", 0},
        {"missing minor counts as zero", "v2", "v2.0.0", 0},
        {"pre-release above older release", "v1.4.0-beta.1", "v1.3.0", 1},
        {"pre-release below its release", "v1.3.0-beta.1", "v1.3.0", -1},
        {"numeric pre-release identifiers by value", "v1.0.0-beta.11", "v1.0.0-beta.2", 1},
        {"numeric identifier below alphanumeric", "v1.0.0-1", "v1.0.0-alpha", -1},
        {"more identifiers rank higher", "v1.0.0-alpha.1", "v1.0.0-alpha", 1},
        {"build data ignored", "v1.3.0+build.7", "v1.3.0", 0},
        {"numbers, not text", "v1.10.0", "v1.9.0", 1},
        {"30-digit major", "v123456789012345678901234567890.0.0", "v1.3.0", 1},
        {"30-digit numbers compared digit by digit",
         "v123456789012345678901234567891.0.0",
         "v123456789012345678901234567890.0.0",
         1},
        {"invalid below valid", "vV1.4.0", "v1.3.0", -1},
        {"two invalid equal", "x", "y", 0},
        {"empty is invalid", "", "v0.0.0", -1},
        {"leading zero invalid", "v01.4.0", "v1.3.0", -1},
        {"pre-release needs a full version", "v1.4-beta", "v1.3.0", -1},
        {"empty pre-release identifier invalid", "v1.4.0-beta..1", "v1.3.0", -1},
        {"trailing garbage invalid", "v1.4.0.1", "v1.3.0", -1},
    };
    for (const CompareRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CompareVersions(row.a, row.b), row.expected);
        // Swapping the arguments must flip the sign, so 1 becomes -1, while 0 stays 0.
        EXPECT_EQ(CompareVersions(row.b, row.a), -row.expected) << "the order is symmetric";
    }
}

TEST(VersionTest, NormalisesOnlyTextsWithoutALowercaseV)
{
    EXPECT_EQ(NormalizeVersion("1.4.0"), "v1.4.0");
    EXPECT_EQ(NormalizeVersion("v1.4.0"), "v1.4.0");
    // An uppercase V is not taken as the prefix, so a second letter is added and the result is
    // invalid. The table ranks that same text below v1.3.0.
    EXPECT_EQ(NormalizeVersion("V1.4.0"), "vV1.4.0");
    EXPECT_EQ(NormalizeVersion(""), "");
    EXPECT_TRUE(IsValidVersion("v1.2"));
    EXPECT_FALSE(IsValidVersion("vV1.4.0"));
}

} // namespace
} // namespace orbisend::shell
