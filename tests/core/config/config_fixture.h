#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>

#include "core/common/paths.h"
#include "core/config/app_config.h"
#include "core/config/preference_store.h"
#include "support/test_support.h"

namespace orbisend::config::testing {

// The toolkit's preference store, in memory. Counts removals so tests can tell a key was taken away.
class MemoryPreferences final : public PreferenceStore
{
public:
    std::map<std::string, std::variant<bool, std::string>, std::less<>> values;

    bool BoolWithFallback(std::string_view key, bool fallback) override
    {
        auto it = values.find(key);
        if (it == values.end() || !std::holds_alternative<bool>(it->second)) {
            return fallback;
        }
        return std::get<bool>(it->second);
    }
    std::string StringWithFallback(std::string_view key, std::string_view fallback) override
    {
        auto it = values.find(key);
        if (it == values.end() || !std::holds_alternative<std::string>(it->second)) {
            return std::string(fallback);
        }
        return std::get<std::string>(it->second);
    }
    void RemoveValue(std::string_view key) override
    {
        if (auto it = values.find(key); it != values.end()) {
            values.erase(it);
        }
    }
};

inline ServiceSettings testServices()
{
    ServiceSettings s;
    s.ZandorServiceHost = "zandor.example";
    s.BallchasingServiceHost = "ballchasing.com";
    return s;
}

// A configuration whose files live in `dir`, with a fixed home folder and service hosts, and no wait
// for the files at load.
inline AppConfigOptions testOptions(const orbisend::testing::TempDir& dir)
{
    return AppConfigOptions{
        .Paths = shell::MakeFixedPaths(dir / "cache", dir / "config"),
        .HomeFolder = "/home/tester",
        .Services = testServices(),
        .BootWaitPasses = 0,
        .BootWaitInterval = std::chrono::milliseconds(0),
    };
}

using orbisend::testing::ReadFile;
using orbisend::testing::WriteFile;

inline nlohmann::json readJSON(const std::string& path) { return nlohmann::json::parse(ReadFile(path)); }

// Puts `edited` in the place of the storage named `name`, the way the UI changes a storage.
inline void editStorage(AppConfig& config, std::string_view name, const std::function<void(StorageConfig&)>& edit)
{
    config.StorageSettings.Update([&](StorageList& list) {
        for (auto& s : list) {
            if (s->Name == name) {
                StorageConfig copy = *s;
                edit(copy);
                s = std::make_shared<const StorageConfig>(std::move(copy));
            }
        }
    });
}

inline std::vector<std::string> storageNames(const StorageList& list)
{
    std::vector<std::string> names;
    for (const auto& s : list) {
        names.push_back(s->Name);
    }
    return names;
}

} // namespace orbisend::config::testing
