/*
 * Moves real files into a temporary trash folder and checks both halves of each entry: the content
 * under files/ and the matching .trashinfo under info/, which records the old path and the
 * deletion time. MoveToTrash returns the name the file got in the trash, and the tests use that
 * name to find both halves. Further cases cover name clashes, a source on another file system, a
 * failed move and the choice of the home trash folder.
 */
#include <ctime>
#include <filesystem>
#include <regex>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/common/trash.h"
#include "support/test_support.h"
#include "support/trash_info.h"

namespace orbisend {
namespace {

namespace fs = std::filesystem;
using orbisend::testing::ReadFile;
using orbisend::testing::ReadTrashInfo;
using orbisend::testing::ScopedEnv;
using orbisend::testing::TempDir;
using orbisend::testing::WriteFile;

// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kDeleted = 1700000000;

// A DeletionDate read back as the desktop reads it: local time, to Unix seconds.
std::int64_t readLocalDate(const std::string& text)
{
    // Zeroed first, because strptime fills in only the fields its format names.
    std::tm tm{};
    if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) {
        return -1;
    }
    // A negative value makes mktime work out whether summer time applied on that date; the 0 from
    // the zeroed struct would claim it did not, and shift summer dates by an hour.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

// A failed stat gives 0, which cannot equal the 0700 expected by the caller, so a missing folder
// fails the check too.
unsigned modeOf(const fs::path& path)
{
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(TrashTest, AFileGoesToFilesWithAnInfoSayingWhereFromAndWhen)
{
    TempDir dir;
    const fs::path folder = dir.Path() / "my replays";
    fs::create_directories(folder);
    // The name mixes spaces, parentheses, a hash, a non-ASCII letter and a percent sign, to put
    // the escaping in the info file to work.
    const fs::path file = folder / "2024-03-05 Ranked Doubles Win (Bob) #3 ü%.replay";
    WriteFile(file.string(), "replay bytes");
    const std::string trash = dir / "Trash";

    auto name = MoveToTrash(file.string(), trash, kDeleted);

    ASSERT_TRUE(name) << name.error().Text();
    // Nothing else is in the trash yet, so the name is kept unchanged.
    EXPECT_EQ(*name, file.filename().string());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(ReadFile(fs::path(trash) / "files" / *name), "replay bytes");
    const auto info = ReadTrashInfo(fs::path(trash) / "info" / (*name + ".trashinfo"));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->path, file.string());
    EXPECT_EQ(readLocalDate(info->deletionDate), kDeleted);
    EXPECT_TRUE(std::regex_match(info->deletionDate, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
    // The raw key is escaped as a URI path: no space, no "%" of its own, no byte above ASCII.
    const std::string raw = ReadFile(fs::path(trash) / "info" / (*name + ".trashinfo"));
    EXPECT_NE(raw.find("Path=" + dir.Path().string() + "/my%20replays/2024-03-05%20Ranked"), std::string::npos) << raw;
    // In UTF-8 "ü" is the bytes C3 BC, hence %C3%BC, and the name's own "%" becomes %25. The
    // newline shows that the value ends there.
    EXPECT_NE(raw.find("%C3%BC%25.replay\n"), std::string::npos) << raw;
    // The empty entry stands for the trash folder itself. None of the three existed before, so
    // MoveToTrash made them with this mode.
    for (const char* sub : {"", "/files", "/info"}) {
        EXPECT_EQ(modeOf(trash + sub), 0700u) << sub;
    }
}

TEST(TrashTest, ANameTheTrashHasAlreadyGetsANumberAndNothingIsOverwritten)
{
    TempDir dir;
    const std::string trash = dir / "Trash";
    std::vector<std::string> names;
    for (const char* content : {"first", "second", "third"}) {
        // The content doubles as the folder name, giving three different files that share one file
        // name.
        const fs::path file = dir.Path() / content / "match.replay";
        fs::create_directories(file.parent_path());
        WriteFile(file.string(), content);
        auto name = MoveToTrash(file.string(), trash, kDeleted);
        ASSERT_TRUE(name) << name.error().Text();
        names.push_back(*name);
    }
    // A file in files/ without its info (another program's half-done work) is not taken over either.
    WriteFile((fs::path(trash) / "files" / "match.4.replay").string(), "orphan");
    const fs::path fourth = dir.Path() / "fourth" / "match.replay";
    fs::create_directories(fourth.parent_path());
    WriteFile(fourth.string(), "fourth");
    auto name = MoveToTrash(fourth.string(), trash, kDeleted);
    ASSERT_TRUE(name);
    names.push_back(*name);

    // The number goes before the extension and starts at 2. The fourth file finds 1 to 3 used and
    // 4 held by the orphan, so it gets 5.
    EXPECT_EQ(names, (std::vector<std::string>{"match.replay", "match.2.replay", "match.3.replay", "match.5.replay"}));
    EXPECT_EQ(ReadFile(fs::path(trash) / "files" / "match.2.replay"), "second");
    EXPECT_EQ(ReadFile(fs::path(trash) / "files" / "match.4.replay"), "orphan");
    // Trying number 4 must leave no info behind, or the orphan would seem to come from the fourth
    // file's folder.
    EXPECT_FALSE(fs::exists(fs::path(trash) / "info" / "match.4.replay.trashinfo"));
    EXPECT_EQ(ReadTrashInfo(fs::path(trash) / "info" / "match.5.replay.trashinfo")->path, fourth.string());
}

TEST(TrashTest, AFileOnAnotherFileSystemIsCopiedWithItsTimeThenRemoved)
{
    TempDir dir;
    struct stat tmpStat
    {
    }, shmStat{};
    // A rename cannot cross file systems, so the copying path is reached only if the two folders
    // have different device numbers.
    if (::stat(dir.Path().c_str(), &tmpStat) != 0 || ::stat("/dev/shm", &shmStat) != 0
        || tmpStat.st_dev == shmStat.st_dev || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no second writable file system here";
    }
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char tmpl[] = "/dev/shm/orbisend-trash-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path file = fs::path(tmpl) / "far.replay";
    WriteFile(file.string(), "far bytes");
    // Read before the move, while the source still exists, to compare with the copy's time below.
    const auto written = fs::last_write_time(file);

    auto name = MoveToTrash(file.string(), dir / "Trash", kDeleted);

    std::error_code ec;
    fs::remove_all(tmpl, ec);
    ASSERT_TRUE(name) << name.error().Text();
    EXPECT_FALSE(fs::exists(file));
    const fs::path kept = fs::path(dir / "Trash") / "files" / *name;
    EXPECT_EQ(ReadFile(kept), "far bytes");
    EXPECT_EQ(fs::last_write_time(kept), written);
    EXPECT_EQ(ReadTrashInfo(fs::path(dir / "Trash") / "info" / (*name + ".trashinfo"))->path, file.string());
}

TEST(TrashTest, AFileThatCannotBeMovedStaysAndLeavesNoInfo)
{
    TempDir dir;
    const std::string trash = dir / "Trash";
    auto name = MoveToTrash((dir.Path() / "missing.replay").string(), trash, kDeleted);
    ASSERT_FALSE(name);
    // This also needs the info folder to exist, since is_empty throws for a missing path; the
    // failed move has made it and left nothing in it.
    EXPECT_TRUE(fs::is_empty(fs::path(trash) / "info"));
}

TEST(TrashTest, TheHomeTrashFollowsXdgDataHomeElseHome)
{
    {
        ScopedEnv data("XDG_DATA_HOME", "/data/me");
        EXPECT_EQ(HomeTrashFolder().value(), "/data/me/Trash");
    }
    {
        ScopedEnv data("XDG_DATA_HOME", std::nullopt);
        ScopedEnv home("HOME", "/home/me");
        EXPECT_EQ(HomeTrashFolder().value(), "/home/me/.local/share/Trash");
    }
    // A relative value gives no folder at all; it does not fall back to HOME as an unset one does.
    ScopedEnv data("XDG_DATA_HOME", "relative/share");
    EXPECT_FALSE(HomeTrashFolder().has_value());
}

} // namespace
} // namespace orbisend
