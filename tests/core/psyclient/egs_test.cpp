/*
 * Tests the EGS sign-in client by running its operations against in-process fake servers and
 * comparing the recorded requests, decoded records and error texts with literal expectations. Most
 * cases are tables: a row overrides the fake's reply or a setting, runs one operation, and checks
 * both the result and what reached the server. The EGSTest fixture holds the fake server, a client
 * pointed at it, and a sleep hook that records waits instead of making them, so device polling can
 * be counted without delay. Request counts are only meaningful when the records are cleared before
 * the call, which the looping tests do first.
 */
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/psyclient/egs.h"
#include "support/fake_epic.h"
#include "support/test_support.h"
#include "support/test_tls.h"

namespace orbisend::psyclient {
namespace {

using namespace std::chrono_literals;
using testing::FakeEpicServer;
using testing::FakeReply;
using testing::RecordedRequest;
using testing::ScopedDirectNetwork;
using testing::ScopedEnv;
using testing::ScriptedTcpServer;

// Compared in full with the recorded User-Agent header, so a change in the client's value has to
// be repeated here.
constexpr const char* kUserAgent = "UELauncher/11.0.1-14907503+++Portal+Release-Live Windows/10.0.19041.1.256.64bit";
// Spelled out instead of built with BasicAuthorization, so that a mistake in that function cannot
// also appear in the expected value. It has to match the launcher credentials in the fake's
// settings.
const std::string kLauncherBasic =
    "Basic MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY6ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=";
// The same kind of literal for the EOS credentials. The two differ, so a grant sent with the wrong
// pair fails the header check.
const std::string kEOSBasic =
    "Basic VGVzdEVvc0NsaWVudDAxMjM0NTY3ODlhYmNkZWZHSEk6VGVzdEVvc1NlY3JldCswMTIzNDU2Nzg5YWJjZGVmZ2hpamtsbW5vcHFycw==";

// Overload for operations that already yield a Status. Being a non-template, it wins over the
// template below when both match equally well.
Status Drop(const Status& s) { return s; }
// Throws away the value and keeps the error, so operations with different result types fit the
// single signature in Operation.
template <class T> Status Drop(const Result<T>& r)
{
    if (r) {
        return {};
    }
    return std::unexpected(r.error());
}

// The rejected code marks exactly the failures where the service answered with a refusal.
void ExpectRejectedCodeMatchesText(const Error& e)
{
    // Both spellings of the second prefix count: "unexpected status code 400 ..." and "unexpected
    // status code: 400 ...", because the prefix stops before the colon.
    const bool refusal =
        e.Text().starts_with("authentication failed: ") || e.Text().starts_with("unexpected status code");
    // Comparing two booleans checks both directions: a refusal without the code fails, and so does
    // a parse failure that carries it.
    EXPECT_EQ(e.Is(egserr::kRejected), refusal) << e.Text();
}

// Every operation, by name, for the tables that treat them alike.
struct Operation
{
    // Matched by text against the lists of affected operations further down. A misspelled name
    // there matches nothing, and the operation would then be expected to succeed.
    const char* name;
    // Takes the client by const reference, so an operation can only be listed here if it is
    // callable on a const EGS.
    std::function<Status(const EGS&)> run;
};

// Built once on first use and shared by reference. The arguments must be ones the fake accepts,
// because EmptySettingsFailNamingTheSettingWithoutSending expects success wherever the emptied
// setting is not needed.
const std::vector<Operation>& Operations()
{
    static const std::vector<Operation> ops = {
        {"GetAuthURL", [](const EGS& e) { return Drop(e.GetAuthURL()); }},
        {"AuthenticateWithCode",
         [](const EGS& e) { return Drop(e.AuthenticateWithCode(FakeEpicServer::kAuthorizationCode)); }},
        {"AuthenticateWithRefreshToken",
         [](const EGS& e) { return Drop(e.AuthenticateWithRefreshToken("egs-refresh")); }},
        {"GetExchangeCode", [](const EGS& e) { return Drop(e.GetExchangeCode("egs-access")); }},
        {"ExchangeEOSToken", [](const EGS& e) { return Drop(e.ExchangeEOSToken(FakeEpicServer::kExchangeCode)); }},
        {"ExchangeEOSTokenFromSteam", [](const EGS& e) { return Drop(e.ExchangeEOSTokenFromSteam("ticket")); }},
        {"RefreshEOSToken", [](const EGS& e) { return Drop(e.RefreshEOSToken("eos-refresh")); }},
        {"RevokeEOSToken", [](const EGS& e) { return Drop(e.RevokeEOSToken("eos-access")); }},
        {"AuthenticateWithDevice", [](const EGS& e) { return Drop(e.AuthenticateWithDevice()); }},
        {"WaitForDeviceAuthorization",
         [](const EGS& e) {
             // ExpiresIn 10 over Interval 5 allows two polls, so the call ends quickly even when
             // no token is granted.
             return Drop(e.WaitForDeviceAuthorization(
                 {.DeviceCode = FakeEpicServer::kDeviceCode, .ExpiresIn = 10, .Interval = 5}));
         }},
    };
    return ops;
}

// GoogleTest builds a new fixture for every TEST_F, so overrides, recorded requests and recorded
// sleeps do not leak between tests. They do persist between the rows of one test's table, and the
// loops reset what they count.
class EGSTest : public ::testing::Test
{
protected:
    // With a unit of 1 ms an interval of 5 is recorded as 5ms. The hook returns at once, and its
    // true result lets polling go on; it ignores the stop token, so cancellation has to be tested
    // with real waits. The lambda holds this, so the options must not outlive the fixture.
    EGSOptions FastOptions()
    {
        return EGSOptions{.intervalUnit = 1ms, .sleep = [this](std::chrono::milliseconds d, std::stop_token) {
                              std::lock_guard lock(sleepsMu);
                              sleeps.push_back(d);
                              return true;
                          }};
    }
    // Copies under the lock, so the caller can compare the list without holding sleepsMu.
    std::vector<std::chrono::milliseconds> Sleeps()
    {
        std::lock_guard lock(sleepsMu);
        return sleeps;
    }

    ScopedDirectNetwork direct;
    FakeEpicServer server;
    std::mutex sleepsMu;
    std::vector<std::chrono::milliseconds> sleeps;
    // Must stay last. Members are initialized in declaration order, so server is ready when
    // Settings() is called, and the client is destroyed before the mutex and list that its sleep
    // hook writes to.
    EGS egs{server.Settings(), FastOptions()};
};

TEST(EGSFormTest, EscapesQueryComponents)
{
    struct Row
    {
        const char* name;
        // A std::string instead of a C string because one row contains a NUL byte; a plain pointer
        // would end the input there and lose the "%00" half of the check.
        std::string in;
        const char* want;
    };
    // Escaping works byte by byte: the two UTF-8 bytes C3 A9 become "%C3%A9". Space turns into
    // "+", the form rule, so a literal "+" has to become "%2B" or the receiver would read it as a
    // space.
    const Row rows[] = {
        {"unreserved stay", "AZaz09-_.~", "AZaz09-_.~"},
        {"space becomes plus", "a b", "a+b"},
        {"reserved characters", ":/?=&", "%3A%2F%3F%3D%26"},
        {"plus and percent", "+%", "%2B%25"},
        {"utf-8 bytes, upper-case hex", "\xC3\xA9", "%C3%A9"},
        {"control and nul", std::string("\n\0", 2), "%0A%00"},
        {"empty", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(QueryEscape(row.in), row.want);
    }
}

// Sorting makes bodies predictable, and that is why other tests can compare a whole body as one
// string. Order is by byte value, so "Z" (0x5A) comes before "a b" (0x61...).
TEST(EGSFormTest, SortsPairsByKeyBytesAndEscapesBothSides)
{
    EXPECT_EQ(EncodeForm({{"scope", "basic_profile"}, {"a b", "c&d"}, {"Z", "1"}, {"deployment_id", "x y"}}),
              "Z=1&a+b=c%26d&deployment_id=x+y&scope=basic_profile");
    // No pairs give an empty body, without a stray "=" or "&".
    EXPECT_EQ(EncodeForm({}), "");
}

// Covers both padding lengths: "ab:c" is 4 bytes, one over a multiple of three, and ends in "==";
// "a+/:?" is 5 bytes, two over, and ends in a single "=".
TEST(EGSFormTest, BasicCredentialsArePaddedStandardBase64)
{
    EXPECT_EQ(BasicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(BasicAuthorization("ab", "c"), "Basic YWI6Yw==");
    EXPECT_EQ(BasicAuthorization("a+/", "?"), "Basic YSsvOj8=");
}

// The redirect address is itself a query value, so its own "?", "=" and "&" must be escaped to
// %3F, %3D and %26. Left bare, the "&" would cut responseType off and hand it to the login page as
// a separate parameter.
TEST(EGSAuthURLTest, EscapesTheWholeRedirectAddress)
{
    // Only the client id and the website are filled in, so this also shows that building the
    // address needs neither the secret nor a running server.
    config::ServiceSettings s;
    s.EpicLauncherClientId = "0123456789abcdef0123456789abcdef";
    struct Row
    {
        const char* name;
        const char* website;
        const char* want;
    };
    const Row rows[] = {
        {"full base",
         "https://www.example.test",
         "https://www.example.test/id/"
         "login?redirectUrl=https%3A%2F%2Fwww.example.test%2Fid%2Fapi%2Fredirect%3FclientId%"
         "3D0123456789abcdef0123456789abcdef%26responseType%3Dcode"},
        {"bare host implies https",
         "www.example.test",
         "https://www.example.test/id/"
         "login?redirectUrl=https%3A%2F%2Fwww.example.test%2Fid%2Fapi%2Fredirect%3FclientId%"
         "3D0123456789abcdef0123456789abcdef%26responseType%3Dcode"},
        {"base with port and trailing slash",
         "http://127.0.0.1:8080/",
         "http://127.0.0.1:8080/id/login?redirectUrl=http%3A%2F%2F127.0.0.1%3A8080%2Fid%2Fapi%2Fredirect%3FclientId%"
         "3D0123456789abcdef0123456789abcdef%26responseType%3Dcode"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        s.EpicWebsiteBase = row.website;
        auto url = EGS(s).GetAuthURL();
        // ASSERT leaves the test here on failure, so the dereference below only happens with a
        // value. The streamed text is evaluated only when the check fails, which is what makes
        // calling error() on the result valid; the same pattern recurs throughout.
        ASSERT_TRUE(url.has_value()) << url.error().Text();
        EXPECT_EQ(*url, row.want);
    }
}

// Follows the address as a browser would, which checks that the escaping can be undone and not
// just that it looks right.
TEST_F(EGSTest, SignInAddressLeadsToThePageWithTheCode)
{
    auto url = egs.GetAuthURL();
    ASSERT_TRUE(url.has_value()) << url.error().Text();
    HttpClient browserLike;
    auto page = browserLike.Do({.url = *url});
    ASSERT_TRUE(page.has_value()) << page.error().Text();
    EXPECT_EQ(page->status, 200);
    // A plain substring search, so it depends on the fake writing the JSON pair without a space
    // after the colon.
    EXPECT_NE(page->body.find(std::string("\"authorizationCode\":\"") + FakeEpicServer::kAuthorizationCode + "\""),
              std::string::npos)
        << page->body;
    // The client follows the redirect on its own, so the second hop is in the server's records.
    // Its target has to come out with "?", "=" and "&" restored, meaning the address was escaped
    // exactly once.
    const auto redirect = server.RequestsTo("GET", "/id/api/redirect");
    ASSERT_EQ(redirect.size(), 1u);
    EXPECT_EQ(redirect[0].target,
              std::string("/id/api/redirect?clientId=") + FakeEpicServer::kLauncherClientId + "&responseType=code");
}

TEST_F(EGSTest, LauncherGrantsSendTheExactRequest)
{
    struct Row
    {
        const char* name;
        std::function<Result<TokenResponse>()> run;
        std::string wantBody;
    };
    // Expected bodies list their keys in byte order, as EncodeForm does. The second token includes
    // "+", "/" and "=", which must arrive as %2B, %2F and %3D; an unescaped "+" would reach the
    // service as a space and spoil the token.
    const std::vector<Row> rows = {
        {"authorization code",
         [&] { return egs.AuthenticateWithCode(FakeEpicServer::kAuthorizationCode); },
         std::string("code=") + FakeEpicServer::kAuthorizationCode + "&grant_type=authorization_code&token_type=eg1"},
        {"refresh token, escaped",
         [&] { return egs.AuthenticateWithRefreshToken("egs+refresh/tok=en"); },
         "grant_type=refresh_token&refresh_token=egs%2Brefresh%2Ftok%3Den&token_type=eg1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Drops the previous row's request, so the size check below proves that this grant sent
        // exactly one.
        server.ClearRequests();
        auto token = row.run();
        ASSERT_TRUE(token.has_value()) << token.error().Text();
        // Only the prefix is compared, which leaves the fake free to vary the rest of the token
        // from one grant to the next.
        EXPECT_TRUE(token->AccessToken.starts_with("egs-access-"));
        EXPECT_TRUE(token->RefreshToken.starts_with("egs-refresh-"));
        EXPECT_EQ(token->AccountID, FakeEpicServer::kAccountId);
        EXPECT_EQ(token->DisplayName, FakeEpicServer::kDisplayName);
        EXPECT_EQ(token->ExpiresIn, 7200);
        EXPECT_TRUE(token->InternalClient);
        EXPECT_FALSE(token->ExpiresAt.empty());

        const auto got = server.Requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].method, "POST");
        EXPECT_EQ(got[0].target, "/account/api/oauth/token");
        EXPECT_EQ(got[0].Header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(got[0].Header("User-Agent"), kUserAgent);
        EXPECT_EQ(got[0].Header("Authorization"), kLauncherBasic);
        EXPECT_EQ(got[0].body, row.wantBody);
    }
}

// EOS grants go to a different path than launcher grants, use the EOS credentials, and carry
// deployment_id and scope in addition to the caller's value.
TEST_F(EGSTest, EOSGrantsAddDeploymentAndScopeAndSendTheExactRequest)
{
    // Sorts ahead of the other keys used in these rows (exchange_code, external_auth_token,
    // grant_type), so it can simply be put in front of the expected body.
    const std::string deployment = std::string("deployment_id=") + FakeEpicServer::kEosDeploymentId;
    struct Row
    {
        const char* name;
        std::function<Result<EOSTokenResponse>()> run;
        std::string wantBody;
    };
    const std::vector<Row> rows = {
        {"exchange code",
         [&] { return egs.ExchangeEOSToken(FakeEpicServer::kExchangeCode); },
         deployment + "&exchange_code=" + FakeEpicServer::kExchangeCode
             + "&grant_type=exchange_code&scope=basic_profile"},
        {"steam ticket",
         [&] { return egs.ExchangeEOSTokenFromSteam("14000000ab cd"); },
         deployment
             + "&external_auth_token=14000000ab+cd&external_auth_type=steam_session_ticket&grant_type=external_auth"
               "&scope=basic_profile"},
        {"refresh token",
         [&] { return egs.RefreshEOSToken("eos/refresh"); },
         deployment + "&grant_type=refresh_token&refresh_token=eos%2Frefresh&scope=basic_profile"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.ClearRequests();
        auto token = row.run();
        ASSERT_TRUE(token.has_value()) << token.error().Text();
        EXPECT_TRUE(token->AccessToken.starts_with("eos-access-"));
        EXPECT_EQ(token->AccountID, FakeEpicServer::kAccountId);
        EXPECT_EQ(token->Scope, "basic_profile");
        EXPECT_EQ(token->RefreshExpiresIn, 28800);
        // A list missing from the reply and an empty one look the same here; both leave the vector
        // empty.
        EXPECT_TRUE(token->MergedAccounts.empty());

        const auto got = server.Requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].method, "POST");
        EXPECT_EQ(got[0].target, "/epic/oauth/v2/token");
        EXPECT_EQ(got[0].Header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(got[0].Header("User-Agent"), kUserAgent);
        EXPECT_EQ(got[0].Header("Authorization"), kEOSBasic);
        EXPECT_EQ(got[0].body, row.wantBody);
    }
}

// The scheme word is compared exactly, so "Bearer" would fail even though HTTP treats scheme names
// as case-insensitive.
TEST_F(EGSTest, ExchangeCodeIsFetchedWithALowerCaseBearer)
{
    auto code = egs.GetExchangeCode("egs-access-7");
    ASSERT_TRUE(code.has_value()) << code.error().Text();
    EXPECT_EQ(*code, FakeEpicServer::kExchangeCode);
    const auto got = server.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].target, "/account/api/oauth/exchange");
    EXPECT_EQ(got[0].Header("Authorization"), "bearer egs-access-7");
    EXPECT_EQ(got[0].Header("User-Agent"), kUserAgent);
    // Expects std::nullopt, meaning the header is absent, not present with an empty value. A GET
    // without a body has no content to describe.
    EXPECT_EQ(got[0].Header("Content-Type"), std::nullopt);
    EXPECT_EQ(got[0].body, "");
}

// Pins down the order of the decisions. The body is decoded first, so a 502 with HTML is reported
// as a parse failure, not as a refusal. Only a body that decodes goes on to the status check and
// the "authentication failed" text.
TEST_F(EGSTest, LauncherTokenFailures)
{
    struct Row
    {
        const char* name;
        FakeReply reply;
        const char* wantError; // exact text, or a prefix when it ends in "..."
    };
    // The refusal text is status, code and message, as in "400, x - y". When the error fields are
    // missing, both parts are empty and "400,  - " remains, with two spaces. A code of the wrong
    // type discards the whole error reply, so the valid message "y" is dropped as well.
    const Row rows[] = {
        {"error reply",
         {.status = 400, .body = R"({"errorCode":"x","errorMessage":"y"})"},
         "authentication failed: 400, x - y"},
        {"error reply keys in other case",
         {.status = 401, .body = R"({"ERRORCODE":"c","errormessage":"m","numericErrorCode":1032})"},
         "authentication failed: 401, c - m"},
        {"not JSON with an error status",
         {.status = 502, .body = "<html>Bad gateway</html>", .contentType = "text/html"},
         "failed to parse response: ..."},
        {"empty body with an error status",
         {.status = 503, .body = "", .contentType = "text/plain"},
         "failed to parse response: unexpected end of JSON input"},
        {"error reply of the wrong types is ignored",
         {.status = 400, .body = R"({"errorCode":5,"errorMessage":"y"})"},
         "authentication failed: 400,  - "},
        {"JSON without error keys", {.status = 500, .body = "{}"}, "authentication failed: 500,  - "},
        {"token of the wrong types with an error status",
         {.status = 400, .body = R"({"errorCode":"x","expires_in":"soon"})"},
         "failed to parse response: ..."},
        {"token of the wrong types",
         {.status = 200, .body = R"({"access_token":"a","expires_in":1.5})"},
         "failed to parse response: json: cannot unmarshal number 1.5 into field TokenResponse.expires_in of type "
         "integer"},
        {"array instead of an object", {.status = 200, .body = "[]"}, "failed to parse response: ..."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Replaces the reply set for the previous row, so the code passed below does not have to
        // be one the fake knows.
        server.Override("POST", "/account/api/oauth/token", row.reply);
        auto token = egs.AuthenticateWithCode("code-1");
        ASSERT_FALSE(token.has_value());
        // A 502 or 503 whose body cannot be decoded must not carry the rejected code, although its
        // status is an error.
        ExpectRejectedCodeMatchesText(token.error());
        const std::string want = row.wantError;
        // The marker is three characters long, so size() - 3 leaves the bare prefix to compare.
        if (want.ends_with("...")) {
            EXPECT_TRUE(token.error().Text().starts_with(want.substr(0, want.size() - 3))) << token.error().Text();
            // A prefix check alone would pass for "failed to parse response: " with nothing after
            // it, so the text must also be longer than the prefix.
            EXPECT_GT(token.error().Text().size(), want.size() - 3) << "the cause is missing";
        } else {
            EXPECT_EQ(token.error().Text(), want);
        }
    }
}

// Checks the fake as much as the client: if it accepted any credentials, a successful grant
// elsewhere would say nothing about the Authorization header. The settings are a copy, so the
// fixture's own client keeps the right secret.
TEST_F(EGSTest, FakeRejectsWrongLauncherCredentialsLikeEpic)
{
    auto s = server.Settings();
    s.EpicLauncherClientSecret = "00000000000000000000000000000000";
    auto token = EGS(s, FastOptions()).AuthenticateWithCode(FakeEpicServer::kAuthorizationCode);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().Text(),
              "authentication failed: 401, errors.com.epicgames.account.invalid_client_credentials - Sorry the client "
              "credentials you are using are invalid");
}

TEST_F(EGSTest, SecretsEchoedByTheServiceAreRedacted)
{
    // Makes the fake refuse this token with a message that quotes it, which is how a secret could
    // end up in an error text.
    server.RejectRefreshToken("egs-refresh-0123456789");
    auto token = egs.AuthenticateWithRefreshToken("egs-refresh-0123456789");
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().Text(),
              "authentication failed: 400, errors.com.epicgames.account.auth_token.invalid_refresh_token - Sorry the "
              "refresh token '[redacted]' is invalid");

    // The second route for a leak: EOS errors include the raw reply body. The token has to be
    // replaced inside it while the surrounding JSON is kept.
    server.Override(
        "POST", "/epic/oauth/v2/token", FakeReply{.status = 400, .body = R"({"bad":"eos-refresh-0123456789"})"});
    auto eos = egs.RefreshEOSToken("eos-refresh-0123456789");
    ASSERT_FALSE(eos.has_value());
    EXPECT_EQ(eos.error().Text(), R"(unexpected status code 400 Bad Request: {"bad":"[redacted]"})");
}

// EOS grants check the status before the body, the reverse of the launcher grants. The same 400
// reply that gives "400, x - y" there is shown here as raw text after the status line, and
// decoding only happens on success.
TEST_F(EGSTest, EOSTokenFailures)
{
    struct Row
    {
        const char* name;
        FakeReply reply;
        const char* wantError;
    };
    const Row rows[] = {
        {"400 is not decoded as an error reply",
         {.status = 400, .body = R"({"errorCode":"x","errorMessage":"y"})"},
         R"(unexpected status code 400 Bad Request: {"errorCode":"x","errorMessage":"y"})"},
        {"non-JSON error",
         {.status = 503, .body = "down", .contentType = "text/plain"},
         "unexpected status code 503 Service Unavailable: down"},
        {"not JSON", {.status = 200, .body = "<html>", .contentType = "text/html"}, "failed to parse response: ..."},
        {"merged accounts not a list",
         {.status = 200, .body = R"({"access_token":"a","merged_accounts":"b"})"},
         "failed to parse response: json: cannot unmarshal string into field EOSTokenResponse.merged_accounts of type "
         "list of text"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.Override("POST", "/epic/oauth/v2/token", row.reply);
        // The "x" sent here also occurs in the first row's body, and the expected text keeps it.
        // Redaction must therefore leave a value this short alone, or the error would become
        // unreadable.
        auto token = egs.ExchangeEOSToken("x");
        ASSERT_FALSE(token.has_value());
        ExpectRejectedCodeMatchesText(token.error());
        const std::string want = row.wantError;
        if (want.ends_with("...")) {
            EXPECT_TRUE(token.error().Text().starts_with(want.substr(0, want.size() - 3))) << token.error().Text();
        } else {
            EXPECT_EQ(token.error().Text(), want);
        }
    }
}

// Uses a different convention from the tables above: a null wantError means that only the
// parse-failure prefix is checked, because the wording of the cause is left open.
TEST_F(EGSTest, ExchangeCodeFailures)
{
    struct Row
    {
        const char* name;
        FakeReply reply;
        const char* wantError;
    };
    const Row rows[] = {
        {"unauthorized",
         {.status = 401, .body = R"({"errorCode":"auth"})"},
         R"(unexpected status code 401 Unauthorized: {"errorCode":"auth"})"},
        {"code of the wrong type",
         {.status = 200, .body = R"({"code":5})"},
         "failed to parse response: json: cannot unmarshal number 5 into field exchange reply.code of type text"},
        {"not JSON", {.status = 200, .body = "code", .contentType = "text/plain"}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.Override("GET", "/account/api/oauth/exchange", row.reply);
        // "t" also appears in "Unauthorized" and "auth", which the expected text shows unchanged,
        // so a one-letter token must not be masked.
        auto code = egs.GetExchangeCode("t");
        ASSERT_FALSE(code.has_value());
        ExpectRejectedCodeMatchesText(code.error());
        if (row.wantError != nullptr) {
            EXPECT_EQ(code.error().Text(), row.wantError);
        } else {
            EXPECT_TRUE(code.error().Text().starts_with("failed to parse response: ")) << code.error().Text();
        }
    }
}

// Success is exactly 204, so even a 200 is reported as a refusal and carries the rejected code.
// The text has a colon after "code" and leaves out the body, unlike the errors of the token
// requests.
TEST_F(EGSTest, RevocationSucceedsOnlyWithNoContent)
{
    struct Row
    {
        const char* name;
        int status;
        const char* wantError; // null: success
    };
    const Row rows[] = {
        {"204", 204, nullptr},
        {"200 is a failure", 200, "unexpected status code: 200 OK"},
        {"400", 400, "unexpected status code: 400 Bad Request"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.ClearRequests();
        // HTTP does not allow content in a 204 reply, so that row sends an empty body and the
        // others a small JSON object.
        server.Override(
            "POST", "/epic/oauth/v2/revoke", FakeReply{.status = row.status, .body = row.status == 204 ? "" : "{}"});
        auto done = egs.RevokeEOSToken("eos access/token");
        if (row.wantError == nullptr) {
            EXPECT_TRUE(done.has_value()) << done.error().Text();
        } else {
            ASSERT_FALSE(done.has_value());
            EXPECT_EQ(done.error().Text(), row.wantError);
            EXPECT_TRUE(done.error().Is(egserr::kRejected));
        }
        const auto got = server.Requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].method, "POST");
        EXPECT_EQ(got[0].target, "/epic/oauth/v2/revoke");
        EXPECT_EQ(got[0].body, "token=eos+access%2Ftoken");
        EXPECT_EQ(got[0].Header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(got[0].Header("User-Agent"), kUserAgent);
        // Revocation identifies itself by the token alone. This fits the settings table below,
        // where it depends on the service address but on no client credentials.
        EXPECT_EQ(got[0].Header("Authorization"), std::nullopt);
    }
}

TEST_F(EGSTest, DeviceAuthorizationSendsOnlyTheClientId)
{
    auto device = egs.AuthenticateWithDevice();
    ASSERT_TRUE(device.has_value()) << device.error().Text();
    EXPECT_EQ(device->UserCode, FakeEpicServer::kUserCode);
    EXPECT_EQ(device->DeviceCode, FakeEpicServer::kDeviceCode);
    EXPECT_EQ(device->VerificationURI, server.BaseURL() + "/activate");
    EXPECT_EQ(device->ExpiresIn, 600);
    EXPECT_EQ(device->Interval, 5);

    const auto got = server.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/epic/oauth/v2/deviceAuthorization");
    EXPECT_EQ(got[0].body, std::string("client_id=") + FakeEpicServer::kEosClientId);
    EXPECT_EQ(got[0].Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(got[0].Header("User-Agent"), kUserAgent);
    // The client id travels in the body and no secret is sent, so this step works without
    // EosClientSecret, whereas the polling that follows needs it.
    EXPECT_EQ(got[0].Header("Authorization"), std::nullopt);

    // Comes after the normal reply has been checked, because the override takes its place for this
    // path.
    server.Override("POST",
                    "/epic/oauth/v2/deviceAuthorization",
                    FakeReply{.status = 429, .body = "slow down", .contentType = "text/plain"});
    auto refused = egs.AuthenticateWithDevice();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(), "unexpected status code 429 Too Many Requests: slow down");

    // The interval is sent as text, "5", where a number is needed. Decoding has to fail instead of
    // converting it, since the value sets the pace of polling.
    server.Override("POST", "/epic/oauth/v2/deviceAuthorization", FakeReply{.body = R"({"interval":"5"})"});
    auto garbled = egs.AuthenticateWithDevice();
    ASSERT_FALSE(garbled.has_value());
    EXPECT_TRUE(garbled.error().Text().starts_with("failed to parse response: ")) << garbled.error().Text();
}

// The number of attempts is fixed up front as expires_in / interval in whole numbers, not measured
// with a clock: 14 / 5 gives 2 polls. A sleep follows each failed poll, including the last, so
// running out gives equal counts, while success on the third poll gives only 2 sleeps.
TEST_F(EGSTest, DevicePollingCountsAttemptsAndSleepsTheInterval)
{
    struct Row
    {
        const char* name;
        int64_t expiresIn;
        int64_t interval;
        // How many polls the fake answers as still pending before it grants the token. A value of
        // 1000 exceeds every attempt limit in the table and so means never.
        int pendingPolls;
        size_t wantPolls;
        size_t wantSleeps;
        std::chrono::milliseconds wantSleep;
        bool wantToken;
    };
    // An interval of zero or less is replaced by 5 before dividing, so 12 with 0 gives 12 / 5 = 2
    // polls and no division by zero. Rows with 0 pending polls and a too short or negative expiry
    // would get a token at once if a poll were made, so they prove that none is.
    const Row rows[] = {
        {"confirmed on the third poll", 600, 5, 2, 3, 2, 5ms, true},
        {"confirmed at once", 600, 5, 0, 1, 0, 5ms, false || true},
        {"never confirmed: expires_in / interval polls, a sleep after each", 20, 5, 1000, 4, 4, 5ms, false},
        {"quotient truncates", 14, 5, 1000, 2, 2, 5ms, false},
        {"expiry shorter than the interval: no poll", 3, 5, 0, 0, 0, 5ms, false},
        {"interval 0 falls back to 5 seconds", 12, 0, 1000, 2, 2, 5ms, false},
        {"negative interval falls back to 5 seconds", 10, -3, 1000, 2, 2, 5ms, false},
        {"negative expiry: no poll", -10, 5, 0, 0, 0, 5ms, false},
        {"long interval", 30, 10, 1000, 3, 3, 10ms, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.ClearRequests();
        server.SetDevicePendingPolls(row.pendingPolls);
        {
            // The list of sleeps belongs to the fixture and would otherwise keep growing from row
            // to row.
            std::lock_guard lock(sleepsMu);
            sleeps.clear();
        }
        auto token = egs.WaitForDeviceAuthorization(
            {.DeviceCode = FakeEpicServer::kDeviceCode, .ExpiresIn = row.expiresIn, .Interval = row.interval});
        EXPECT_EQ(server.CountOf("POST", "/epic/oauth/v2/token"), row.wantPolls);
        // Builds wantSleeps copies of the expected duration, which checks count and length
        // together. With a count of 0 the list is empty and the duration in that row does not
        // matter.
        EXPECT_EQ(Sleeps(), std::vector<std::chrono::milliseconds>(row.wantSleeps, row.wantSleep));
        if (row.wantToken) {
            ASSERT_TRUE(token.has_value()) << token.error().Text();
            EXPECT_TRUE(token->AccessToken.starts_with("eos-access-"));
        } else {
            ASSERT_FALSE(token.has_value());
            // Also expected when no poll was made at all: zero attempts end as a timeout, not as a
            // separate kind of error.
            EXPECT_EQ(token.error().Text(), "device authorization timed out");
            EXPECT_TRUE(token.error().Is(egserr::kDeviceTimedOut));
        }
    }
}

// An expiry equal to the interval allows exactly one poll (5 / 5), so there is a single request to
// inspect.
TEST_F(EGSTest, DevicePollSendsTheDeviceGrant)
{
    auto token = egs.WaitForDeviceAuthorization({.DeviceCode = "dev code/1", .ExpiresIn = 5, .Interval = 5});
    ASSERT_FALSE(token.has_value()); // the fake knows another device code
    const auto got = server.RequestsTo("POST", "/epic/oauth/v2/token");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body,
              std::string("deployment_id=") + FakeEpicServer::kEosDeploymentId
                  + "&device_code=dev+code%2F1&grant_type=device_code&scope=basic_profile");
    EXPECT_EQ(got[0].Header("Authorization"), kEOSBasic);
}

// Polling does not try to tell "not yet confirmed" from other trouble: a server error, an
// unreadable success reply and a pending reply all lead to the next attempt. The limit here is 50
// / 5 = 10, so the fourth poll is well within it.
TEST_F(EGSTest, DevicePollingGoesOnAfterAnyKindOfFailure)
{
    // Atomic because the handler runs on the server's side while this thread is blocked inside the
    // client call.
    std::atomic<int> polls{0};
    server.Override("POST", "/epic/oauth/v2/token", [&](const RecordedRequest&) {
        // The post-increment yields the old count, so the first poll is case 0 and the fourth one
        // reaches the default.
        switch (polls++) {
        case 0:
            return FakeReply{.status = 500, .body = "<html>oops</html>", .contentType = "text/html"};
        case 1:
            return FakeReply{.status = 200, .body = "not json", .contentType = "text/plain"};
        case 2:
            return FakeReply{.status = 400,
                             .body = R"({"errorCode":"errors.com.epicgames.account.oauth.authorization_pending"})"};
        default:
            return FakeReply{.status = 200, .body = R"({"access_token":"eos-final","account_id":"acc"})"};
        }
    });
    auto token = egs.WaitForDeviceAuthorization({.DeviceCode = "d", .ExpiresIn = 50, .Interval = 5});
    ASSERT_TRUE(token.has_value()) << token.error().Text();
    EXPECT_EQ(token->AccessToken, "eos-final");
    EXPECT_EQ(polls.load(), 4);
    // Three failures mean three waits; the successful fourth poll returns without sleeping.
    EXPECT_EQ(Sleeps().size(), 3u);
}

// Leaves out the sleep hook so that the built-in wait runs. Two waits of 5 x 1 ms keep it short;
// if the unit were ignored and seconds used, the test would take about ten seconds.
TEST_F(EGSTest, DevicePollingRealWaitsUseTheIntervalUnit)
{
    server.SetDevicePendingPolls(2);
    EGS realSleep(server.Settings(), EGSOptions{.intervalUnit = 1ms});
    auto token = realSleep.WaitForDeviceAuthorization(
        {.DeviceCode = FakeEpicServer::kDeviceCode, .ExpiresIn = 600, .Interval = 5});
    ASSERT_TRUE(token.has_value()) << token.error().Text();
    EXPECT_EQ(server.CountOf("POST", "/epic/oauth/v2/token"), 3u);
}

TEST_F(EGSTest, DevicePollingStopsWhenAsked)
{
    server.SetDevicePendingPolls(1000);
    // Seconds-long waits: only the stop request can end this promptly.
    EGS slow(server.Settings(), EGSOptions{.intervalUnit = 1s});
    std::stop_source stop;
    // The placeholder error shows up in the failure message if the thread ends without storing a
    // result.
    Result<EOSTokenResponse> token = std::unexpected(Error("not run"));
    std::jthread waiter([&] {
        token = slow.WaitForDeviceAuthorization(
            {.DeviceCode = FakeEpicServer::kDeviceCode, .ExpiresIn = 600, .Interval = 60}, stop.get_token());
    });
    // Waits until the first poll has reached the server, so the stop request arrives after it.
    // Stopping sooner could end the call before anything is sent and break the final count of one.
    while (server.CountOf("POST", "/epic/oauth/v2/token") == 0) {
        std::this_thread::sleep_for(1ms);
    }
    stop.request_stop();
    // Joining before token is read makes the other thread's write visible here and rules out a
    // data race.
    waiter.join();
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().Text(), "device authorization canceled");
    EXPECT_TRUE(token.error().Is(errc::kCanceled));
    EXPECT_EQ(server.CountOf("POST", "/epic/oauth/v2/token"), 1u);
}

// Each row empties one setting and runs every operation. Those listed must fail before any request
// leaves; the rest must still succeed, so a check that demands more than an operation needs is
// caught too.
TEST_F(EGSTest, EmptySettingsFailNamingTheSettingWithoutSending)
{
    struct Row
    {
        // A pointer to member lets the row choose which field of the settings copy to empty.
        std::string config::ServiceSettings::*setting;
        const char* settingName;
        const char* wantText;
        std::vector<const char*> affected;
    };
    // The lists record real differences in need: GetAuthURL uses the launcher id but not its
    // secret, AuthenticateWithDevice needs only the EOS id, and WaitForDeviceAuthorization also
    // needs the secret and the deployment.
    const Row rows[] = {
        {&config::ServiceSettings::EpicWebsiteBase,
         "EpicWebsiteBase",
         "Epic website address is not configured (EpicWebsiteBase)",
         {"GetAuthURL"}},
        {&config::ServiceSettings::EpicAccountServiceHost,
         "EpicAccountServiceHost",
         "Epic account service address is not configured (EpicAccountServiceHost)",
         {"AuthenticateWithCode", "AuthenticateWithRefreshToken", "GetExchangeCode"}},
        {&config::ServiceSettings::EpicOnlineServicesBase,
         "EpicOnlineServicesBase",
         "Epic Online Services address is not configured (EpicOnlineServicesBase)",
         {"ExchangeEOSToken",
          "ExchangeEOSTokenFromSteam",
          "RefreshEOSToken",
          "RevokeEOSToken",
          "AuthenticateWithDevice",
          "WaitForDeviceAuthorization"}},
        {&config::ServiceSettings::EpicLauncherClientId,
         "EpicLauncherClientId",
         "Epic launcher client credentials are not configured (EpicLauncherClientId)",
         {"GetAuthURL", "AuthenticateWithCode", "AuthenticateWithRefreshToken"}},
        {&config::ServiceSettings::EpicLauncherClientSecret,
         "EpicLauncherClientSecret",
         "Epic launcher client credentials are not configured (EpicLauncherClientSecret)",
         {"AuthenticateWithCode", "AuthenticateWithRefreshToken"}},
        {&config::ServiceSettings::EosClientId,
         "EosClientId",
         "EOS client credentials are not configured (EosClientId)",
         {"ExchangeEOSToken",
          "ExchangeEOSTokenFromSteam",
          "RefreshEOSToken",
          "AuthenticateWithDevice",
          "WaitForDeviceAuthorization"}},
        {&config::ServiceSettings::EosClientSecret,
         "EosClientSecret",
         "EOS client credentials are not configured (EosClientSecret)",
         {"ExchangeEOSToken", "ExchangeEOSTokenFromSteam", "RefreshEOSToken", "WaitForDeviceAuthorization"}},
        {&config::ServiceSettings::EosDeploymentId,
         "EosDeploymentId",
         "EOS deployment is not configured (EosDeploymentId)",
         {"ExchangeEOSToken", "ExchangeEOSTokenFromSteam", "RefreshEOSToken", "WaitForDeviceAuthorization"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.settingName);
        // A new copy for every row, so exactly one setting is empty at a time and the setting
        // named in the error is unambiguous.
        auto s = server.Settings();
        s.*row.setting = "";
        const EGS unconfigured(s, FastOptions());
        for (const Operation& op : Operations()) {
            SCOPED_TRACE(op.name);
            // Compares as string_view because == on two const char pointers would compare
            // addresses, not text.
            const bool affected = std::find_if(row.affected.begin(),
                                               row.affected.end(),
                                               [&](const char* n) { return std::string_view(n) == op.name; })
                                  != row.affected.end();
            server.ClearRequests();
            // With no pending polls the first poll gets the token, so WaitForDeviceAuthorization
            // can succeed in the rows that do not affect it.
            server.SetDevicePendingPolls(0);
            const Status status = op.run(unconfigured);
            if (affected) {
                ASSERT_FALSE(status.has_value());
                EXPECT_EQ(status.error().Text(), row.wantText);
                // For device polling this also shows that settings are checked before the loop
                // starts; otherwise the failure would be retried and finally reported as a
                // timeout.
                EXPECT_TRUE(status.error().Is(egserr::kNotConfigured));
                EXPECT_TRUE(server.Requests().empty());
            } else {
                EXPECT_TRUE(status.has_value()) << status.error().Text();
            }
        }
    }
}

TEST_F(EGSTest, TransportFailuresKeepTheirCause)
{
    // With the server gone, every operation that sends fails as a send failure.
    const std::string base = server.BaseURL();
    server.Stop();
    for (const Operation& op : Operations()) {
        // These two are left out because GetAuthURL only builds a string and needs no server, and
        // device polling swallows send failures and reports a timeout, which is checked after the
        // loop.
        if (std::string_view(op.name) == "GetAuthURL" || std::string_view(op.name) == "WaitForDeviceAuthorization") {
            continue;
        }
        SCOPED_TRACE(op.name);
        const Status status = op.run(egs);
        ASSERT_FALSE(status.has_value());
        EXPECT_TRUE(status.error().Text().starts_with("failed to send request: ")) << status.error().Text();
        ASSERT_NE(status.error().Cause(), nullptr);
        // The full text must be the prefix plus the cause's own text, so wrapping neither drops
        // nor rewrites the underlying reason.
        EXPECT_EQ(status.error().Text(), "failed to send request: " + status.error().Cause()->Text());
        // No answer came back, so this must be distinguishable from a refusal by the service.
        EXPECT_FALSE(status.error().Is(egserr::kRejected));
    }
    // Polling treats them like any other failure.
    auto token = egs.WaitForDeviceAuthorization({.DeviceCode = "d", .ExpiresIn = 10, .Interval = 5});
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().Text(), "device authorization timed out");
}

// Separates two stages: a failure before the reply's headers counts as sending, and one in the
// middle of the body counts as reading.
TEST(EGSTransportTest, TimeLimitAndCutBodiesMapToSendAndReadFailures)
{
    ScopedDirectNetwork direct;
    testing::FakeHttpServer slow;
    // The delay of 10 s is far beyond the client's limit of 200 ms below, so the limit is what
    // ends the request.
    slow.Override("POST", "/account/api/oauth/token", FakeReply{.body = "{}", .delay = 10s});
    // This fake exists only until the end of the statement. It supplies valid credentials, while
    // its addresses are dead afterwards, so every address used below is replaced first.
    auto s = FakeEpicServer(std::nullopt).Settings();
    s.EpicAccountServiceHost = slow.BaseURL();
    auto timedOut = EGS(s, EGSOptions{.requestTimeout = 200ms}).AuthenticateWithCode("c");
    ASSERT_FALSE(timedOut.has_value());
    EXPECT_TRUE(timedOut.error().Text().starts_with("failed to send request: ")) << timedOut.error().Text();
    // The deadline code has to remain recognizable through the added "failed to send request"
    // wrapper.
    EXPECT_TRUE(timedOut.error().Is(errc::kDeadline));

    // The headers are complete and promise 500 bytes, but only 21 bytes of body follow, so the
    // failure falls in the reading stage.
    ScriptedTcpServer cut(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{\"access_token\":\"egs-");
    s.EpicAccountServiceHost = cut.BaseURL();
    s.EpicOnlineServicesBase = cut.BaseURL();
    const EGS egs(s);
    auto launcher = egs.AuthenticateWithCode("c");
    ASSERT_FALSE(launcher.has_value());
    EXPECT_TRUE(launcher.error().Text().starts_with("failed to read response: ")) << launcher.error().Text();
    auto exchange = egs.GetExchangeCode("t");
    ASSERT_FALSE(exchange.has_value());
    EXPECT_TRUE(exchange.error().Text().starts_with("failed to read response: ")) << exchange.error().Text();
    // Revocation does not read the body, so any transport failure is one of sending.
    auto revoked = egs.RevokeEOSToken("t");
    ASSERT_FALSE(revoked.has_value());
    EXPECT_TRUE(revoked.error().Text().starts_with("failed to send request: ")) << revoked.error().Text();
}

TEST(EGSTransportTest, MalformedAddressFailsToCreateTheRequest)
{
    ScopedDirectNetwork direct;
    config::ServiceSettings s = FakeEpicServer(std::nullopt).Settings();
    // Spaces cannot occur in a host name, so the request is refused while it is being put
    // together, before any connection attempt.
    s.EpicAccountServiceHost = "bad host name";
    auto token = EGS(s).AuthenticateWithCode("c");
    ASSERT_FALSE(token.has_value());
    EXPECT_TRUE(token.error().Text().starts_with("failed to create request: ")) << token.error().Text();

    // A line break in a token cannot smuggle headers in.
    s.EpicAccountServiceHost = "127.0.0.1:9";
    auto code = EGS(s).GetExchangeCode("t\r\nX-Injected: 1");
    ASSERT_FALSE(code.has_value());
    EXPECT_TRUE(code.error().Text().starts_with("failed to create request: ")) << code.error().Text();
    // The error must not repeat the rejected header value either, as it would contain the caller's
    // token.
    EXPECT_EQ(code.error().Text().find("X-Injected"), std::string::npos);
}

TEST(EGSTlsTest, WorksOverHttpsOnlyWithATrustedCertificate)
{
    ScopedDirectNetwork direct;
    const auto& tls = testing::SharedTestTls();
    // Set before any client in this test is made and kept for the whole test, so both blocks use
    // the same trusted authority and differ only in the server's certificate.
    ScopedEnv trust("SSL_CERT_FILE", tls.caCert);
    {
        // Runs the whole chain, with the result of one step as the input of the next: the
        // authorization code gives a launcher token, that gives an exchange code, that gives an
        // EOS token, and the last is revoked.
        FakeEpicServer secure(FakeEpicServer::Tls{tls.serverCert, tls.serverKey});
        ASSERT_TRUE(secure.BaseURL().starts_with("https://"));
        const EGS egs(secure.Settings());
        auto launcher = egs.AuthenticateWithCode(FakeEpicServer::kAuthorizationCode);
        ASSERT_TRUE(launcher.has_value()) << launcher.error().Text();
        auto code = egs.GetExchangeCode(launcher->AccessToken);
        ASSERT_TRUE(code.has_value()) << code.error().Text();
        auto eos = egs.ExchangeEOSToken(*code);
        ASSERT_TRUE(eos.has_value()) << eos.error().Text();
        EXPECT_EQ(eos->AccountID, FakeEpicServer::kAccountId);
        EXPECT_TRUE(egs.RevokeEOSToken(eos->AccessToken).has_value());
    }
    {
        // The same client setup against a certificate that must not be accepted. Two operations
        // are tried, one for the launcher service and one for EOS, since their addresses are
        // configured separately.
        FakeEpicServer untrusted(FakeEpicServer::Tls{tls.untrustedServerCert, tls.untrustedServerKey});
        const EGS egs(untrusted.Settings());
        auto launcher = egs.AuthenticateWithCode(FakeEpicServer::kAuthorizationCode);
        ASSERT_FALSE(launcher.has_value());
        EXPECT_TRUE(launcher.error().Text().starts_with("failed to send request: SSL certificate problem"))
            << launcher.error().Text();
        auto device = egs.AuthenticateWithDevice();
        ASSERT_FALSE(device.has_value());
        EXPECT_TRUE(device.error().Text().starts_with("failed to send request: SSL certificate problem"))
            << device.error().Text();
        // Verification fails during the TLS handshake, before HTTP data is sent, so neither the
        // credentials nor the code reached the server.
        EXPECT_TRUE(untrusted.Requests().empty());
    }
}

TEST_F(EGSTest, OneClientServesManyThreadsAtOnce)
{
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<std::string> tokens(6);
    {
        // The inner block ends the threads' lifetime: std::jthread joins in its destructor, so
        // every slot is written before the checks below read it.
        std::vector<std::jthread> threads;
        for (size_t i = 0; i < tokens.size(); ++i) {
            // The index is captured by value because the loop variable changes while the threads
            // are running.
            threads.emplace_back([&, i] {
                auto t = egs.RefreshEOSToken("r" + std::to_string(i));
                // An error is stored as text in place of the token, so the prefix check below
                // fails and prints the reason.
                tokens[i] = t ? t->AccessToken : "error: " + t.error().Text();
            });
        }
    }
    for (const std::string& t : tokens) {
        EXPECT_TRUE(t.starts_with("eos-access-")) << t;
    }
    // One request per thread, which shows that calls are neither merged nor repeated.
    EXPECT_EQ(server.CountOf("POST", "/epic/oauth/v2/token"), tokens.size());
}

// Captures at debug level, so even the most detailed messages covered by that level would be seen.
// It goes through a success, a refusal quoting the token, and a device wait that runs out after
// two polls.
TEST_F(EGSTest, LogsNothingNotEvenOnFailure)
{
    testing::LogCapture capture(log::Level::Debug);
    server.RejectRefreshToken("egs-refresh-secret-value");
    EXPECT_TRUE(egs.AuthenticateWithCode(FakeEpicServer::kAuthorizationCode).has_value());
    EXPECT_FALSE(egs.AuthenticateWithRefreshToken("egs-refresh-secret-value").has_value());
    EXPECT_FALSE(egs.WaitForDeviceAuthorization({.DeviceCode = "x", .ExpiresIn = 10, .Interval = 5}).has_value());
    EXPECT_EQ(capture.Text(), "");
}

// Decoding forgives the shape but not the types: unknown keys, missing keys, nulls and other
// letter case are accepted, while a value of the wrong type fails the whole record. For example,
// "7200" in quotes and 7200.5 are both refused for expires_in.
TEST(EGSRecordTest, DecodesLenientlyButStrictlyOnTypes)
{
    struct Row
    {
        const char* name;
        const char* body;
        bool wantOk;
        // Null in the rows that must fail, since there is no record to look at.
        std::function<void(const EOSTokenResponse&)> check;
    };
    const std::vector<Row> rows = {
        {"all fields",
         R"({"access_token":"a","refresh_token":"r","id_token":"i","expires_in":7200,"expires_at":"2030-01-01T00:00:00.000Z",
             "refresh_expires_in":28800,"refresh_expires_at":"2030-01-01T06:00:00.000Z","token_type":"bearer","scope":"basic_profile",
             "client_id":"c","application_id":"app","account_id":"acc","selected_account_id":"sel","merged_accounts":["m1","m2"],
             "acr":"urn:epic:loa:aal1","auth_time":"2029-12-31T22:00:00.000Z"})",
         true,
         [](const EOSTokenResponse& t) {
             // The fields are given by position, so the order here must follow the struct's
             // declaration. A field added or moved there needs the same change here.
             EXPECT_EQ(t,
                       (EOSTokenResponse{"a",
                                         "r",
                                         "i",
                                         7200,
                                         "2030-01-01T00:00:00.000Z",
                                         28800,
                                         "2030-01-01T06:00:00.000Z",
                                         "bearer",
                                         "basic_profile",
                                         "c",
                                         "app",
                                         "acc",
                                         "sel",
                                         {"m1", "m2"},
                                         "urn:epic:loa:aal1",
                                         "2029-12-31T22:00:00.000Z"}));
         }},
        {"unknown keys ignored, missing keys zero",
         R"({"access_token":"a","whatever":{"x":[1,2]},"prompt":"login"})",
         true,
         [](const EOSTokenResponse& t) {
             EXPECT_EQ(t.AccessToken, "a");
             EXPECT_EQ(t.ExpiresIn, 0);
             EXPECT_TRUE(t.MergedAccounts.empty());
         }},
        {"null values give zero values",
         R"({"access_token":null,"expires_in":null,"merged_accounts":null})",
         true,
         [](const EOSTokenResponse& t) { EXPECT_EQ(t, EOSTokenResponse{}); }},
        {"keys in another letter case",
         R"({"ACCESS_TOKEN":"a","Expires_In":5,"Account_ID":"acc"})",
         true,
         [](const EOSTokenResponse& t) {
             EXPECT_EQ(t.AccessToken, "a");
             EXPECT_EQ(t.ExpiresIn, 5);
             EXPECT_EQ(t.AccountID, "acc");
         }},
        {"null body", "null", true, [](const EOSTokenResponse& t) { EXPECT_EQ(t, EOSTokenResponse{}); }},
        {"text for a number", R"({"expires_in":"7200"})", false, nullptr},
        {"fraction for an integer", R"({"expires_in":7200.5})", false, nullptr},
        {"number for text", R"({"access_token":12})", false, nullptr},
        {"number in the text list", R"({"merged_accounts":["a",1]})", false, nullptr},
        {"top-level array", R"([{"access_token":"a"}])", false, nullptr},
        {"empty body", "", false, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto token = ParseEOSTokenResponse(row.body);
        // The failure can go either way, and when a record was decoded against expectation there
        // is no error to read, hence the conditional.
        ASSERT_EQ(token.has_value(), row.wantOk) << (token ? "" : token.error().Text());
        // A std::function made from nullptr converts to false. Only rows with wantOk set have a
        // check, so the assertion above guarantees that the dereference is valid.
        if (row.check) {
            row.check(*token);
        }
    }
}

// The launcher record mixes key styles, with "displayName" beside "account_id", so a uniform
// naming rule would leave the name empty. The extra "refresh_expires" and
// "verification_uri_complete" keys must be ignored.
TEST(EGSRecordTest, LauncherAndDeviceRecordsUseTheirOwnKeys)
{
    auto token = ParseTokenResponse(
        R"({"access_token":"a","refresh_token":"r","expires_in":7200,"expires_at":"2030-01-01T00:00:00.000Z","token_type":"bearer",
            "client_id":"c","internal_client":true,"client_service":"launcher","account_id":"acc","displayName":"Name",
            "app":"launcher","in_app_id":"in","device_id":"dev","refresh_expires":10})");
    ASSERT_TRUE(token.has_value()) << token.error().Text();
    // Positional again, in the struct's order; neighbouring text fields hold different values, so
    // swapped ones would be noticed.
    EXPECT_EQ(*token,
              (TokenResponse{"a",
                             "r",
                             7200,
                             "2030-01-01T00:00:00.000Z",
                             "bearer",
                             "c",
                             true,
                             "launcher",
                             "acc",
                             "Name",
                             "launcher",
                             "in",
                             "dev"}));
    // A quoted "true" is text, not a boolean, and is not converted.
    EXPECT_FALSE(ParseTokenResponse(R"({"internal_client":"true"})").has_value());

    auto device = ParseDeviceAuthResponse(
        R"({"user_code":"U","device_code":"D","verification_uri":"https://v","verification_uri_complete":"x","expires_in":600,"interval":5})");
    ASSERT_TRUE(device.has_value()) << device.error().Text();
    EXPECT_EQ(*device, (DeviceAuthResponse{"U", "D", "https://v", 600, 5}));
}

TEST(EGSRecordTest, ParseErrorsDoNotQuoteTheBody)
{
    // The comma between the two pairs is missing, so parsing breaks right after the token, the
    // place where a message quoting nearby text would reveal it.
    auto token = ParseEOSTokenResponse(R"({"access_token":"SECRET-TOKEN-VALUE" "refresh_token":"x"})");
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().Text().find("SECRET"), std::string::npos) << token.error().Text();
    // Keeps the check above from being satisfied by an error that says nothing at all.
    EXPECT_FALSE(token.error().Text().empty());
}

} // namespace
} // namespace orbisend::psyclient
