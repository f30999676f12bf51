#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/error.h"
#include "core/common/paths.h"
#include "core/config/account_map_config.h"
#include "core/config/behavior_config.h"
#include "core/config/preference_store.h"
#include "core/config/record_members.h"
#include "core/config/secret_settings.h"
#include "core/config/service_settings.h"
#include "core/config/setting.h"
#include "core/config/storage_config.h"

namespace orbisend::config {

// The three settings members. A copy holds the values alone (no hooks): the save and the log work on
// such a detached copy, so that taking the secrets out and leaving the primary storages off never shows
// in the configuration other threads read.
struct AppConfigData
{
    config::BehaviorConfig BehaviorConfig;
    Setting<StorageList> StorageSettings;
    Setting<AccountMapConfig> AccountSettings;

    AppConfigData() = default;
    explicit AppConfigData(const std::function<void()>& onSet);
    AppConfigData(const AppConfigData&) = default;
    AppConfigData& operator=(const AppConfigData&) = delete;

    template <class Self, class V> static void ListMembers(Self& self, V&& v)
    {
        v("BehaviorConfig", "BehaviorConfig", self.BehaviorConfig);
        v("StorageSettings", "StorageSettings", self.StorageSettings);
        v("AccountSettings", "AccountSettings", self.AccountSettings);
    }
};

struct AppConfigOptions
{
    shell::FixedPaths Paths;
    std::string HomeFolder; // the FileSystem storage's folder
    ServiceSettings Services;
    // How long the load waits for the user's files to appear (a home folder mounted late).
    int BootWaitPasses = 10;
    std::chrono::milliseconds BootWaitInterval{500};
};

// All user settings. Created once by NewAppConfig, loaded once, then changed through Set (which saves
// every file, then runs the change hook) or, for the storage list and the account map, through Update
// followed by an explicit Save.
//
// Reading from any thread: Get() on a setting gives a copy. StorageSettings.Get() is a snapshot of
// shared read-only storage records; to change a storage, put an edited copy in its place:
//     config.StorageSettings.Update([&](StorageList& list) { list[i] = std::make_shared<StorageConfig>(edited); });
//     (void)config.Save();
// AccountSettings.Get() is a snapshot of the map; the accounts in it are the shared live objects.
class AppConfig final : public AppConfigData
{
public:
    AppConfig(const AppConfig&) = delete;
    AppConfig& operator=(const AppConfig&) = delete;

    // Fills the configuration from the settings files, imports the legacy preferences once and moves
    // secrets left in public files to the secret file. Each file loads on its own: one that cannot be
    // read or decoded is logged ("Failed to load settings:"), renamed to "<file>.broken-<time>" so the
    // next save cannot destroy its content, and its settings keep their defaults. The result joins the
    // failures (already logged) or is success.
    [[nodiscard]] Status Load(PreferenceStore& preferences);

    // Writes the secret file and the three public files from a copy of the configuration, under one
    // lock. A failure of one write does not stop the others; the configuration in memory never changes.
    [[nodiscard]] Status Save();

    const PredefinedStorages& Predefined() const { return predefined; }
    const shell::FixedPaths& Files() const { return options.Paths; }

private:
    friend std::unique_ptr<AppConfig> NewAppConfig(AppConfigOptions options);
    explicit AppConfig(AppConfigOptions configOptions);

    std::array<Status, 3> savePublicSettings(const AppConfigData& doc);
    std::string loggableConfig() const;
    void importLegacyPreferences(PreferenceStore& preferences);
    Status loadBehavior();
    Status loadStorages();
    Status loadAccounts();
    Status loadSecretSettings();
    void keepUnmatchedSecrets();
    bool holdsSecrets() const;
    Status migrateSecretSettings(bool publicFilesHoldSecrets);
    Result<SecretSettings> readSecretSettings() const;
    Status writeSecretSettings(const SecretSettings& secrets) const;
    void setAside(const std::string& path) const;
    void copyAside(const std::string& path) const;
    std::string asideName(const std::string& path) const;

    AppConfigOptions options;
    PredefinedStorages predefined;
    // Held for a whole save and for the secret migration, so two writers never interleave their files.
    std::mutex saveMu;
    // Entries of .secrets.json that matched no loaded setting while a public file failed to load: their
    // settings were in the file set aside, and every save writes them back so the user can still recover
    // them (guarded by saveMu).
    SecretSettings unmatchedSecrets;
};

// The defaults of every setting, each saving through this configuration's Save. The first form uses
// the process's paths, $HOME and service settings, and stops the program when $HOME is empty.
std::unique_ptr<AppConfig> NewAppConfig();
std::unique_ptr<AppConfig> NewAppConfig(AppConfigOptions options);

} // namespace orbisend::config
