#pragma once

#include <string>

#include "core/common/error.h"

namespace orbisend::shell {

// The user's cache base: XDG_CACHE_HOME (absolute), else $HOME/.cache. A relative XDG value is an
// error, not a reason to fall through to HOME.
[[nodiscard]] Result<std::string> UserCacheBase();
// The user's configuration base: XDG_CONFIG_HOME (absolute), else $HOME/.config.
[[nodiscard]] Result<std::string> UserConfigBase();

// <cache base>/orbisend, or $TMPDIR (else /tmp)/orbisend when the base cannot be determined. The folder
// is created and set to 0700 on every call; failures there surface when a file is written.
std::string GetCachePath();
// The same folder's path, neither created nor changed: for a reader that must leave the files as they are.
std::string CachePathAsIs();
// <config base>/orbisend, created and set to 0700. Stops the process when the base is unknown.
std::string GetConfigPath();

struct FixedPaths
{
    std::string UploadedFile;
    std::string BrowserSessionFolder;
    std::string LogFile;
    std::string HistoryFile; // the upload history
    std::string LockFile;
    std::string TokensFolder;
    std::string SettingsFolder;
    std::string AccountSettingsFile;
    std::string StorageSettingsFile;
    std::string BehaviorSettingsFile;
    std::string SecretSettingsFile;
    // The program's own temporary files (replay downloads), rather than the shared system folder.
    std::string DownloadsFolder;
};

// Derives every fixed path from the two base folders.
FixedPaths MakeFixedPaths(const std::string& cacheDir, const std::string& configDir);

// The upload history's path in the cache folder as it is (CachePathAsIs): for a reader that must leave
// the folders as they are.
std::string HistoryFileAsIs();

// Computes the paths once at process start (creating both folders); read-only afterwards.
void InitPaths();
// Tests point the program at temporary folders.
void SetPathsForTest(FixedPaths paths);
const FixedPaths& Paths();

} // namespace orbisend::shell
