#include "sandbox.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/config/service_settings.h"
#include "support/fake_epic.h"
#include "support/fake_http.h"
#include "support/fake_psynet.h"
#include "support/test_tls.h"

namespace orbisend::sandbox {

std::optional<AccountMode> ParseAccountMode(std::string_view text)
{
    for (const AccountMode mode : {AccountMode::Ok, AccountMode::Restricted, AccountMode::InvalidKey}) {
        if (text == AccountModeName(mode)) {
            return mode;
        }
    }
    return std::nullopt;
}

const char* AccountModeName(AccountMode mode)
{
    switch (mode) {
    case AccountMode::Restricted:
        return "restricted";
    case AccountMode::InvalidKey:
        return "invalid-key";
    case AccountMode::Ok:
        break;
    }
    return "ok";
}

namespace {

using testing::FakeEpicServer;
using testing::FakeHttpServer;
using testing::FakePsyNet;
using testing::FakeReply;
using testing::RecordedRequest;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kEpicUserAgent =
    "UELauncher/11.0.1-14907503+++Portal+Release-Live Windows/10.0.19041.1.256.64bit";
constexpr const char* kFormType = "application/x-www-form-urlencoded";
constexpr const char* kPlayerName = "Tarvik";
constexpr const char* kReplayMagic = "ORBISEND-SANDBOX-REPLAY";
// The head of the one replay that is not a valid replay (--invalid-replay): the web services refuse it.
constexpr const char* kBrokenReplayMagic = "ORBISEND-SANDBOX-NOT-A-REPLAY";
constexpr const char* kSteamId = "76561198000000042";
constexpr auto kDay = std::chrono::hours(24);
constexpr auto kWeek = 7 * kDay;

std::string nowText()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

FakeReply jsonReply(int status, const json& body) { return FakeReply{.status = status, .body = body.dump()}; }

FakeReply textReply(int status, std::string text)
{
    return FakeReply{.status = status, .body = std::move(text), .contentType = "text/plain"};
}

FakeReply htmlReply(int status, std::string html)
{
    return FakeReply{.status = status, .body = std::move(html), .contentType = "text/html; charset=utf-8"};
}

std::string htmlEscape(std::string_view in)
{
    std::string out;
    for (char c : in) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string queryValue(const RecordedRequest& r, const std::string& key)
{
    auto it = r.query.find(key);
    return it == r.query.end() ? std::string() : it->second;
}

std::string formValue(const std::map<std::string, std::string>& form, const std::string& key)
{
    auto it = form.find(key);
    return it == form.end() ? std::string() : it->second;
}

std::string sha256Hex(std::string_view bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// The base64 SHA-256 of the certificate's public key: what Chromium's
// --ignore-certificate-errors-spki-list takes to trust this one key and nothing else.
std::string spkiPin(const std::string& certFile)
{
    std::FILE* f = std::fopen(certFile.c_str(), "r");
    if (f == nullptr) {
        return {};
    }
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (cert == nullptr) {
        return {};
    }
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
    X509_free(cert);
    if (len <= 0) {
        return {};
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int mdLen = 0;
    EVP_Digest(der, static_cast<size_t>(len), md.data(), &mdLen, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    std::array<unsigned char, 4 * EVP_MAX_MD_SIZE> b64{};
    const int b64Len = EVP_EncodeBlock(b64.data(), md.data(), static_cast<int>(mdLen));
    return std::string(reinterpret_cast<const char*>(b64.data()), static_cast<size_t>(b64Len));
}

// A small replay file whose bytes are fixed by the match: the web services recognise it on upload.
std::string replayBytes(const std::string& guid, const char* magic = kReplayMagic)
{
    std::string out = std::string(magic) + "\nMatchGUID=" + guid + "\n";
    unsigned long long x = std::hash<std::string>{}(guid) | 1;
    out.reserve(out.size() + 48 * 1024);
    for (int i = 0; i < 48 * 1024; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out += static_cast<char>(x & 0xff);
    }
    return out;
}

// The match GUID of a replay file the sandbox served, or nothing.
std::optional<std::string> replayGuid(const std::string& content, const char* magic = kReplayMagic)
{
    const std::string head = std::string(magic) + "\nMatchGUID=";
    if (!content.starts_with(head)) {
        return std::nullopt;
    }
    const size_t end = content.find('\n', head.size());
    if (end == std::string::npos) {
        return std::nullopt;
    }
    std::string guid = content.substr(head.size(), end - head.size());
    if (content != replayBytes(guid, magic)) {
        return std::nullopt;
    }
    return guid;
}

struct WorldMatch
{
    std::string guid;
    long long timestamp = 0;
    int playlist = 0;
    bool won = false;
    bool validReplay = true;
};

// The player's match history: one match an hour apart, newest first, cycling through a few playlists;
// with `invalidReplay`, the oldest match's replay is not a valid replay.
std::vector<WorldMatch> makeWorld(int count, bool invalidReplay)
{
    static constexpr int playlists[] = {11, 10, 13, 0};
    std::vector<WorldMatch> out;
    const long long newest = 1767225600 - 3600; // 2025-12-31 23:00 UTC
    for (int i = 0; i < count; ++i) {
        char guid[33];
        std::snprintf(
            guid, sizeof guid, "5A4DB0C5%08X%08X%08X", static_cast<unsigned>(i + 1), 0xC0FFEEu, 0x1234u * (i + 7));
        out.push_back({guid, newest - 3600LL * i - 60LL * i, playlists[i % 4], i % 3 != 1});
    }
    if (invalidReplay && !out.empty()) {
        out.back().validReplay = false;
    }
    return out;
}

} // namespace

// One replay web service (the maker's or ballchasing): ping, multipart upload, title update.
struct WebService
{
    std::string name;
    std::string apiPath;    // "/zandor/api" or "/api"
    std::string uploadPath; // below apiPath
    bool needToken = false;
    bool renames = false;
    bool takesMatch = false; // accepts the match record as a second part, "match"
    std::unique_ptr<FakeHttpServer> server;

    bool down = false;
    bool sessionArmed = true;
    Clock::time_point lastRequest = Clock::now();
    std::map<std::string, std::string> idByGuid;
    std::map<std::string, std::string> titleById;
    std::map<std::string, std::string> fileById;
    json uploads = json::array();
    int pings = 0;
    int refused = 0;
    int rateLimited = 0;

    AccountMode mode = AccountMode::Ok;
    json blocked = json::array(); // calls answered 401/403 by the account mode
    int quotaDay = 1000;
    int quotaWeek = 7000;
    std::vector<Clock::time_point> accepted; // when each replay was stored, for the quota
    Clock::duration passed{};                // days the control endpoint let pass
    int quotaRefused = 0;
    int replayPages = 0;

    std::string ReplayId(const std::string& guid) const
    {
        return sha256Hex(name + guid).substr(0, 8) + "-" + guid.substr(24);
    }

    // Replays stored in the last `window`, on the service's clock (moved on by the days let pass).
    int UsedWithin(Clock::duration window) const
    {
        const auto now = Clock::now() + passed;
        int n = 0;
        for (const auto& t : accepted) {
            n += now - t < window ? 1 : 0;
        }
        return n;
    }

    json Quota() const
    {
        return {{"day", {{"used", UsedWithin(kDay)}, {"max", quotaDay}}},
                {"week", {{"used", UsedWithin(kWeek)}, {"max", quotaWeek}}}};
    }
};

struct Sandbox::Impl
{
    explicit Impl(SandboxOptions o);

    SandboxOptions options;
    testing::TestTlsFiles tls;
    std::vector<WorldMatch> world;

    mutable std::mutex mu;
    std::ofstream logFile;
    json logLines = json::array();
    json violations = json::array();
    std::set<std::string> issuedLauncherAccess;
    std::set<std::string> issuedEOSAccess;
    std::set<std::string> secrets;
    bool deviceApproved = false;
    int signIns = 0;
    int authCalls = 0;
    json downloads = json::array();
    int updateChecks = 0;
    std::function<void()> onQuit;

    std::unique_ptr<FakeEpicServer> epic;
    std::unique_ptr<FakePsyNet> psynet;
    std::unique_ptr<FakeHttpServer> replays;
    WebService zandor;
    WebService ballchasing;
    std::unique_ptr<FakeHttpServer> update;
    std::unique_ptr<FakeHttpServer> control;

    void log(const std::string& service, const std::string& message)
    {
        const std::string line = nowText() + " " + service + ": " + message;
        std::fprintf(stderr, "[sandbox] %s\n", line.c_str());
        std::lock_guard lock(mu);
        logLines.push_back(line);
        if (logFile) {
            logFile << line << '\n' << std::flush;
        }
    }

    // A request that breaks the protocol: logged, recorded, and answered with `reply`.
    FakeReply violation(const std::string& service, const std::string& what, FakeReply reply)
    {
        log(service, "PROTOCOL VIOLATION: " + what);
        std::lock_guard lock(mu);
        violations.push_back(service + ": " + what);
        return reply;
    }

    void remember(const std::string& secret)
    {
        if (!secret.empty()) {
            std::lock_guard lock(mu);
            secrets.insert(secret);
        }
    }

    void setUpEpic();
    FakeReply epicError(int status, const std::string& code, const std::string& message);
    std::optional<std::string> epicBreach(const RecordedRequest& r, bool post);
    FakeReply loginPage(const RecordedRequest& r);
    FakeReply activatePage(const RecordedRequest& r);
    FakeReply tokenIssued(const std::string& service, FakeReply reply, bool eos);

    void setUpPsyNet();
    void setUpReplays();
    void setUpWebService(WebService& s);
    FakeReply webRequest(WebService& s, const RecordedRequest& r);
    FakeReply webUpload(WebService& s, const RecordedRequest& r);
    std::optional<std::string> matchBreach(const testing::ReceivedPart& part, const std::string& guid, json& summary);
    void narrateMatch(const WebService& s, const json& match);
    FakeReply webRename(WebService& s, const RecordedRequest& r, const std::string& id);
    FakeReply replayPage(WebService& s, const std::string& id);
    FakeReply setMode(WebService& s, const std::string& body);
    void setUpUpdate();
    void setUpControl();
    json record() const;
};

Sandbox::Impl::Impl(SandboxOptions o)
    : options(std::move(o))
{
    std::filesystem::create_directories(options.stateDir + "/tls");
    tls = testing::GenerateTestTls(options.stateDir + "/tls");
    logFile.open(options.stateDir + "/sandbox.log", std::ios::app);
    world = makeWorld(options.matches, options.invalidReplay);

    zandor.name = "zandor";
    zandor.apiPath = "/zandor/api";
    zandor.uploadPath = "/upload";
    ballchasing.name = "ballchasing";
    ballchasing.apiPath = "/api";
    ballchasing.uploadPath = "/v2/upload";
    ballchasing.needToken = true;
    ballchasing.renames = true;
    ballchasing.takesMatch = true;
    ballchasing.mode = options.ballchasingMode;
    ballchasing.quotaDay = options.ballchasingQuota;
    ballchasing.quotaWeek =
        options.ballchasingWeekQuota < 0 ? 7 * options.ballchasingQuota : options.ballchasingWeekQuota;

    setUpEpic();
    setUpReplays();
    setUpPsyNet();
    setUpWebService(zandor);
    setUpWebService(ballchasing);
    if (options.alreadyStored && !world.empty()) {
        // Sent from another computer before the sandbox started: it counts for no quota of today.
        for (WebService* s : {&zandor, &ballchasing}) {
            const std::string id = s->ReplayId(world.front().guid);
            s->idByGuid[world.front().guid] = id;
            s->fileById[id] = world.front().guid + ".replay";
            log(s->name,
                "already holds " + world.front().guid + " (the newest match) as " + id + ": its upload gets 409");
        }
    }
    if (options.invalidReplay && !world.empty()) {
        log("replays",
            "the replay of " + world.back().guid + " (the oldest match) is not a valid replay: uploads of it get 400");
    }
    log("ballchasing",
        "stores " + std::to_string(ballchasing.quotaDay) + " replays a day and " + std::to_string(ballchasing.quotaWeek)
            + " a week; account mode " + AccountModeName(ballchasing.mode));
    setUpUpdate();
    setUpControl();

    for (const char* s : {FakeEpicServer::kLauncherClientSecret,
                          FakeEpicServer::kEosClientSecret,
                          FakeEpicServer::kAuthorizationCode,
                          FakeEpicServer::kExchangeCode,
                          FakeEpicServer::kDeviceCode}) {
        remember(s);
    }
    remember(std::string(FakePsyNet::kSigningKey));
    remember(std::string(FakePsyNet::kPsyToken));
    remember(std::string(FakePsyNet::kSessionID));
    remember(options.ballchasingToken);
}

// ---- Epic ----

FakeReply Sandbox::Impl::epicError(int status, const std::string& code, const std::string& message)
{
    return jsonReply(status, {{"errorCode", code}, {"errorMessage", message}, {"numericErrorCode", 1000 + status}});
}

std::optional<std::string> Sandbox::Impl::epicBreach(const RecordedRequest& r, bool post)
{
    if (r.HeaderCount("User-Agent") != 1 || r.Header("User-Agent") != kEpicUserAgent) {
        return "User-Agent is \"" + r.Header("User-Agent").value_or("") + "\"";
    }
    if (post && r.Header("Content-Type") != kFormType) {
        return "Content-Type is \"" + r.Header("Content-Type").value_or("") + "\"";
    }
    return std::nullopt;
}

FakeReply Sandbox::Impl::tokenIssued(const std::string& service, FakeReply reply, bool eos)
{
    if (reply.status != 200) {
        log(service, "token request refused: " + std::to_string(reply.status));
        return reply;
    }
    try {
        const json body = json::parse(reply.body);
        for (const char* key : {"access_token", "refresh_token", "id_token"}) {
            if (body.contains(key)) {
                remember(body[key].get<std::string>());
            }
        }
        std::lock_guard lock(mu);
        (eos ? issuedEOSAccess : issuedLauncherAccess).insert(body.at("access_token").get<std::string>());
    } catch (const json::exception&) {
    }
    log(service, std::string(eos ? "EOS" : "launcher") + " token issued");
    return reply;
}

FakeReply Sandbox::Impl::loginPage(const RecordedRequest& r)
{
    const std::string expected =
        epic->BaseURL() + "/id/api/redirect?clientId=" + FakeEpicServer::kLauncherClientId + "&responseType=code";
    const std::string redirect = queryValue(r, "redirectUrl");
    if (redirect != expected) {
        return violation("epic",
                         "sign-in page asked with redirectUrl \"" + redirect + "\"",
                         textReply(400, "redirectUrl must name this site's code page for this client"));
    }
    log("epic", "sign-in page shown");
    if (options.autoSignIn) {
        return FakeReply{.status = 302, .contentType = "text/plain", .headers = {{"Location", redirect}}};
    }
    return htmlReply(200,
                     R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Sign in - Sandbox Epic Games</title>
<style>body{font-family:sans-serif;max-width:28em;margin:4em auto;text-align:center}
button{font-size:1.2em;padding:.6em 2.4em;background:#0078f2;color:#fff;border:0;border-radius:4px;cursor:pointer}</style>
</head><body>
<h1>Sandbox Epic Games</h1>
<p>This is Orbisend's local sandbox. Nothing you do here reaches Epic.</p>
<p>You will be signed in as <b>)"
                         + htmlEscape(FakeEpicServer::kDisplayName) + R"(</b>.</p>
<form method="get" action="/id/api/redirect">
<input type="hidden" name="clientId" value=")"
                         + htmlEscape(FakeEpicServer::kLauncherClientId) + R"(">
<input type="hidden" name="responseType" value="code">
<button id="sign-in" type="submit">Sign in</button>
</form></body></html>
)");
}

FakeReply Sandbox::Impl::activatePage(const RecordedRequest& r)
{
    std::string message;
    if (r.method == "POST") {
        const std::string code = formValue(r.Form(), "user_code");
        if (code == FakeEpicServer::kUserCode) {
            {
                std::lock_guard lock(mu);
                deviceApproved = true;
            }
            log("epic", "device code approved on the activate page");
            return htmlReply(200,
                             "<!doctype html><html><body style=\"font-family:sans-serif;text-align:center\">"
                             "<h1>Device approved</h1><p>Go back to Orbisend: it signs in within a few "
                             "seconds.</p></body></html>");
        }
        log("epic", "activate page: unknown code entered");
        message = "<p style=\"color:#b00\">That code is not known. Check the code Orbisend shows.</p>";
    }
    const std::string prefill = htmlEscape(queryValue(r, "userCode"));
    return htmlReply(r.method == "POST" ? 400 : 200,
                     R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Activate - Sandbox Epic Games</title>
<style>body{font-family:sans-serif;max-width:28em;margin:4em auto;text-align:center}
input{font-size:1.4em;text-align:center;letter-spacing:.2em}
button{font-size:1.2em;padding:.6em 2.4em;background:#0078f2;color:#fff;border:0;border-radius:4px}</style>
</head><body><h1>Sandbox Epic Games</h1><p>Enter the code Orbisend shows to sign it in.</p>)"
                         + message + R"(
<form method="post" action="/activate"><p><input name="user_code" value=")"
                         + prefill + R"(" autofocus></p>
<button id="approve" type="submit">Approve</button></form></body></html>
)");
}

void Sandbox::Impl::setUpEpic()
{
    epic = std::make_unique<FakeEpicServer>(FakeHttpServer::Tls{tls.serverCert, tls.serverKey});
    epic->SetDeviceTiming(options.deviceExpiresIn, options.deviceInterval);

    epic->Override("GET", "/id/login", [this](const RecordedRequest& r) { return loginPage(r); });
    epic->Override("GET", "/id/api/redirect", [this](const RecordedRequest& r) {
        if (queryValue(r, "responseType") != "code") {
            return violation(
                "epic",
                "code page asked with responseType \"" + queryValue(r, "responseType") + "\"",
                epicError(400, "errors.com.epicgames.common.invalid_request", "responseType must be code"));
        }
        FakeReply reply = epic->Default(r);
        if (reply.status == 200) {
            std::lock_guard lock(mu);
            ++signIns;
        }
        log("epic", "code page shown (" + std::to_string(reply.status) + ")");
        return reply;
    });
    epic->Override("GET", "/activate", [this](const RecordedRequest& r) { return activatePage(r); });
    epic->Override("POST", "/activate", [this](const RecordedRequest& r) { return activatePage(r); });

    epic->Override("POST", "/account/api/oauth/token", [this](const RecordedRequest& r) {
        if (auto breach = epicBreach(r, true)) {
            return violation("epic",
                             "launcher token request: " + *breach,
                             epicError(400, "errors.com.epicgames.common.invalid_request", *breach));
        }
        return tokenIssued("epic", epic->Default(r), false);
    });
    epic->Override("GET", "/account/api/oauth/exchange", [this](const RecordedRequest& r) {
        if (auto breach = epicBreach(r, false)) {
            return violation("epic",
                             "exchange request: " + *breach,
                             epicError(400, "errors.com.epicgames.common.invalid_request", *breach));
        }
        const std::string auth = r.Header("Authorization").value_or("");
        bool known = false;
        {
            std::lock_guard lock(mu);
            known = auth.starts_with("bearer ") && issuedLauncherAccess.contains(auth.substr(7));
        }
        if (!known) {
            log("epic", "exchange refused: not a launcher access token this sandbox issued");
            return epicError(401,
                             "errors.com.epicgames.common.authentication.authentication_failed",
                             "Authentication failed for /account/api/oauth/exchange");
        }
        log("epic", "exchange code issued");
        return epic->Default(r);
    });
    epic->Override("POST", "/epic/oauth/v2/token", [this](const RecordedRequest& r) {
        if (auto breach = epicBreach(r, true)) {
            return violation("epic",
                             "EOS token request: " + *breach,
                             epicError(400, "errors.com.epicgames.common.invalid_request", *breach));
        }
        const auto form = r.Form();
        if (formValue(form, "scope") != "basic_profile") {
            return violation("epic",
                             "EOS token request without scope basic_profile",
                             epicError(400, "errors.com.epicgames.oauth.invalid_scope", "scope must be basic_profile"));
        }
        if (formValue(form, "grant_type") == "device_code") {
            std::unique_lock lock(mu);
            if (!deviceApproved) {
                lock.unlock();
                log("epic", "device poll: waiting for approval on the activate page");
                return epicError(400,
                                 "errors.com.epicgames.account.oauth.authorization_pending",
                                 "The authorization server request is still pending as the end user has yet to "
                                 "visit and enter the verification code.");
            }
        }
        FakeReply reply = tokenIssued("epic", epic->Default(r), true);
        if (reply.status == 200 && formValue(form, "grant_type") == "device_code") {
            std::lock_guard lock(mu);
            deviceApproved = false; // one approval signs in once
        }
        return reply;
    });
    epic->Override("POST", "/epic/oauth/v2/revoke", [this](const RecordedRequest& r) {
        if (auto breach = epicBreach(r, true)) {
            return violation("epic",
                             "revocation: " + *breach,
                             epicError(400, "errors.com.epicgames.common.invalid_request", *breach));
        }
        if (r.Header("Authorization")) {
            return violation("epic",
                             "revocation carries an Authorization header",
                             epicError(400, "errors.com.epicgames.common.invalid_request", "no credentials expected"));
        }
        log("epic", "token revoked");
        return epic->Default(r);
    });
    epic->Override("POST", "/epic/oauth/v2/deviceAuthorization", [this](const RecordedRequest& r) {
        if (auto breach = epicBreach(r, true)) {
            return violation("epic",
                             "device authorization: " + *breach,
                             epicError(400, "errors.com.epicgames.common.invalid_request", *breach));
        }
        if (r.Header("Authorization")) {
            return violation("epic",
                             "device authorization carries an Authorization header",
                             epicError(400, "errors.com.epicgames.common.invalid_request", "no credentials expected"));
        }
        if (r.body != std::string("client_id=") + FakeEpicServer::kEosClientId) {
            return violation("epic",
                             "device authorization body is not exactly client_id=<EOS client>",
                             epicError(400, "errors.com.epicgames.oauth.invalid_request", "bad body"));
        }
        {
            std::lock_guard lock(mu);
            deviceApproved = false;
        }
        log("epic", "device code handed out; approve it at " + epic->BaseURL() + "/activate");
        return epic->Default(r);
    });
}

// ---- PsyNet ----

void Sandbox::Impl::setUpPsyNet()
{
    const testing::FakeTlsIdentity identity{tls.serverCert, tls.serverKey};
    psynet = std::make_unique<FakePsyNet>(testing::FakePsyNetOptions{
        .channelTls = identity,
        .rpcTls = identity,
        .strict = true,
        .onViolation =
            [this](const std::string& what) {
                log("psynet", "PROTOCOL VIOLATION: " + what);
                std::lock_guard lock(mu);
                violations.push_back("psynet: " + what);
            },
    });
    psynet->SetTicketCheck(
        [this](const std::string& ticket, const std::string& accountID) -> std::optional<std::string> {
            bool known = false;
            {
                std::lock_guard lock(mu);
                ++authCalls;
                known = issuedEOSAccess.contains(ticket);
            }
            if (!known) {
                log("psynet", "authentication refused: the ticket is not an EOS access token of this sandbox");
                return "The auth ticket is not valid";
            }
            if (accountID != FakeEpicServer::kAccountId) {
                log("psynet", "authentication refused: account id does not match the ticket");
                return "The account id does not match the ticket";
            }
            log("psynet", "player authenticated");
            return std::nullopt;
        });

    const std::string me = std::string("Epic|") + FakeEpicServer::kAccountId + "|0";
    const std::array<std::pair<const char*, const char*>, 3> others = {{
        {"Epic|0f9e8d7c6b5a49382716aabbccddeeff|0", "Kestrel"},
        {"Steam|76561198000000001|0", "ember_drift"},
        {"PS4|nova_flare|0", "nova_flare"},
    }};
    psynet->SetProfile(
        me, {{"PlayerID", me}, {"PlayerName", kPlayerName}, {"PresenceState", "Offline"}, {"PresenceInfo", ""}});
    psynet->SetProfile(others[0].first,
                       {{"PlayerID", others[0].first},
                        {"PlayerName", others[0].second},
                        {"PresenceState", "Online"},
                        {"PresenceInfo", "In Match"}});

    json matches = json::array();
    for (size_t i = 0; i < world.size(); ++i) {
        const WorldMatch& m = world[i];
        const int myTeam = static_cast<int>(i % 2);
        const int winner = m.won ? myTeam : 1 - myTeam;
        auto player = [&](const std::string& id, const std::string& name, int team, int score) {
            return json{{"PlayerID", id},
                        {"PlayerName", name},
                        {"ConnectTimestamp", m.timestamp - 20},
                        {"JoinTimestamp", m.timestamp - 15},
                        {"LeaveTimestamp", m.timestamp + 330},
                        {"PartyLeaderID", ""},
                        {"InParty", false},
                        {"bAbandoned", false},
                        {"bMvp", score > 500},
                        {"LastTeam", team},
                        {"TeamColor", team == 0 ? "1873FF" : "FF7F00"},
                        {"SecondsPlayed", 300},
                        {"Score", score},
                        {"Goals", score / 200},
                        {"Assists", 1},
                        {"Saves", 2},
                        {"Shots", 3},
                        {"Demolishes", 0},
                        {"OwnGoals", 0},
                        {"Skills", {{"Mu", 30.5}, {"Sigma", 2.5}, {"Tier", 14}, {"Division", 2}, {"bValid", true}}}};
        };
        json players = json::array({player(me, kPlayerName, myTeam, 612)});
        for (size_t k = 0; k < others.size(); ++k) {
            players.push_back(player(
                others[k].first, others[k].second, static_cast<int>((i + k + 1) % 2), 300 + 40 * static_cast<int>(k)));
        }
        matches.push_back({{"ReplayUrl", replays->BaseURL() + "/replays/" + m.guid + ".replay"},
                           {"Match",
                            {{"MatchGUID", m.guid},
                             {"RecordStartTimestamp", m.timestamp},
                             {"MapName", i % 2 == 0 ? "Stadium_P" : "EuroStadium_Night_P"},
                             {"Playlist", m.playlist},
                             {"SecondsPlayed", 300.0},
                             {"OvertimeSecondsPlayed", 0.0},
                             {"WinningTeam", winner},
                             {"Team0Score", winner == 0 ? 3 : 1},
                             {"Team1Score", winner == 1 ? 3 : 1},
                             {"bOverTime", false},
                             {"bNoContest", false},
                             {"bForfeit", false},
                             {"bClubVsClub", false},
                             {"Mutators", json::array()},
                             {"ServerRegion", "EU"},
                             {"Players", players}}}});
    }
    psynet->SetMatchHistoryResult({{"Matches", matches}, {"HasMore", false}});
}

// ---- Replay downloads ----

void Sandbox::Impl::setUpReplays()
{
    replays = std::make_unique<FakeHttpServer>(FakeHttpServer::Tls{tls.serverCert, tls.serverKey});
    replays->SetFallback([this](const RecordedRequest& r) {
        if (r.method != "GET") {
            return violation("replays", r.method + " " + r.path, textReply(405, "only GET"));
        }
        for (const WorldMatch& m : world) {
            if (r.path == "/replays/" + m.guid + ".replay") {
                {
                    std::lock_guard lock(mu);
                    downloads.push_back(m.guid);
                }
                log("replays",
                    "replay " + m.guid + " downloaded"
                        + (m.validReplay ? "" : " (not a valid replay: refused on upload)"));
                return FakeReply{.status = 200,
                                 .body = replayBytes(m.guid, m.validReplay ? kReplayMagic : kBrokenReplayMagic),
                                 .contentType = "application/octet-stream"};
            }
        }
        log("replays", "no such replay: " + r.path);
        return textReply(404, "no such replay");
    });
}

// ---- Replay web services ----

void Sandbox::Impl::setUpWebService(WebService& s)
{
    s.server = std::make_unique<FakeHttpServer>(FakeHttpServer::Tls{tls.serverCert, tls.serverKey});
    s.server->SetFallback([this, &s](const RecordedRequest& r) { return webRequest(s, r); });
}

FakeReply Sandbox::Impl::webRequest(WebService& s, const RecordedRequest& r)
{
    {
        std::lock_guard lock(mu);
        if (Clock::now() - s.lastRequest > std::chrono::seconds(options.sessionGap)) {
            s.sessionArmed = true;
        }
        s.lastRequest = Clock::now();
        if (s.down) {
            ++s.refused;
        }
    }
    if (s.down) {
        log(s.name, "stopped: " + r.method + " " + r.path + " answered 503");
        return textReply(503, "service stopped by the sandbox's control endpoint");
    }
    // The service's web pages, where the link of a stored replay leads: a browser asks, with no key.
    if (r.method == "GET" && r.path.starts_with("/replay/")) {
        return replayPage(s, r.path.substr(std::string_view("/replay/").size()));
    }
    if (r.method == "GET" && r.path == "/favicon.ico") {
        return textReply(404, "no icon");
    }
    if (s.needToken && r.Header("Authorization") != options.ballchasingToken) {
        log(s.name, r.method + " " + r.path + " refused: missing or wrong token, 401");
        return jsonReply(401, {{"error", "invalid API key"}});
    }
    AccountMode mode = AccountMode::Ok;
    {
        std::lock_guard lock(mu);
        mode = s.mode;
    }
    if (mode != AccountMode::Ok) {
        const bool restricted = mode == AccountMode::Restricted;
        const int status = restricted ? 403 : 401;
        const std::string error = restricted ? "account restricted" : "invalid API key";
        {
            std::lock_guard lock(mu);
            s.blocked.push_back({{"call", r.method + " " + r.path}, {"status", status}, {"error", error}});
        }
        log(s.name, r.method + " " + r.path + " answered " + std::to_string(status) + " " + error);
        return jsonReply(status, {{"error", error}});
    }
    if (r.method == "GET" && (r.path == s.apiPath + "/" || r.path == s.apiPath)) {
        json quota;
        {
            std::lock_guard lock(mu);
            ++s.pings;
            quota = s.Quota();
        }
        log(s.name,
            std::string("ping: ") + kPlayerName + ", regular, " + quota["day"]["used"].dump() + " of "
                + quota["day"]["max"].dump() + " uploads used today, " + quota["week"]["used"].dump() + " of "
                + quota["week"]["max"].dump() + " this week");
        return jsonReply(
            200,
            {{"chaser", true}, {"name", kPlayerName}, {"steam_id", kSteamId}, {"type", "regular"}, {"quota", quota}});
    }
    if (r.path == s.apiPath + s.uploadPath) {
        if (r.method != "POST") {
            return violation(s.name, r.method + " on the upload path", textReply(405, "POST only"));
        }
        return webUpload(s, r);
    }
    const std::string replaysPrefix = s.apiPath + "/replays/";
    if (s.renames && r.path.starts_with(replaysPrefix)) {
        if (r.method != "PATCH") {
            return violation(s.name, r.method + " on a replay", textReply(405, "PATCH only"));
        }
        return webRename(s, r, r.path.substr(replaysPrefix.size()));
    }
    return violation(s.name, "unknown call " + r.method + " " + r.path, jsonReply(404, {{"error", "not found"}}));
}

FakeReply Sandbox::Impl::webUpload(WebService& s, const RecordedRequest& r)
{
    const std::string type = r.Header("Content-Type").value_or("");
    if (!type.starts_with("multipart/form-data; boundary=")) {
        return violation(
            s.name, "upload with Content-Type \"" + type + "\"", jsonReply(400, {{"error", "multipart expected"}}));
    }
    // Parts arrive in name order: "file", then the optional "match" where the service takes one.
    const bool withMatch = s.takesMatch && r.parts.size() == 2 && r.parts[1].name == "match";
    if ((r.parts.size() != 1 && !withMatch) || r.parts[0].name != "file") {
        return violation(s.name,
                         s.takesMatch ? "upload without a part named file and at most one part named match"
                                      : "upload without exactly one part named file",
                         jsonReply(400, {{"error", "one file part expected"}}));
    }
    const testing::ReceivedPart& part = r.parts[0];
    if (part.contentType != "application/octet-stream") {
        return violation(s.name,
                         "file part of type \"" + part.contentType + "\"",
                         jsonReply(400, {{"error", "octet-stream expected"}}));
    }
    if (!part.filename.ends_with(".replay") || part.filename.find('/') != std::string::npos) {
        return violation(s.name, "file name \"" + part.filename + "\"", jsonReply(400, {{"error", "bad file name"}}));
    }
    const auto broken = replayGuid(part.content, kBrokenReplayMagic);
    const auto guid = broken ? broken : replayGuid(part.content);
    if (!guid) {
        return violation(s.name,
                         "uploaded bytes are not a replay this sandbox served",
                         jsonReply(400, {{"error", "not a replay file"}}));
    }
    json match = nullptr;
    if (withMatch) {
        if (auto breach = matchBreach(r.parts[1], *guid, match)) {
            return violation(s.name, *breach, jsonReply(400, {{"error", "bad match record"}}));
        }
    }

    std::unique_lock lock(mu);
    if (s.sessionArmed) {
        s.sessionArmed = false;
        ++s.rateLimited;
        lock.unlock();
        log(s.name, "first upload of the session: 429, Retry-After " + std::to_string(options.retryAfter));
        return FakeReply{.status = 429,
                         .body = json{{"error", "rate limit exceeded"}}.dump(),
                         .headers = {{"Retry-After", std::to_string(options.retryAfter)}}};
    }
    json query = json::object();
    for (const auto& [k, v] : r.query) {
        query[k] = v;
    }
    if (broken) {
        s.uploads.push_back({{"guid", *guid},
                             {"filename", part.filename},
                             {"status", 400},
                             {"error", "not a replay file"},
                             {"query", query},
                             {"match", match}});
        lock.unlock();
        log(s.name, "upload of " + *guid + " refused: not a replay file, 400");
        return jsonReply(400, {{"error", "not a replay file"}});
    }
    if (auto it = s.idByGuid.find(*guid); it != s.idByGuid.end()) {
        const std::string id = it->second;
        s.uploads.push_back(
            {{"guid", *guid}, {"filename", part.filename}, {"status", 409}, {"query", query}, {"match", match}});
        lock.unlock();
        log(s.name, "duplicate upload of " + *guid + ": 409");
        narrateMatch(s, match);
        return jsonReply(
            409, {{"error", "duplicate replay"}, {"id", id}, {"location", s.server->BaseURL() + "/replay/" + id}});
    }
    // A full quota refuses new replays; one the service already has is answered above all the same.
    const json quota = s.Quota();
    for (const char* window : {"day", "week"}) {
        const int max = quota[window]["max"];
        if (quota[window]["used"].get<int>() < max) {
            continue;
        }
        const std::string error =
            std::string(window == std::string_view("day") ? "daily" : "weekly") + " upload quota reached";
        ++s.quotaRefused;
        s.uploads.push_back({{"guid", *guid},
                             {"filename", part.filename},
                             {"status", 429},
                             {"error", error},
                             {"window", window},
                             {"query", query},
                             {"match", match}});
        lock.unlock();
        log(s.name,
            "upload of " + *guid + " refused: " + error + " (" + std::to_string(max) + " per " + window + "), 429");
        return jsonReply(429, {{"error", error}, {"window", window}, {"max_uploads", max}});
    }
    const std::string id = s.ReplayId(*guid);
    s.idByGuid[*guid] = id;
    s.fileById[id] = part.filename;
    s.accepted.push_back(Clock::now() + s.passed);
    const int usedToday = s.UsedWithin(kDay);
    s.uploads.push_back({{"guid", *guid},
                         {"filename", part.filename},
                         {"status", 201},
                         {"id", id},
                         {"query", query},
                         {"match", match}});
    lock.unlock();
    log(s.name,
        "stored " + *guid + " as \"" + part.filename + "\" (" + std::to_string(usedToday) + " of "
            + std::to_string(quota["day"]["max"].get<int>()) + " today)");
    narrateMatch(s, match);
    return jsonReply(201, {{"id", id}, {"location", s.server->BaseURL() + "/replay/" + id}});
}

// What is wrong with the match record of an upload whose replay is `guid`, or nothing; `summary` gets
// what the record says when it is sound.
std::optional<std::string>
Sandbox::Impl::matchBreach(const testing::ReceivedPart& part, const std::string& guid, json& summary)
{
    if (part.contentType != "application/json") {
        return "match part of type \"" + part.contentType + "\"";
    }
    if (part.content.size() > 64 * 1024) {
        return "match part of " + std::to_string(part.content.size()) + " bytes, over 64 KiB";
    }
    {
        std::lock_guard lock(mu);
        for (const std::string& secret : secrets) {
            if (part.content.find(secret) != std::string::npos) {
                return "match part holds a secret";
            }
        }
    }
    json record;
    try {
        record = json::parse(part.content);
    } catch (const json::exception&) {
        return "match part is not JSON";
    }
    if (!record.is_object() || !record.contains("MatchGUID") || !record.contains("Players")
        || !record["Players"].is_array()) {
        return "match part is not a match record with MatchGUID and Players";
    }
    if (record["MatchGUID"] != guid) {
        return "match record of " + record["MatchGUID"].dump() + " sent with the replay of " + guid;
    }
    if (record.contains("ReplayUrl")) {
        return "match part carries the history entry's ReplayUrl";
    }
    size_t rated = 0;
    for (const json& player : record["Players"]) {
        if (player.is_object() && player.contains("Skills") && player["Skills"].is_object()
            && player["Skills"].contains("Mu")) {
            ++rated;
        }
    }
    summary = {{"guid", guid},
               {"players", record["Players"].size()},
               {"rated_players", rated},
               {"bytes", part.content.size()}};
    return std::nullopt;
}

void Sandbox::Impl::narrateMatch(const WebService& s, const json& match)
{
    if (!match.is_null()) {
        log(s.name,
            "match record of " + match["guid"].get<std::string>() + ": "
                + std::to_string(match["players"].get<size_t>()) + " players");
    }
}

FakeReply Sandbox::Impl::webRename(WebService& s, const RecordedRequest& r, const std::string& id)
{
    if (r.Header("Content-Type") != "application/json") {
        return violation(s.name,
                         "title update with Content-Type \"" + r.Header("Content-Type").value_or("") + "\"",
                         jsonReply(400, {{"error", "JSON expected"}}));
    }
    std::string title;
    try {
        const json body = json::parse(r.body);
        if (!body.is_object() || body.size() != 1 || !body.contains("title") || !body["title"].is_string()) {
            throw json::type_error::create(302, "title expected", nullptr);
        }
        title = body["title"].get<std::string>();
    } catch (const json::exception&) {
        return violation(s.name, "title update body is not {\"title\": text}", jsonReply(400, {{"error", "bad body"}}));
    }
    std::unique_lock lock(mu);
    bool known = false;
    for (const auto& [guid, storedId] : s.idByGuid) {
        known = known || storedId == id;
    }
    if (!known) {
        lock.unlock();
        log(s.name, "title update for unknown replay " + id + ": 404");
        return jsonReply(404, {{"error", "replay not found"}});
    }
    s.titleById[id] = title;
    lock.unlock();
    log(s.name, "title of " + id + " set to \"" + title + "\"");
    return FakeReply{.status = 204, .contentType = ""};
}

FakeReply Sandbox::Impl::replayPage(WebService& s, const std::string& id)
{
    std::unique_lock lock(mu);
    std::string guid;
    for (const auto& [g, storedId] : s.idByGuid) {
        if (storedId == id) {
            guid = g;
            break;
        }
    }
    if (guid.empty()) {
        lock.unlock();
        log(s.name, "page of unknown replay " + id + ": 404");
        return htmlReply(404, "<!doctype html><html><body><h1>No such replay</h1></body></html>");
    }
    ++s.replayPages;
    const std::string file = s.fileById[id];
    const auto title = s.titleById.find(id);
    const std::string name = title != s.titleById.end() ? title->second : file;
    lock.unlock();
    log(s.name, "page of replay " + id + " shown");
    return htmlReply(200,
                     "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + htmlEscape(name) + " - Sandbox "
                         + htmlEscape(s.name) + R"(</title>
<style>body{font-family:sans-serif;max-width:36em;margin:4em auto}</style></head><body>
<h1>)" + htmlEscape(name) + "</h1>\n<p>Stored by the sandbox's "
                         + htmlEscape(s.name)
                         + " service. Nothing here left this machine.</p>\n<dl><dt>Replay id</dt><dd id=\"replay-id\">"
                         + htmlEscape(id) + "</dd><dt>Match GUID</dt><dd id=\"match-guid\">" + htmlEscape(guid)
                         + "</dd><dt>File</dt><dd>" + htmlEscape(file) + "</dd></dl></body></html>\n");
}

FakeReply Sandbox::Impl::setMode(WebService& s, const std::string& body)
{
    // curl -d sends the word as it is; a line break from a here-string or echo is forgiven.
    const size_t first = body.find_first_not_of(" \t\r\n");
    const size_t last = body.find_last_not_of(" \t\r\n");
    const std::string text = first == std::string::npos ? std::string() : body.substr(first, last - first + 1);
    const auto mode = ParseAccountMode(text);
    if (!mode) {
        return jsonReply(400, {{"error", "mode must be ok, restricted or invalid-key"}});
    }
    {
        std::lock_guard lock(mu);
        s.mode = *mode;
    }
    log(s.name,
        std::string("account mode set to ") + AccountModeName(*mode) + " by the control endpoint"
            + (*mode == AccountMode::Restricted   ? ": every call answered 403 account restricted"
               : *mode == AccountMode::InvalidKey ? ": every call answered 401 invalid API key"
                                                  : ": calls answered as usual"));
    return jsonReply(200, {{"ok", true}, {"mode", AccountModeName(*mode)}});
}

// ---- Update service ----

void Sandbox::Impl::setUpUpdate()
{
    update = std::make_unique<FakeHttpServer>(FakeHttpServer::Tls{tls.serverCert, tls.serverKey});
    update->SetFallback([this](const RecordedRequest& r) {
        if (r.method == "GET" && r.path == "/zandor/api/orbisend") {
            if (r.target != "/zandor/api/orbisend?os=linux") {
                return violation(
                    "update", "check asked as " + r.target, jsonReply(400, {{"error", "os=linux expected"}}));
            }
            {
                std::lock_guard lock(mu);
                ++updateChecks;
            }
            if (!options.offerUpdate) {
                log("update", "check: no update");
                return jsonReply(200, {{"version", ""}, {"url", ""}, {"checksum", ""}});
            }
            std::ifstream in(*options.offerUpdate, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            log("update", "check: offering " + options.updateVersion);
            return jsonReply(200,
                             {{"version", options.updateVersion},
                              {"url", update->BaseURL() + "/download/orbisend"},
                              {"checksum", sha256Hex(bytes)}});
        }
        if (r.method == "GET" && r.path == "/download/orbisend" && options.offerUpdate) {
            std::ifstream in(*options.offerUpdate, std::ios::binary);
            log("update", "executable downloaded");
            return FakeReply{.status = 200,
                             .body =
                                 std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                             .contentType = "application/octet-stream"};
        }
        return violation("update", "unknown call " + r.method + " " + r.target, textReply(404, "not found"));
    });
}

// ---- Control ----

json Sandbox::Impl::record() const
{
    auto web = [](const WebService& s) {
        json titles = json::object();
        for (const auto& [id, title] : s.titleById) {
            titles[id] = title;
        }
        json stored = json::object();
        for (const auto& [guid, id] : s.idByGuid) {
            stored[guid] = id;
        }
        return json{{"down", s.down},
                    {"pings", s.pings},
                    {"uploads", s.uploads},
                    {"stored", stored},
                    {"titles", titles},
                    {"refused_while_down", s.refused},
                    {"rate_limited", s.rateLimited},
                    {"mode", AccountModeName(s.mode)},
                    {"blocked", s.blocked},
                    {"quota", s.Quota()},
                    {"quota_refused", s.quotaRefused},
                    {"replay_pages", s.replayPages}};
    };
    // The fakes' own locks are taken before the sandbox's, never inside it: their handlers call in here.
    const auto channel = psynet->ChannelRequests();
    const size_t openChannels = psynet->OpenConnections();
    const size_t epicRequests = epic->Requests().size();
    json services = json::array();
    for (const auto& c : channel) {
        services.push_back(c.service);
    }
    std::lock_guard lock(mu);
    return {{"epic",
             {{"requests", epicRequests},
              {"code_pages", signIns},
              {"launcher_tokens", issuedLauncherAccess.size()},
              {"eos_tokens", issuedEOSAccess.size()}}},
            {"psynet", {{"auth_calls", authCalls}, {"channel_requests", services}, {"open_channels", openChannels}}},
            {"replays", {{"downloads", downloads}}},
            {"zandor", web(zandor)},
            {"ballchasing", web(ballchasing)},
            {"update", {{"checks", updateChecks}}},
            {"violations", violations},
            {"log", logLines}};
}

void Sandbox::Impl::setUpControl()
{
    control = std::make_unique<FakeHttpServer>();
    control->SetFallback([this](const RecordedRequest& r) -> FakeReply {
        const std::string what = r.method + " " + r.path;
        if (what == "GET /control/record") {
            return jsonReply(200, record());
        }
        if (what == "GET /control/world") {
            json matches = json::array();
            for (const WorldMatch& m : world) {
                matches.push_back({{"guid", m.guid},
                                   {"timestamp", m.timestamp},
                                   {"playlist", m.playlist},
                                   {"won", m.won},
                                   {"valid_replay", m.validReplay}});
            }
            return jsonReply(200,
                             {{"player_id", std::string("Epic|") + FakeEpicServer::kAccountId + "|0"},
                              {"player_name", kPlayerName},
                              {"matches", matches},
                              {"ballchasing_token", options.ballchasingToken}});
        }
        if (what == "GET /control/secrets") {
            std::lock_guard lock(mu);
            return jsonReply(200, json(std::vector<std::string>(secrets.begin(), secrets.end())));
        }
        if (what == "POST /control/new-session") {
            std::lock_guard lock(mu);
            zandor.sessionArmed = ballchasing.sessionArmed = true;
            return jsonReply(200, {{"ok", true}});
        }
        if (what == "POST /control/device/approve") {
            std::lock_guard lock(mu);
            deviceApproved = true;
            return jsonReply(200, {{"ok", true}});
        }
        for (WebService* s : {&zandor, &ballchasing}) {
            if (what == "POST /control/" + s->name + "/mode") {
                return setMode(*s, r.body);
            }
            if (what == "POST /control/" + s->name + "/new-day") {
                json quota;
                {
                    std::lock_guard lock(mu);
                    s->passed += kDay;
                    quota = s->Quota();
                }
                log(s->name,
                    "a day passes (control endpoint): " + quota["day"]["used"].dump() + " of "
                        + quota["day"]["max"].dump() + " uploads used today, " + quota["week"]["used"].dump() + " of "
                        + quota["week"]["max"].dump() + " this week");
                return jsonReply(200, {{"ok", true}, {"quota", quota}});
            }
            for (const bool stop : {true, false}) {
                if (what == "POST /control/" + s->name + (stop ? "/stop" : "/start")) {
                    {
                        std::lock_guard lock(mu);
                        s->down = stop;
                    }
                    log(s->name, stop ? "stopped by the control endpoint" : "started by the control endpoint");
                    return jsonReply(200, {{"ok", true}});
                }
            }
        }
        if (what == "POST /control/quit") {
            std::function<void()> quit;
            {
                std::lock_guard lock(mu);
                quit = onQuit;
            }
            if (quit) {
                quit();
            }
            return jsonReply(200, {{"ok", true}});
        }
        return jsonReply(404, {{"error", "unknown control call " + what}});
    });
}

Sandbox::Sandbox(SandboxOptions options)
    : impl(std::make_unique<Impl>(std::move(options)))
{
}

Sandbox::~Sandbox()
{
    // Stop the servers before the state their handlers use goes away.
    impl->control->Stop();
    impl->zandor.server->Stop();
    impl->ballchasing.server->Stop();
    impl->update->Stop();
    impl->replays->Stop();
    impl->psynet.reset();
    impl->epic->Stop();
}

std::vector<std::pair<std::string, std::string>> Sandbox::Environment() const
{
    using config::EnvName;
    const std::string epicBase = impl->epic->BaseURL();
    return {
        {EnvName("EpicWebsiteBase"), epicBase},
        {EnvName("EpicAccountServiceHost"), epicBase},
        {EnvName("EpicOnlineServicesBase"), epicBase},
        {EnvName("PsyNetRpcBase"), impl->psynet->RpcBase()},
        {EnvName("ZandorServiceHost"), impl->zandor.server->BaseURL()},
        {EnvName("BallchasingServiceHost"), impl->ballchasing.server->BaseURL()},
        {EnvName("UpdateServiceHost"), impl->update->BaseURL()},
        {EnvName("EpicLauncherClientId"), FakeEpicServer::kLauncherClientId},
        {EnvName("EpicLauncherClientSecret"), FakeEpicServer::kLauncherClientSecret},
        {EnvName("EosClientId"), FakeEpicServer::kEosClientId},
        {EnvName("EosClientSecret"), FakeEpicServer::kEosClientSecret},
        {EnvName("EosDeploymentId"), FakeEpicServer::kEosDeploymentId},
        {EnvName("PsyNetSigningKey"), std::string(FakePsyNet::kSigningKey)},
        {"SSL_CERT_FILE", impl->tls.caCert},
        {"NO_PROXY", "127.0.0.1,localhost"},
        {"no_proxy", "127.0.0.1,localhost"},
        {"ORBISEND_SANDBOX_CONTROL", ControlURL()},
        {"ORBISEND_SANDBOX_SPKI", spkiPin(impl->tls.serverCert)},
    };
}

std::string Sandbox::Summary() const
{
    const json r = impl->record();
    auto count = [](const json& web) {
        size_t n = 0;
        for (const auto& u : web["uploads"]) {
            n += u["status"] == 201 ? 1 : 0;
        }
        return n;
    };
    std::string out = "sign-in pages: " + std::to_string(r["epic"]["code_pages"].get<int>())
                      + ", EOS tokens: " + std::to_string(r["epic"]["eos_tokens"].get<size_t>())
                      + ", PsyNet sign-ins: " + std::to_string(r["psynet"]["auth_calls"].get<int>())
                      + ", replay downloads: " + std::to_string(r["replays"]["downloads"].size())
                      + ", stored by the maker's service: " + std::to_string(count(r["zandor"]))
                      + ", stored by ballchasing: " + std::to_string(count(r["ballchasing"]))
                      + ", protocol violations: " + std::to_string(r["violations"].size());
    for (const char* service : {"zandor", "ballchasing"}) {
        const json& web = r[service];
        size_t invalid = 0;
        for (const auto& u : web["uploads"]) {
            invalid += u["status"] == 400 ? 1 : 0;
        }
        if (invalid > 0 || web["quota_refused"] != 0 || !web["blocked"].empty()) {
            out += std::string(", refused by ") + service + ": " + std::to_string(invalid) + " not a replay, "
                   + web["quota_refused"].dump() + " over quota, " + std::to_string(web["blocked"].size())
                   + " calls by account mode";
        }
    }
    for (const auto& v : r["violations"]) {
        out += "\n  violation: " + v.get<std::string>();
    }
    return out;
}

std::string Sandbox::ControlURL() const { return impl->control->BaseURL(); }

void Sandbox::OnQuit(std::function<void()> quit)
{
    std::lock_guard lock(impl->mu);
    impl->onQuit = std::move(quit);
}

} // namespace orbisend::sandbox
