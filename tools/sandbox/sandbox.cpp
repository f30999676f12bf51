/*
 * Builds the sandbox's state and services, takes them down again and reports on them. The
 * constructor of Impl makes the TLS files and the match history first, then sets up the servers,
 * and the destructor stops those servers before the state goes away. Logging, violations and
 * remembered secrets share the mutex mu, which each helper locks for itself. Environment and
 * Summary turn the running servers' addresses and the recorded requests into settings and text.
 */
#include "sandbox.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/config/service_settings.h"
#include "sandbox_internal.h"

namespace orbisend::sandbox {

// Compares with the names AccountModeName gives, so the spelling lives in one place. The match is
// exact, including case. A new mode has to join this list as well as the switch below.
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

// The time of day in UTC, without a date, such as "23:00:00".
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

// The base64 SHA-256 of the certificate's public key: what Chromium's
// --ignore-certificate-errors-spki-list takes to trust this one key and nothing else.
std::string spkiPin(const std::string& certFile)
{
    // An empty result stands for a certificate that can't be opened, parsed or encoded.
    std::FILE* f = std::fopen(certFile.c_str(), "r");
    if (f == nullptr) {
        return {};
    }
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (cert == nullptr) {
        return {};
    }
    // A null der makes i2d_PUBKEY allocate the buffer, which is why OPENSSL_free releases it
    // later. The key from X509_get0_pubkey still belongs to cert, so cert is freed only after the
    // encoding.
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
    // The 32 bytes of a SHA-256 become 44 base64 characters. EncodeBlock also writes a closing NUL
    // that its return value doesn't count, so the string is built from the length.
    const int b64Len = EVP_EncodeBlock(b64.data(), md.data(), static_cast<int>(mdLen));
    return std::string(reinterpret_cast<const char*>(b64.data()), static_cast<size_t>(b64Len));
}

// The player's match history: one match an hour apart, newest first, cycling through a few playlists;
// with `invalidReplay`, the oldest match's replay is not a valid replay.
std::vector<WorldMatch> makeWorld(int count, bool invalidReplay)
{
    static constexpr int playlists[] = {11, 10, 13, 0};
    std::vector<WorldMatch> out;
    const long long newest = 1767225600 - 3600; // 2025-12-31 23:00 UTC
    for (int i = 0; i < count; ++i) {
        // Four groups of eight hex digits plus the NUL fill the 33 bytes. The first and last
        // groups to vary are i + 1 and a multiple of i + 7: for i = 0 they are 00000001 and
        // 00007F6C. ReplayId uses the last eight digits, so the length matters.
        char guid[33];
        std::snprintf(
            guid, sizeof guid, "5A4DB0C5%08X%08X%08X", static_cast<unsigned>(i + 1), 0xC0FFEEu, 0x1234u * (i + 7));
        // Each step back is 3660 seconds, so match i = 2 lies 7320 seconds before the newest.
        // Indexes 1, 4, 7 and so on are losses; the playlists repeat after four matches.
        out.push_back({guid, newest - 3600LL * i - 60LL * i, playlists[i % 4], i % 3 != 1});
    }
    if (invalidReplay && !out.empty()) {
        out.back().validReplay = false;
    }
    // Ratings move from the oldest match on, one walk per playlist.
    std::map<int, WorldRating> last;
    // The list is newest first, so the walk runs backwards to let each rating build on the older
    // one. With five matches, index 4 starts playlist 11 with no earlier rating and index 0
    // continues from it.
    for (auto m = out.rbegin(); m != out.rend(); ++m) {
        const auto before = last.find(m->playlist);
        m->rating = nextRating(
            m->playlist, m->won, before == last.end() ? std::nullopt : std::optional<WorldRating>(before->second));
        last[m->playlist] = m->rating;
    }
    return out;
}

} // namespace

Sandbox::Impl::Impl(SandboxOptions o)
    : options(std::move(o))
{
    // Creates stateDir along with the tls folder, so the log file below has a place too.
    std::filesystem::create_directories(options.stateDir + "/tls");
    tls = testing::GenerateTestTls(options.stateDir + "/tls");
    // Appending keeps the lines of earlier runs in the same folder.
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
    ballchasing.groups = true;
    ballchasing.mode = options.ballchasingMode;
    ballchasing.quotaDay = options.ballchasingQuota;
    // A negative week quota means seven times the day's, so 1000 a day gives 7000; an explicit 0
    // stays 0.
    ballchasing.quotaWeek =
        options.ballchasingWeekQuota < 0 ? 7 * options.ballchasingQuota : options.ballchasingWeekQuota;

    // The servers come after tls, world and the two services' fields, which the setup relies on:
    // the replay server, for one, takes its certificate and key from tls.
    setUpEpic();
    setUpReplays();
    setUpPsyNet();
    setUpWebService(zandor);
    setUpWebService(ballchasing);
    if (options.alreadyStored && !world.empty()) {
        // Sent from another computer before the sandbox started: it counts for no quota of today.
        for (WebService* s : {&zandor, &ballchasing}) {
            // The id hashes the service's name together with the GUID, so the name must be set by
            // now and the two services get different ids for one match. Nothing is added to
            // accepted, which is what UsedWithin counts.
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

// Must be called without mu held, as it locks mu to add the line to logLines and the file. If the
// file didn't open, the line still reaches stderr and logLines.
void Sandbox::Impl::log(const std::string& service, const std::string& message)
{
    const std::string line = nowText() + " " + service + ": " + message;
    std::fprintf(stderr, "[sandbox] %s\n", line.c_str());
    std::lock_guard lock(mu);
    logLines.push_back(line);
    if (logFile) {
        // Flushing each line keeps the file current while the sandbox runs.
        logFile << line << '\n' << std::flush;
    }
}

FakeReply Sandbox::Impl::violation(const std::string& service, const std::string& what, FakeReply reply)
{
    // Comes before the lock because log() takes mu itself. The reply is handed back unchanged, so
    // a handler can record the breach and answer in one return statement.
    log(service, "PROTOCOL VIOLATION: " + what);
    std::lock_guard lock(mu);
    violations.push_back(service + ": " + what);
    return reply;
}

void Sandbox::Impl::remember(const std::string& secret)
{
    // An empty value, such as an unset ballchasing token, is left out; the set drops duplicates.
    if (!secret.empty()) {
        std::lock_guard lock(mu);
        secrets.insert(secret);
    }
}

Sandbox::Sandbox(SandboxOptions options)
    : impl(std::make_unique<Impl>(std::move(options)))
{
}

Sandbox::~Sandbox()
{
    // Stop the servers before the state their handlers use goes away; a held download ends first.
    impl->control->Stop();
    // The control server has stopped by now, and the replay server hasn't: releasing first spares
    // a waiting handler the rest of its hold of up to 55 seconds.
    impl->holdReplays(false);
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
    // One fake server stands in for three Epic settings, so they all get the same base address.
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
    // One record is taken at the start and all the figures come from it. It is const, so indexing
    // can't add a missing key: each key read below has to be in what record() returns.
    const json r = impl->record();
    // Counts only uploads answered 201, so refused ones don't show up as stored.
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
        // The refusal part is added only for a service that refused something: an upload answered
        // 400, one over quota or a call blocked by the account mode.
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
    // Replaces any callback set before, under the mutex that guards the shared state.
    std::lock_guard lock(impl->mu);
    impl->onQuit = std::move(quit);
}

} // namespace orbisend::sandbox
