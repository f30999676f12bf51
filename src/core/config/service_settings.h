#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace orbisend::config {

// Where the services live and the client credentials the program presents to them. Resolved once at
// start: build defaults, then the optional services.json in the settings folder, then ORBISEND_<NAME>
// environment variables, later winning. None of these values is ever logged or shown.
struct ServiceSettings
{
    std::string EpicWebsiteBase;
    std::string EpicAccountServiceHost;
    std::string EpicOnlineServicesBase;
    std::string PsyNetRpcBase;
    std::string ZandorServiceHost;
    std::string BallchasingServiceHost;
    std::string UpdateServiceHost;
    std::string EpicLauncherClientId;
    std::string EpicLauncherClientSecret;
    std::string EosClientId;
    std::string EosClientSecret;
    std::string EosDeploymentId;
    std::string PsyNetSigningKey;
};

ServiceSettings BuildDefaultServiceSettings();

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The real process environment.
EnvLookup ProcessEnv();

// Applies `servicesFile` (if it exists) and then the environment over the build defaults. A file that
// cannot be read or decoded is reported and skipped; the other sources still apply.
ServiceSettings ResolveServiceSettings(const std::string& servicesFile, const EnvLookup& env);

// The environment variable of a setting: EosClientId -> ORBISEND_EOS_CLIENT_ID; empty for an unknown name.
std::string EnvName(std::string_view settingName);

// A host setting is a bare host ("example.com[:port]", https implied) or a full base with a scheme
// ("http://127.0.0.1:8080"); either way this gives "scheme://host[:port][/path]" without a trailing slash.
std::string ServiceBaseURL(std::string_view hostSetting);

// The settings in force for this process. SetServices is called once at start (tests call it too).
void SetServices(ServiceSettings settings);
ServiceSettings Services();

} // namespace orbisend::config
