/*
 * Plays Epic's account website, launcher account service and online services from one local HTTP
 * server, so that a sign-in can run against fixed credentials and codes. Requests go through a
 * single router that picks a handler by method and path. The codes chain the steps: the redirect
 * page gives an authorization code, the launcher token endpoint takes it, the exchange endpoint
 * gives an exchange code, and the EOS token endpoint takes that one. The device flow instead
 * starts at its own endpoint and polls the EOS token endpoint. Tests steer pending polls, timing
 * and rejected refresh tokens through setters, which share one mutex with the handlers.
 */
#include "support/fake_epic.h"

#include <chrono>
#include <ctime>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace orbisend::testing {

namespace {

std::string Base64(const std::string& in)
{
    // Base64 makes four characters of every three bytes begun, and EVP_EncodeBlock adds a
    // terminating NUL, hence the extra byte. Five input bytes need 4 * 2 + 1 = 9; the call returns
    // 8, and the resize drops the NUL.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()),
                                  static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string Basic(const char* id, const char* secret) { return "Basic " + Base64(std::string(id) + ":" + secret); }

// RFC 3339 in UTC with milliseconds, as Epic writes its expiry times.
std::string TimeIn(std::chrono::seconds fromNow)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + fromNow);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[40];
    // The milliseconds are a literal .000, since time_t carries whole seconds only.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return buf;
}

FakeReply Json(int status, const nlohmann::json& body) { return FakeReply{.status = status, .body = body.dump()}; }

// The numeric code is derived from the HTTP status alone, 401 giving 1401, so two errors with the
// same status differ only in errorCode and message.
FakeReply EpicError(int status, const std::string& code, const std::string& message)
{
    return Json(status,
                {{"errorCode", code},
                 {"errorMessage", message},
                 {"messageVars", nlohmann::json::array()},
                 {"numericErrorCode", 1000 + status},
                 {"originatingService", "com.epicgames.account.public"},
                 {"intent", "prod"}});
}

// A missing field and an empty one both come back as an empty string, so callers need just one
// check for the two.
std::string FormValue(const std::map<std::string, std::string>& form, const std::string& key)
{
    auto it = form.find(key);
    return it == form.end() ? std::string() : it->second;
}

} // namespace

FakeEpicServer::FakeEpicServer(std::optional<Tls> tls)
    : FakeHttpServer(std::move(tls))
{
    // The handler captures this, so the server object has to stay at its address and outlive every
    // request.
    SetFallback([this](const RecordedRequest& request) { return route(request); });
}

// Stops the server here and not only in the base class: the mutex and the other members that
// route() uses are destroyed before the base destructor runs, and a request still being served
// would touch them.
FakeEpicServer::~FakeEpicServer() { Stop(); }

config::ServiceSettings FakeEpicServer::Settings() const
{
    // All three services get the same base address, so route() can tell them apart only by path.
    // The client ids, secrets and deployment are the same constants that the handlers compare
    // against.
    config::ServiceSettings s;
    s.EpicWebsiteBase = BaseURL();
    s.EpicAccountServiceHost = BaseURL();
    s.EpicOnlineServicesBase = BaseURL();
    s.EpicLauncherClientId = kLauncherClientId;
    s.EpicLauncherClientSecret = kLauncherClientSecret;
    s.EosClientId = kEosClientId;
    s.EosClientSecret = kEosClientSecret;
    s.EosDeploymentId = kEosDeploymentId;
    return s;
}

void FakeEpicServer::SetDevicePendingPolls(int polls)
{
    std::lock_guard lock(stateMu);
    devicePendingPolls = polls;
    // Restarts the count, so the new number applies in full even if a test has polled before.
    devicePolls = 0;
}

// These values are only reported in the device authorization reply. The token endpoint does not
// enforce them: a late or hurried poll is answered like any other.
void FakeEpicServer::SetDeviceTiming(long long expiresIn, long long interval)
{
    std::lock_guard lock(stateMu);
    deviceExpiresIn = expiresIn;
    deviceInterval = interval;
}

void FakeEpicServer::RejectRefreshToken(const std::string& token)
{
    std::lock_guard lock(stateMu);
    // Launcher and EOS refreshes both look in this set, and a token put in stays rejected for the
    // life of the server.
    rejectedRefreshTokens.insert(token);
}

FakeReply FakeEpicServer::route(const RecordedRequest& request)
{
    // Both must match exactly, so a known path with the wrong method falls through to the 404 at
    // the end.
    const auto is = [&](const char* method, const char* path) {
        return request.method == method && request.path == path;
    };
    if (is("POST", "/account/api/oauth/token")) {
        return launcherToken(request);
    }
    if (is("GET", "/account/api/oauth/exchange")) {
        return exchange(request);
    }
    if (is("POST", "/epic/oauth/v2/token")) {
        return eosToken(request);
    }
    if (is("POST", "/epic/oauth/v2/revoke")) {
        // Only the presence of a token is checked. Revoking does not add it to
        // rejectedRefreshTokens, so a later refresh with it still succeeds; a test that wants a
        // refusal calls RejectRefreshToken.
        if (FormValue(request.Form(), "token").empty()) {
            return EpicError(400, "errors.com.epicgames.oauth.invalid_request", "token is required");
        }
        return FakeReply{.status = 204, .contentType = ""};
    }
    if (is("POST", "/epic/oauth/v2/deviceAuthorization")) {
        return deviceAuthorization(request);
    }
    if (is("GET", "/id/login")) {
        // A browser that is signed in already goes straight on to the redirect target.
        auto it = request.query.find("redirectUrl");
        if (it == request.query.end()) {
            return FakeReply{.status = 400, .body = "missing redirectUrl", .contentType = "text/plain"};
        }
        return FakeReply{.status = 302, .contentType = "text/plain", .headers = {{"Location", it->second}}};
    }
    if (is("GET", "/id/api/redirect")) {
        return redirectPage(request);
    }
    return EpicError(
        404, "errors.com.epicgames.common.not_found", "Sorry the resource you were trying to find could not be found");
}

FakeReply FakeEpicServer::launcherToken(const RecordedRequest& request)
{
    // Header() gives an optional, and an empty one is unequal to any string, so a request without
    // the header gets the 401 too.
    if (request.Header("Authorization") != Basic(kLauncherClientId, kLauncherClientSecret)) {
        return EpicError(401,
                         "errors.com.epicgames.account.invalid_client_credentials",
                         "Sorry the client credentials you are using are invalid");
    }
    const auto form = request.Form();
    const std::string grant = FormValue(form, "grant_type");
    if (grant == "authorization_code") {
        if (FormValue(form, "code") != kAuthorizationCode) {
            return EpicError(400,
                             "errors.com.epicgames.account.oauth.authorization_code_not_found",
                             "Sorry the authorization code you supplied was not found. It is possible that it was no "
                             "longer valid");
        }
    } else if (grant == "refresh_token") {
        const std::string token = FormValue(form, "refresh_token");
        // Held until the end of this branch, so it is released before the block below locks the
        // same mutex to number the token.
        std::lock_guard lock(stateMu);
        // Any non-empty token that was not rejected is accepted, whether or not this server issued
        // it. Tests can therefore seed a made-up token.
        if (token.empty() || rejectedRefreshTokens.contains(token)) {
            return EpicError(400,
                             "errors.com.epicgames.account.auth_token.invalid_refresh_token",
                             "Sorry the refresh token '" + token + "' is invalid");
        }
    } else {
        return EpicError(
            400, "errors.com.epicgames.common.oauth.unsupported_grant_type", "Unsupported grant type: " + grant);
    }
    int n;
    {
        std::lock_guard lock(stateMu);
        // The number is copied under the lock, so simultaneous requests get different tokens. The
        // EOS endpoint uses the same counter: after egs-access-4 the next EOS token is
        // eos-access-5.
        n = ++issued;
    }
    // Each lifetime is given twice, in seconds and as a time, and the two must agree: 2 hours is
    // 7200 seconds, 552 hours is 1987200.
    return Json(200,
                {{"access_token", "egs-access-" + std::to_string(n)},
                 {"expires_in", 7200},
                 {"expires_at", TimeIn(std::chrono::hours(2))},
                 {"token_type", "bearer"},
                 {"refresh_token", "egs-refresh-" + std::to_string(n)},
                 {"refresh_expires", 1987200},
                 {"refresh_expires_at", TimeIn(std::chrono::hours(552))},
                 {"account_id", kAccountId},
                 {"client_id", kLauncherClientId},
                 {"internal_client", true},
                 {"client_service", "launcher"},
                 {"displayName", kDisplayName},
                 {"app", "launcher"},
                 {"in_app_id", kAccountId},
                 {"device_id", "fakedevice0123456789abcdef012345"}});
}

FakeReply FakeEpicServer::exchange(const RecordedRequest& request)
{
    const std::string auth = request.Header("Authorization").value_or("");
    // "bearer " is seven characters long, so a size of 7 means that the token itself is missing.
    // The prefix is case-sensitive, and the token's value is not compared with those issued.
    if (!auth.starts_with("bearer ") || auth.size() == 7) {
        return EpicError(401,
                         "errors.com.epicgames.common.authentication.authentication_failed",
                         "Authentication failed for /account/api/oauth/exchange");
    }
    return Json(200, {{"expiresInSeconds", 300}, {"code", kExchangeCode}, {"creatingClientId", kLauncherClientId}});
}

FakeReply FakeEpicServer::eosToken(const RecordedRequest& request)
{
    // The client is checked first, then the deployment, then the grant, so a request with several
    // faults reports the earliest of them.
    if (request.Header("Authorization") != Basic(kEosClientId, kEosClientSecret)) {
        return EpicError(401, "errors.com.epicgames.oauth.invalid_client", "Invalid client credentials");
    }
    const auto form = request.Form();
    if (FormValue(form, "deployment_id") != kEosDeploymentId) {
        return EpicError(400, "errors.com.epicgames.oauth.invalid_request", "Unknown deployment");
    }
    const std::string grant = FormValue(form, "grant_type");
    if (grant == "exchange_code") {
        if (FormValue(form, "exchange_code") != kExchangeCode) {
            return EpicError(400, "errors.com.epicgames.oauth.invalid_grant", "Exchange code is not valid");
        }
    } else if (grant == "refresh_token") {
        const std::string token = FormValue(form, "refresh_token");
        std::lock_guard lock(stateMu);
        if (token.empty() || rejectedRefreshTokens.contains(token)) {
            return EpicError(400, "errors.com.epicgames.oauth.invalid_grant", "Refresh token is not valid");
        }
    } else if (grant == "device_code") {
        if (FormValue(form, "device_code") != kDeviceCode) {
            return EpicError(400, "errors.com.epicgames.account.oauth.device_code_not_found", "Device code not found");
        }
        std::lock_guard lock(stateMu);
        // The old count is compared and then raised. With two pending polls, counts 0 and 1 are
        // answered as pending and the third poll gets tokens. A wrong device code has returned by
        // now and uses up no poll.
        if (devicePolls++ < devicePendingPolls) {
            return EpicError(400,
                             "errors.com.epicgames.account.oauth.authorization_pending",
                             "The authorization server request is still pending as the end user has yet to visit "
                             "and enter the verification code.");
        }
    } else if (grant != "external_auth") {
        // external_auth is let through with no check of its own, so past the client and deployment
        // checks it always yields tokens.
        return EpicError(400, "errors.com.epicgames.oauth.unsupported_grant_type", "Unsupported grant type");
    }
    int n;
    {
        std::lock_guard lock(stateMu);
        n = ++issued;
    }
    return Json(200,
                {{"access_token", "eos-access-" + std::to_string(n)},
                 {"token_type", "bearer"},
                 {"expires_at", TimeIn(std::chrono::hours(2))},
                 {"expires_in", 7200},
                 {"refresh_token", "eos-refresh-" + std::to_string(n)},
                 {"refresh_expires_at", TimeIn(std::chrono::hours(8))},
                 {"refresh_expires_in", 28800},
                 {"id_token", "eos-id-" + std::to_string(n)},
                 {"scope", "basic_profile"},
                 {"client_id", kEosClientId},
                 {"application_id", "fakeapplicationid0123456789abcde"},
                 {"account_id", kAccountId},
                 {"selected_account_id", kAccountId},
                 {"merged_accounts", nlohmann::json::array()},
                 {"acr", "urn:epic:loa:aal1"},
                 {"auth_time", TimeIn(std::chrono::seconds(0))}});
}

FakeReply FakeEpicServer::deviceAuthorization(const RecordedRequest& request)
{
    // The client is identified by a form field here, not by the Authorization header as at the
    // token endpoint.
    if (FormValue(request.Form(), "client_id") != kEosClientId) {
        return EpicError(400, "errors.com.epicgames.oauth.invalid_client", "Unknown client");
    }
    // Covers both timing values, so a reply never mixes the old lifetime with a new interval while
    // SetDeviceTiming runs.
    std::lock_guard lock(stateMu);
    return Json(200,
                {{"user_code", kUserCode},
                 {"device_code", kDeviceCode},
                 {"verification_uri", BaseURL() + "/activate"},
                 {"verification_uri_complete", BaseURL() + "/activate?userCode=" + kUserCode},
                 {"prompt", "login"},
                 {"expires_in", deviceExpiresIn},
                 {"interval", deviceInterval},
                 {"client_id", kEosClientId}});
}

FakeReply FakeEpicServer::redirectPage(const RecordedRequest& request)
{
    // The launcher's client id must be in the query; a missing one and a wrong one get the same
    // error. The code returned is the constant that launcherToken() accepts, and it can be used
    // any number of times.
    auto id = request.query.find("clientId");
    if (id == request.query.end() || id->second != kLauncherClientId) {
        return EpicError(400, "errors.com.epicgames.account.oauth.invalid_client", "Unknown client");
    }
    return Json(200,
                {{"warning", "Do not share this code with any 3rd party service."},
                 {"redirectUrl", BaseURL() + "/id/login"},
                 {"authorizationCode", kAuthorizationCode},
                 {"exchangeCode", nullptr},
                 {"sid", nullptr}});
}

} // namespace orbisend::testing
