#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/config/service_settings.h"
#include "core/psyclient/egs_records.h"
#include "core/psyclient/http_client.h"

namespace orbisend::psyclient {

// Every request to Epic presents itself as the Epic Games launcher.
inline constexpr std::string_view kEGSUserAgent =
    "UELauncher/11.0.1-14907503+++Portal+Release-Live Windows/10.0.19041.1.256.64bit";

// Used when a device reply asks for an interval of zero or less, which would leave the number of
// polls undefined.
inline constexpr int64_t kDefaultDeviceIntervalSeconds = 5;

namespace egserr {
// A setting the operation needs (an endpoint or a client credential) is empty; nothing was sent.
inline constexpr std::string_view kNotConfigured = "egs_not_configured";
// The service answered, but not with success ("authentication failed: ...", "unexpected status code
// ..."), as opposed to a failure to reach it or to read its reply.
inline constexpr std::string_view kRejected = "egs_rejected";
// A refusal whose error code says the grant itself is dead (an invalid or expired refresh token,
// OAuth's invalid_grant): the sign-in cannot be saved. Other refusals (a wrong client secret, an unknown
// deployment, a missing endpoint) say nothing about the grant.
inline constexpr std::string_view kGrantRefused = "egs_grant_refused";
// The device code expired before the user confirmed it.
inline constexpr std::string_view kDeviceTimedOut = "egs_device_timed_out";
} // namespace egserr

struct EGSOptions
{
    // Total time limit of each request: connecting, redirects and reading the reply included.
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
    // How long one second of a device reply's "interval" lasts; tests shrink it.
    std::chrono::milliseconds intervalUnit{std::chrono::seconds(1)};
    // Waits between device polls and returns false when `stop` is requested first. Empty: a real,
    // interruptible wait.
    std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep{};
    // The transport; empty: a client of EGS's own.
    std::shared_ptr<const HttpClient> client{};
};

// Client of Epic's account services: the browser sign-in address, and OAuth 2.0 grants that turn an
// authorization code, a refresh token, an exchange code or a device code into launcher (EGS) or Online
// Services (EOS) tokens. It keeps no tokens and has no mutable state, so any thread may call any
// operation at any time. Every operation blocks until the reply is read or has failed; nothing is
// logged, and error texts never contain a token, code or client secret.
class EGS final
{
public:
    explicit EGS(config::ServiceSettings settings, EGSOptions options = {});
    EGS(const EGS&) = delete;
    EGS& operator=(const EGS&) = delete;

    // The sign-in page, which redirects to a page showing the authorization code after sign-in.
    [[nodiscard]] Result<std::string> GetAuthURL() const;

    // `stop`, where an operation takes one, abandons the request in flight (errc::kCanceled).
    [[nodiscard]] Result<TokenResponse> AuthenticateWithCode(std::string_view code, std::stop_token stop = {}) const;
    [[nodiscard]] Result<TokenResponse> AuthenticateWithRefreshToken(std::string_view refreshToken,
                                                                     std::stop_token stop = {}) const;
    // A one-time code for ExchangeEOSToken, from a launcher access token.
    [[nodiscard]] Result<std::string> GetExchangeCode(std::string_view accessToken, std::stop_token stop = {}) const;

    [[nodiscard]] Result<EOSTokenResponse> ExchangeEOSToken(std::string_view exchangeCode,
                                                            std::stop_token stop = {}) const;
    [[nodiscard]] Result<EOSTokenResponse> ExchangeEOSTokenFromSteam(std::string_view sessionTicket) const;
    [[nodiscard]] Result<EOSTokenResponse> RefreshEOSToken(std::string_view refreshToken) const;
    [[nodiscard]] Status RevokeEOSToken(std::string_view token) const;

    // Starts a device sign-in: the user confirms the returned user code on the verification page.
    [[nodiscard]] Result<DeviceAuthResponse> AuthenticateWithDevice() const;
    // Polls for the token every `Interval` seconds until the device code expires ("device
    // authorization timed out"), or until `stop` is requested ("device authorization canceled").
    // Blocks for up to the device code's lifetime: never call it on the UI thread.
    [[nodiscard]] Result<EOSTokenResponse> WaitForDeviceAuthorization(const DeviceAuthResponse& device,
                                                                      std::stop_token stop = {}) const;

private:
    using Form = std::map<std::string, std::string>;

    [[nodiscard]] Result<TokenResponse> requestToken(const Form& fields, std::stop_token stop = {}) const;
    [[nodiscard]] Result<EOSTokenResponse> requestEOSToken(Form fields, std::stop_token stop = {}) const;
    [[nodiscard]] Status checkEOSTokenSettings() const;
    // Ignored: a failure while the body arrives still counts as one of sending.
    enum class BodyUse
    {
        Read,
        Ignored,
    };
    [[nodiscard]] Result<HttpResponse> send(HttpRequest request, BodyUse body = BodyUse::Read) const;
    bool sleepFor(std::chrono::milliseconds duration, std::stop_token stop) const;

    const config::ServiceSettings settings;
    const EGSOptions options;
    const std::shared_ptr<const HttpClient> client;
};

// application/x-www-form-urlencoded: escaped key=value pairs in byte order of the keys, joined by "&".
std::string EncodeForm(const std::map<std::string, std::string>& fields);
// "Basic " and the padded standard Base64 of id + ":" + secret.
std::string BasicAuthorization(std::string_view id, std::string_view secret);

} // namespace orbisend::psyclient
