/*
 * Builds small folder trees with chosen owners, modes and links, and checks that OpenTrustedFile
 * either hands back a readable descriptor of the file or refuses with a message naming the reason.
 * A table row shapes its tree through a function, because the temporary folder it works in is made
 * anew for each pass of the loop. Refusals and a missing file are kept apart by the error code
 * kNotExist. Rows that change an owner need root and are skipped otherwise.
 */
#include "core/shell/executable.h"

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orbisend::shell {
namespace {

namespace fs = std::filesystem;
using orbisend::testing::TempDir;

// The window file is run from where the program file says: only a file nobody else can have put there is
// opened, whatever the folders above it.
TEST(OpenTrustedFileTest, OpensOnlyAFileThatNobodyElseCanHavePutThere)
{
    struct Row
    {
        const char* name;
        // Shapes the folder `top` (a private folder of this user, under the sticky /tmp) and returns the
        // path asked for.
        std::function<fs::path(const fs::path& top)> setUp;
        const char* refusal; // empty: opened
    };
    const auto file = [](const fs::path& at, fs::perms mode = static_cast<fs::perms>(0644)) {
        fs::create_directories(at.parent_path());
        orbisend::testing::WriteFile(at, "window file", mode);
        return at;
    };
    const Row rows[] = {
        {"this user's file in this user's folders", [&](const fs::path& top) { return file(top / "lib/w.so"); }, ""},
        {"a file others may write",
         [&](const fs::path& top) { return file(top / "lib/w.so", static_cast<fs::perms>(0666)); },
         "may be written by other users"},
        {"a folder others may write",
         [&](const fs::path& top) {
             // The file and lib keep ordinary modes; the open folder sits two levels above the
             // file, so a check of the direct parent alone would miss it.
             const fs::path at = file(top / "shared/lib/w.so");
             fs::permissions(top / "shared", static_cast<fs::perms>(0777));
             return at;
         },
         "shared may be written by other users"},
        {"a sticky folder everyone may write, holding the file itself",
         [&](const fs::path& top) {
             // The sticky bit stops others from replacing this user's file, not from creating one
             // under a name that is still free, so it does not help in the folder that holds the
             // file.
             const fs::path at = file(top / "lib/w.so");
             fs::permissions(top / "lib", static_cast<fs::perms>(01777));
             return at;
         },
         "lib may be written by other users"},
        {"a symbolic link to a good file",
         [&](const fs::path& top) {
             file(top / "lib/real.so");
             fs::create_symlink("real.so", top / "lib/w.so");
             return top / "lib/w.so";
         },
         "is a symbolic link"},
        {"a file of another user",
         [&](const fs::path& top) {
             const fs::path at = file(top / "lib/w.so");
             // The empty path tells the loop to skip the row.
             if (::geteuid() != 0 || ::chown(at.c_str(), 65534, 65534) != 0) {
                 return fs::path(); // only root can give a file away
             }
             return at;
         },
         "belongs to another user (uid 65534)"},
        {"a folder of another user",
         [&](const fs::path& top) {
             const fs::path at = file(top / "theirs/w.so");
             // Only the folder changes hands; the file stays root's, so the refusal has to come
             // from the folder.
             if (::geteuid() != 0 || ::chown((top / "theirs").c_str(), 65534, 65534) != 0) {
                 return fs::path();
             }
             return at;
         },
         "theirs belongs to another user (uid 65534)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path path = row.setUp(dir.Path());
        if (path.empty()) {
            continue;
        }
        auto fd = OpenTrustedFile(path.string());
        if (std::string(row.refusal).empty()) {
            ASSERT_TRUE(fd) << fd.error().Text();
            char bytes[32] = {};
            // "window file" is 11 bytes; the other 21 of the 32 stay zero and end the string
            // compared below.
            EXPECT_EQ(::read(*fd, bytes, sizeof bytes), 11);
            EXPECT_EQ(std::string(bytes), "window file") << "the very file asked for";
            ::close(*fd);
        } else {
            ASSERT_FALSE(fd);
            EXPECT_NE(fd.error().Text().find(row.refusal), std::string::npos) << fd.error().Text();
            // A caller can thus tell a refused file from one that is absent.
            EXPECT_FALSE(fd.error().Is(errc::kNotExist));
        }
    }
}

TEST(OpenTrustedFileTest, AMissingFileOrFolderIsNotThere)
{
    TempDir dir;
    // The second path lacks its folders too, and must give the same error code as a missing file.
    for (const fs::path& path : {dir.Path() / "w.so", dir.Path() / "lib/orbisend/w.so"}) {
        SCOPED_TRACE(path.string());
        auto fd = OpenTrustedFile(path.string());
        ASSERT_FALSE(fd);
        EXPECT_TRUE(fd.error().Is(errc::kNotExist)) << fd.error().Text();
    }
}

} // namespace
} // namespace orbisend::shell
