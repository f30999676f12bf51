// The real orbisend executable, offscreen in a temporary home against the sandbox: which file it takes
// for its own when started from another program's AppImage, where it downloads replays, and what a
// killed run left that it clears at start. Checked from outside, through the files and the log.
#include <filesystem>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/program_fixture.h"

namespace orbisend {
namespace {

using namespace e2e;

unsigned int modeOf(const fs::path& path)
{
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The names of the files created in a folder from now on (kept by the kernel until read).
class CreatedFiles final
{
public:
    explicit CreatedFiles(const fs::path& folder)
        : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd < 0 || ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
            ADD_FAILURE() << "cannot watch " << folder;
        }
    }
    ~CreatedFiles()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    CreatedFiles(const CreatedFiles&) = delete;
    CreatedFiles& operator=(const CreatedFiles&) = delete;

    std::set<std::string> Names()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        for (ssize_t n = 0; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0) {
                    names.insert(event->name);
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    }

private:
    int fd;
    std::set<std::string> names;
};

bool isReplayDownload(const std::string& name) { return name.starts_with("replay-") && name.ends_with(".replay"); }

class ProgramFilesTest : public ProgramFixture
{
protected:
    void SetUp() override
    {
        ProgramFixture::SetUp();
        for (const fs::path& p : {bin, dir.Path() / "other"}) {
            fs::create_directories(p);
            fs::permissions(p, fs::perms::owner_all);
        }
        // The program runs from a folder of the test's own, so that what it does beside its file can be
        // seen; a hard link when the file system allows, else a copy.
        executable = bin / "orbisend";
        std::error_code ec;
        fs::create_hard_link(ORBISEND_EXE, executable, ec);
        if (ec) {
            fs::copy_file(ORBISEND_EXE, executable);
        }
    }

    fs::path bin = dir.Path() / "bin";
};

// Started from an AppImage-packaged terminal, the program inherits that image's APPIMAGE and APPDIR. It
// must go on taking its own file for itself: the start-up clears a killed update's file beside its own
// file, and never beside the other program's.
TEST_F(ProgramFilesTest, AnotherProgramsAppImageIsNotTakenForThisProgram)
{
    const fs::path other = dir.Path() / "other" / "Terminal.AppImage";
    testing::WriteFile(other, "another program", fs::perms::owner_all);
    const fs::path otherLeftover = dir.Path() / "other" / ".Terminal.AppImage.update-Ab12Cd";
    testing::WriteFile(otherLeftover, "the other program's own business");
    const fs::path ownLeftover = bin / ".orbisend.update-Ab12Cd";
    testing::WriteFile(ownLeftover, "half an update");
    const fs::path mount = dir.Path() / "mount_Terminal";
    fs::create_directories(mount / "usr" / "bin");

    startSandbox();
    startProgram({{"APPIMAGE", other.string()}, {"APPDIR", mount.string()}});
    ASSERT_TRUE(Eventually([&] { return !fs::exists(ownLeftover); }, seconds(60)))
        << "a killed update's file beside the program stays";
    ASSERT_TRUE(Eventually([&] { return logHas("No update available"); }, seconds(60)));
    stopProgram();

    EXPECT_EQ(testing::ReadFile(other), "another program");
    EXPECT_EQ(testing::ReadFile(otherLeftover), "the other program's own business");
}

// Replays are downloaded into the program's own cache folder (owner-only), not the shared temporary
// folder, and what a killed run left there is cleared at the next start.
TEST_F(ProgramFilesTest, ReplaysAreDownloadedIntoTheProgramsOwnCache)
{
    startSandbox({"--matches", "2"});
    const fs::path downloads = cacheDir() / "downloads";
    const fs::path leftover = downloads / "replay-Ab12Cd.replay";
    writePrivate(leftover, "a killed run's download");
    writePrivate(downloads / "notes.txt", "not a download");

    seed({.uploadOnLaunch = true, .ballchasing = false});

    CreatedFiles inDownloads(downloads);
    CreatedFiles inTemporary(home / "tmp");
    startProgram();
    const size_t matches = world["matches"].size();
    ASSERT_TRUE(Eventually([&] { return storedIn("FileSystem").size() >= matches; }, seconds(120)))
        << sandbox->Record().dump(2);
    stopProgram();

    EXPECT_FALSE(fs::exists(leftover)) << "the killed run's download is cleared at start";
    EXPECT_EQ(testing::ReadFile(downloads / "notes.txt"), "not a download");
    EXPECT_EQ(modeOf(downloads), 0700u);
    size_t downloaded = 0;
    for (const std::string& name : inDownloads.Names()) {
        downloaded += isReplayDownload(name) ? 1 : 0;
    }
    EXPECT_GE(downloaded, matches) << "each replay was downloaded into the cache";
    for (const std::string& name : inTemporary.Names()) {
        EXPECT_FALSE(isReplayDownload(name)) << name << " downloaded into the shared temporary folder";
    }
    for (const auto& entry : fs::directory_iterator(downloads)) {
        EXPECT_EQ(entry.path().filename(), "notes.txt") << "every download goes with its replay";
    }
}

#ifdef ORBISEND_WINDOW_FROM_BIN
// The window file is looked for beside the program file first. Started from a folder every user may
// write, the program must not load the window file it finds there, which anyone could have planted: it
// says why and starts no window.
TEST_F(ProgramFilesTest, AWindowFileOthersCouldHavePlantedIsNotLoaded)
{
    const fs::path shared = dir.Path() / "shared";
    const fs::path planted = (shared / "bin" / ORBISEND_WINDOW_FROM_BIN).lexically_normal();
    fs::create_directories(planted.parent_path());
    fs::create_directories(shared / "bin");
    fs::copy_file(ORBISEND_WINDOW_FILE, planted);
    fs::copy_file(ORBISEND_EXE, shared / "bin" / "orbisend");
    fs::permissions(shared, fs::perms::all);
    executable = shared / "bin" / "orbisend";

    startSandbox();
    startProgram();
    const auto status = program->Wait(seconds(60));
    ASSERT_TRUE(status.has_value()) << "the planted window file runs";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    const std::string refusal = "the window file is not loaded: " + shared.string() + " may be written by other users";
    EXPECT_NE(testing::ReadFile(stdoutFile).find(refusal), std::string::npos) << testing::ReadFile(stdoutFile);
}
#endif

} // namespace
} // namespace orbisend
