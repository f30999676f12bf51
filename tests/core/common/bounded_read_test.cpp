/*
 * Runs the bounded read functions on real files in a temporary folder and on the kernel's files
 * under /proc. A table sends different kinds of path through the whole-file read and compares
 * either the text or the error text. The other tests work one level lower: on a descriptor that
 * the caller reads in pieces and closes, and on a short read of a name below an open folder.
 */
#include "core/common/bounded_read.h"

#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orbisend {
namespace {

using orbisend::testing::TempDir;
using orbisend::testing::WriteFile;
namespace fs = std::filesystem;

constexpr std::size_t kCap = 16;

TEST(BoundedReadTest, ReadsARegularFileUpToTheCapAndRefusesEverythingElseWithoutWaiting)
{
    TempDir dir;
    WriteFile(dir / "normal", "hello\nworld");
    WriteFile(dir / "at-cap", std::string(kCap, 'x'));
    // The limit is inclusive: the 16 bytes above are read whole, while these 17 are refused.
    WriteFile(dir / "over-cap", std::string(kCap + 1, 'x'));
    WriteFile(dir / "empty", "");
    // No writer ever comes: a blocking open would wait here for good.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "normal", dir / "link");

    const struct
    {
        const char* name;
        std::string path;
        // An empty string still counts as text, so the empty file takes the success branch below.
        std::optional<std::string> text; // nothing: refused
        std::string error{};
    } rows[] = {
        {"a normal file", dir / "normal", "hello\nworld"},
        {"a link to one", dir / "link", "hello\nworld"},
        {"an empty file", dir / "empty", ""},
        {"a file at the cap", dir / "at-cap", std::string(kCap, 'x')},
        {"a file over the cap", dir / "over-cap", std::nullopt, "larger than 16 bytes"},
        {"a FIFO", dir / "fifo", std::nullopt, "not a regular file"},
        {"a folder", dir / "folder", std::nullopt, "not a regular file"},
        {"a device", "/dev/null", std::nullopt, "not a regular file"},
        {"nothing", dir / "missing", std::nullopt, "missing"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto read = ReadBoundedFile(row.path, kCap);
        if (row.text) {
            ASSERT_TRUE(read.has_value()) << read.error().Text();
            EXPECT_EQ(*read, *row.text);
        } else {
            // A failed ASSERT leaves the whole test, so the rows after it do not run.
            ASSERT_FALSE(read.has_value()) << *read;
            EXPECT_EQ(read.error().Text(), row.error);
        }
    }
}

TEST(BoundedReadTest, AnOpenedFileComesWithItsStatusAndReadsInPieces)
{
    TempDir dir;
    WriteFile(dir / "normal", "0123456789");
    struct stat st
    {
    };
    auto fd = OpenRegularFile(dir / "normal", &st);
    ASSERT_TRUE(fd.has_value()) << fd.error().Text();
    EXPECT_EQ(st.st_size, 10);
    char buffer[8];
    // With 8 bytes of room and 10 in the file, the first call fills the buffer and the second gets
    // 2. The descriptor's offset carries the position between them.
    auto first = ReadUpTo(*fd, buffer, sizeof buffer);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::string(buffer, *first), "01234567");
    auto rest = ReadUpTo(*fd, buffer, sizeof buffer);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(std::string(buffer, *rest), "89") << "fewer only at the end";
    ::close(*fd);
}

// The kernel's files under /proc tell no size: the head is read up to the limit and the rest left alone.
TEST(BoundedReadTest, AHeadIsReadUpToItsLimitFromAFileThatTellsNoSize)
{
    // ReadHeadAt takes a folder descriptor and a name below it, here the folder of this very
    // process.
    const int proc = ::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(proc, 0);
    auto cmdline = ReadHeadAt(proc, "cmdline", 4096);
    ASSERT_TRUE(cmdline.has_value()) << cmdline.error().Text();
    // The arguments in cmdline are separated by NUL bytes, so the program name is searched for as
    // a part. The test binary must have common_test in its path.
    EXPECT_TRUE(cmdline->find("common_test") != std::string::npos) << *cmdline;
    auto head = ReadHeadAt(proc, "status", 5);
    ASSERT_TRUE(head.has_value()) << head.error().Text();
    EXPECT_EQ(*head, "Name:");
    EXPECT_FALSE(ReadHeadAt(proc, "no-such-file", 16).has_value());
    ::close(proc);
}

} // namespace
} // namespace orbisend
