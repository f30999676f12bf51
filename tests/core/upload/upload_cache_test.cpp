/*
 * Checks the list of already uploaded replays that is kept for each storage in a file of its own.
 * A test writes a file with known lines, loads it with LoadUploadedCache, and compares both the
 * object and the bytes on disk afterwards. The account count passed to the loader sets the
 * capacity, 40 lines for each account; loading keeps whatever the file holds, and trimming waits
 * for an add or a save. Setting a file's time five hours back shows whether a call rewrote it.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "core/upload/upload_cache.h"
#include "support/test_support.h"

namespace orbisend::upload {
namespace {

using orbisend::testing::WriteFile;

using orbisend::testing::ReadFile;

using orbisend::testing::LogCapture;
using orbisend::testing::TempDir;
namespace fs = std::filesystem;

// A failed stat is reported as a test failure, and the zeroed struct then gives mode 0.
mode_t ModeOf(const std::string& path)
{
    struct stat st
    {
    };
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Both ends are included: Lines(2, 4) gives g2, g3 and g4, each with its newline, as the cache
// file stores them.
std::string Lines(int from, int to)
{
    std::string out;
    for (int i = from; i <= to; ++i) {
        out += "g" + std::to_string(i) + "\n";
    }
    return out;
}

class UploadCacheTest : public ::testing::Test
{
protected:
    TempDir dir;
    std::string prefix = dir / ".uploaded";
};

// A slash and a NUL are escaped because neither can be part of a file name.
TEST_F(UploadCacheTest, NamesTheFileAfterTheStorage)
{
    EXPECT_EQ(cachePath("/c/.uploaded", "Ballchasing"), "/c/.uploaded_Ballchasing");
    EXPECT_EQ(CacheFileName("My Storage"), ".uploaded_My Storage");
    EXPECT_EQ(CacheFileName("a/b"), ".uploaded_a%2Fb");
    // The length is given because the literal alone would end at its NUL.
    EXPECT_EQ(CacheFileName(std::string("a\0b", 3)), ".uploaded_a%00b");
    EXPECT_EQ(CacheFileName("50% off"), ".uploaded_50% off"); // names without "/" or NUL are unchanged
}

// Loading creates nothing, Touch() makes the empty file, and Add() writes at once without a
// separate save. The mode is checked again after the add, since that write must not open the file
// to other users.
TEST_F(UploadCacheTest, FirstCheckCreatesAnEmptyPrivateFileAndFirstAddWritesOneLine)
{
    auto cache = LoadUploadedCache("Ballchasing", 1, prefix);
    const std::string path = dir / ".uploaded_Ballchasing";
    EXPECT_EQ(cache.Path(), path);
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(cache.Touch());
    EXPECT_EQ(ReadFile(path), "");
    EXPECT_EQ(ModeOf(path), 0600u);
    ASSERT_TRUE(cache.Add("abc"));
    EXPECT_EQ(ReadFile(path), "abc\n");
    EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(UploadCacheTest, TouchMovesTheTimeAndKeepsTheLines)
{
    const std::string path = dir / ".uploaded_S";
    WriteFile(path, "a\nb\n");
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(5);
    fs::last_write_time(path, old);
    auto cache = LoadUploadedCache("S", 1, prefix);
    ASSERT_TRUE(cache.Touch());
    // The bound lies one hour before now, far from both the old time and the new one.
    EXPECT_GT(fs::last_write_time(path), old + std::chrono::hours(4));
    EXPECT_EQ(ReadFile(path), "a\nb\n");
    const auto when = CacheFileTime(path);
    ASSERT_TRUE(when.has_value());
    EXPECT_LT(std::chrono::system_clock::now() - *when, std::chrono::minutes(1));
    EXPECT_FALSE(CacheFileTime(dir / ".uploaded_missing").has_value());
}

// Spaces and the carriage return around a line are cut off, blank lines vanish, and the last line
// counts even without a newline.
TEST_F(UploadCacheTest, LoadsTrimmedLinesAndKeepsDuplicates)
{
    WriteFile(dir / ".uploaded_S", "  a  \n\n\t\nb\r\na\nlast-without-newline");
    auto cache = LoadUploadedCache("S", 1, prefix);
    EXPECT_EQ(cache.Items(), (std::vector<std::string>{"a", "b", "a", "last-without-newline"}));
    EXPECT_TRUE(cache.Contains("b"));
    EXPECT_FALSE(cache.Contains(""));
    EXPECT_EQ(cache.Max(), 40);
}

// One account gives room for 40 lines, so adding g41 to a full file pushes out g1, the first line.
TEST_F(UploadCacheTest, DropsTheOldestBeyondFortyPerAccount)
{
    const std::string path = dir / ".uploaded_S";
    WriteFile(path, Lines(1, 40));
    auto cache = LoadUploadedCache("S", 1, prefix);
    ASSERT_TRUE(cache.Add("g41"));
    EXPECT_FALSE(cache.Contains("g1"));
    EXPECT_TRUE(cache.Contains("g41"));
    EXPECT_EQ(ReadFile(path), Lines(2, 41));
}

// 120 lines fit three accounts at 40 each. With one account left, saving keeps the last 40 lines,
// g81 to g120.
TEST_F(UploadCacheTest, ShrinksTheFileWhenAccountsGoAway)
{
    const std::string path = dir / ".uploaded_S";
    WriteFile(path, Lines(1, 120));
    auto three = LoadUploadedCache("S", 3, prefix);
    EXPECT_EQ(three.Size(), 120u);
    auto one = LoadUploadedCache("S", 1, prefix);
    EXPECT_EQ(one.Size(), 120u); // no trimming on load
    ASSERT_TRUE(one.Save());
    EXPECT_EQ(ReadFile(path), Lines(81, 120));
}

// A known GUID is neither added twice nor moved to the end; the unchanged file time shows that no
// write took place.
TEST_F(UploadCacheTest, AddingAPresentGuidChangesNothing)
{
    const std::string path = dir / ".uploaded_S";
    WriteFile(path, "b\na\n");
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(5);
    fs::last_write_time(path, old);
    auto cache = LoadUploadedCache("S", 1, prefix);
    ASSERT_TRUE(cache.Add("b"));
    EXPECT_EQ(cache.Items(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(ReadFile(path), "b\na\n");
    EXPECT_EQ(fs::last_write_time(path), old); // not rewritten
}

// The file holds 1 + 38 + 1 = 40 lines, so adding "new" evicts the first "dup". The lookup must
// survive that eviction, or the next add of "dup" would push out g1 for a replay that is already
// listed.
TEST_F(UploadCacheTest, EvictingAnOlderDuplicateKeepsTheNewerCopy)
{
    const std::string path = dir / ".uploaded_S";
    // A damaged file holding "dup" twice; with one account the capacity is 40.
    WriteFile(path, "dup\n" + Lines(1, 38) + "dup\n");
    auto cache = LoadUploadedCache("S", 1, prefix);
    ASSERT_TRUE(cache.Add("new"));
    EXPECT_EQ(cache.Size(), 40u);
    EXPECT_TRUE(cache.Contains("dup")); // the newer copy is still listed
    ASSERT_TRUE(cache.Add("dup"));      // so it is not added a third time
    EXPECT_EQ(ReadFile(path), Lines(1, 38) + "dup\nnew\n");
}

TEST_F(UploadCacheTest, SaveIfChangedWritesOnlyAfterAChange)
{
    const std::string path = dir / ".uploaded_S";
    WriteFile(path, "a\n");
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(5);
    fs::last_write_time(path, old);
    auto cache = LoadUploadedCache("S", 1, prefix);
    ASSERT_TRUE(cache.SaveIfChanged());
    EXPECT_EQ(fs::last_write_time(path), old);
    auto zero = LoadUploadedCache("S", 0, prefix); // capacity 0 trims everything
    // Trimming the one line away counts as a change, and the file is left empty, not deleted.
    ASSERT_TRUE(zero.SaveIfChanged());
    EXPECT_EQ(ReadFile(path), "");
}

TEST_F(UploadCacheTest, ClearForgetsAndDeletes)
{
    const std::string path = dir / ".uploaded_S";
    WriteFile(path, "a\n");
    auto cache = LoadUploadedCache("S", 0, prefix);
    ASSERT_TRUE(cache.Clear());
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(cache.Clear()) << "a missing file counts as cleared";
}

// Unescaped, the slash would place a file `main` in a folder `.uploaded_team`. Loading under the
// same name must find the escaped file again.
TEST_F(UploadCacheTest, StorageNameWithSlashStaysInTheCacheFolder)
{
    auto cache = LoadUploadedCache("team/main", 1, prefix);
    ASSERT_TRUE(cache.Touch());
    ASSERT_TRUE(cache.Add("g1"));
    EXPECT_EQ(ReadFile(dir / ".uploaded_team%2Fmain"), "g1\n");
    EXPECT_FALSE(fs::exists(dir / ".uploaded_team"));
    auto again = LoadUploadedCache("team/main", 1, prefix);
    EXPECT_TRUE(again.Contains("g1"));
}

TEST_F(UploadCacheTest, ReportsWriteAndTouchFailures)
{
    // The folder does not exist, so Touch() cannot create the file, and the error has to name that
    // file.
    const std::string missingFolder = dir / "gone/.uploaded";
    auto cache = LoadUploadedCache("S", 1, missingFolder);
    const auto touched = cache.Touch();
    ASSERT_FALSE(touched);
    EXPECT_NE(touched.error().Text().find(".uploaded_S"), std::string::npos) << touched.error().Text();
    // Saving goes through the private-file writer, which reports what stopped it: here a folder stands
    // where the file should be, which even the superuser cannot rename a file over.
    fs::create_directories(dir.Path() / ".uploaded_S" / "x");
    // Loading still gives a cache object although a folder stands in the way; the failure shows
    // when it is written.
    auto blocked = LoadUploadedCache("S", 1, prefix);
    const auto added = blocked.Add("x");
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().Text().find(".uploaded_S"), std::string::npos) << added.error().Text();
    EXPECT_FALSE(blocked.Save());
}

// Reading ends at the first line longer than kMaxCacheLineBytes. The short line after it is lost,
// while the lines before it stay usable.
TEST_F(UploadCacheTest, StopsAtAnOverlongLineAndKeepsWhatWasRead)
{
    LogCapture logs;
    WriteFile(dir / ".uploaded_S", "a\nb\n" + std::string(kMaxCacheLineBytes + 10, 'x') + "\nc\n");
    auto cache = LoadUploadedCache("S", 1, prefix);
    EXPECT_EQ(cache.Items(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(logs.Contains("Error while loading uploaded cache file"));
}

} // namespace
} // namespace orbisend::upload
