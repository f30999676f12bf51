// The real orbisend executable, offscreen in a temporary home against the sandbox: which file it takes
// for its own when started from another program's AppImage, where it downloads replays, and what a
// killed run left that it clears at start. Checked from outside, through the files and the log.
#include <filesystem>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/sandbox_process.h"
#include "support/test_support.h"

namespace orbisend {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::Eventually;
using testing::SandboxProcess;
using testing::TempDir;
using json = nlohmann::json;
using std::chrono::seconds;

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

class ProgramFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        home = dir.Path() / "home";
        for (const fs::path& p : {home, home / "tmp", home / "run", bin, dir.Path() / "other"}) {
            fs::create_directories(p);
            fs::permissions(p, fs::perms::owner_all);
        }
        // The program runs from a folder of the test's own, so that what it does beside its file can be
        // seen; a hard link when the file system allows, else a copy.
        std::error_code ec;
        fs::create_hard_link(ORBISEND_EXE, program(), ec);
        if (ec) {
            fs::copy_file(ORBISEND_EXE, program());
        }
    }

    void TearDown() override
    {
        running.reset();
        if (HasFailure()) {
            std::cerr << "---- program log ----\n"
                      << testing::ReadFile(logFile()) << "\n---- end of program log ----\n";
        }
    }

    fs::path program() const { return bin / "orbisend"; }
    fs::path configDir() const { return home / ".config" / "orbisend"; }
    fs::path cacheDir() const { return home / ".cache" / "orbisend"; }
    fs::path logFile() const { return cacheDir() / "orbisend.log"; }
    bool logHas(const std::string& text) const { return testing::ReadFile(logFile()).find(text) != std::string::npos; }

    void writePrivate(const fs::path& path, const std::string& text)
    {
        for (fs::path p = path.parent_path(); p != home && p != dir.Path(); p = p.parent_path()) {
            fs::create_directories(p);
            fs::permissions(p, fs::perms::owner_all);
        }
        testing::WriteFile(path, text, fs::perms::owner_read | fs::perms::owner_write);
    }

    void startSandbox(std::vector<std::string> args = {})
    {
        sandbox = std::make_unique<SandboxProcess>(ORBISEND_SANDBOX_EXE, (dir.Path() / "sandbox").string(), args);
    }

    void startProgram(const std::map<std::string, std::string>& extra)
    {
        ChildProcess::Spec spec;
        spec.argv = {program().string()};
        spec.env = {
            {"HOME", home.string()},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"TMPDIR", (home / "tmp").string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"SKIP_UPDATE", "true"},
            {"TZ", "UTC"},
            {"LANG", "C.UTF-8"},
        };
        for (const auto& [k, v] : sandbox->Env()) {
            spec.env[k] = v;
        }
        for (const auto& [k, v] : extra) {
            spec.env[k] = v;
        }
        spec.outputFile = (dir.Path() / "stdout.txt").string();
        running = std::make_unique<ChildProcess>(spec);
    }

    void stopProgram()
    {
        running->Signal(SIGTERM);
        EXPECT_TRUE(running->Wait(seconds(20))) << "the program did not end on SIGTERM";
        running.reset();
    }

    TempDir dir;
    fs::path home;
    fs::path bin = dir.Path() / "bin";
    std::unique_ptr<SandboxProcess> sandbox;
    std::unique_ptr<ChildProcess> running;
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
    const json world = sandbox->Get("/control/world");
    const fs::path downloads = cacheDir() / "downloads";
    const fs::path leftover = downloads / "replay-Ab12Cd.replay";
    writePrivate(leftover, "a killed run's download");
    writePrivate(downloads / "notes.txt", "not a download");

    const fs::path replays = home / "Replays";
    writePrivate(configDir() / ".tokens" / "token_profile_0_egs", "e2e-files-refresh-token");
    writePrivate(configDir() / "settings" / "behavior.json",
                 json({{"upload_on_launch", true}, {"auto_upload", true}}).dump(2));
    json storages = json::array();
    storages.push_back({{"name", "FileSystem"},
                        {"send_replay", true},
                        {"replay_path", replays.string()},
                        {"template_file", "{YEAR}-{MONTH}-{DAY}.{HOUR}.{MIN} {PLAYER} {MODE} {WINLOSS}"},
                        {"url", ""},
                        {"is_primary", false},
                        {"is_predefined", true},
                        {"storage_type", 1},
                        {"uri_params", nullptr},
                        {"need_token", false},
                        {"send_ping", false},
                        {"ping_path", "/"}});
    writePrivate(configDir() / "settings" / "storage.json", storages.dump(2));

    CreatedFiles inDownloads(downloads);
    CreatedFiles inTemporary(home / "tmp");
    startProgram({});
    const size_t matches = world["matches"].size();
    ASSERT_TRUE(Eventually(
        [&] {
            std::error_code ec;
            return fs::exists(replays, ec)
                   && static_cast<size_t>(std::distance(fs::directory_iterator(replays), fs::directory_iterator()))
                          >= matches;
        },
        seconds(120)))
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

} // namespace
} // namespace orbisend
