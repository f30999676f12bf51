/*
 * Works out where the program keeps its files. The environment gives a cache base and a
 * configuration base, the program's folder is added to each, and MakeFixedPaths derives the file
 * names from the two. InitPaths stores the result in one unguarded global that Paths hands out, so
 * it has to run before other threads read it.
 */
#include "core/common/paths.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "core/common/file_store.h"
#include "core/common/logger.h"

namespace orbisend::shell {

namespace {

// All strings are empty until InitPaths or SetPathsForTest fills them.
FixedPaths fixedPaths;

// An unset variable and an empty one look the same to the callers.
std::string envValue(const char* name)
{
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

// With HOME=/home/u and no XDG_CACHE_HOME, the suffix ".cache" gives /home/u/.cache.
Result<std::string> userBase(const char* xdgName, const char* homeSuffix)
{
    if (std::string xdg = envValue(xdgName); !xdg.empty()) {
        if (xdg.front() != '/') {
            return Fail(std::string("path in $") + xdgName + " is relative");
        }
        return xdg;
    }
    const std::string home = envValue("HOME");
    if (home.empty()) {
        return Fail(std::string("neither $") + xdgName + " nor $HOME are defined");
    }
    return home + "/" + homeSuffix;
}

// The chmod also tightens a folder that already existed with wider permissions.
std::string makeAppFolder(const std::string& base)
{
    const std::string dir = (std::filesystem::path(base) / "orbisend").string();
    (void)MakePrivateDirs(dir);
    ::chmod(dir.c_str(), 0700);
    return dir;
}

std::string cacheBase()
{
    // Any error leads to the temporary folder, including a relative XDG_CACHE_HOME with HOME set.
    if (auto base = UserCacheBase()) {
        return *base;
    }
    const std::string tmp = envValue("TMPDIR");
    return tmp.empty() ? "/tmp" : tmp;
}

} // namespace

Result<std::string> UserCacheBase()
{
    return userBase("XDG_CACHE_HOME", ".cache");
}

Result<std::string> UserConfigBase()
{
    return userBase("XDG_CONFIG_HOME", ".config");
}

std::string GetCachePath()
{
    FuncDebug();
    return makeAppFolder(cacheBase());
}

std::string CachePathAsIs() { return (std::filesystem::path(cacheBase()) / "orbisend").string(); }

std::string GetConfigPath()
{
    FuncDebug();
    auto base = UserConfigBase();
    if (!base) {
        std::fprintf(stderr, "fatal: %s\n", base.error().Text().c_str());
        std::exit(1);
    }
    return makeAppFolder(*base);
}

FixedPaths MakeFixedPaths(const std::string& cacheDir, const std::string& configDir)
{
    namespace fs = std::filesystem;
    const fs::path cache(cacheDir);
    const fs::path config(configDir);
    const fs::path settings = config / "settings";
    // Designated initialisers must follow the order in which FixedPaths declares its members.
    return FixedPaths{
        .UploadedFile = (cache / ".uploaded").string(),
        .BrowserSessionFolder = (cache / ".browser_session").string(),
        .LogFile = (cache / "orbisend.log").string(),
        .HistoryFile = (cache / "history.db").string(),
        .LockFile = (config / "orbisend.lock").string(),
        .TokensFolder = (config / ".tokens").string(),
        .SettingsFolder = settings.string(),
        .AccountSettingsFile = (settings / "account.json").string(),
        .StorageSettingsFile = (settings / "storage.json").string(),
        .BehaviorSettingsFile = (settings / "behavior.json").string(),
        .SecretSettingsFile = (settings / ".secrets.json").string(),
        .DownloadsFolder = (cache / "downloads").string(),
    };
}

// The empty configuration folder does no harm, as HistoryFile is built from the cache folder
// alone.
std::string HistoryFileAsIs() { return MakeFixedPaths(CachePathAsIs(), std::string()).HistoryFile; }

void InitPaths()
{
    fixedPaths = MakeFixedPaths(GetCachePath(), GetConfigPath());
}

void SetPathsForTest(FixedPaths paths)
{
    fixedPaths = std::move(paths);
}

const FixedPaths& Paths()
{
    // A reference to the global itself, so a later SetPathsForTest changes what earlier callers
    // hold.
    return fixedPaths;
}

} // namespace orbisend::shell
