#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/common/error.h"
#include "core/common/event_manager.h"
#include "core/common/logger.h"
#include "core/common/ui_queue.h"
#include "core/config/record_members.h"
#include "core/psyclient/egs.h"
#include "core/psyclient/egs_records.h"

namespace orbisend::accounts {

// Published on an Auth's own bus after every completed sign-in (code, device, or restored from the
// token files). No payload.
inline constexpr std::string_view kUserAuthenticated = "user_authenticated";

// Published on an Auth's own bus when Epic refused the profile's refresh token (it expired, or the account
// signed in elsewhere) and the sign-in check signed the profile out: once per lapse, not again at each
// check while the profile stays signed out, again when a later sign-in lapses. The player that owns the
// Auth publishes it (Player::CheckSignIn), since only it knows the name the user knows the account by.
// Payload: SignInLapse.
inline constexpr std::string_view kSignInLapsed = "sign_in_lapsed";

struct SignInLapse
{
    std::int64_t profileId = -1;
    // The player's name as it was before the sign-out reset it; "Player" while the game service never
    // told one.
    std::string playerName;
};

// "Bob is signed out of Epic: sign in again to keep storing replays"; an account without a known name is
// called by its number ("Player (ID: 2)").
std::string SignInLapseNotice(const SignInLapse& lapse);

namespace autherr {
// The profile has no sign-in left: no token anywhere, or Epic refused the stored refresh token. Any
// other failure of a token check is transient (network down, time-out, 5xx) and keeps the token files.
inline constexpr std::string_view kSignedOut = "auth_signed_out";
// Beside kSignedOut: this check is the one that found Epic refusing the refresh token, the first time since
// the profile last held a token (see kSignInLapsed).
inline constexpr std::string_view kLapsed = "auth_lapsed";
} // namespace autherr

// True when `err` is Epic refusing a token refresh because the grant itself is dead (the reply's error
// code says invalid_grant or an invalid or expired refresh token). A refusal of the client (a wrong
// secret, an unknown deployment, a 404) or a failure to reach Epic is not.
bool IsRefreshRejection(const Error& err);

// What an Auth needs from outside, injectable so tests run against local fakes, temporary folders and
// shortened waits. Empty members mean the program's own choice.
struct AuthOptions
{
    // Folder of the token files; empty: shell::Paths().TokensFolder at each use.
    std::string tokensFolder{};
    // The account-service client's options; the request time limit is 30 seconds by default, and the
    // device polling waits come from here too (intervalUnit, sleep).
    psyclient::EGSOptions egs{};
    // The automated browser sign-in: gives the authorization code; default OpenAutoChromiumBrowser.
    std::function<Result<std::string>(const std::string& url, std::int64_t profileId)> autoBrowser{};
    // The same with the stop token of OpenAuth, which must end it promptly; when empty, autoBrowser if set
    // (then a stop is not passed on), else OpenAutoChromiumBrowser.
    std::function<Result<std::string>(const std::string& url, std::int64_t profileId, std::stop_token stop)>
        stoppableAutoBrowser{};
    // Opens a page in the user's default browser; default OpenBrowser.
    std::function<void(const std::string& url)> openBrowser{};
    // Deletes the profile's automated-browser data; default ClearBrowserProfile.
    std::function<void(std::int64_t profileId)> clearBrowserProfile{};
    // The UI queue of the Auth's event bus; default the process queue.
    UiQueue uiQueue{};
};

// The options every Auth is built with unless one is given explicitly (accounts read from the settings
// are built this way). The program keeps the defaults; tests set their own and restore them after.
void SetDefaultAuthOptions(AuthOptions options);
AuthOptions DefaultAuthOptions();

// One account profile's Epic sign-in: the ways to sign in, the launcher (EGS) and Online Services (EOS)
// tokens in memory, their refresh tokens in two owner-only token files, and a valid EOS token on demand.
//
// Every operation that talks to Epic blocks until its requests are done (up to 30 s each; the automated
// browser up to 5 minutes; the device wait up to the device code's lifetime): call them from background
// tasks, never on the UI thread. Locks are taken in the order eosMu, egsMu, then the file locks; tokenMu
// only guards the token fields for a copy in or out and is never held across other work.
//
// The service settings (endpoints, client credentials) are read once, when the Auth is built.
class Auth final
{
public:
    Auth();
    explicit Auth(AuthOptions options);
    Auth(const Auth&) = delete;
    Auth& operator=(const Auth&) = delete;

    // The account's profile number; names the token files and the automated browser's profile. Set once,
    // before the Auth is shared.
    std::int64_t ProfileId = 0;
    // This profile's own bus; kUserAuthenticated is published on it. A restore from the token files
    // publishes while the token check still holds its locks, so a synchronous listener must not call
    // back into this Auth (listeners on the UI queue may).
    orbisend::EventManager EventManager;

    // --- For the main window ---

    // Browser sign-in: the automated browser first; when that fails, the sign-in page in the default
    // browser, whose code the user then pastes (AuthenticateWithAuthCode). Never fails. `stop` ends the
    // automated browser early (for example when the program quits); a stopped sign-in opens no page.
    void OpenAuth(std::stop_token stop = {});
    // Signs in with an authorization code; double quotes anywhere and white space around it are removed.
    // `stop` abandons the requests in flight (quitting); the sign-in then fails with errc::kCanceled
    // and logs nothing.
    [[nodiscard]] Status AuthenticateWithAuthCode(std::string_view code, std::stop_token stop = {});
    // Starts a device sign-in; the reply's UserCode is what the user enters on the verification page.
    [[nodiscard]] Result<psyclient::DeviceAuthResponse> GetDeviceCode();
    // Opens the verification page of the device sign-in in progress in the default browser.
    void OpenDeviceAuth();
    // Waits for the user to confirm the device sign-in, polling every Interval seconds (5 when the reply
    // gives none) for the device code's lifetime, then fails with the last error. `stop` ends the wait
    // early (for example when the window closes).
    [[nodiscard]] Status AuthenticateWithDeviceCode(std::stop_token stop = {});
    // Whether a token is in memory, which is the outcome of the last sign-in or token check. Never waits
    // and never asks Epic, so the window can read it on the UI thread.
    bool HoldsToken() const;
    // Whether the profile is known to be signed out: a check found no sign-in left, Epic refused the
    // refresh token, or the user signed out, and no sign-in came since. False before the first check (the
    // token files may still sign it in). Never waits and never asks Epic.
    bool IsSignedOut() const;

    // --- For the player ---

    // A usable EOS token, restored from the token files, refreshed or re-exchanged as needed. The error
    // carries autherr::kSignedOut when the profile has no sign-in left; any other error is transient.
    [[nodiscard]] Result<psyclient::EOSTokenResponse> validToken();
    // validToken without the reason.
    std::optional<psyclient::EOSTokenResponse> getValidToken();
    // The signed-in test: a usable token is success. When the profile has no sign-in left the tokens,
    // the token files and the browser profile are cleared and the error carries autherr::kSignedOut; a
    // transient failure clears nothing, so the next check tries again. When Epic refused the refresh
    // token and no check reported that since the profile last held a token, the error also carries
    // autherr::kLapsed.
    [[nodiscard]] Status checkSignIn();
    bool isAuthenticate();
    // Signs out: forgets both tokens, deletes both token files and the automated-browser profile.
    void clearToken();

    // "token_profile_<id>_egs" and "token_profile_<id>_eos" in the tokens folder.
    std::string EGSTokenPath() const;
    std::string EOSTokenPath() const;

    template <class Self, class V> static void ListMembers(Self& self, V&& v)
    {
        v("ProfileId", "profile_id", self.ProfileId);
    }

private:
    enum class Exchange
    {
        Run,  // readTokens goes on to the EOS exchange itself
        Skip, // readTokens runs inside refreshEGSAccess, which holds egsMu and exchanges next
    };

    log::Logger logger() const;
    std::string tokenPath(std::string_view suffix) const;
    std::optional<psyclient::TokenResponse> egsTokenCopy() const;
    std::optional<psyclient::EOSTokenResponse> eosTokenCopy() const;
    // How many sign-outs there have been; a request remembers it when it starts.
    std::uint64_t signOutCount() const;
    // Keep a token in memory and its refresh token in the file, unless the user signed out since the
    // request that produced it started (`signOutsSeen`): then nothing is kept and the result is false.
    bool setEGSToken(const psyclient::TokenResponse& token, std::uint64_t signOutsSeen);
    bool setEOSToken(const psyclient::EOSTokenResponse& token, std::uint64_t signOutsSeen);
    template <class Token>
    bool keepToken(std::optional<Token>& slot,
                   const Token& token,
                   std::string_view kind,
                   std::mutex& fileMu,
                   const std::string& path,
                   std::uint64_t signOutsSeen);
    bool saveToken(std::string_view kind,
                   std::mutex& fileMu,
                   const std::string& path,
                   const std::string& refreshToken,
                   std::uint64_t signOutsSeen);
    // The device sign-in in progress; logs when there is none.
    std::optional<psyclient::DeviceAuthResponse> deviceSignIn() const;
    bool isAccessTokenValid(const psyclient::EOSTokenResponse& token) const;
    [[nodiscard]] Status readTokens(Exchange exchange, std::uint64_t signOutsSeen);
    [[nodiscard]] Status refreshEGSAccess(std::uint64_t signOutsSeen, std::stop_token stop = {});
    [[nodiscard]] Status openAutoAuth(std::stop_token stop);
    void openAuthURL();

    const AuthOptions options;
    const psyclient::EGS egs;

    mutable std::mutex tokenMu; // guards egsToken, eosToken, deviceAuth
    std::optional<psyclient::TokenResponse> egsToken;
    std::optional<psyclient::EOSTokenResponse> eosToken;
    std::optional<psyclient::DeviceAuthResponse> deviceAuth;
    std::uint64_t signOuts = 0; // guarded by tokenMu; clearToken counts up
    // A check reported Epic's refusal of the refresh token, and no token was kept since; guarded by tokenMu.
    bool lapseReported = false;
    bool signedOut = false; // guarded by tokenMu; set by clearToken, cleared when a token is kept

    std::mutex eosMu;     // held for the whole of validToken
    std::mutex egsMu;     // held for the whole of refreshEGSAccess
    std::mutex fileEGSMu; // serialises writes and removal of the EGS token file
    std::mutex fileEOSMu; // the same for the EOS token file
};

// A new sign-in for `profileId`, checked at once: a profile without usable token files has them and its
// browser profile cleared. Blocks while the check talks to Epic.
std::unique_ptr<Auth> NewAuth(std::int64_t profileId);
std::unique_ptr<Auth> NewAuth(std::int64_t profileId, AuthOptions options);

void to_json(nlohmann::ordered_json& j, const Auth& auth);
// Reads the stored members into `auth`; members missing from `j` keep their values. The token files are
// not read here: the first check does it.
[[nodiscard]] Status FromJSON(const nlohmann::json& j, Auth& auth);

} // namespace orbisend::accounts
