/*
 * Saves and loads small files in temporary folders and checks what is left on disk: content,
 * permissions and the number of entries. The save tests cover new folders, replacing a readable
 * file, a write that fails midway and a target that is a folder. The load tests use a small type
 * with its own JSON conversion to show which members change and which errors come back. The last
 * test times the wait for files to appear.
 */
#include "core/common/file_store.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orbisend {
namespace {

using orbisend::testing::ReadFile;
using orbisend::testing::TempDir;
using orbisend::testing::WriteFile;
namespace fs = std::filesystem;

// The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
// bits, so a stray special bit would fail the comparison too.
mode_t modeOf(const std::string& path)
{
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The iterator leaves out "." and "..", so a count of 1 means that the target is alone and no
// temporary file stayed beside it.
size_t entriesIn(const fs::path& dir)
{
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

struct Sample
{
    std::string name;
    int count = 0;
};

// The JSON library finds this function by argument-dependent lookup. It assigns only the members
// that are present, so the others keep their earlier values, and a member of the wrong type makes
// get throw.
void from_json(const nlohmann::json& j, Sample& s)
{
    if (auto it = j.find("name"); it != j.end()) {
        s.name = it->get<std::string>();
    }
    if (auto it = j.find("count"); it != j.end()) {
        s.count = it->get<int>();
    }
}

TEST(FileStoreTest, SaveCreatesPrivateFoldersAndFileWithIndentedJson)
{
    TempDir dir;
    const std::string path = dir / "a/b/settings.json";
    nlohmann::ordered_json value;
    // The ordered type keeps insertion order, so zeta must come out before alpha.
    value["zeta"] = 1;
    value["alpha"] = {{"inner", true}};
    ASSERT_TRUE(SaveJSONFilePath(path, value));
    EXPECT_EQ(modeOf(dir / "a"), 0700U);
    EXPECT_EQ(modeOf(dir / "a/b"), 0700U);
    EXPECT_EQ(modeOf(path), 0600U);
    EXPECT_EQ(ReadFile(path), "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"inner\": true\n  }\n}");
}

TEST(FileStoreTest, SaveOverAPublicFileMakesItPrivateWithOnlyTheNewContent)
{
    TempDir dir;
    const std::string path = dir / "token";
    WriteFile(path, "a much longer old content that must disappear");
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(SaveFilePath(path, "new"));
    EXPECT_EQ(ReadFile(path), "new");
    EXPECT_EQ(modeOf(path), 0600U);
    EXPECT_EQ(entriesIn(dir.Path()), 1U) << "no temporary file is left behind";
}

TEST(FileStoreTest, FailedWriteKeepsThePreviousContent)
{
    TempDir dir;
    const std::string path = dir / "behavior.json";
    WriteFile(path, "{\"keep\": true}");
    // A file-size limit makes the write fail the way a full disk does; it runs in a child so the
    // limit does not outlive the check.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Going over the size limit raises SIGXFSZ, which would end the child. With the signal
        // ignored, the write returns an error instead.
        std::signal(SIGXFSZ, SIG_IGN);
        // Both the soft and the hard limit are 4 bytes, far below the 4096 being saved.
        rlimit limit{4, 4};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The child reports through its exit code, 0 when the save failed as wanted, and leaves by
        // _exit so that the test framework's exit handlers do not run in it.
        const bool failed = !SaveFilePath(path, std::string(4096, 'x'));
        ::_exit(failed ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save must report the failure";
    EXPECT_EQ(ReadFile(path), "{\"keep\": true}");
    EXPECT_EQ(entriesIn(dir.Path()), 1U);
}

TEST(FileStoreTest, SaveIntoAPathThatIsAFolderFailsAndLeavesNoTemporaryFile)
{
    TempDir dir;
    // This folder is the one entry counted at the end.
    fs::create_directory(dir / "occupied");
    EXPECT_FALSE(SaveFilePath(dir / "occupied", "x"));
    EXPECT_EQ(entriesIn(dir.Path()), 1U);
}

TEST(FileStoreTest, LoadMissingFileLeavesTargetUntouchedUnlessItMustExist)
{
    TempDir dir;
    Sample s{"default", 7};
    ASSERT_TRUE(LoadJSONFilePath(dir / "missing.json", s, false));
    EXPECT_EQ(s.name, "default");
    EXPECT_EQ(s.count, 7);
    auto must = LoadJSONFilePath(dir / "missing.json", s, true);
    ASSERT_FALSE(must);
    // The error keeps its kind, so a caller can tell a missing file from a damaged one.
    EXPECT_TRUE(must.error().Is(errc::kNotExist));
}

TEST(FileStoreTest, LoadDecodesOnlyTheFirstValueAndKeepsAbsentMembers)
{
    TempDir dir;
    const std::string path = dir / "two.json";
    // If the second value were read as well, count would become 2; it has to stay 7.
    WriteFile(path, "{\"name\": \"first\"}\n{\"name\": \"second\", \"count\": 2}");
    Sample s{"default", 7};
    ASSERT_TRUE(LoadJSONFilePath(path, s, false));
    EXPECT_EQ(s.name, "first");
    EXPECT_EQ(s.count, 7);
}

TEST(FileStoreTest, LoadReportsEmptyAndMalformedFiles)
{
    TempDir dir;
    Sample s;
    WriteFile(dir / "empty.json", "");
    auto empty = LoadJSONFilePath(dir / "empty.json", s, false);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().Text(), "EOF");
    EXPECT_TRUE(empty.error().Is(errc::kEOF));

    // Whitespace alone is treated like a file of no bytes.
    WriteFile(dir / "blank.json", " \n\t");
    auto blank = LoadJSONFilePath(dir / "blank.json", s, false);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().Text(), "EOF");

    // A value that breaks off must not look like an empty file, so its text has to differ from
    // EOF.
    WriteFile(dir / "bad.json", "{\"name\": ");
    auto bad = LoadJSONFilePath(dir / "bad.json", s, false);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Text(), "EOF");
    EXPECT_FALSE(bad.error().Text().empty());

    // The conversion above throws for a string in count, and the load must turn that into an error
    // result.
    WriteFile(dir / "wrongtype.json", "{\"count\": \"seven\"}");
    EXPECT_FALSE(LoadJSONFilePath(dir / "wrongtype.json", s, false));
}

TEST(FileStoreTest, EscapedCharactersRoundTrip)
{
    TempDir dir;
    const std::string path = dir / "escape.json";
    nlohmann::ordered_json value;
    value["name"] = "<Ranked & Casual>";
    ASSERT_TRUE(SaveJSONFilePath(path, value));
    EXPECT_EQ(ReadFile(path), "{\n  \"name\": \"\\u003cRanked \\u0026 Casual\\u003e\"\n}");
    Sample s;
    ASSERT_TRUE(LoadJSONFilePath(path, s, false));
    EXPECT_EQ(s.name, "<Ranked & Casual>");
}

TEST(FileStoreTest, WaitFileBootReturnsAtOnceForAnExistingPathAndAfterAllPassesOtherwise)
{
    using namespace std::chrono_literals;
    TempDir dir;
    WriteFile(dir / "present", "");
    auto start = std::chrono::steady_clock::now();
    // One existing path is enough, even in second place, and it has to be found before the first
    // 50 ms pause.
    WaitFileBoot({dir / "missing", dir / "present"}, 10, 50ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);

    start = std::chrono::steady_clock::now();
    // Ten passes of 10 ms give at least 100 ms. Only the lower bound is checked, since a sleep may
    // last longer than asked.
    WaitFileBoot({dir / "missing", dir / "also-missing"}, 10, 10ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

} // namespace
} // namespace orbisend
