/*
 * Keeps one profile signed in to Epic: it holds a launcher (EGS) token and an EOS token in memory,
 * mirrors their refresh tokens to files, and renews or restores them on demand. Checks go through
 * validToken, which works its way from the token in memory to an exchange of the launcher token.
 * New sign-ins arrive by browser, code or device and end in the same two setters. tokenMu guards
 * the shared state for short moments, eosMu and egsMu serialise the renewals, and a sign-out
 * counter lets late replies be recognised and dropped.
 */
#include "core/accounts/auth.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iterator>

#include "core/accounts/token_file.h"
#include "core/accounts/token_time.h"
#include "core/browser/browser.h"
#include "core/common/paths.h"
#include "core/config/service_settings.h"

namespace orbisend::accounts {

namespace {

constexpr std::string_view kNoValidToken = "no valid authentication token";
constexpr std::string_view kSignedOutMeanwhile = "signed out while the token was requested";

std::mutex defaultsMu;
// Callers hold defaultsMu for as long as they use the reference; DefaultAuthOptions therefore
// hands out a copy made under the lock.
AuthOptions& Defaults()
{
    static AuthOptions defaults;
    return defaults;
}

// The transient failure wins over a later "signed out": with a refresh token that could not even be
// tried, the profile still may have a sign-in.
Error Settle(const Error& last, const std::optional<Error>& transient)
{
    // A last error of another kind is returned as it is, even when an earlier transient one was
    // remembered.
    if (last.Is(autherr::kSignedOut) && transient) {
        return *transient;
    }
    return last;
}

// A refused refresh signs out only when the grant is dead. Any other refusal keeps the sign-in and points
// at the settings that the refusal most likely concerns.
Error Classify(const Error& err, std::string_view settings, const log::Logger& logger)
{
    // The wrap adds kSignedOut but has to leave the cause recognisable: checkSignIn asks the same
    // error for kSignedOut and then for IsRefreshRejection.
    if (IsRefreshRejection(err)) {
        return Error::Wrap("", err, autherr::kSignedOut);
    }
    if (err.Is(psyclient::egserr::kRejected)) {
        logger.Log(log::Level::Error,
                   "Epic refused the request of the client itself, keeping the sign-in; check the service settings",
                   {{"settings", settings}, {"err", err}});
    }
    // Without the kSignedOut mark, checkSignIn leaves the tokens and their files in place.
    return err;
}

constexpr std::string_view kLauncherSettings = "EpicLauncherClientId, EpicLauncherClientSecret";
constexpr std::string_view kEOSSettings = "EosClientId, EosClientSecret, EosDeploymentId";

} // namespace

std::string SignInLapseNotice(const SignInLapse& lapse)
{
    // "Player" is the name an account has before its real one is known, so it counts as no name:
    // profile 7 is then called "Player (ID: 7)".
    const std::string who = lapse.playerName.empty() || lapse.playerName == "Player"
                                ? "Player (ID: " + std::to_string(lapse.profileId) + ")"
                                : lapse.playerName;
    return who + " is signed out of Epic: sign in again to keep storing replays";
}

bool IsRefreshRejection(const Error& err)
{
    // Only the reply's error code tells a dead grant (an invalid or expired refresh token) from a refusal
    // of the client itself (a wrong or rotated secret, an unknown deployment, a missing endpoint), which
    // signing the user out would not mend. The client marks the former.
    return err.Is(psyclient::egserr::kGrantRefused);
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

// Fills every hook left empty, so the methods can call them without testing first.
AuthOptions Complete(AuthOptions options)
{
    // This has to come before autoBrowser gets its default below. In the other order the test for
    // a supplied autoBrowser would always succeed, and the default browser would be wrapped in a
    // way that loses the stop token.
    if (!options.stoppableAutoBrowser) {
        if (options.autoBrowser) {
            // A supplied autoBrowser has no parameter for the stop token, so a stop request does
            // not reach it; the sign-in notices the request only after it returns.
            options.stoppableAutoBrowser =
                [autoBrowser = options.autoBrowser](const std::string& url, std::int64_t profileId, std::stop_token) {
                    return autoBrowser(url, profileId);
                };
        } else {
            options.stoppableAutoBrowser = [](const std::string& url, std::int64_t profileId, std::stop_token stop) {
                return OpenAutoChromiumBrowser(url, profileId, {}, std::move(stop));
            };
        }
    }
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

// Members are initialised in the order the class declares them: EventManager has to read
// authOptions before it is moved from, and egs needs options to be complete.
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
    // The profile number must be set before the check, since the names of the token files are made
    // from it. The result of the check is dropped because a profile that is signed out still gets
    // its Auth.
    auth->ProfileId = profileId;
    (void)auth->isAuthenticate();
    return auth;
}

log::Logger Auth::logger() const { return log::Program().With({{"profileId", ProfileId}}); }

std::string Auth::tokenPath(std::string_view suffix) const
{
    const std::string folder = options.tokensFolder.empty() ? shell::Paths().TokensFolder : options.tokensFolder;
    // An empty path tells the callers that there is no folder; joining the name to an empty folder
    // would give a file relative to the working directory. With a folder, profile 5 and "_egs"
    // give token_profile_5_egs in it.
    if (folder.empty()) {
        return {};
    }
    return (std::filesystem::path(folder) / ("token_profile_" + std::to_string(ProfileId) + std::string(suffix)))
        .string();
}

std::string Auth::EGSTokenPath() const { return tokenPath("_egs"); }

std::string Auth::EOSTokenPath() const { return tokenPath("_eos"); }

// Returns a copy, so that a request can use the token for as long as it takes without holding
// tokenMu.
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

bool Auth::HoldsToken() const
{
    std::lock_guard lock(tokenMu);
    return egsToken.has_value() || eosToken.has_value();
}

// This is not the opposite of HoldsToken: the flag is set by clearToken and reset when a token is
// kept, so a profile whose tokens merely could not be restored is not reported as signed out by
// that failure.
bool Auth::IsSignedOut() const
{
    std::lock_guard lock(tokenMu);
    return signedOut;
}

// Each token request notes this number before it starts, and the setters compare it when the reply
// is in. If a request starts at 3 and clearToken raises the count to 4 meanwhile, the reply is
// dropped.
std::uint64_t Auth::signOutCount() const
{
    std::lock_guard lock(tokenMu);
    return signOuts;
}

// False means that the user signed out meanwhile, and callers report it as such. A file that could
// not be written does not make it false.
bool Auth::setEGSToken(const psyclient::TokenResponse& token, std::uint64_t signOutsSeen)
{
    FuncDebug();
    return keepToken(egsToken, token, "EGS", fileEGSMu, EGSTokenPath(), signOutsSeen);
}

bool Auth::setEOSToken(const psyclient::EOSTokenResponse& token, std::uint64_t signOutsSeen)
{
    FuncDebug();
    return keepToken(eosToken, token, "EOS", fileEOSMu, EOSTokenPath(), signOutsSeen);
}

// The comparison and the store happen in one tokenMu section. A sign-out therefore comes either
// before it, and the token is dropped, or after it, and clearToken empties the slot again.
template <class Token>
bool Auth::keepToken(std::optional<Token>& slot,
                     const Token& token,
                     std::string_view kind,
                     std::mutex& fileMu,
                     const std::string& path,
                     std::uint64_t signOutsSeen)
{
    {
        std::lock_guard lock(tokenMu);
        if (signOuts != signOutsSeen) {
            logger().Log(log::Level::Info,
                         "Signed out while the " + std::string(kind) + " token was requested, dropping it");
            return false;
        }
        slot = token;
        // Signed in (again): a later refusal is a new lapse.
        lapseReported = false;
        signedOut = false;
    }
    // tokenMu must be free here: saveToken takes the file lock first and then tokenMu through
    // signOutCount.
    return saveToken(kind, fileMu, path, token.RefreshToken, signOutsSeen);
}

bool Auth::saveToken(std::string_view kind,
                     std::mutex& fileMu,
                     const std::string& path,
                     const std::string& refreshToken,
                     std::uint64_t signOutsSeen)
{
    FuncDebug();
    // The file lock is held across the check and the write: a sign-out that comes after the check waits
    // for it and then removes the file, so a sign-out always has the last word on disk too.
    std::lock_guard fileLock(fileMu);
    if (signOutCount() != signOutsSeen) {
        return false;
    }
    const std::string what = std::string(kind) + " refresh token";
    // A failed write still counts as kept, since the token in memory is usable; false is reserved
    // for a sign-out.
    if (auto saved = WriteTokenFile(path, refreshToken); !saved) {
        logger().Log(log::Level::Error, "Failed to save " + what, {{"err", saved.error()}});
        return true;
    }
    logger().Log(log::Level::Info, std::string(kind) + " token saved successfully");
    return true;
}

bool Auth::isAccessTokenValid(const psyclient::EOSTokenResponse& token) const
{
    FuncDebug();
    return IsBeforeExpiry(token.ExpiresAt);
}

// Tries the sources in order: tokens in memory, the token files, the EOS access token, its refresh
// token, and last the launcher token exchanged for a new EOS one. eosMu is held across the
// requests, so a second caller waits and then finds the token that the first one fetched. egsMu is
// taken inside it by refreshEGSAccess; code holding egsMu must not ask for eosMu.
Result<psyclient::EOSTokenResponse> Auth::validToken()
{
    FuncDebug();
    std::lock_guard eosLock(eosMu);
    // What this check learns is dropped if the user signs out before it ends.
    const std::uint64_t signOutsSeen = signOutCount();
    // A transient failure met on the way; it decides the outcome if the rest finds no token.
    std::optional<Error> transient;
    // Only the first transient failure is kept; kSignedOut is left out because Settle weighs it
    // separately.
    auto remember = [&](const Error& err) {
        if (!err.Is(autherr::kSignedOut) && !transient) {
            transient = err;
        }
    };

    if (!egsTokenCopy() && !eosTokenCopy()) {
        auto restored = readTokens(Exchange::Run, signOutsSeen);
        if (!restored) {
            remember(restored.error());
        }
        // The slots decide, not the result of the restore: sign-ins by code or device don't take
        // eosMu and may have stored a token meanwhile, and a sign-out may have removed one just
        // restored.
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
        // With the refresh token expired as well, the request is skipped and the launcher token is
        // tried directly.
        if (IsBeforeExpiry(eos->RefreshExpiresAt)) {
            auto fresh = egs.RefreshEOSToken(eos->RefreshToken);
            if (fresh) {
                if (!setEOSToken(*fresh, signOutsSeen)) {
                    return Fail(std::string(kSignedOutMeanwhile), autherr::kSignedOut);
                }
                return *fresh;
            }
            logger().Log(log::Level::Error, "Failed to refresh EOS token", {{"err", fresh.error()}});
            // A failure here does not end the check, not even a refused grant: the launcher token
            // may still be exchanged for a new EOS token.
            remember(Classify(fresh.error(), kEOSSettings, logger()));
        }
    }

    if (auto refreshed = refreshEGSAccess(signOutsSeen); !refreshed) {
        logger().Log(log::Level::Error, "Failed to refresh EGS token", {{"err", refreshed.error()}});
        // Restoring from the EOS token file inside the launcher path may have left a good EOS token even
        // though there is no launcher token to exchange.
        if (auto eos = eosTokenCopy(); eos && isAccessTokenValid(*eos)) {
            return *eos;
        }
        // Suppose the EOS refresh failed because the network was down and there is no launcher
        // token either. The last error then says signed out, but Settle returns the network
        // failure, and checkSignIn keeps the files.
        return std::unexpected(Settle(refreshed.error(), transient));
    }
    // The exchange stored its token in the slot, so it is read back from there; the slot is empty
    // again if a sign-out came in between.
    if (auto eos = eosTokenCopy()) {
        return *eos;
    }
    return Fail(std::string(kNoValidToken), autherr::kSignedOut);
}

// Drops the reason for a failure and, unlike checkSignIn, clears nothing even when Epic refused
// the refresh token.
std::optional<psyclient::EOSTokenResponse> Auth::getValidToken()
{
    FuncDebug();
    auto token = validToken();
    if (!token) {
        return std::nullopt;
    }
    return *token;
}

// Gets a new EOS token by way of the launcher token: find it in memory or on disk, renew it if it
// has expired, ask for an exchange code, and trade that for the EOS token. Both new tokens are
// stored through the setters, so success means that the EOS slot was filled, not that the caller
// receives the token.
Status Auth::refreshEGSAccess(std::uint64_t signOutsSeen, std::stop_token stop)
{
    FuncDebug();
    std::lock_guard egsLock(egsMu);
    auto current = egsTokenCopy();
    if (!current) {
        // Skip keeps readTokens from calling back into this method, which already holds egsMu.
        auto restored = readTokens(Exchange::Skip, signOutsSeen);
        current = egsTokenCopy();
        // The restore can succeed through the EOS file and still leave no launcher token, so the
        // slot is tested and not the result.
        if (!current) {
            // A transient failure, or Epic refusing the stored refresh token (an EOS-only sign-in that
            // lapsed), says more than "no token".
            if (!restored && (!restored.error().Is(autherr::kSignedOut) || IsRefreshRejection(restored.error()))) {
                return restored;
            }
            return Fail(std::string(kNoValidToken), autherr::kSignedOut);
        }
    }

    if (!IsBeforeExpiry(current->ExpiresAt)) {
        auto token = egs.AuthenticateWithRefreshToken(current->RefreshToken, stop);
        if (!token) {
            logger().Log(log::Level::Error, "Failed to authenticate with EGS refresh token", {{"err", token.error()}});
            return std::unexpected(Classify(token.error(), kLauncherSettings, logger()));
        }
        if (!setEGSToken(*token, signOutsSeen)) {
            return Fail(std::string(kSignedOutMeanwhile), autherr::kSignedOut);
        }
        // The local copy has to follow the slot, because the next request uses its access token.
        current = *token;
    }

    // Errors of this request and the next are returned without Classify, so a refusal here is not
    // turned into a sign-out.
    auto code = egs.GetExchangeCode(current->AccessToken, stop);
    if (!code) {
        // A cancelled request is what the caller asked for, so it is passed on without an error in
        // the log.
        if (code.error().Is(errc::kCanceled)) {
            return std::unexpected(code.error());
        }
        logger().Log(log::Level::Error, "Failed to get exchange code from EGS token:", {{"err", code.error()}});
        return std::unexpected(code.error());
    }
    auto eos = egs.ExchangeEOSToken(*code, stop);
    if (!eos) {
        if (eos.error().Is(errc::kCanceled)) {
            return std::unexpected(eos.error());
        }
        logger().Log(log::Level::Error, "Failed to exchange to EOS token:", {{"err", eos.error()}});
        return std::unexpected(eos.error());
    }
    if (!setEOSToken(*eos, signOutsSeen)) {
        return Fail(std::string(kSignedOutMeanwhile), autherr::kSignedOut);
    }
    return {};
}

// The launcher file goes first because its token can also produce an EOS token. The EOS file is
// used only when the launcher file yields no refresh token; once a launcher request has failed,
// that error is returned and the EOS file is not tried. The files hold refresh tokens only, so
// each restore needs a request to Epic.
Status Auth::readTokens(Exchange exchange, std::uint64_t signOutsSeen)
{
    FuncDebug();
    if (auto refresh = ReadTokenFile(EGSTokenPath())) {
        auto token = egs.AuthenticateWithRefreshToken(*refresh);
        if (!token) {
            logger().Log(log::Level::Error, "Failed to authenticate with EGS refresh token", {{"err", token.error()}});
            return std::unexpected(Classify(token.error(), kLauncherSettings, logger()));
        }
        if (!setEGSToken(*token, signOutsSeen)) {
            return Fail(std::string(kSignedOutMeanwhile), autherr::kSignedOut);
        }
        // The result of the exchange is ignored because the launcher token is already kept:
        // validToken finds no EOS token afterwards and runs the exchange again, this time
        // reporting its error.
        if (exchange == Exchange::Run) {
            (void)refreshEGSAccess(signOutsSeen);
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
        return std::unexpected(Classify(token.error(), kEOSSettings, logger()));
    }
    if (!setEOSToken(*token, signOutsSeen)) {
        return Fail(std::string(kSignedOutMeanwhile), autherr::kSignedOut);
    }
    // Listeners are notified while the caller still holds its lock: eosMu with Run, egsMu with
    // Skip.
    EventManager.Notify(std::string(kUserAuthenticated));
    return {};
}

// Acts on what validToken found. kSignedOut clears the tokens and files, while any other failure
// leaves them for the next try. A refused refresh token is reported as kLapsed once; later checks
// return the plain error until keepToken resets the mark.
Status Auth::checkSignIn()
{
    FuncDebug();
    auto token = validToken();
    if (token) {
        return {};
    }
    if (token.error().Is(autherr::kSignedOut)) {
        // A token file that could not be removed is refused again at the next check: that is still the
        // same lapse.
        bool isNewLapse = false;
        // Having no token at all is also kSignedOut, but it is not a lapse: nothing was refused,
        // so there is nothing to tell the user. The lock ends with this block because clearToken
        // takes tokenMu itself.
        if (IsRefreshRejection(token.error())) {
            std::lock_guard lock(tokenMu);
            isNewLapse = !lapseReported;
            lapseReported = true;
        }
        clearToken();
        if (isNewLapse) {
            logger().Log(log::Level::Info, "Epic refused the sign-in's refresh token: signed out");
            return std::unexpected(Error::Wrap("", token.error(), autherr::kLapsed));
        }
    } else {
        logger().Log(log::Level::Warn,
                     "Sign-in could not be checked, keeping the token files for the next try",
                     {{"err", token.error()}});
    }
    return std::unexpected(token.error());
}

// Asking can change the state: a false answer may mean that the tokens and their files have just
// been cleared.
bool Auth::isAuthenticate()
{
    FuncDebug();
    return checkSignIn().has_value();
}

// The counter and the slots change first, the files after that. With the files removed first, a
// reply arriving in between would still match the old count and write its file back.
void Auth::clearToken()
{
    FuncDebug();
    {
        std::lock_guard lock(tokenMu);
        // Every token request already under way now drops its result (see setEGSToken).
        ++signOuts;
        signedOut = true;
        egsToken.reset();
        eosToken.reset();
    }
    {
        std::lock_guard lock(fileEGSMu);
        // A file that cannot be removed does not undo the sign-out in memory, but the next check
        // will find it and try its token again.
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
    // Called after the locks above are released, so the replaceable hook doesn't run under them.
    options.clearBrowserProfile(ProfileId);
}

// Tries the automated browser first and falls back to opening the sign-in page. The fallback
// stores no token by itself; that takes a later call of AuthenticateWithAuthCode.
void Auth::OpenAuth(std::stop_token stop)
{
    FuncDebug();
    // The browser automation and the token requests may throw from deep inside libraries; a sign-in
    // button must never take the program down.
    try {
        if (auto automated = openAutoAuth(stop); !automated) {
            // The stop token decides here, not the kind of error: any failure after a stop request
            // ends quietly, while a cancellation nobody requested through it still leads to the
            // manual page.
            if (stop.stop_requested()) {
                // Quitting, or the sign-in was given up: a page opened now would be left to nobody.
                logger().Log(log::Level::Info, "Browser sign-in stopped");
                return;
            }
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

Status Auth::openAutoAuth(std::stop_token stop)
{
    FuncDebug();
    auto url = egs.GetAuthURL();
    if (!url) {
        logger().Log(log::Level::Error, "Failed to retrieve token:", {{"err", url.error()}});
        return std::unexpected(url.error());
    }
    // The code comes back as the hook's result, and the same stop token goes on to the token
    // requests, so one request to stop covers the whole sign-in.
    auto code = options.stoppableAutoBrowser(*url, ProfileId, stop);
    if (!code && code.error().Is(errc::kCanceled)) {
        return std::unexpected(code.error());
    }
    if (!code) {
        logger().Log(log::Level::Error, "Failed to retrieve token:", {{"err", code.error()}});
        return std::unexpected(code.error());
    }
    if (auto signedIn = AuthenticateWithAuthCode(*code, stop); !signedIn) {
        if (!signedIn.error().Is(errc::kCanceled)) {
            logger().Log(log::Level::Error, "Authentication failed:", {{"err", signedIn.error()}});
        }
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

Status Auth::AuthenticateWithAuthCode(std::string_view code, std::stop_token stop)
{
    FuncDebug();
    std::string cleaned;
    // Quotes go before the blanks, so that blanks inside the quotes are trimmed too: "  ab12 "
    // copied with its quotes becomes ab12.
    std::copy_if(code.begin(), code.end(), std::back_inserter(cleaned), [](char c) { return c != '"'; });
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    cleaned.erase(0, std::min(cleaned.find_first_not_of(kSpace), cleaned.size()));
    // For input of blanks only, the line above has already emptied the string. find_last_not_of
    // then returns npos, npos + 1 wraps to 0, and erase(0) on an empty string is valid. The empty
    // code is still sent.
    cleaned.erase(cleaned.find_last_not_of(kSpace) + 1);

    // Noted before the first request and used for the exchange as well, so a sign-out at any point
    // in between drops what follows.
    const std::uint64_t signOutsSeen = signOutCount();
    auto token = egs.AuthenticateWithCode(cleaned, stop);
    if (!token) {
        if (token.error().Is(errc::kCanceled)) {
            return std::unexpected(token.error());
        }
        logger().Log(log::Level::Error, "Failed to authenticate with code:", {{"err", token.error()}});
        return std::unexpected(token.error());
    }
    if (!setEGSToken(*token, signOutsSeen)) {
        return Fail(std::string(kSignedOutMeanwhile), autherr::kSignedOut);
    }
    // If only the exchange fails, the launcher token stays stored and a later validToken can
    // repeat this step; listeners are not told of a sign-in yet.
    if (auto exchanged = refreshEGSAccess(signOutsSeen, stop); !exchanged) {
        if (exchanged.error().Is(errc::kCanceled)) {
            return exchanged;
        }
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
        // A failed request also forgets the previous device code, so that OpenDeviceAuth and
        // AuthenticateWithDeviceCode don't go on with an old one.
        deviceAuth = device ? std::optional(*device) : std::nullopt;
    }
    if (!device) {
        logger().Log(log::Level::Error, "Failed to get device code", {{"err", device.error()}});
    }
    return device;
}

std::optional<psyclient::DeviceAuthResponse> Auth::deviceSignIn() const
{
    std::optional<psyclient::DeviceAuthResponse> device;
    {
        std::lock_guard lock(tokenMu);
        device = deviceAuth;
    }
    if (!device) {
        logger().Log(log::Level::Error, "No device sign-in in progress");
    }
    return device;
}

void Auth::OpenDeviceAuth()
{
    FuncDebug();
    if (auto device = deviceSignIn()) {
        options.openBrowser(device->VerificationURI);
    }
}

// Needs a successful GetDeviceCode before it and blocks until the wait ends. This way of signing
// in gives an EOS token but no launcher token, so later renewals depend on the EOS refresh token
// unless a launcher token is there from elsewhere.
Status Auth::AuthenticateWithDeviceCode(std::stop_token stop)
{
    FuncDebug();
    auto device = deviceSignIn();
    if (!device) {
        return Fail("no device sign-in in progress");
    }
    // Taken before the wait, which can be long: a sign-out during it makes setEOSToken drop the
    // token.
    const std::uint64_t signOutsSeen = signOutCount();
    // One wait covers the device code's whole lifetime; it polls every interval by itself.
    auto token = egs.WaitForDeviceAuthorization(*device, std::move(stop));
    if (!token) {
        logger().Log(log::Level::Error, "Failed to authenticate with refresh token", {{"err", token.error()}});
        return std::unexpected(token.error());
    }
    if (!setEOSToken(*token, signOutsSeen)) {
        return Fail(std::string(kSignedOutMeanwhile), autherr::kSignedOut);
    }
    EventManager.Notify(std::string(kUserAuthenticated));
    return {};
}

void to_json(nlohmann::ordered_json& j, const Auth& auth) { j = config::EncodeValue(auth); }

Status FromJSON(const nlohmann::json& j, Auth& auth) { return config::DecodeValue(j, auth); }

} // namespace orbisend::accounts
