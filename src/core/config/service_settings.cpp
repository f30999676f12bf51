/*
 * Keeps the service addresses and client credentials the program works with, and works them out
 * from three layers. ResolveServiceSettings starts from the build defaults, lays the string
 * members of the settings file over them, then the environment, and returns the result without
 * installing it. SetServices puts a set in force and Services copies it out, both under one mutex.
 * Until SetServices runs, Services gives the build defaults. One table ties each setting's file
 * key and variable suffix to its struct member, so the file and environment passes cover the same
 * settings.
 */
#include "core/config/service_settings.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

#include "core/common/file_store.h"
#include "core/common/logger.h"
#include "core/config/service_defaults.h"

namespace orbisend::config {

namespace {

struct Field
{
    const char* name;
    const char* upper; // the suffix of the build option and of the environment variable
    std::string ServiceSettings::*member;
};

// A new setting needs a struct member, a default and a row here, with the array size raised to
// match. Too many rows do not compile, but too few leave rows with null names, which EnvName would
// then compare against.
constexpr std::array<Field, 13> kFields{{
    {"EpicWebsiteBase", "EPIC_WEBSITE_BASE", &ServiceSettings::EpicWebsiteBase},
    {"EpicAccountServiceHost", "EPIC_ACCOUNT_SERVICE_HOST", &ServiceSettings::EpicAccountServiceHost},
    {"EpicOnlineServicesBase", "EPIC_ONLINE_SERVICES_BASE", &ServiceSettings::EpicOnlineServicesBase},
    {"PsyNetRpcBase", "PSYNET_RPC_BASE", &ServiceSettings::PsyNetRpcBase},
    {"ZandorServiceHost", "ZANDOR_SERVICE_HOST", &ServiceSettings::ZandorServiceHost},
    {"BallchasingServiceHost", "BALLCHASING_SERVICE_HOST", &ServiceSettings::BallchasingServiceHost},
    {"UpdateServiceHost", "UPDATE_SERVICE_HOST", &ServiceSettings::UpdateServiceHost},
    {"EpicLauncherClientId", "EPIC_LAUNCHER_CLIENT_ID", &ServiceSettings::EpicLauncherClientId},
    {"EpicLauncherClientSecret", "EPIC_LAUNCHER_CLIENT_SECRET", &ServiceSettings::EpicLauncherClientSecret},
    {"EosClientId", "EOS_CLIENT_ID", &ServiceSettings::EosClientId},
    {"EosClientSecret", "EOS_CLIENT_SECRET", &ServiceSettings::EosClientSecret},
    {"EosDeploymentId", "EOS_DEPLOYMENT_ID", &ServiceSettings::EosDeploymentId},
    {"PsyNetSigningKey", "PSYNET_SIGNING_KEY", &ServiceSettings::PsyNetSigningKey},
}};

std::mutex servicesMu;
ServiceSettings current = BuildDefaultServiceSettings();

} // namespace

ServiceSettings BuildDefaultServiceSettings()
{
    using namespace defaults;
    // Designated initializers must follow the declaration order of the struct's members.
    return ServiceSettings{
        .EpicWebsiteBase = kDefault_EPIC_WEBSITE_BASE,
        .EpicAccountServiceHost = kDefault_EPIC_ACCOUNT_SERVICE_HOST,
        .EpicOnlineServicesBase = kDefault_EPIC_ONLINE_SERVICES_BASE,
        .PsyNetRpcBase = kDefault_PSYNET_RPC_BASE,
        .ZandorServiceHost = kDefault_ZANDOR_SERVICE_HOST,
        .BallchasingServiceHost = kDefault_BALLCHASING_SERVICE_HOST,
        .UpdateServiceHost = kDefault_UPDATE_SERVICE_HOST,
        .EpicLauncherClientId = kDefault_EPIC_LAUNCHER_CLIENT_ID,
        .EpicLauncherClientSecret = kDefault_EPIC_LAUNCHER_CLIENT_SECRET,
        .EosClientId = kDefault_EOS_CLIENT_ID,
        .EosClientSecret = kDefault_EOS_CLIENT_SECRET,
        .EosDeploymentId = kDefault_EOS_DEPLOYMENT_ID,
        .PsyNetSigningKey = kDefault_PSYNET_SIGNING_KEY,
    };
}

EnvLookup ProcessEnv()
{
    return [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) {
            return std::nullopt;
        }
        // A variable that is set but empty comes back as an empty string, not as nullopt, so it
        // still counts as a value.
        return std::string(v);
    };
}

std::string EnvName(std::string_view settingName)
{
    for (const Field& f : kFields) {
        if (settingName == f.name) {
            return std::string("ORBISEND_") + f.upper;
        }
    }
    return {};
}

ServiceSettings ResolveServiceSettings(const std::string& servicesFile, const EnvLookup& env)
{
    ServiceSettings s = BuildDefaultServiceSettings();
    if (!servicesFile.empty()) {
        struct stat st{};
        // Any group or other permission bit triggers this: 0644 & 077 is 044, and the mode then
        // becomes 0644 & 0700, which is 0600.
        if (::stat(servicesFile.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
            // The file holds client secrets: keep it private to its owner.
            log::Warn("Service settings file was readable by others, restricting it", {{"Path", servicesFile}});
            ::chmod(servicesFile.c_str(), st.st_mode & 0700);
        }
        auto loaded = LoadJSONValue(servicesFile, false);
        // Three outcomes: an error is logged, a success without a value passes silently, and a
        // value is applied below.
        if (!loaded) {
            log::Warn("Failed to load service settings:", {{"Path", servicesFile}, {"err", loaded.error()}});
        } else if (loaded->has_value()) {
            const nlohmann::json& obj = **loaded;
            if (!obj.is_object()) {
                log::Warn("Failed to load service settings:",
                          {{"Path", servicesFile}, {"err", "the file does not hold a JSON object"}});
            } else {
                for (const Field& f : kFields) {
                    auto it = obj.find(f.name);
                    // A key that is missing or holds something other than a string leaves the
                    // default in place.
                    if (it != obj.end() && it->is_string()) {
                        s.*f.member = it->get<std::string>();
                    }
                }
            }
        }
    }
    for (const Field& f : kFields) {
        // Runs after the file so that the environment wins. An empty variable also overrides,
        // clearing the setting.
        if (auto v = env(EnvName(f.name))) {
            s.*f.member = *v;
        }
    }
    return s;
}

std::string ServiceBaseURL(std::string_view host)
{
    std::string out(host);
    if (out.find("://") == std::string::npos) {
        out = "https://" + out;
    }
    // Callers append paths that start with a slash, so "example.com/" must lose its own to avoid a
    // double one.
    while (!out.empty() && out.back() == '/') {
        out.pop_back();
    }
    return out;
}

void SetServices(ServiceSettings settings)
{
    std::lock_guard lock(servicesMu);
    current = std::move(settings);
}

ServiceSettings Services()
{
    std::lock_guard lock(servicesMu);
    // Returns a copy made under the lock, so a later SetServices cannot change what the caller
    // holds.
    return current;
}

} // namespace orbisend::config
