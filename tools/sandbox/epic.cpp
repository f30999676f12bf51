/*
 * Sets up the fake Epic site: sign-in page, device activation page and the OAuth endpoints. The
 * OAuth handlers first check the form of the request, recording a violation if it is wrong, then
 * apply the sandbox's own state, and leave the normal answer to epic->Default. Access tokens noted
 * by tokenIssued are what the exchange endpoint and PsyNet's ticket check later accept, and
 * refreshRefusal enforces a sign-out elsewhere. Device approval is a single flag, cleared when a
 * new code is handed out and again after a successful device sign-in.
 */
#include "sandbox_internal.h"

namespace orbisend::sandbox {

namespace {

constexpr const char* kEpicUserAgent =
    "UELauncher/11.0.1-14907503+++Portal+Release-Live Windows/10.0.19041.1.256.64bit";
constexpr const char* kFormType = "application/x-www-form-urlencoded";

// A missing key and an empty value both come back as an empty string, so callers that compare with
// a required value refuse both alike.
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

} // namespace

FakeReply Sandbox::Impl::epicError(int status, const std::string& code, const std::string& message)
{
    return jsonReply(status, {{"errorCode", code}, {"errorMessage", message}, {"numericErrorCode", 1000 + status}});
}

// Returns a description of the first deviation, or nullopt when the headers are as expected.
// Callers use the text twice, in the recorded violation and in the error reply.
std::optional<std::string> Sandbox::Impl::epicBreach(const RecordedRequest& r, bool post)
{
    // Counting the headers catches a User-Agent sent twice, where comparing one value could still
    // succeed.
    if (r.HeaderCount("User-Agent") != 1 || r.Header("User-Agent") != kEpicUserAgent) {
        return "User-Agent is \"" + r.Header("User-Agent").value_or("") + "\"";
    }
    // The comparison is exact: a missing header fails, and so does the form type followed by ";
    // charset=utf-8". The GET caller passes post = false and skips it.
    if (post && r.Header("Content-Type") != kFormType) {
        return "Content-Type is \"" + r.Header("Content-Type").value_or("") + "\"";
    }
    return std::nullopt;
}

// Passes the reply on unchanged and, for a 200, notes the tokens in it. eos picks the set: EOS
// access tokens are later accepted as PsyNet tickets, launcher tokens by the exchange endpoint. A
// refusal is only logged.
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
        if (body.contains("refresh_token")) {
            // Added whether or not a cut-off is in force. The set is emptied when one begins, so
            // what it holds during a cut-off was issued after it.
            refreshIssuedSinceCutOff.insert(body["refresh_token"].get<std::string>());
        }
        (eos ? issuedEOSAccess : issuedLauncherAccess).insert(body.at("access_token").get<std::string>());
    } catch (const json::exception&) {
    }
    log(service, std::string(eos ? "EOS" : "launcher") + " token issued");
    return reply;
}

// Returns the refusal to send, or nullopt to let the request go on. Grants other than
// refresh_token are never refused here, so a user who was signed out can still sign in afresh.
std::optional<FakeReply> Sandbox::Impl::refreshRefusal(const std::map<std::string, std::string>& form)
{
    if (formValue(form, "grant_type") != "refresh_token") {
        return std::nullopt;
    }
    {
        std::lock_guard lock(mu);
        // Before any cut-off every refresh token passes; afterwards just those issued since.
        if (!refreshCutOff || refreshIssuedSinceCutOff.contains(formValue(form, "refresh_token"))) {
            return std::nullopt;
        }
    }
    log("epic", "refresh token refused: the account signed in elsewhere since it was issued");
    return epicError(
        400, "errors.com.epicgames.account.auth_token.invalid_refresh_token", "Sorry the refresh token is invalid");
}

FakeReply Sandbox::Impl::loginPage(const RecordedRequest& r)
{
    // Compared as plain text, so parameter order and spelling count: the same address with
    // responseType before clientId is a violation.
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
        // redirect equals the expected address at this point, so this can only lead to the
        // sandbox's own code page.
        return FakeReply{.status = 302, .contentType = "text/plain", .headers = {{"Location", redirect}}};
    }
    // The form sends clientId and responseType=code by GET to /id/api/redirect, the same request
    // that the automatic redirect leads to. The button has no name and so adds nothing to the
    // query.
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

// Serves both methods: GET shows the form, POST checks the code. A wrong code falls through to the
// same form with a message and status 400.
FakeReply Sandbox::Impl::activatePage(const RecordedRequest& r)
{
    std::string message;
    if (r.method == "POST") {
        const std::string code = formValue(r.Form(), "user_code");
        if (code == FakeEpicServer::kUserCode) {
            {
                std::lock_guard lock(mu);
                // Just sets the flag; the waiting client learns of it at its next device_code poll
                // of the EOS token endpoint.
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
    // The value comes from the address and lands inside a quoted attribute; without htmlEscape a
    // quote in it would end the attribute.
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
        // Refusals come before Default, so a refused refresh never reaches the fake's own token
        // handling.
        if (auto refused = refreshRefusal(r.Form())) {
            return *refused;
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
            // The prefix "bearer " is seven characters and matched in lower case; the rest has to
            // be a launcher token noted by tokenIssued. An EOS access token goes into the other
            // set and gets 401 here.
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
        if (auto refused = refreshRefusal(form)) {
            return *refused;
        }
        if (formValue(form, "grant_type") == "device_code") {
            // A unique_lock, because it has to be released before log is called. The polling
            // client gets authorization_pending until the flag is set.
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
        // Cleared only after a 200, so an approval survives a poll that Default refuses.
        if (reply.status == 200 && formValue(form, "grant_type") == "device_code") {
            std::lock_guard lock(mu);
            deviceApproved = false; // one approval signs in once
        }
        return reply;
    });
    // Revocation and device authorization come from a public client: a well-formed form, no credentials.
    const auto publicClientViolation = [this](const RecordedRequest& r,
                                              const std::string& what) -> std::optional<FakeReply> {
        if (auto breach = epicBreach(r, true)) {
            return violation(
                "epic", what + ": " + *breach, epicError(400, "errors.com.epicgames.common.invalid_request", *breach));
        }
        if (r.Header("Authorization")) {
            return violation("epic",
                             what + " carries an Authorization header",
                             epicError(400, "errors.com.epicgames.common.invalid_request", "no credentials expected"));
        }
        return std::nullopt;
    };
    // The check is captured by value: handlers run after setUpEpic has returned, when the local
    // lambda no longer exists.
    epic->Override("POST", "/epic/oauth/v2/revoke", [this, publicClientViolation](const RecordedRequest& r) {
        if (auto refused = publicClientViolation(r, "revocation")) {
            return *refused;
        }
        log("epic", "token revoked");
        return epic->Default(r);
    });
    epic->Override(
        "POST", "/epic/oauth/v2/deviceAuthorization", [this, publicClientViolation](const RecordedRequest& r) {
            if (auto refused = publicClientViolation(r, "device authorization")) {
                return *refused;
            }
            // Compares the entire body, so an extra parameter or a differently encoded client id
            // is refused as well.
            if (r.body != std::string("client_id=") + FakeEpicServer::kEosClientId) {
                return violation("epic",
                                 "device authorization body is not exactly client_id=<EOS client>",
                                 epicError(400, "errors.com.epicgames.oauth.invalid_request", "bad body"));
            }
            {
                std::lock_guard lock(mu);
                // Forgets an approval left from an earlier code; otherwise the new code could be
                // signed in at its first poll without anyone approving it.
                deviceApproved = false;
            }
            log("epic", "device code handed out; approve it at " + epic->BaseURL() + "/activate");
            return epic->Default(r);
        });
}

} // namespace orbisend::sandbox
