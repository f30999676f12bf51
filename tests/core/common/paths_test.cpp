/*
 * Checks how the cache and config folders are chosen from the environment, and which fixed paths
 * are built below them. Each case sets its variables through ScopedEnv and points them at fresh
 * temporary folders, so the returned path tells which variable won.
 */
#include "core/common/paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orbisend::shell {
namespace {

using orbisend::testing::ScopedEnv;
using orbisend::testing::TempDir;

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
// failed stat is recorded as a test failure but does not end the calling test.
mode_t modeOf(const std::string& path)
{
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(PathsTest, CacheFolderFallsBackToTmpdirOnlyWhenTheBaseIsUnknown)
{
    TempDir home, tmp, xdg;
    ScopedEnv h("HOME", home.Path().string());
    {
        ScopedEnv x("XDG_CACHE_HOME", std::nullopt);
        // TMPDIR is set here too, to show that HOME is preferred while XDG_CACHE_HOME is merely
        // unset.
        ScopedEnv t("TMPDIR", tmp.Path().string());
        EXPECT_EQ(GetCachePath(), (home.Path() / ".cache/orbisend").string());
    }
    {
        ScopedEnv x("XDG_CACHE_HOME", xdg.Path().string());
        EXPECT_EQ(CachePathAsIs(), (xdg.Path() / "orbisend").string());
        // Looked at before GetCachePath is called, so only CachePathAsIs could have made the
        // folder.
        EXPECT_FALSE(std::filesystem::exists(CachePathAsIs())) << "only named, not made";
        EXPECT_EQ(GetCachePath(), (xdg.Path() / "orbisend").string());
    }
    {
        ScopedEnv x("XDG_CACHE_HOME", "relative/cache");
        ScopedEnv t("TMPDIR", tmp.Path().string());
        EXPECT_EQ(GetCachePath(), (tmp.Path() / "orbisend").string()) << "a relative value never falls to HOME";
    }
    {
        ScopedEnv x("XDG_CACHE_HOME", "relative/cache");
        ScopedEnv t("TMPDIR", std::nullopt);
        EXPECT_EQ(GetCachePath(), "/tmp/orbisend");
        EXPECT_EQ(CachePathAsIs(), "/tmp/orbisend");
    }
}

TEST(PathsTest, ConfigFolderIsCreatedPrivateAndAnOpenOneIsTightened)
{
    TempDir xdg;
    ScopedEnv x("XDG_CONFIG_HOME", xdg.Path().string());
    // The folder is made beforehand with 0755, and chmod repeats the mode because the umask may
    // have cut what mkdir was given.
    const std::string expected = (xdg.Path() / "orbisend").string();
    ::mkdir(expected.c_str(), 0755);
    ::chmod(expected.c_str(), 0755);
    EXPECT_EQ(GetConfigPath(), expected);
    EXPECT_EQ(modeOf(expected), 0700U);
}

TEST(PathsDeathTest, RelativeConfigHomeStopsTheProgram)
{
    ScopedEnv x("XDG_CONFIG_HOME", "relative/config");
    // The call runs in a child process, so its exit with code 1 does not end the test run; the
    // text is matched against the child's stderr.
    EXPECT_EXIT(GetConfigPath(), ::testing::ExitedWithCode(1), "XDG_CONFIG_HOME is relative");
}

TEST(PathsTest, FixedPathsHangOffTheTwoFolders)
{
    // The two roots differ, so a path hung off the wrong folder shows up.
    const FixedPaths p = MakeFixedPaths("/c/orbisend", "/h/orbisend");
    EXPECT_EQ(p.UploadedFile, "/c/orbisend/.uploaded");
    EXPECT_EQ(p.BrowserSessionFolder, "/c/orbisend/.browser_session");
    EXPECT_EQ(p.LogFile, "/c/orbisend/orbisend.log");
    EXPECT_EQ(p.LockFile, "/h/orbisend/orbisend.lock");
    EXPECT_EQ(p.TokensFolder, "/h/orbisend/.tokens");
    EXPECT_EQ(p.SettingsFolder, "/h/orbisend/settings");
    EXPECT_EQ(p.AccountSettingsFile, "/h/orbisend/settings/account.json");
    EXPECT_EQ(p.StorageSettingsFile, "/h/orbisend/settings/storage.json");
    EXPECT_EQ(p.BehaviorSettingsFile, "/h/orbisend/settings/behavior.json");
    EXPECT_EQ(p.SecretSettingsFile, "/h/orbisend/settings/.secrets.json");
    EXPECT_EQ(p.DownloadsFolder, "/c/orbisend/downloads");
}

} // namespace
} // namespace orbisend::shell
