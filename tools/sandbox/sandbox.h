#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbisend::sandbox {

// How a web service treats the account behind the API key: as it should, as restricted (every call 403),
// or as if the key were wrong (every call 401).
enum class AccountMode
{
    Ok,
    Restricted,
    InvalidKey,
};

// "ok", "restricted" or "invalid-key"; nothing for any other text.
std::optional<AccountMode> ParseAccountMode(std::string_view text);
const char* AccountModeName(AccountMode mode);

struct SandboxOptions
{
    std::string stateDir;            // TLS files, the log and the environment file go here
    int matches = 4;                 // size of the player's match history
    bool autoSignIn = false;         // the sign-in page goes straight on to the code page
    long long deviceExpiresIn = 600; // device sign-in: lifetime of a code, seconds
    long long deviceInterval = 5;    // device sign-in: seconds between polls
    int retryAfter = 1;              // Retry-After of the first upload of each session, seconds
    int sessionGap = 60;             // seconds without a request after which a web service starts a new session
    std::string ballchasingToken = "sandbox-ballchasing-token-5c1e";
    AccountMode ballchasingMode = AccountMode::Ok;
    int ballchasingQuota = 1000;   // replays the ballchasing service stores per day
    int ballchasingWeekQuota = -1; // ... and per week; below 0: seven days' worth
    bool invalidReplay = false;    // the oldest match's replay is not a valid replay: the web services refuse it
    bool alreadyStored = false;    // the web services hold the newest match's replay before the first upload
    std::optional<std::string> offerUpdate{}; // an executable the update service offers as a newer build
    std::string updateVersion = "1.3.1";
};

// Every outside service Orbisend talks to, on 127.0.0.1 over HTTPS and WSS with a throw-away CA: Epic's
// website, account service and Online Services API, PsyNet (RPC and channel), replay downloads, the maker's
// replay service, the ballchasing service and the update service; plus a plain-HTTP control endpoint that
// reports what each received. A request that breaks a protocol gets an error reply and a log line.
class Sandbox final
{
public:
    explicit Sandbox(SandboxOptions options);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // NAME=value pairs that point Orbisend at the sandbox (service settings, SSL_CERT_FILE, NO_PROXY), plus
    // the control endpoint and the servers' key pin (ORBISEND_SANDBOX_*) for scripts and browsers.
    std::vector<std::pair<std::string, std::string>> Environment() const;
    std::string ControlURL() const;
    // One paragraph on what the services received, for the end of a session.
    std::string Summary() const;

    // Called when the control endpoint is asked to quit.
    void OnQuit(std::function<void()> quit);

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace orbisend::sandbox
