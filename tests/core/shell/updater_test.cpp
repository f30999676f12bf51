/*
 * Follows an update from the question to the service up to the replaced program file, using a fake
 * HTTP server and a system program copied into a temporary folder. CheckForUpdate has to come
 * first: it fills UpdateInfo, from which ApplyUpdate takes the address and checksum of the
 * download. UpdaterTest supplies the server and the options, and ApplyUpdateTest adds the program
 * file and the check that a refused update left it alone. The remaining tests cover the choice of
 * update mode, the digest comparison, how the running program finds its own file under AppImage
 * variables, and the removal of half-finished updates.
 */
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/shell/executable.h"
#include "core/shell/updater.h"
#include "support/fake_http.h"
#include "support/test_support.h"

namespace orbisend::shell {
namespace {

using orbisend::testing::ReadFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbisend::testing::FakeHttpServer;
using orbisend::testing::FakeReply;
using orbisend::testing::LogCapture;
using orbisend::testing::ScopedDirectNetwork;
using orbisend::testing::TempDir;

// Has no query part: replies are registered and requests looked up by this path alone, while the
// request itself also carries ?os=linux.
constexpr const char* kCheckPath = "/zandor/api/orbisend";

void writeFile(const fs::path& path, const std::string& bytes, mode_t mode)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode changes. Setting the mode afterwards also keeps the umask out of it and allows
    // modes without write permission.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(path, static_cast<fs::perms>(mode));
}

mode_t modeOf(const fs::path& path)
{
    struct stat st
    {
    };
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits next to the rwx bits;
    // with 0777 the set-user-ID test could not see what it checks.
    return st.st_mode & 07777;
}

std::vector<std::string> entriesOf(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    // directory_iterator promises no order, so the names are sorted before they are compared. It
    // does list names with a leading dot, which is how a forgotten temporary file shows up.
    std::sort(names.begin(), names.end());
    return names;
}

std::string answer(const std::string& version, const std::string& url = "", const std::string& checksum = "")
{
    return nlohmann::json{{"version", version}, {"url", url}, {"checksum", checksum}}.dump();
}

class UpdaterTest : public ::testing::Test
{
protected:
    UpdaterOptions options(const std::string& target = "")
    {
        UpdaterOptions o;
        o.ServiceBase = server.BaseURL();
        o.Target = target;
        o.CheckTimeout = 2s;
        return o;
    }

    // Members are built in this order and destroyed in reverse, so `direct` is in place before the
    // server starts and until after it is gone.
    ScopedDirectNetwork direct;
    FakeHttpServer server;
};

struct CheckRow
{
    const char* name;
    const char* announced;
    bool offered;
    const char* logLine; // expected in the log; nullptr: no line at INFO
};

TEST_F(UpdaterTest, OffersOnlyGreaterVersions)
{
    // The numbers decide first, so 1.4.0-beta.1 beats 1.3.0, while 1.3.0-beta.1 ranks below its
    // own release. v1.2 loses because 2 is less than 3. The 30-digit row exceeds a 64-bit integer,
    // which ends at 20 digits, so versions must not be compared through machine integers.
    const CheckRow rows[] = {
        {"newer without v", "1.4.0", true, "msg=\"New version available: 1.4.0\" component=orbisend current=1.3.0"},
        {"same with v", "v1.3.0", false, nullptr},
        {"newer pre-release", "1.4.0-beta.1", true, "msg=\"New version available: 1.4.0-beta.1\""},
        {"older pre-release", "1.3.0-beta.1", false, nullptr},
        {"short form of an older one", "v1.2", false, nullptr},
        {"capital V is not a version", "V1.4.0", false, nullptr},
        {"30-digit number", "123456789012345678901234567890.0.0", true, "New version available: 1234567890"},
        {"empty", "", false, "msg=\"No update available\""},
    };
    for (const CheckRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The address and checksum are placeholders: this test only checks for updates and
        // downloads nothing.
        server.Override("GET", kCheckPath, FakeReply{200, answer(row.announced, "http://x/y", "00")});
        // Made anew for each row, so that lines of an earlier row cannot satisfy or spoil the
        // expectations below.
        LogCapture log(log::Level::Info);
        Updater updater(options());
        auto offered = updater.CheckForUpdate("1.3.0");
        // Two layers: an error means the check itself failed, while a value of false means it
        // worked and found nothing newer.
        ASSERT_TRUE(offered.has_value()) << offered.error().Text();
        EXPECT_EQ(*offered, row.offered);
        EXPECT_EQ(updater.UpdateInfo.has_value(), row.offered);
        if (row.offered) {
            EXPECT_EQ(updater.UpdateInfo->Version, row.announced);
        }
        if (row.logLine != nullptr) {
            EXPECT_TRUE(log.Contains(row.logLine)) << log.Text();
        } else {
            EXPECT_EQ(log.Text(), "");
        }
    }
    const auto requests = server.RequestsTo("GET", kCheckPath);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().target, std::string(kCheckPath) + "?os=linux");
}

TEST_F(UpdaterTest, CheckFailsOnBadAnswersAndStaysWithinItsLimit)
{
    struct Row
    {
        const char* name;
        FakeReply reply;
    };
    // The error status and the slow reply both carry 9.9.9, which would be offered if the body
    // alone counted. They therefore show that the status and the time limit are what make the
    // check fail.
    const Row rows[] = {
        {"error status", FakeReply{503, answer("9.9.9")}},
        {"not JSON", FakeReply{200, "<html>maintenance</html>", "text/html"}},
        {"not an object", FakeReply{200, "[1,2]"}},
        {"version not a text", FakeReply{200, R"({"version": 2})"}},
        {"too slow", FakeReply{200, answer("9.9.9"), "application/json", {}, 3s}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.Override("GET", kCheckPath, row.reply);
        UpdaterOptions o = options();
        // The slow reply takes 3 s against this limit of 300 ms. The 2 s bound below lies between
        // the two: it leaves room for a busy machine, yet fails if the updater waits for the whole
        // reply.
        o.CheckTimeout = 300ms;
        Updater updater(o);
        const auto started = std::chrono::steady_clock::now();
        auto offered = updater.CheckForUpdate("1.3.0");
        EXPECT_FALSE(offered.has_value());
        EXPECT_FALSE(updater.UpdateInfo.has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the check never waits past its limit";
    }
}

TEST_F(UpdaterTest, AnUnconfiguredServiceIsAnError)
{
    UpdaterOptions o;
    Updater updater(o);
    auto offered = updater.CheckForUpdate("1.3.0");
    ASSERT_FALSE(offered.has_value());
    // The message has to name the setting, so that whoever reads it knows what to configure.
    EXPECT_NE(offered.error().Text().find("UpdateServiceHost"), std::string::npos);
}

// A copy may replace itself only when it is not a package's and its folder takes a new file; without a
// service there is nothing to check at all. /proc/self stands for a folder nobody can write, root
// included (the permission bits of a folder would not stop root).
TEST(UpdateModeTest, FollowsThePackagingTheFoldersRightsAndTheService)
{
    TempDir dir;
    // The program file is not created, since the choice depends on whether its folder takes a new
    // file, not on the file itself.
    const std::string writable = (dir.Path() / "orbisend").string();
    const std::string unwritable = "/proc/self/orbisend";
    struct Row
    {
        const char* name;
        std::string service;
        bool packaged;
        std::string target;
        UpdateMode expected;
        // Comes last with a default, so rows that are no bundle can leave it out.
        bool bundle = false;
    };
    // Read as an order of precedence: without a service the mode is Off, whatever else holds.
    // Next, a packaged copy, an unwritable folder or an unknown program file gives Offer. Only a
    // copy that passes all of these gets Download if it is a bundle, or Install if it is not.
    const Row rows[] = {
        {"the bundle in the user's folder", "https://updates.test", false, writable, UpdateMode::Download, true},
        {"no service, bundle", "", false, writable, UpdateMode::Off, true},
        {"own copy in the user's folder", "https://updates.test", false, writable, UpdateMode::Install},
        {"packaged", "https://updates.test", true, writable, UpdateMode::Offer},
        {"folder nobody can write", "https://updates.test", false, unwritable, UpdateMode::Offer},
        {"program file unknown", "https://updates.test", false, "", UpdateMode::Offer},
        {"no service", "", false, writable, UpdateMode::Off},
        {"no service, packaged", "", true, unwritable, UpdateMode::Off},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ChooseUpdateMode(row.service, row.packaged, row.target, row.bundle), row.expected);
    }
    EXPECT_TRUE(fs::is_empty(dir.Path())) << "the trial file is removed";
    if (::geteuid() != 0) {
        fs::create_directories(dir.Path() / "locked");
        // Read and search rights remain, but creating a file needs write permission on the folder.
        // Root ignores these bits, which is why the block is left to other users.
        fs::permissions(dir.Path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(CanReplaceFile((dir.Path() / "locked" / "orbisend").string()));
        fs::permissions(dir.Path() / "locked", fs::perms::owner_all);
    }
}

TEST(ChecksumTest, ComparesTheLowercaseDigestExactly)
{
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"; // "abc"
    std::string upper = digest;
    // toupper leaves digits alone, so only the letters a to f change: the same digest value in
    // another spelling, which must still be refused.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::string oneOff = digest;
    // The last digit changes from d to c, so a comparison that stops early would wrongly accept
    // it.
    oneOff.back() = 'c';
    EXPECT_TRUE(verifyChecksum("abc", digest));
    EXPECT_FALSE(verifyChecksum("abc", upper));
    EXPECT_FALSE(verifyChecksum("abc", oneOff));
    EXPECT_FALSE(verifyChecksum("abc", ""));
    EXPECT_FALSE(verifyChecksum("abd", digest));
}

// A copy of a real program in a temporary folder plays the installed executable.
class ApplyUpdateTest : public UpdaterTest
{
protected:
    void SetUp() override
    {
        // Both are programs of this machine, so they pass the check that a download is a program
        // for this computer. echo also prints its arguments, which lets a test prove that the
        // replaced file runs.
        oldBytes = ReadFile("/bin/true");
        newBytes = ReadFile("/bin/echo");
        // With empty contents the later comparisons would hold without proving anything.
        ASSERT_FALSE(oldBytes.empty());
        ASSERT_FALSE(newBytes.empty());
        target = folder.Path() / "orbisend";
        // 0751 is an unusual mode on purpose: a file that merely got a common default such as 0644
        // or 0755 would be noticed.
        writeFile(target, oldBytes, 0751);
    }

    // An updater that has found `url` with `checksum` announced.
    std::unique_ptr<Updater> found(const std::string& path, FakeReply reply, const std::string& checksum)
    {
        server.Override("GET", path, std::move(reply));
        // The announced address points back at the fake server, so ApplyUpdate fetches the reply
        // registered just above.
        server.Override("GET", kCheckPath, FakeReply{200, answer("1.4.0", server.BaseURL() + path, checksum)});
        auto updater = std::make_unique<Updater>(options(target.string()));
        auto offered = updater->CheckForUpdate("1.3.0");
        // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile
        // in a function that has to return one.
        EXPECT_TRUE(offered.has_value() && *offered);
        return updater;
    }

    // Compares contents, mode and folder listing together. It expects the 0751 of SetUp, so a test
    // that changes the file's mode cannot use it as it stands.
    void expectUntouched()
    {
        EXPECT_EQ(ReadFile(target), oldBytes);
        EXPECT_EQ(modeOf(target), 0751u);
        EXPECT_EQ(entriesOf(folder.Path()), std::vector<std::string>{"orbisend"}) << "no temporary file is left";
    }

    TempDir folder;
    fs::path target;
    std::string oldBytes;
    std::string newBytes;
};

TEST_F(ApplyUpdateTest, ReplacesTheExecutableWithTheServedOne)
{
    auto updater =
        found("/download/orbisend", FakeReply{200, newBytes, "application/octet-stream"}, Sha256Hex(newBytes));
    auto applied = updater->ApplyUpdate();
    ASSERT_TRUE(applied.has_value()) << applied.error().Text();
    EXPECT_EQ(ReadFile(target), newBytes);
    // The served bytes carry no mode of their own, so the 0751 has to come from the replaced file.
    EXPECT_EQ(modeOf(target), 0751u) << "the old permission bits stay";
    EXPECT_EQ(entriesOf(folder.Path()), std::vector<std::string>{"orbisend"});

    // Running the file shows more than equal bytes: it must also be executable and no longer open
    // for writing, or Linux refuses to start it. The quotes keep the shell from splitting the
    // path.
    const std::string command = "'" + target.string() + "' replaced-and-running";
    FILE* run = ::popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, run), nullptr);
    EXPECT_EQ(::pclose(run), 0);
    EXPECT_STREQ(line, "replaced-and-running\n");
}

TEST_F(ApplyUpdateTest, NeverKeepsSetUserId)
{
    // Set after SetUp has written the file. The update must drop the leading 4 and keep the rest,
    // so 04755 ends as 0755; otherwise the downloaded bytes would run with the file owner's
    // rights.
    fs::permissions(target, static_cast<fs::perms>(04755));
    auto updater =
        found("/download/orbisend", FakeReply{200, newBytes, "application/octet-stream"}, Sha256Hex(newBytes));
    ASSERT_TRUE(updater->ApplyUpdate().has_value());
    EXPECT_EQ(modeOf(target), 0755u);
}

TEST_F(ApplyUpdateTest, RefusedDownloadsLeaveTheExecutableUntouched)
{
    const std::string html = "<html><body>Not here</body></html>";
    const std::string text = "#!/bin/sh\necho not an ELF program\n";
    std::string upper = Sha256Hex(newBytes);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::string oneOff = Sha256Hex(newBytes);
    // Swaps one digit for another valid hex digit, so the length and alphabet stay right and only
    // the value differs.
    oneOff[10] = oneOff[10] == '0' ? '1' : '0';
    struct Row
    {
        const char* name;
        FakeReply reply;
        std::string checksum;
        const char* error;
    };
    // The HTML row is refused by its digest, not by its 404 status: the error expected is the
    // checksum one. The last row announces the true digest of its script, so it gets past that
    // check and reaches the one for the program format.
    const Row rows[] = {
        {"digest one digit off", FakeReply{200, newBytes, "application/octet-stream"}, oneOff, "invalid checksum"},
        {"digest in upper case", FakeReply{200, newBytes, "application/octet-stream"}, upper, "invalid checksum"},
        {"an HTML page instead", FakeReply{404, html, "text/html"}, Sha256Hex(newBytes), "invalid checksum"},
        {"not an ELF file", FakeReply{200, text, "text/plain"}, Sha256Hex(text), "not a program for this computer"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto updater = found("/download/orbisend", row.reply, row.checksum);
        auto applied = updater->ApplyUpdate();
        ASSERT_FALSE(applied.has_value());
        // Matching the message ties each refusal to its intended cause; a failure for some other
        // reason would not pass.
        EXPECT_NE(applied.error().Text().find(row.error), std::string::npos) << applied.error().Text();
        expectUntouched();
    }
}

TEST_F(ApplyUpdateTest, RefusesADownloadPastTheCap)
{
    auto updater =
        found("/download/orbisend", FakeReply{200, newBytes, "application/octet-stream"}, Sha256Hex(newBytes));
    // The updater from `found` runs without this small cap, so a second one is built with 1000
    // bytes, far less than the size of echo.
    UpdaterOptions o = options(target.string());
    o.MaxDownloadBytes = 1000;
    Updater capped(o);
    // ApplyUpdate works from UpdateInfo alone, so the copied result stands in for a check by this
    // updater.
    capped.UpdateInfo = updater->UpdateInfo;
    auto applied = capped.ApplyUpdate();
    ASSERT_FALSE(applied.has_value());
    expectUntouched();
}

TEST_F(ApplyUpdateTest, AnUnwritableFolderFailsBeforeDownloading)
{
    auto updater =
        found("/download/orbisend", FakeReply{200, newBytes, "application/octet-stream"}, Sha256Hex(newBytes));
    // Without write permission no new file can be made beside the program. Read and search rights
    // stay open to others, which the child below needs, as it runs under another user id.
    fs::permissions(folder.Path(), static_cast<fs::perms>(0555));
    std::string error;
    if (::geteuid() != 0) {
        auto applied = updater->ApplyUpdate();
        ASSERT_FALSE(applied.has_value());
        error = applied.error().Text();
    } else {
        // Root writes anywhere: the attempt runs in a child that gives up its privileges first.
        int fds[2];
        // After fork the child has its own memory, so its error text comes back through this pipe,
        // and the expectations run in the parent, where the test framework records them.
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            // Differs from the message expected below, so a failed change of user fails the test
            // instead of passing unnoticed.
            std::string outcome = "dropping privileges failed";
            // The user id goes last, because giving it up also takes away the right to change the
            // groups.
            if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
                auto applied = updater->ApplyUpdate();
                outcome = applied.has_value() ? "applied" : applied.error().Text();
            }
            (void)!::write(fds[1], outcome.data(), outcome.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        char buffer[512];
        ssize_t n = 0;
        // Reads until end of file, which comes when the child exits; that works because the parent
        // has closed its own write end.
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
            error.append(buffer, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    // The program file inside can be deleted along with the temporary folder only once the folder
    // is writable again.
    fs::permissions(folder.Path(), static_cast<fs::perms>(0700));
    EXPECT_NE(error.find("cannot write to the program's folder"), std::string::npos) << error;
    // The folder must be tried before the request is sent, or a whole download would be spent on
    // an update that cannot be installed.
    EXPECT_EQ(server.CountOf("GET", "/download/orbisend"), 0u) << "nothing is downloaded";
    expectUntouched();
}

TEST(ExecutableTest, RunningExecutableIsThisTestProgram)
{
    auto self = RunningExecutable();
    ASSERT_TRUE(self.has_value());
    // This is the file name of the test binary, so renaming it in the build means changing it here
    // too.
    EXPECT_EQ(fs::path(*self).filename(), "shell_test");
    auto ident = RunningElfIdent();
    ASSERT_TRUE(ident.has_value());
}

// The AppImage runtime exports APPIMAGE and APPDIR to its program, and everything that program starts
// inherits them: only a process whose own file lies inside APPDIR is the image's program.
TEST(ExecutableTest, TrustsAppImageOnlyForTheProgramInsideItsFolder)
{
    TempDir dir;
    // Its contents do not matter: only the path is used as the value of APPIMAGE.
    const fs::path other = dir.Path() / "Terminal.AppImage";
    writeFile(other, "another program", 0755);
    fs::create_directories(dir.Path() / "mount" / "usr" / "bin");
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::string selfFolder = fs::path(self).parent_path().string();
    // The temporary folder's path may itself lead through links, and the expected answer is the
    // resolved path.
    const std::string otherReal = fs::canonical(other).string();
    struct Row
    {
        const char* name;
        std::optional<std::string> appImage;
        std::optional<std::string> appDir;
        std::string expected;
    };
    // The test program cannot be moved into an image, so APPDIR is moved around it instead: set to
    // the program's real folder, it makes the program count as the image's own. The trailing slash
    // and the ancestor show that lying anywhere below APPDIR is enough, without equal spelling of
    // the folder.
    const Row rows[] = {
        {"no AppImage at all", std::nullopt, std::nullopt, self},
        {"APPIMAGE inherited alone", other.string(), std::nullopt, self},
        {"APPIMAGE and APPDIR of another program's image", other.string(), (dir.Path() / "mount").string(), self},
        {"APPDIR missing", other.string(), (dir.Path() / "gone").string(), self},
        {"APPDIR empty", other.string(), "", self},
        {"APPIMAGE empty", "", selfFolder, self},
        {"this program inside the image's folder", other.string(), selfFolder, otherReal},
        {"inside, APPDIR named with a trailing slash", other.string(), selfFolder + "/", otherReal},
        {"inside, APPDIR an ancestor", other.string(), fs::path(selfFolder).parent_path().string(), otherReal},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const orbisend::testing::ScopedEnv appImage("APPIMAGE", row.appImage);
        const orbisend::testing::ScopedEnv appDir("APPDIR", row.appDir);
        auto running = RunningExecutable();
        ASSERT_TRUE(running.has_value()) << running.error().Text();
        EXPECT_EQ(*running, row.expected);
    }
}

// What this process starts inherits its environment: the variables of another program's image go, those
// of this program's own image stay.
TEST(ExecutableTest, ChildrenGetTheAppImageVariablesOnlyOfThisProgramsOwnImage)
{
    TempDir dir;
    const fs::path other = dir.Path() / "Editor.AppImage";
    writeFile(other, "another program", 0755);
    const std::string selfFolder = fs::canonical("/proc/self/exe").parent_path().string();
    struct Row
    {
        const char* name;
        std::string appDir;
        bool kept;
    };
    const Row rows[] = {
        {"another program's image", (dir.Path()).string(), false},
        {"this program's image", selfFolder, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // APPIMAGE is the same in both rows, so APPDIR alone decides. Both are set afresh for each
        // row, because the first row ends with them removed.
        const orbisend::testing::ScopedEnv appImage("APPIMAGE", other.string());
        const orbisend::testing::ScopedEnv appDir("APPDIR", row.appDir);
        // Has to be asked before the next call, which may remove the very variables the answer
        // depends on.
        EXPECT_EQ(RunsFromAppImage(), row.kept);
        ForgetInheritedAppImage();
        // A null pointer means the variable is unset; merely emptying it would not be enough.
        EXPECT_EQ(std::getenv("APPIMAGE") != nullptr, row.kept);
        EXPECT_EQ(std::getenv("APPDIR") != nullptr, row.kept);
    }
}

TEST(ExecutableTest, TheStartSweepRemovesOnlyAKilledUpdatesFiles)
{
    TempDir dir;
    const fs::path target = dir.Path() / "orbisend";
    writeFile(target, "program", 0755);
    // The pattern is a dot, the program's file name, ".update-" and exactly six characters.
    const std::vector<std::string> leftovers = {".orbisend.update-Ab12Cd", ".orbisend.update-000000"};
    // Near misses, such as a wrong length, something after the six characters, another program's
    // name, no leading dot, or "tmp" in place of "update". A looser match would delete files that
    // belong to someone else.
    const std::vector<std::string> others = {
        ".orbisend.update-Ab12C", // five random characters
        ".orbisend.update-Ab12Cd.x",
        ".orbisend2.update-Ab12Cd", // another program's
        ".tool.AppImage.update-Ab12Cd",
        "orbisend.update-Ab12Cd",
        ".orbisend.tmp-Ab12Cd",
    };
    for (const auto& name : leftovers) {
        writeFile(dir.Path() / name, "half an update", 0600);
    }
    for (const auto& name : others) {
        writeFile(dir.Path() / name, "keep", 0600);
    }
    // Returns how many files were removed, here 2.
    EXPECT_EQ(RemoveLeftoverUpdates(target.string()), leftovers.size());
    for (const auto& name : leftovers) {
        EXPECT_FALSE(fs::exists(dir.Path() / name)) << name;
    }
    for (const auto& name : others) {
        // Reading the contents back shows that the file is still there and also unchanged.
        EXPECT_EQ(ReadFile(dir.Path() / name), "keep") << name;
    }
    EXPECT_EQ(ReadFile(target), "program");
}

} // namespace
} // namespace orbisend::shell
