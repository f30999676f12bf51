#include "core/accounts/auth.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>
#include <iterator>

#include "core/accounts/token_file.h"
#include "core/accounts/token_time.h"
#include "core/browser/browser.h"
#include "core/config/service_settings.h"
#include "core/shell/paths.h"

namespace orbisend::accounts {

namespace {

constexpr std::string_view kNoValidToken = "no valid authentication token";

std::mutex defaultsMu;
AuthOptions& Defaults()
{
    static AuthOptions defaults;
    return defaults;
}

// The status code that follows `prefix` at the start of `text`, if any.
std::optional<int> StatusAfter(std::string_view text, std::string_view prefix)
{
    if (!text.starts_with(prefix)) {
        return std::nullopt;
    }
    text.remove_prefix(prefix.size());
    int status = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), status);
    if (ec != std::errc() || end == text.data()) {
        return std::nullopt;
    }
    return status;
}

// The transient failure wins over a later "signed out": with a refresh token that could not even be
// tried, the profile still may have a sign-in.
Error Settle(const Error& last, const std::optional<Error>& transient)
{
    if (last.Is(autherr::kSignedOut) && transient) {
        return *transient;
    }
    return last;
}

Error Classify(const Error& err) { return IsRefreshRejection(err) ? Error::Wrap("", err, autherr::kSignedOut) : err; }

} // namespace

bool IsRefreshRejection(const Error& err)
{
    // The client marks every answer that was not success; the status tells a refused token (4xx) from
    // a service in trouble (5xx). It leads the two texts of a token request: the launcher's
    // "authentication failed: 400, ..." and the Online Services' "unexpected status code 400 Bad Request: ...".
    if (!err.Is(psyclient::egserr::kRejected)) {
        return false;
    }
    std::optional<int> status = StatusAfter(err.Text(), "authentication failed: ");
    if (!status) {
        status = StatusAfter(err.Text(), "unexpected status code ");
    }
    if (!status || *status < 400 || *status > 499) {
        return false;
    }
    // Too many requests and a request time-out say nothing about the token.
    return *status != 408 && *status != 429;
}

void SetDefaultAuthOptions(AuthOptions options)
{
    std::lock_guard lock(defaultsMu);
    Defaults() = std::move(options);
}

AuthOptions DefaultAuthOptions()
{
    std::lock_guard lock(defaultsMu);
    return Defaults();
}

namespace {

AuthOptions Complete(AuthOptions options)
{
    if (!options.autoBrowser) {
        options.autoBrowser = [](const std::string& url, std::int64_t profileId) {
            return OpenAutoChromiumBrowser(url, profileId);
        };
    }
    if (!options.openBrowser) {
        options.openBrowser = [](const std::string& url) { OpenBrowser(url); };
    }
    if (!options.clearBrowserProfile) {
        options.clearBrowserProfile = [](std::int64_t profileId) { ClearBrowserProfile(profileId); };
    }
    if (!options.uiQueue) {
        options.uiQueue = ProcessUiQueue();
    }
    return options;
}

} // namespace

Auth::Auth()
    : Auth(DefaultAuthOptions())
{
}

Auth::Auth(AuthOptions authOptions)
    : EventManager(authOptions.uiQueue ? authOptions.uiQueue : ProcessUiQueue())
    , options(Complete(std::move(authOptions)))
    , egs(config::Services(), options.egs)
{
}

std::unique_ptr<Auth> NewAuth(std::int64_t profileId) { return NewAuth(profileId, DefaultAuthOptions()); }

std::unique_ptr<Auth> NewAuth(std::int64_t profileId, AuthOptions options)
{
    FuncDebug();
    auto auth = std::make_unique<Auth>(std::move(options));
    auth->ProfileId = profileId;
    (void)auth->isAuthenticate();
    return auth;
}

log::Logger Auth::logger() const { return log::Program().With({{"profileId", ProfileId}}); }

std::string Auth::tokenPath(std::string_view suffix) const
{
    const std::string folder = options.tokensFolder.empty() ? shell::Paths().TokensFolder : options.tokensFolder;
    if (folder.empty()) {
        return {};
    }
    return (std::filesystem::path(folder) / ("token_profile_" + std::to_string(ProfileId) + std::string(suffix)))
        .string();
}

std::string Auth::EGSTokenPath() const { return tokenPath("_egs"); }

std::string Auth::EOSTokenPath() const { return tokenPath("_eos"); }

std::optional<psyclient::TokenResponse> Auth::egsTokenCopy() const
{
    std::lock_guard lock(tokenMu);
    return egsToken;
}

std::optional<psyclient::EOSTokenResponse> Auth::eosTokenCopy() const
{
    std::lock_guard lock(tokenMu);
    return eosToken;
}

void Auth::setEGSToken(const psyclient::TokenResponse& token)
{
    FuncDebug();
    {
        std::lock_guard lock(tokenMu);
        egsToken = token;
    }
    saveEGSToken(token);
}

void Auth::setEOSToken(const psyclient::EOSTokenResponse& token)
{
    FuncDebug();
    {
        std::lock_guard lock(tokenMu);
        eosToken = token;
    }
    saveEOSToken(token);
}

void Auth::saveEGSToken(const std::optional<psyclient::TokenResponse>& token)
{
    FuncDebug();
    std::lock_guard lock(fileEGSMu);
    if (!token) {
        logger().Log(log::Level::Error, "Failed to save nil EGS refresh token");
        return;
    }
    if (auto saved = WriteTokenFile(EGSTokenPath(), token->RefreshToken); !saved) {
        logger().Log(log::Level::Error, "Failed to save EGS refresh token", {{"err", saved.error()}});
        return;
    }
    logger().Log(log::Level::Info, "EGS token saved successfully");
}

void Auth::saveEOSToken(const std::optional<psyclient::EOSTokenResponse>& token)
{
    FuncDebug();
    std::lock_guard lock(fileEOSMu);
    if (!token) {
        logger().Log(log::Level::Error, "Failed to save nil EOS refresh token");
        return;
    }
    if (auto saved = WriteTokenFile(EOSTokenPath(), token->RefreshToken); !saved) {
        logger().Log(log::Level::Error, "Failed to save EOS refresh token", {{"err", saved.error()}});
        return;
    }
    logger().Log(log::Level::Info, "EOS token saved successfully");
}

bool Auth::isAccessTokenValid(const psyclient::EOSTokenResponse& token) const
{
    FuncDebug();
    return IsBeforeExpiry(token.ExpiresAt);
}

Result<psyclient::EOSTokenResponse> Auth::validToken()
{
    FuncDebug();
    std::lock_guard eosLock(eosMu);
    // A transient failure met on the way; it decides the outcome if the rest finds no token.
    std::optional<Error> transient;
    auto remember = [&](const Error& err) {
        if (!err.Is(autherr::kSignedOut) && !transient) {
            transient = err;
        }
    };

    if (!egsTokenCopy() && !eosTokenCopy()) {
        auto restored = readTokens(Exchange::Run);
        if (!restored) {
            remember(restored.error());
        }
        if (!egsTokenCopy() && !eosTokenCopy()) {
            logger().Log(log::Level::Debug, "No Token available to authenticate");
            return std::unexpected(restored ? Error(std::string(kNoValidToken), autherr::kSignedOut)
                                            : Settle(restored.error(), transient));
        }
    }

    if (auto eos = eosTokenCopy()) {
        if (isAccessTokenValid(*eos)) {
            return *eos;
        }
        if (IsBeforeExpiry(eos->RefreshExpiresAt)) {
            auto fresh = egs.RefreshEOSToken(eos->RefreshToken);
            if (fresh) {
                setEOSToken(*fresh);
                return *fresh;
            }
            logger().Log(log::Level::Error, "Failed to refresh EOS token", {{"err", fresh.error()}});
            remember(Classify(fresh.error()));
        }
    }

    if (auto refreshed = refreshEGSAccess(); !refreshed) {
        logger().Log(log::Level::Error, "Failed to refresh EGS token", {{"err", refreshed.error()}});
        // Restoring from the EOS token file inside the launcher path may have left a good EOS token even
        // though there is no launcher token to exchange.
        if (auto eos = eosTokenCopy(); eos && isAccessTokenValid(*eos)) {
            return *eos;
        }
        return std::unexpected(Settle(refreshed.error(), transient));
    }
    if (auto eos = eosTokenCopy()) {
        return *eos;
    }
    return Fail(std::string(kNoValidToken), autherr::kSignedOut);
}

std::optional<psyclient::EOSTokenResponse> Auth::getValidToken()
{
    FuncDebug();
    auto token = validToken();
    if (!token) {
        return std::nullopt;
    }
    return *token;
}

Status Auth::refreshEGSAccess()
{
    FuncDebug();
    std::lock_guard egsLock(egsMu);
    auto current = egsTokenCopy();
    if (!current) {
        auto restored = readTokens(Exchange::Skip);
        current = egsTokenCopy();
        if (!current) {
            if (!restored && !restored.error().Is(autherr::kSignedOut)) {
                return restored;
            }
            return Fail(std::string(kNoValidToken), autherr::kSignedOut);
        }
    }

    if (!IsBeforeExpiry(current->ExpiresAt)) {
        auto token = egs.AuthenticateWithRefreshToken(current->RefreshToken);
        if (!token) {
            logger().Log(log::Level::Error, "Failed to authenticate with EGS refresh token", {{"err", token.error()}});
            return std::unexpected(Classify(token.error()));
        }
        setEGSToken(*token);
        current = *token;
    }

    auto code = egs.GetExchangeCode(current->AccessToken);
    if (!code) {
        logger().Log(log::Level::Error, "Failed to get exchange code from EGS token:", {{"err", code.error()}});
        return std::unexpected(code.error());
    }
    auto eos = egs.ExchangeEOSToken(*code);
    if (!eos) {
        logger().Log(log::Level::Error, "Failed to exchange to EOS token:", {{"err", eos.error()}});
        return std::unexpected(eos.error());
    }
    setEOSToken(*eos);
    return {};
}

Status Auth::readTokens(Exchange exchange)
{
    FuncDebug();
    if (auto refresh = ReadTokenFile(EGSTokenPath())) {
        auto token = egs.AuthenticateWithRefreshToken(*refresh);
        if (!token) {
            logger().Log(log::Level::Error, "Failed to authenticate with EGS refresh token", {{"err", token.error()}});
            return std::unexpected(Classify(token.error()));
        }
        setEGSToken(*token);
        if (exchange == Exchange::Run) {
            (void)refreshEGSAccess();
        }
        EventManager.Notify(std::string(kUserAuthenticated));
        return {};
    }

    auto refresh = ReadTokenFile(EOSTokenPath());
    if (!refresh) {
        logger().Log(log::Level::Error, kNoValidToken);
        return Fail(std::string(kNoValidToken), autherr::kSignedOut);
    }
    auto token = egs.RefreshEOSToken(*refresh);
    if (!token) {
        logger().Log(log::Level::Error, "Failed to authenticate with EOS refresh token", {{"err", token.error()}});
        return std::unexpected(Classify(token.error()));
    }
    setEOSToken(*token);
    EventManager.Notify(std::string(kUserAuthenticated));
    return {};
}

Status Auth::checkSignIn()
{
    FuncDebug();
    auto token = validToken();
    if (token) {
        return {};
    }
    if (token.error().Is(autherr::kSignedOut)) {
        clearToken();
    } else {
        logger().Log(log::Level::Warn,
                     "Sign-in could not be checked, keeping the token files for the next try",
                     {{"err", token.error()}});
    }
    return std::unexpected(token.error());
}

bool Auth::isAuthenticate()
{
    FuncDebug();
    return checkSignIn().has_value();
}

void Auth::clearToken()
{
    FuncDebug();
    {
        std::lock_guard lock(tokenMu);
        egsToken.reset();
        eosToken.reset();
    }
    {
        std::lock_guard lock(fileEGSMu);
        if (auto removed = RemoveTokenFile(EGSTokenPath()); !removed) {
            logger().Log(log::Level::Error, "Failed to clear EGS token file", {{"err", removed.error()}});
        }
    }
    {
        std::lock_guard lock(fileEOSMu);
        if (auto removed = RemoveTokenFile(EOSTokenPath()); !removed) {
            logger().Log(log::Level::Error, "Failed to clear EOS token file", {{"err", removed.error()}});
        }
    }
    options.clearBrowserProfile(ProfileId);
}

void Auth::OpenAuth()
{
    FuncDebug();
    // The browser automation and the token requests may throw from deep inside libraries; a sign-in
    // button must never take the program down.
    try {
        if (auto automated = openAutoAuth(); !automated) {
            logger().Log(log::Level::Error,
                         "Failed to retrieve token from auto browser (will try manually):",
                         {{"err", automated.error()}});
            openAuthURL();
        }
    } catch (const std::exception& e) {
        logger().Log(log::Level::Error, "Recovered from panic:", {{"err", e.what()}});
    } catch (...) {
        logger().Log(log::Level::Error, "Recovered from panic:", {{"err", "unknown exception"}});
    }
}

Status Auth::openAutoAuth()
{
    FuncDebug();
    auto url = egs.GetAuthURL();
    if (!url) {
        logger().Log(log::Level::Error, "Failed to retrieve token:", {{"err", url.error()}});
        return std::unexpected(url.error());
    }
    auto code = options.autoBrowser(*url, ProfileId);
    if (!code) {
        logger().Log(log::Level::Error, "Failed to retrieve token:", {{"err", code.error()}});
        return std::unexpected(code.error());
    }
    if (auto signedIn = AuthenticateWithAuthCode(*code); !signedIn) {
        logger().Log(log::Level::Error, "Authentication failed:", {{"err", signedIn.error()}});
        return signedIn;
    }
    return {};
}

void Auth::openAuthURL()
{
    FuncDebug();
    auto url = egs.GetAuthURL();
    if (!url) {
        logger().Log(log::Level::Error, "Failed to open the sign-in page:", {{"err", url.error()}});
        return;
    }
    options.openBrowser(*url);
}

Status Auth::AuthenticateWithAuthCode(std::string_view code)
{
    FuncDebug();
    std::string cleaned;
    std::copy_if(code.begin(), code.end(), std::back_inserter(cleaned), [](char c) { return c != '"'; });
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    cleaned.erase(0, std::min(cleaned.find_first_not_of(kSpace), cleaned.size()));
    cleaned.erase(cleaned.find_last_not_of(kSpace) + 1);

    auto token = egs.AuthenticateWithCode(cleaned);
    if (!token) {
        logger().Log(log::Level::Error, "Failed to authenticate with code:", {{"err", token.error()}});
        return std::unexpected(token.error());
    }
    setEGSToken(*token);
    if (auto exchanged = refreshEGSAccess(); !exchanged) {
        logger().Log(log::Level::Error, "Failed to exchange to EOS Token:", {{"err", exchanged.error()}});
        return exchanged;
    }
    EventManager.Notify(std::string(kUserAuthenticated));
    return {};
}

Result<psyclient::DeviceAuthResponse> Auth::GetDeviceCode()
{
    FuncDebug();
    auto device = egs.AuthenticateWithDevice();
    {
        std::lock_guard lock(tokenMu);
        deviceAuth = device ? std::optional(*device) : std::nullopt;
    }
    if (!device) {
        logger().Log(log::Level::Error, "Failed to get device code", {{"err", device.error()}});
    }
    return device;
}

void Auth::OpenDeviceAuth()
{
    FuncDebug();
    std::optional<psyclient::DeviceAuthResponse> device;
    {
        std::lock_guard lock(tokenMu);
        device = deviceAuth;
    }
    if (!device) {
        logger().Log(log::Level::Error, "No device sign-in in progress");
        return;
    }
    options.openBrowser(device->VerificationURI);
}

Status Auth::AuthenticateWithDeviceCode(std::stop_token stop)
{
    FuncDebug();
    std::optional<psyclient::DeviceAuthResponse> device;
    {
        std::lock_guard lock(tokenMu);
        device = deviceAuth;
    }
    if (!device) {
        logger().Log(log::Level::Error, "No device sign-in in progress");
        return Fail("no device sign-in in progress");
    }
    // One wait covers the device code's whole lifetime; it polls every interval by itself.
    auto token = egs.WaitForDeviceAuthorization(*device, std::move(stop));
    if (!token) {
        logger().Log(log::Level::Error, "Failed to authenticate with refresh token", {{"err", token.error()}});
        return std::unexpected(token.error());
    }
    setEOSToken(*token);
    EventManager.Notify(std::string(kUserAuthenticated));
    return {};
}

void to_json(nlohmann::ordered_json& j, const Auth& auth) { j = config::EncodeValue(auth); }

Status FromJSON(const nlohmann::json& j, Auth& auth) { return config::DecodeValue(j, auth); }

} // namespace orbisend::accounts
