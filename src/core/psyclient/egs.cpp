/*
 * Signs in to Epic's account service and Epic Online Services over HTTP. A launcher token comes
 * from a browser code or a refresh token; its access token buys an exchange code, which in turn
 * buys an EOS token. A Steam ticket, an EOS refresh token or a confirmed device code also lead to
 * an EOS token. Public calls check the settings they need, pass their request through send(), and
 * turn refusals into errors whose quoted reply text is redacted and cut. Tokens are not stored
 * here: the caller carries them from one call to the next.
 */
#include "core/psyclient/egs.h"

#include <condition_variable>
#include <mutex>

#include <openssl/evp.h>

#include "core/common/logger.h"
#include "core/psyclient/egs_json.h"
#include "core/psyclient/lenient_json.h"

namespace orbisend::psyclient {

namespace {

// The /account paths are appended to EpicAccountServiceHost, the /epic ones to
// EpicOnlineServicesBase.
constexpr std::string_view kLauncherTokenPath = "/account/api/oauth/token";
constexpr std::string_view kExchangePath = "/account/api/oauth/exchange";
constexpr std::string_view kEOSTokenPath = "/epic/oauth/v2/token";
constexpr std::string_view kEOSRevokePath = "/epic/oauth/v2/revoke";
constexpr std::string_view kDeviceAuthorizationPath = "/epic/oauth/v2/deviceAuthorization";
constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

// No device code lives this long; the cap only keeps absurd intervals from overflowing the clock.
constexpr std::chrono::milliseconds kLongestPollWait = std::chrono::hours(24);

// Form fields whose values are secrets: the service may echo them in an error message, which would
// carry them into the caller's log.
constexpr std::string_view kSecretFields[] = {
    "code", "refresh_token", "exchange_code", "device_code", "external_auth_token", "token"};

// `text` says what is missing; the setting's name follows it, so the user knows what to supply.
Status Need(std::string_view value, std::string_view text, std::string_view setting)
{
    // An empty setting gets its own code, kNotConfigured, so callers can tell it from a refusal by
    // the service.
    if (!value.empty()) {
        return {};
    }
    return Fail(std::string(text) + " (" + std::string(setting) + ")", egserr::kNotConfigured);
}

// The error code of an Epic error reply: Epic's own "errorCode", else OAuth's "error"; empty when the
// body has neither.
std::string ReplyErrorCode(std::string_view body)
{
    std::string code;
    if (auto parsed = ParseReplyJSON(body)) {
        FieldReader r(*parsed, "error reply");
        r.Text("errorCode", code);
        if (code.empty()) {
            r.Text("error", code);
        }
        // When Finish fails, a code that was already read is dropped too, so the result is the
        // same as for a body that is not JSON.
        if (!r.Finish()) {
            code.clear();
        }
    }
    return code;
}

// Epic's codes and OAuth's for a grant that will never work again, compared by their last part
// ("errors.com.epicgames.account.auth_token.invalid_refresh_token", "errors.com.epicgames.oauth.invalid_grant").
bool SaysGrantIsDead(std::string_view code)
{
    // A plain OAuth code has no dot and is compared whole.
    const size_t dot = code.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? code : code.substr(dot + 1);
    return last == "invalid_grant" || last == "invalid_refresh_token" || last == "expired_refresh_token"
           || last == "refresh_token_expired";
}

// A refusal, marked as a dead grant when the reply's code says so.
std::unexpected<Error> Rejected(std::string text, std::string_view replyCode)
{
    // Each refusal carries kRejected. One for a dead grant is wrapped once more with kGrantRefused
    // and an empty prefix, which is what sets it apart from refusals such as a wrong client.
    Error refusal(std::move(text), egserr::kRejected);
    if (SaysGrantIsDead(replyCode)) {
        return Fail(Error::Wrap("", refusal, egserr::kGrantRefused));
    }
    return Fail(std::move(refusal));
}

// Replaces each secret of plausible length in `text`; short values would mangle ordinary words.
std::string Redact(std::string text, const std::vector<std::string_view>& secrets)
{
    constexpr std::string_view kMark = "[redacted]";
    for (std::string_view secret : secrets) {
        // This also skips empty secrets, which matter here: an empty string is found at every
        // position, so the loop below would keep inserting marks without end. Some callers pass a
        // client secret they have not checked for being set.
        if (secret.size() < 8) {
            continue;
        }
        // The search goes on behind the inserted mark, so the replacement itself is not scanned
        // again.
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMark.size())) {
            text.replace(at, secret.size(), kMark);
        }
    }
    return text;
}

// The views point into `fields` and `clientSecret`, so both must outlive the returned list. A form
// field is covered only if its key is in kSecretFields: a new grant type with another secret field
// needs an entry there.
std::vector<std::string_view> SecretsOf(const std::map<std::string, std::string>& fields, std::string_view clientSecret)
{
    std::vector<std::string_view> out{clientSecret};
    for (std::string_view key : kSecretFields) {
        if (auto it = fields.find(std::string(key)); it != fields.end()) {
            out.push_back(it->second);
        }
    }
    return out;
}

std::chrono::milliseconds PollWait(int64_t intervalSeconds, std::chrono::milliseconds unit)
{
    // A unit of zero or less means no waiting at all, and leaving here keeps the division below
    // from dividing by zero.
    if (unit.count() <= 0) {
        return std::chrono::milliseconds(0);
    }
    // Dividing the cap instead of multiplying the interval avoids the overflow. With a unit of
    // 1000 ms the quotient is 86,400: an interval of 5 gives 5000 ms, and 86,400 or more gives the
    // cap.
    if (intervalSeconds >= kLongestPollWait.count() / unit.count()) {
        return kLongestPollWait;
    }
    return unit * intervalSeconds;
}

} // namespace

std::string EncodeForm(const std::map<std::string, std::string>& fields)
{
    // std::map orders its keys bytewise, which is the order the form is sent in.
    std::string out;
    for (const auto& [key, value] : fields) {
        if (!out.empty()) {
            out += '&';
        }
        out += QueryEscape(key);
        out += '=';
        out += QueryEscape(value);
    }
    return out;
}

std::string BasicAuthorization(std::string_view id, std::string_view secret)
{
    std::string plain;
    plain.reserve(id.size() + 1 + secret.size());
    plain.append(id).append(":").append(secret);
    // Base64 writes four characters for each started group of three bytes, and EVP_EncodeBlock
    // adds a NUL, hence the extra one. "id:pw" has 5 bytes, so the buffer is 4 * 2 + 1 = 9.
    std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                  reinterpret_cast<const unsigned char*>(plain.data()),
                                  static_cast<int>(plain.size()));
    // The returned length leaves out the NUL, so this cuts it off; otherwise it would end up in
    // the header.
    encoded.resize(static_cast<size_t>(n));
    return "Basic " + encoded;
}

// A client given in the options is shared with the caller; without one, a default HttpClient is
// made. The last initialiser reads the member `options`, not the moved-from parameter, so
// `options` must be declared before `client` in the class.
EGS::EGS(config::ServiceSettings serviceSettings, EGSOptions egsOptions)
    : settings(std::move(serviceSettings))
    , options(std::move(egsOptions))
    , client(options.client ? options.client : std::make_shared<const HttpClient>())
{
}

Result<std::string> EGS::GetAuthURL() const
{
    if (auto ok = Need(settings.EpicWebsiteBase, "Epic website address is not configured", "EpicWebsiteBase"); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = Need(settings.EpicLauncherClientId,
                       "Epic launcher client credentials are not configured",
                       "EpicLauncherClientId");
        !ok) {
        return std::unexpected(ok.error());
    }
    const std::string base = config::ServiceBaseURL(settings.EpicWebsiteBase);
    const std::string redirect =
        base + "/id/api/redirect?clientId=" + settings.EpicLauncherClientId + "&responseType=code";
    // The redirect address is itself a query value, so it is escaped as a whole. Unescaped, its
    // "&responseType=code" would become a parameter of the login page instead.
    return base + "/id/login?redirectUrl=" + QueryEscape(redirect);
}

Result<TokenResponse> EGS::AuthenticateWithCode(std::string_view code, std::stop_token stop) const
{
    return requestToken({{"grant_type", "authorization_code"}, {"token_type", "eg1"}, {"code", std::string(code)}},
                        std::move(stop));
}

Result<TokenResponse> EGS::AuthenticateWithRefreshToken(std::string_view refreshToken, std::stop_token stop) const
{
    return requestToken(
        {{"grant_type", "refresh_token"}, {"token_type", "eg1"}, {"refresh_token", std::string(refreshToken)}},
        std::move(stop));
}

Result<TokenResponse> EGS::requestToken(const Form& fields, std::stop_token stop) const
{
    // Nothing is sent until all the settings are present. When several are empty, the first in
    // this list is the one reported.
    for (auto ok : {Need(settings.EpicAccountServiceHost,
                         "Epic account service address is not configured",
                         "EpicAccountServiceHost"),
                    Need(settings.EpicLauncherClientId,
                         "Epic launcher client credentials are not configured",
                         "EpicLauncherClientId"),
                    Need(settings.EpicLauncherClientSecret,
                         "Epic launcher client credentials are not configured",
                         "EpicLauncherClientSecret")}) {
        if (!ok) {
            return std::unexpected(ok.error());
        }
    }
    auto response = send({
        .method = "POST",
        .url = config::ServiceBaseURL(settings.EpicAccountServiceHost) + std::string(kLauncherTokenPath),
        .headers = {{"Content-Type", std::string(kFormContentType)},
                    {"User-Agent", std::string(kEGSUserAgent)},
                    {"Authorization",
                     BasicAuthorization(settings.EpicLauncherClientId, settings.EpicLauncherClientSecret)}},
        .body = EncodeForm(fields),
        .stop = std::move(stop),
    });
    if (!response) {
        return std::unexpected(response.error());
    }
    // The body is decoded as a token whatever the status, so a reply that is not JSON at all fails
    // as unparseable even when it is an error reply.
    auto token = ParseTokenResponse(response->body);
    if (!token) {
        return Fail(Error::Wrap("failed to parse response: ", token.error()));
    }
    // Only 200 hands out the token. With any other status the decoded token is ignored, and the
    // same body is read again below for its error fields.
    if (response->status == 200) {
        return token;
    }
    std::string errorCode;
    std::string errorMessage;
    if (auto parsed = ParseReplyJSON(response->body)) {
        FieldReader r(*parsed, "error reply");
        r.Text("errorCode", errorCode);
        r.Text("errorMessage", errorMessage);
        // Both fields are dropped together, so the message never mixes a good value with one from
        // a reply that could not be read properly.
        if (!r.Finish()) {
            errorCode.clear();
            errorMessage.clear();
        }
    }
    // The secrets are views into `fields`, which the caller keeps alive for the whole call.
    const auto secrets = SecretsOf(fields, settings.EpicLauncherClientSecret);
    // Redaction comes before cutting: a secret cut in half would no longer match and its first
    // part would stay in the message. The error code is passed on unredacted because Rejected
    // compares its exact text.
    return Rejected("authentication failed: " + std::to_string(response->status) + ", " + Redact(errorCode, secrets)
                        + " - " + log::CutOutsideText(Redact(errorMessage, secrets)),
                    errorCode);
}

Result<std::string> EGS::GetExchangeCode(std::string_view accessToken, std::stop_token stop) const
{
    if (auto ok = Need(settings.EpicAccountServiceHost,
                       "Epic account service address is not configured",
                       "EpicAccountServiceHost");
        !ok) {
        return std::unexpected(ok.error());
    }
    auto response = send({
        .method = "GET",
        .url = config::ServiceBaseURL(settings.EpicAccountServiceHost) + std::string(kExchangePath),
        .headers = {{"Authorization", "bearer " + std::string(accessToken)},
                    {"User-Agent", std::string(kEGSUserAgent)}},
        .stop = std::move(stop),
    });
    if (!response) {
        return std::unexpected(response.error());
    }
    if (response->status != 200) {
        // The access token travels in a header rather than a form, so SecretsOf would not find it
        // and it is listed by hand. The launcher secret is not checked in this call and may be
        // empty, which Redact tolerates.
        return Fail("unexpected status code " + response->statusLine + ": "
                        + log::CutOutsideText(Redact(response->body, {accessToken, settings.EpicLauncherClientSecret})),
                    egserr::kRejected);
    }
    std::string code;
    auto parsed = ParseReplyJSON(response->body);
    if (!parsed) {
        return Fail(Error::Wrap("failed to parse response: ", parsed.error()));
    }
    FieldReader r(*parsed, "exchange reply");
    r.Text("code", code);
    if (auto ok = r.Finish(); !ok) {
        return Fail(Error::Wrap("failed to parse response: ", ok.error()));
    }
    return code;
}

Result<EOSTokenResponse> EGS::ExchangeEOSToken(std::string_view exchangeCode, std::stop_token stop) const
{
    return requestEOSToken({{"grant_type", "exchange_code"}, {"exchange_code", std::string(exchangeCode)}},
                           std::move(stop));
}

Result<EOSTokenResponse> EGS::ExchangeEOSTokenFromSteam(std::string_view sessionTicket) const
{
    // No stop token is passed, so the caller cannot interrupt this request; send() still gives it
    // the configured timeout. The same holds for RefreshEOSToken.
    return requestEOSToken({{"grant_type", "external_auth"},
                            {"external_auth_type", "steam_session_ticket"},
                            {"external_auth_token", std::string(sessionTicket)}});
}

Result<EOSTokenResponse> EGS::RefreshEOSToken(std::string_view refreshToken) const
{
    return requestEOSToken({{"grant_type", "refresh_token"}, {"refresh_token", std::string(refreshToken)}});
}

// Shared by requestEOSToken and WaitForDeviceAuthorization, so the check made before polling
// starts is the same one each poll would make.
Status EGS::checkEOSTokenSettings() const
{
    for (auto ok : {Need(settings.EpicOnlineServicesBase,
                         "Epic Online Services address is not configured",
                         "EpicOnlineServicesBase"),
                    Need(settings.EosClientId, "EOS client credentials are not configured", "EosClientId"),
                    Need(settings.EosClientSecret, "EOS client credentials are not configured", "EosClientSecret"),
                    Need(settings.EosDeploymentId, "EOS deployment is not configured", "EosDeploymentId")}) {
        if (!ok) {
            return ok;
        }
    }
    return {};
}

Result<EOSTokenResponse> EGS::requestEOSToken(Form fields, std::stop_token stop) const
{
    if (auto ok = checkEOSTokenSettings(); !ok) {
        return std::unexpected(ok.error());
    }
    // The form is taken by value, so these two common fields can be added without changing the
    // caller's copy. An entry already stored under either key is overwritten.
    fields["deployment_id"] = settings.EosDeploymentId;
    fields["scope"] = "basic_profile";
    auto response = send({
        .method = "POST",
        .url = config::ServiceBaseURL(settings.EpicOnlineServicesBase) + std::string(kEOSTokenPath),
        .headers = {{"Content-Type", std::string(kFormContentType)},
                    {"Authorization", BasicAuthorization(settings.EosClientId, settings.EosClientSecret)},
                    {"User-Agent", std::string(kEGSUserAgent)}},
        .body = EncodeForm(fields),
        .stop = std::move(stop),
    });
    if (!response) {
        return std::unexpected(response.error());
    }
    // Unlike requestToken, this looks at the status before decoding, so an error page that is not
    // JSON is still reported with its status line.
    if (response->status != 200) {
        // ReplyErrorCode gets the raw body, because a redacted or cut one might no longer parse
        // and a dead grant would then pass for an ordinary refusal.
        return Rejected("unexpected status code " + response->statusLine + ": "
                            + log::CutOutsideText(Redact(response->body, SecretsOf(fields, settings.EosClientSecret))),
                        ReplyErrorCode(response->body));
    }
    auto token = ParseEOSTokenResponse(response->body);
    if (!token) {
        return Fail(Error::Wrap("failed to parse response: ", token.error()));
    }
    return token;
}

Status EGS::RevokeEOSToken(std::string_view token) const
{
    // Only the address is required: the request carries the token in its form and no client
    // credentials.
    if (auto ok = Need(settings.EpicOnlineServicesBase,
                       "Epic Online Services address is not configured",
                       "EpicOnlineServicesBase");
        !ok) {
        return ok;
    }
    // BodyUse::Ignored changes only the wording of an error. A reply whose body cannot be read
    // still fails, but as a failed send.
    auto response = send(
        {
            .method = "POST",
            .url = config::ServiceBaseURL(settings.EpicOnlineServicesBase) + std::string(kEOSRevokePath),
            .headers = {{"Content-Type", std::string(kFormContentType)}, {"User-Agent", std::string(kEGSUserAgent)}},
            .body = EncodeForm({{"token", std::string(token)}}),
        },
        BodyUse::Ignored);
    if (!response) {
        return std::unexpected(response.error());
    }
    // Success here is 204 (No Content) alone, so even a 200 counts as a refusal. The body is not
    // quoted, which is why nothing is redacted.
    if (response->status != 204) {
        return Fail("unexpected status code: " + response->statusLine, egserr::kRejected);
    }
    return {};
}

Result<DeviceAuthResponse> EGS::AuthenticateWithDevice() const
{
    // The request sends the client id alone. The secret and the deployment id are not checked
    // until WaitForDeviceAuthorization, which needs them for its token requests.
    for (auto ok : {Need(settings.EpicOnlineServicesBase,
                         "Epic Online Services address is not configured",
                         "EpicOnlineServicesBase"),
                    Need(settings.EosClientId, "EOS client credentials are not configured", "EosClientId")}) {
        if (!ok) {
            return std::unexpected(ok.error());
        }
    }
    auto response = send({
        .method = "POST",
        .url = config::ServiceBaseURL(settings.EpicOnlineServicesBase) + std::string(kDeviceAuthorizationPath),
        .headers = {{"Content-Type", std::string(kFormContentType)}, {"User-Agent", std::string(kEGSUserAgent)}},
        // A valid client id is letters and digits only, so escaping it changes nothing; it guards the
        // form against a malformed setting.
        .body = "client_id=" + QueryEscape(settings.EosClientId),
    });
    if (!response) {
        return std::unexpected(response.error());
    }
    if (response->status != 200) {
        return Fail("unexpected status code " + response->statusLine + ": "
                        + log::CutOutsideText(Redact(response->body, {settings.EosClientSecret})),
                    egserr::kRejected);
    }
    // The parsed reply is what WaitForDeviceAuthorization takes: it uses the device code, the
    // lifetime and the polling interval.
    auto device = ParseDeviceAuthResponse(response->body);
    if (!device) {
        return Fail(Error::Wrap("failed to parse response: ", device.error()));
    }
    return device;
}

Result<EOSTokenResponse> EGS::WaitForDeviceAuthorization(const DeviceAuthResponse& device, std::stop_token stop) const
{
    // Every poll would fail without sending anything: say so now instead of after the whole lifetime.
    if (auto ok = checkEOSTokenSettings(); !ok) {
        return std::unexpected(ok.error());
    }
    // A zero or negative interval is replaced by the default, which also keeps the next line from
    // dividing by zero.
    const int64_t interval = device.Interval > 0 ? device.Interval : kDefaultDeviceIntervalSeconds;
    // The lifetime is counted in polls, not measured by the clock: 600 seconds at an interval of
    // 10 give 60 polls, and the time the requests take comes on top. A lifetime shorter than one
    // interval gives no poll and an immediate time-out.
    const int64_t attempts = device.ExpiresIn / interval;
    // The unit scales only the pause, not the number of polls, so a small unit runs the same
    // sequence faster.
    const std::chrono::milliseconds wait = PollWait(interval, options.intervalUnit);
    for (int64_t attempt = 0; attempt < attempts; ++attempt) {
        // The poll below is not given the stop token, so a stop during a request is noticed only
        // after that request returns.
        if (stop.stop_requested()) {
            return Fail("device authorization canceled", errc::kCanceled);
        }
        // Any failure (not confirmed yet, refused, network, time-out) only means: try again later.
        auto token = requestEOSToken({{"grant_type", "device_code"}, {"device_code", device.DeviceCode}});
        // A token that arrives is returned even if a stop was requested meanwhile.
        if (token) {
            return token;
        }
        // The pause also follows the last failed poll, so the time-out is reported one interval
        // after it.
        if (!sleepFor(wait, stop)) {
            return Fail("device authorization canceled", errc::kCanceled);
        }
    }
    return Fail("device authorization timed out", egserr::kDeviceTimedOut);
}

Result<HttpResponse> EGS::send(HttpRequest request, BodyUse body) const
{
    // The request is a copy, so the timeout can be set here for all callers; a value they put in
    // would be overwritten.
    request.timeout = options.requestTimeout;
    auto response = client->Do(request);
    if (!response) {
        const Error& e = response.error();
        // The prefix names the stage that failed, and the cause is wrapped rather than replaced. A
        // read failure gets its own wording only when the caller wants the body; everything else
        // counts as a failed send.
        if (e.Is(httperr::kInvalidRequest)) {
            return Fail(Error::Wrap("failed to create request: ", e));
        }
        if (e.Is(httperr::kReadFailed) && body == BodyUse::Read) {
            return Fail(Error::Wrap("failed to read response: ", e));
        }
        return Fail(Error::Wrap("failed to send request: ", e));
    }
    return response;
}

bool EGS::sleepFor(std::chrono::milliseconds duration, std::stop_token stop) const
{
    // A supplied sleep function replaces the real wait entirely. It must follow the same contract:
    // return false when the stop cut the wait short, because the polling loop takes false as a
    // cancellation.
    if (options.sleep) {
        return options.sleep(duration, stop);
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so a spurious wake-up does not shorten the pause. Only the
    // elapsed time or the stop ends it, and a stop requested beforehand ends it at once.
    cv.wait_for(lock, stop, duration, [] { return false; });
    // The token is asked instead of using the wait's result, so a stop that arrives just as the
    // time runs out still counts as a cancellation.
    return !stop.stop_requested();
}

} // namespace orbisend::psyclient
