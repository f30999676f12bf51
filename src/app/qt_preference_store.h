#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/config/preference_store.h"

class QSettings;
class QString;

namespace orbisend::app {

// The toolkit's per-application preference store, where earlier versions kept their settings: the
// user-scope QSettings of the application id.
class QtPreferenceStore final : public config::PreferenceStore
{
public:
    explicit QtPreferenceStore(std::string_view applicationId = "com.tarvik.orbisend");
    // An INI file of its own, for tools and tests.
    static std::unique_ptr<QtPreferenceStore> ForFile(const QString& iniPath);
    ~QtPreferenceStore() override;

    QtPreferenceStore(const QtPreferenceStore&) = delete;
    QtPreferenceStore& operator=(const QtPreferenceStore&) = delete;

    bool BoolWithFallback(std::string_view key, bool fallback) override;
    std::string StringWithFallback(std::string_view key, std::string_view fallback) override;
    void RemoveValue(std::string_view key) override;

private:
    explicit QtPreferenceStore(std::unique_ptr<QSettings> store);

    std::unique_ptr<QSettings> settings;
};

} // namespace orbisend::app
