/*
 * Checks how tokens are kept on disk and how their expiry times are read, without any server. The
 * file tests work in a temporary folder and look at bytes and permission bits, while the time
 * tests compare with a fixed noon so the real clock plays no part. Most cases are rows of a table,
 * traced by name.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/accounts/token_file.h"
#include "core/accounts/token_time.h"
#include "support/test_support.h"

namespace orbisend::accounts {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(TokenFileTest, ReadTrimsWhiteSpaceAndTreatsBlankAsMissing)
{
    orbisend::testing::TempDir dir;
    const struct
    {
        const char* name;
        // No value means the file is not created at all, whereas an empty string creates an empty
        // file. Both have to read as missing.
        std::optional<std::string> content;
        std::optional<std::string> expected;
    } rows[] = {
        {"missing", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt},
        {"white space only", " \n\t\r\n ", std::nullopt},
        {"surrounded by white space", "\n  tok-en \r\n", "tok-en"},
        {"bare", "token", "token"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir / (std::string("f-") + row.name);
        if (row.content) {
            // The temporary stream closes at the end of this statement, so the content is on disk
            // before it is read.
            std::ofstream(path, std::ios::binary) << *row.content;
        }
        EXPECT_EQ(ReadTokenFile(path), row.expected);
    }
    EXPECT_EQ(ReadTokenFile(""), std::nullopt);
}

TEST(TokenFileTest, WriteHoldsTheTokenAloneOwnerOnlyAndRemoveToleratesMissing)
{
    orbisend::testing::TempDir dir;
    const std::string folder = dir / "config/.tokens";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    const std::string path = folder + "/token_profile_0_egs";

    // The folder starts out as 0755, so the 0700 found below can only be the work of this call.
    ASSERT_TRUE(WriteTokenFile(path, "refresh-abc").has_value());
    std::ifstream in(path, std::ios::binary);
    // Every byte is compared, so a trailing newline would be noticed; ReadTokenFile would trim it
    // away and hide it.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, "refresh-abc");
    struct stat st
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777U, 0600U);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777U, 0700U);

    EXPECT_TRUE(RemoveTokenFile(path).has_value());
    EXPECT_FALSE(std::filesystem::exists(path));
    // Removing what is already gone succeeds, so signing out twice is no error.
    EXPECT_TRUE(RemoveTokenFile(path).has_value());
    EXPECT_FALSE(WriteTokenFile("", "x").has_value());
}

TEST(TokenTimeTest, ParsesRFC3339)
{
    // Noon UTC. The offset rows name the same instant: 14:30 at +02:30 is 14:30 less 2:30, and
    // 07:00 at -05:00 is 07:00 plus 5 hours, both 12:00.
    const sys_seconds base = sys_days(2024y / May / 1) + 12h;
    const struct
    {
        const char* name;
        const char* text;
        std::optional<system_clock::time_point> expected;
    } rows[] = {
        {"UTC with milliseconds", "2024-05-01T12:00:00.250Z", base + 250ms},
        {"UTC whole seconds", "2024-05-01T12:00:00Z", base},
        {"positive offset", "2024-05-01T14:30:00+02:30", base},
        {"negative offset", "2024-05-01T07:00:00-05:00", base},
        {"nanoseconds", "2024-05-01T12:00:00.000000001Z", base + 1ns},
        {"no zone", "2024-05-01T12:00:00", std::nullopt},
        {"bad month", "2024-13-01T12:00:00Z", std::nullopt},
        {"empty", "", std::nullopt},
        {"trailing text", "2024-05-01T12:00:00Zx", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = ParseRFC3339(row.text);
        ASSERT_EQ(parsed.has_value(), row.expected.has_value());
        if (parsed) {
            EXPECT_EQ(*parsed, *row.expected);
        }
    }
}

TEST(TokenTimeTest, ExpiryCountsFifteenMinutesEarlyAndUnparsableIsExpired)
{
    // Passed in as the current time. Expiry at 12:20 counts as 12:05, still ahead, but 12:15
    // counts as 12:00, which is no longer later than now, so the exact margin is already expired.
    const sys_seconds now = sys_days(2024y / May / 1) + 12h;
    const struct
    {
        const char* name;
        const char* expiresAt;
        bool isBefore;
    } rows[] = {
        {"in 20 minutes", "2024-05-01T12:20:00Z", true},
        {"in 15 minutes exactly", "2024-05-01T12:15:00Z", false},
        {"in 10 minutes", "2024-05-01T12:10:00Z", false},
        {"in the past", "2024-05-01T11:00:00Z", false},
        {"unparsable", "soon", false},
    };
    orbisend::testing::LogCapture log;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsBeforeExpiry(row.expiresAt, now), row.isBefore);
    }
    // Text that cannot be parsed is treated as expired, which leads to a refresh instead of the
    // use of a doubtful token, and it leaves this line.
    EXPECT_TRUE(log.Contains("msg=\"Failed to parse expire date:\""));
}

} // namespace
} // namespace orbisend::accounts
