/*
 * Runs HttpClient against servers started by the tests themselves and checks both sides of a
 * transfer: the result the client hands back and the requests the server recorded. FakeHttpServer
 * answers by method and path, with a fallback for other paths, while ScriptedTcpServer sends raw
 * bytes for cases such as a cut body or a bare status line. Tests with several cases keep them as
 * table rows, and SCOPED_TRACE puts the failing row into the message. Proxy and CA settings come
 * from environment variables, so their guards must be in place before the transfer they affect.
 * The tests at the end call the URL, Retry-After and reason phrase helpers directly, without a
 * server.
 */
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/psyclient/curl_library.h"
#include "core/psyclient/http_client.h"
#include "core/psyclient/trust_store.h"
#include "support/fake_http.h"
#include "support/test_support.h"
#include "support/test_tls.h"

namespace orbisend::psyclient {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::ScriptedTcpServer;

using NoProxyEnv = testing::ScopedDirectNetwork;

// Members are built in the order written and destroyed in reverse, so the network guard is active
// before the server and client exist and is lifted after both are gone. GoogleTest creates a new
// fixture for each test, so recorded requests and overrides do not carry over from one test to the
// next.
class HttpClientTest : public ::testing::Test
{
protected:
    NoProxyEnv env;
    FakeHttpServer server;
    HttpClient client;
};

// libcurl is loaded when the first transfer needs it: a library that is missing or is not libcurl is an
// error to report, never a crash at a call.
TEST(CurlLibraryTest, AMissingOrForeignLibraryIsAnError)
{
    // No file has this name, so the failure comes from loading itself, before any function is
    // looked up.
    auto missing = LoadCurlLibrary("libcurl-that-is-not-there.so.4");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().Text().find("libcurl cannot be loaded"), std::string::npos) << missing.error().Text();

    // The C library does load, which takes the test past the first failure to the symbol lookup.
    // It exports no curl functions, and the error has to name the one that was not found.
    auto foreign = LoadCurlLibrary("libc.so.6");
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().Text().find("lacks curl_global_init"), std::string::npos) << foreign.error().Text();

    const auto& loaded = Curl();
    ASSERT_TRUE(loaded) << loaded.error().Text();
    // Both accessors must lead to the same function table. Comparing addresses shows that
    // LoadedCurl() refers to the table Curl() points to and not to a second one.
    EXPECT_EQ(*loaded, &LoadedCurl());
    // A call through the table shows that the pointer is bound to the real function: "No error" is
    // libcurl's own text for CURLE_OK.
    EXPECT_STREQ((*loaded)->easy_strerror(CURLE_OK), "No error");
}

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAsGiven)
{
    // The fallback answers whatever path a row uses, so the rows need no routes of their own.
    server.SetFallback([](const RecordedRequest&) { return FakeReply{.body = "{}"}; });
    struct Row
    {
        const char* name;
        HttpRequest request;
        const char* wantBody;
        // An empty optional means that the header must be absent, which is different from a header
        // with an empty value.
        std::optional<std::string> wantContentType;
    };
    // X-Trace stands last in each row's headers because the check below reads headers.back().
    // libcurl adds a form content type to a POST by default, so the row without a content type
    // shows that the client keeps that default off the wire.
    const std::vector<Row> rows = {
        {"get with query",
         {.method = "GET", .url = server.BaseURL() + "/items?a=1&b=two", .headers = {{"X-Trace", "t1"}}},
         "",
         std::nullopt},
        {"post form",
         {.method = "POST",
          .url = server.BaseURL() + "/form",
          .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Trace", "t2"}},
          .body = "a=1&b=%26"},
         "a=1&b=%26",
         "application/x-www-form-urlencoded"},
        {"patch json",
         {.method = "PATCH",
          .url = server.BaseURL() + "/item/7",
          .headers = {{"Content-Type", "application/json"}, {"X-Trace", "t3"}},
          .body = R"({"title":"x"})"},
         R"({"title":"x"})",
         "application/json"},
        {"post without content type gets none added",
         {.method = "POST", .url = server.BaseURL() + "/raw", .headers = {{"X-Trace", "t4"}}, .body = "raw bytes"},
         "raw bytes",
         std::nullopt},
        {"put",
         {.method = "PUT", .url = server.BaseURL() + "/put", .headers = {{"X-Trace", "t5"}}, .body = "p"},
         "p",
         std::nullopt},
        {"delete",
         {.method = "DELETE", .url = server.BaseURL() + "/del", .headers = {{"X-Trace", "t6"}}},
         "",
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Forget the previous row's request, otherwise the count of one below would fail from the
        // second row on.
        server.ClearRequests();
        auto response = client.Do(row.request);
        ASSERT_TRUE(response.has_value()) << response.error().Text();
        EXPECT_EQ(response->status, 200);
        const auto got = server.Requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].method, row.request.method);
        // Cutting the base address off the URL leaves path and query, for example
        // "/items?a=1&b=two". The server must have received exactly that, with nothing re-encoded
        // or reordered.
        EXPECT_EQ(got[0].target, row.request.url.substr(server.BaseURL().size()));
        EXPECT_EQ(got[0].Header("X-Trace"), row.request.headers.back().second);
        EXPECT_EQ(got[0].body, row.wantBody);
        EXPECT_EQ(got[0].Header("Content-Type"), row.wantContentType);
        // With an Expect header a client may hold back the body while it waits for an interim
        // reply, so none of these requests should carry one.
        EXPECT_EQ(got[0].HeaderCount("Expect"), 0u);
    }
}

TEST_F(HttpClientTest, ReturnsStatusHeadersAndBodyOfTheReply)
{
    // An HTTP error status is still a complete reply: the 418 has to come back as a value with its
    // body, not as an error.
    server.Override("GET",
                    "/teapot",
                    FakeReply{.status = 418,
                              .body = "short and stout",
                              .contentType = "text/plain",
                              .headers = {{"X-Multi", "one"}, {"X-Multi", "two"}, {"X-Single", "only"}}});
    auto response = client.Do({.url = server.BaseURL() + "/teapot"});
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, 418);
    // The status line is kept without the protocol version: code, space, reason.
    EXPECT_EQ(response->statusLine, "418 I'm a teapot");
    EXPECT_EQ(response->body, "short and stout");
    // Lookups use a different letter case from the names sent, since HTTP header names are
    // case-insensitive.
    EXPECT_EQ(response->Header("x-single"), "only");
    EXPECT_EQ(response->Header("CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(response->Header("X-Missing"), std::nullopt);
    // Header() returns a single value, so repeated headers are collected from the full list. They
    // must stay separate entries in the order received, not be joined or overwritten.
    std::vector<std::string> multi;
    for (const auto& [name, value] : response->headers) {
        if (name == "X-Multi") {
            multi.push_back(value);
        }
    }
    EXPECT_EQ(multi, (std::vector<std::string>{"one", "two"}));
}

TEST(HttpClientStatusLineTest, UsesTheServersReasonOrTheStandardOne)
{
    NoProxyEnv env;
    struct Row
    {
        const char* name;
        const char* statusLine;
        long wantStatus;
        const char* wantLine;
    };
    // If the server sends a reason it is kept word for word, even an unusual one like "Fine
    // Thanks". If it sends none, or just a trailing space, the standard phrase is filled in. For
    // 599 there is no standard phrase, so the line is the bare number with no space after it.
    const Row rows[] = {
        {"reason sent", "HTTP/1.1 404 Not Found", 404, "404 Not Found"},
        {"no reason", "HTTP/1.1 404", 404, "404 Not Found"},
        {"no reason, trailing space", "HTTP/1.1 204 ", 204, "204 No Content"},
        {"server's own reason kept", "HTTP/1.1 200 Fine Thanks", 200, "200 Fine Thanks"},
        {"unknown code without reason", "HTTP/1.1 599", 599, "599"},
        {"http/1.0", "HTTP/1.0 401", 401, "401 Unauthorized"},
    };
    HttpClient client;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The row's status line is completed into a whole reply with a two-byte body. Connection:
        // close announces that the peer is done afterwards, and each row gets its own peer. For
        // the 204 row the client has to finish after the head, because that status carries no body
        // whatever Content-Length says.
        ScriptedTcpServer peer(std::string(row.statusLine) + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        auto response = client.Do({.url = peer.BaseURL() + "/status"});
        ASSERT_TRUE(response.has_value()) << response.error().Text();
        EXPECT_EQ(response->status, row.wantStatus);
        EXPECT_EQ(response->statusLine, row.wantLine);
    }
}

TEST_F(HttpClientTest, SendsMultipartFieldsAndFiles)
{
    testing::TempDir dir;
    const std::string replay = dir / "match.replay";
    // The length must be given: the text starts with a zero byte, and a string built from the bare
    // literal would end there and be empty. Nine bytes are 0x00, 0x01, the six letters of "replay"
    // and 0xff, which also shows that the upload is not treated as text.
    std::string fileBytes("\x00\x01replay\xff", 9);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the upload reads it.
    std::ofstream(replay, std::ios::binary) << fileBytes;

    server.Override("POST", "/upload", FakeReply{.status = 201, .body = R"({"id":"1"})"});
    // The parts cover three cases: a plain field, a file read from disk under another name, and a
    // file whose content comes from memory. The text/plain header is there on purpose, since the
    // client has to replace it.
    HttpRequest request{
        .method = "POST",
        .url = server.BaseURL() + "/upload",
        .headers = {{"Authorization", "Bearer up"}, {"Content-Type", "text/plain"}},
        .multipart = {{.name = "title", .data = "My match"},
                      {.name = "file",
                       .filename = "renamed.replay",
                       .contentType = "application/octet-stream",
                       .filePath = replay},
                      {.name = "notes", .filename = "notes.txt", .contentType = "text/plain", .data = "hello"}},
    };
    auto response = client.Do(request);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, 201);

    const auto got = server.RequestsTo("POST", "/upload");
    ASSERT_EQ(got.size(), 1u);
    // The caller's text/plain must give way to the multipart type, because the server cannot split
    // the body without the boundary named there. value_or turns a missing header into a failed
    // check instead of an exception.
    EXPECT_TRUE(got[0].Header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));
    EXPECT_EQ(got[0].Header("Authorization"), "Bearer up");
    ASSERT_EQ(got[0].parts.size(), 3u);
    // The server lists parts by name.
    EXPECT_EQ(got[0].parts[0].name, "file");
    // The name sent is the one in the request, not "match.replay" as the file is called on disk.
    EXPECT_EQ(got[0].parts[0].filename, "renamed.replay");
    EXPECT_EQ(got[0].parts[0].contentType, "application/octet-stream");
    EXPECT_EQ(got[0].parts[0].content, fileBytes);
    EXPECT_EQ(got[0].parts[1].name, "notes");
    EXPECT_EQ(got[0].parts[1].filename, "notes.txt");
    EXPECT_EQ(got[0].parts[1].content, "hello");
    EXPECT_EQ(got[0].parts[2].name, "title");
    // A part without a filename is a plain form field, and the server reports its filename as
    // empty.
    EXPECT_EQ(got[0].parts[2].filename, "");
    EXPECT_EQ(got[0].parts[2].content, "My match");
}

TEST_F(HttpClientTest, MultipartWithAMissingFileFailsBeforeSending)
{
    // The path does not exist, so the part cannot be read. The error has to name the path for the
    // user, and the empty request list shows that no partial upload went out.
    auto response = client.Do({.method = "POST",
                               .url = server.BaseURL() + "/upload",
                               .multipart = {{.name = "file", .filePath = "/nonexistent/orbisend/x.replay"}}});
    ASSERT_FALSE(response.has_value());
    EXPECT_NE(response.error().Text().find("/nonexistent/orbisend/x.replay"), std::string::npos);
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HttpClientTest, TimeLimitEndsASlowReply)
{
    // The reply comes long after every limit below, so a limit that is ignored shows up as a
    // successful response rather than as a slightly late error.
    server.Override("GET", "/slow", FakeReply{.body = "late", .delay = 10s});
    struct Row
    {
        const char* name;
        HttpClientOptions options;
        std::optional<std::chrono::milliseconds> requestLimit;
    };
    // The last row tells which limit has priority: with the client's 1h in force the reply would
    // arrive after 10s and the call would succeed, so a failure means that the request's 200ms was
    // used.
    const Row rows[] = {
        {"request limit", {}, 200ms},
        {"client limit", {.timeout = 200ms}, std::nullopt},
        {"request limit wins over the client's", {.timeout = 1h}, 200ms},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Options are passed at construction, so each row needs its own client.
        HttpClient limited(row.options);
        auto response = limited.Do({.url = server.BaseURL() + "/slow", .timeout = row.requestLimit});
        ASSERT_FALSE(response.has_value());
        EXPECT_TRUE(response.error().Is(errc::kDeadline)) << response.error().Text();
        EXPECT_NE(response.error().Text().find("timed out"), std::string::npos) << response.error().Text();
    }
}

TEST(HttpClientFailureTest, TellsSendFailuresFromReadFailures)
{
    NoProxyEnv env;
    // With this setting a transfer that makes too little progress for about a second is aborted.
    // It ends the two stalling rows long before their 20s hold is over.
    HttpClient client(HttpClientOptions{.lowSpeedTime = 1s});
    struct Row
    {
        const char* name;
        std::string reply;
        // How long the peer keeps the connection open after its scripted bytes. With 0ms it closes
        // at once, with 20s it goes silent.
        std::chrono::milliseconds hold;
        bool wantReadFailed;
    };
    // What decides the kind of failure is whether the reply had begun. The second row promises 100
    // bytes and delivers the 11 of "only a part", so reading failed. In the first and last rows no
    // byte of a reply arrived, so they must not count as read failures, though one is a close and
    // the other a stall.
    const Row rows[] = {
        {"connection closed before any reply", "", 0ms, false},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part", 0ms, true},
        {"stall after the head (low-speed abort)", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome", 20s, true},
        {"stall before the head (low-speed abort)", "", 20s, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedTcpServer peer(row.reply, row.hold);
        auto response = client.Do({.url = peer.BaseURL() + "/x"});
        ASSERT_FALSE(response.has_value());
        // Comparing with the expected flag checks both directions: a send failure that is reported
        // as a read failure is as wrong as the reverse.
        EXPECT_EQ(response.error().Is(httperr::kReadFailed), row.wantReadFailed) << response.error().Text();
        EXPECT_FALSE(response.error().Text().empty());
    }
}

TEST_F(HttpClientTest, ConnectionRefusedIsASendFailure)
{
    // Take the address while the server is running, then stop it. The port was in use a moment ago
    // and now has no listener, so the connection is refused.
    const std::string url = server.BaseURL() + "/gone";
    server.Stop();
    auto response = client.Do({.url = url});
    ASSERT_FALSE(response.has_value());
    EXPECT_FALSE(response.error().Is(httperr::kReadFailed));
    // The search leaves out the first letter so that it matches "Connect" as well as "connect" in
    // libcurl's message.
    EXPECT_NE(response.error().Text().find("onnect"), std::string::npos) << response.error().Text();
}

TEST_F(HttpClientTest, FollowsRedirectsAndReturnsTheLastReply)
{
    // Location is a bare path, so the client also has to resolve it against the address of the
    // first request.
    server.Override("GET",
                    "/old",
                    FakeReply{.status = 302,
                              .body = "moved",
                              .contentType = "text/plain",
                              .headers = {{"Location", "/new"}, {"X-From", "old"}}});
    server.Override("GET", "/new", FakeReply{.body = "here", .contentType = "text/plain"});
    auto response = client.Do({.url = server.BaseURL() + "/old"});
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->statusLine, "200 OK");
    EXPECT_EQ(response->body, "here");
    // Headers belong to the last reply alone. If the client gathered them across the whole
    // redirect chain, the X-From of the 302 would show up here.
    EXPECT_EQ(response->Header("X-From"), std::nullopt);
    EXPECT_EQ(server.CountOf("GET", "/new"), 1u);
}

TEST_F(HttpClientTest, RejectsRequestsThatCannotBeBuilt)
{
    struct Row
    {
        const char* name;
        HttpRequest request;
    };
    // The last three rows use the address of a running server, so they would be recorded if they
    // were sent. The header value with a line break is the important one: written out as it is, it
    // would put a second header, X-Injected, into the request.
    const std::vector<Row> rows = {
        {"space in host", {.url = "http://exa mple.com/"}},
        {"no scheme", {.url = "127.0.0.1/x"}},
        {"empty address", {.url = ""}},
        {"other scheme", {.url = "ftp://127.0.0.1/x"}},
        {"line break in a header value",
         {.url = server.BaseURL() + "/x", .headers = {{"Authorization", "bearer a\r\nX-Injected: 1"}}}},
        {"space in a header name", {.url = server.BaseURL() + "/x", .headers = {{"Bad Name", "v"}}}},
        {"space in the method", {.method = "GE T", .url = server.BaseURL() + "/x"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto response = client.Do(row.request);
        ASSERT_FALSE(response.has_value());
        // All rows must give the same kind of error, so a caller can tell a request that was badly
        // formed from one that failed on the way.
        EXPECT_TRUE(response.error().Is(httperr::kInvalidRequest)) << response.error().Text();
        // A header value may be a credential: it never shows in the error.
        EXPECT_EQ(response.error().Text().find("bearer a"), std::string::npos);
    }
    // Checked once after the loop, since no row may have sent anything.
    EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpClientTlsTest, TrustsOnlyTheBundleNamedBySslCertFile)
{
    NoProxyEnv env;
    const auto& tls = testing::SharedTestTls();
    struct Row
    {
        const char* name;
        std::string cert;
        std::string key;
        // The value SSL_CERT_FILE has during the row; an empty optional means that the variable is
        // unset.
        std::optional<std::string> caFile;
        const char* wantError; // empty: success
    };
    // The first row is the control: the same server certificate fails in the last two rows, so
    // there the trust setting alone makes the difference. For the wrong host name the expected
    // text is the address the client dialled.
    const Row rows[] = {
        {"test CA trusted", tls.serverCert, tls.serverKey, tls.caCert, ""},
        {"signed by an untrusted CA",
         tls.untrustedServerCert,
         tls.untrustedServerKey,
         tls.caCert,
         "SSL certificate problem"},
        {"trusted CA but another host name", tls.wrongHostServerCert, tls.wrongHostServerKey, tls.caCert, "127.0.0.1"},
        {"system store does not know the test CA",
         tls.serverCert,
         tls.serverKey,
         std::nullopt,
         "SSL certificate problem"},
        {"bundle replaces the system store",
         tls.serverCert,
         tls.serverKey,
         tls.untrustedCaCert,
         "SSL certificate problem"},
    };
    // One client serves all rows while the variable changes between them, so the bundle has to be
    // looked up again for later transfers. If the client held on to the first row's bundle, the
    // last two rows would succeed and fail the test.
    HttpClient client;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Set before the request and restored at the end of the row, before the next row sets its
        // own value.
        ScopedEnv trust("SSL_CERT_FILE", row.caFile);
        FakeHttpServer server(FakeHttpServer::Tls{row.cert, row.key});
        server.Override("GET", "/secure", FakeReply{.body = "secret", .contentType = "text/plain"});
        auto response = client.Do({.url = server.BaseURL() + "/secure"});
        if (std::string_view(row.wantError).empty()) {
            ASSERT_TRUE(response.has_value()) << response.error().Text();
            EXPECT_EQ(response->body, "secret");
        } else {
            ASSERT_FALSE(response.has_value());
            EXPECT_NE(response.error().Text().find(row.wantError), std::string::npos) << response.error().Text();
            // The certificate is checked during the handshake, before any HTTP is sent. An empty
            // list shows that the client gave up there and did not merely discard the reply.
            EXPECT_TRUE(server.Requests().empty());
        }
    }
}

// Each distribution keeps its CA bundle elsewhere; the program must find this system's, whatever the
// building system's libraries were told.
TEST(TrustStoreTest, TakesSslCertFileElseTheFirstReadableKnownBundle)
{
    testing::TempDir dir;
    // The content is not a real certificate. TrustedCaFile is expected to pick a file by its
    // presence and kind, not by parsing it.
    testing::WriteFile(dir / "fedora.crt", "pem");
    testing::WriteFile(dir / "suse.pem", "pem");
    std::filesystem::create_directory(dir / "a-folder.crt");
    std::filesystem::create_symlink(dir / "fedora.crt", dir / "linked.crt");
    // The rows hold string_views into these strings, so they must be named variables that outlive
    // the table. A path built inside a row would be a temporary, gone by the time it is used.
    // "debian.crt" is never created and stands for a bundle this system lacks.
    const std::string missing = dir / "debian.crt";
    const std::string folder = dir / "a-folder.crt";
    const std::string fedora = dir / "fedora.crt";
    const std::string linked = dir / "linked.crt";
    const std::string suse = dir / "suse.pem";

    struct Row
    {
        const char* name;
        std::optional<std::string> env;
        std::vector<std::string_view> known;
        std::string want;
    };
    // Order matters: the first usable entry wins even if later ones exist too. The fourth row has
    // a missing file and a folder, so nothing is usable and the result is an empty string. In the
    // fifth row the variable names suse although fedora is in the list and exists.
    const Row rows[] = {
        {"the first that exists", std::nullopt, {missing, fedora, suse}, fedora},
        {"a folder is not a bundle", std::nullopt, {folder, suse}, suse},
        {"a link to a bundle counts", std::nullopt, {missing, linked}, linked},
        {"none: the library's default", std::nullopt, {missing, folder}, ""},
        {"SSL_CERT_FILE wins", suse, {fedora}, suse},
        {"an empty SSL_CERT_FILE is unset", std::string(), {fedora}, fedora},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedEnv trust("SSL_CERT_FILE", row.env);
        EXPECT_EQ(TrustedCaFile(row.known), row.want);
    }
}

TEST(HttpClientTlsTest, NeverFollowsARedirectFromHttpsToPlainHttp)
{
    NoProxyEnv env;
    const auto& tls = testing::SharedTestTls();
    // Without the test CA both requests would already fail in the handshake, and the check on the
    // downgraded one would pass for the wrong reason.
    ScopedEnv trust("SSL_CERT_FILE", tls.caCert);
    // This server has to exist before the secure one is given its routes, because its address goes
    // into the Location header. It answers any path, so a redirect that is followed would succeed
    // and be recorded.
    FakeHttpServer plain;
    plain.SetFallback([](const RecordedRequest&) { return FakeReply{.body = "leaked"}; });
    FakeHttpServer secure(FakeHttpServer::Tls{tls.serverCert, tls.serverKey});
    // Status 307 makes a client repeat the same method and body at the new address, so following
    // it would send "code=secret" unencrypted.
    secure.Override("POST", "/token", FakeReply{.status = 307, .headers = {{"Location", plain.BaseURL() + "/token"}}});
    secure.Override("POST", "/moved", FakeReply{.status = 307, .headers = {{"Location", "/token2"}}});
    secure.Override("POST", "/token2", FakeReply{.body = "ok"});

    HttpClient client;
    auto downgraded = client.Do({.method = "POST", .url = secure.BaseURL() + "/token", .body = "code=secret"});
    ASSERT_FALSE(downgraded.has_value());
    // An error by itself is not enough: the plain server must not have been contacted at all.
    EXPECT_TRUE(plain.Requests().empty());

    // The counterpart: a redirect that stays on https is followed, which shows that the refusal
    // above is about the change of scheme and not about redirects of a POST in general.
    auto staysSecure = client.Do({.method = "POST", .url = secure.BaseURL() + "/moved", .body = "code=secret"});
    ASSERT_TRUE(staysSecure.has_value()) << staysSecure.error().Text();
    EXPECT_EQ(staysSecure->body, "ok");
    // at(0) throws if no request arrived, which fails the test instead of reading past the end.
    // The body must survive the redirect unchanged.
    EXPECT_EQ(secure.RequestsTo("POST", "/token2").at(0).body, "code=secret");
}

TEST(HttpClientProxyTest, UsesTheProxyFromTheEnvironment)
{
    // The general guard comes first and the proxy variables are set on top of it. Destruction runs
    // in reverse, so the inner settings are undone before the outer guard.
    NoProxyEnv env;
    FakeHttpServer proxy;
    proxy.SetFallback(
        [](const RecordedRequest&) { return FakeReply{.body = "via proxy", .contentType = "text/plain"}; });
    // The lower-case name matters: for plain http addresses libcurl does not read the upper-case
    // HTTP_PROXY.
    ScopedEnv httpProxy("http_proxy", proxy.BaseURL());
    ScopedEnv noProxy("no_proxy", std::nullopt);
    ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);

    HttpClient client;
    // Nothing listens on the discard port: only the proxy can answer.
    auto response = client.Do({.url = "http://127.0.0.1:9/through?x=1"});
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->body, "via proxy");
    const auto got = proxy.Requests();
    ASSERT_EQ(got.size(), 1u);
    // A client talking to a proxy puts the whole address into the request line instead of just the
    // path, so the target is the full URL here.
    EXPECT_EQ(got[0].target, "http://127.0.0.1:9/through?x=1");
}

TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce)
{
    // Each reply repeats its own path, so a body delivered to the wrong thread or request is
    // visible in the comparison below.
    server.SetFallback([](const RecordedRequest& r) { return FakeReply{.body = r.path, .contentType = "text/plain"}; });
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    // The outer vector has its full size before the threads start and does not grow later. Each
    // thread appends to its own inner vector, so no lock is needed.
    std::vector<std::vector<std::string>> bodies(kThreads);
    {
        // jthread joins when it is destroyed, so at the end of this block all threads are done and
        // bodies can be read without a race.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop changes it while the threads run; the rest
            // is shared by reference and outlives them.
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    auto r = client.Do({.url = server.BaseURL() + "/t" + std::to_string(t) + "/" + std::to_string(i)});
                    // A failure is stored as text and not asserted inside the thread. The count
                    // stays at ten per thread, and the comparison below then shows the error
                    // message.
                    bodies[t].push_back(r ? r->body : "error: " + r.error().Text());
                }
            });
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(bodies[t].size(), static_cast<size_t>(kEach));
        for (int i = 0; i < kEach; ++i) {
            EXPECT_EQ(bodies[t][i], "/t" + std::to_string(t) + "/" + std::to_string(i));
        }
    }
    // 4 threads with 10 requests each make 40: none was lost and none was sent twice.
    EXPECT_EQ(server.Requests().size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(HttpClientTest, AStopRequestAbandonsARequestInFlight)
{
    // The 30s delay is well above the 20s bound at the end, so a call that waits for the reply
    // cannot pass.
    server.Override("GET", "/slow", FakeReply{.body = "late", .delay = 30s});
    std::stop_source stop;
    // The stop has to come from a second thread, because this one is blocked inside Do() until the
    // transfer ends.
    std::jthread stopper([&] {
        // Stop only once the request is on the wire, so the stop hits a transfer in progress.
        while (server.CountOf("GET", "/slow") == 0) {
            std::this_thread::sleep_for(2ms);
        }
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto response = client.Do({.url = server.BaseURL() + "/slow", .stop = stop.get_token()});
    ASSERT_FALSE(response.has_value());
    // A stop must be distinguishable from a time limit, so the kind is kCanceled and not
    // kDeadline.
    EXPECT_TRUE(response.error().Is(errc::kCanceled)) << response.error().Text();
    EXPECT_EQ(response.error().Text(), "request canceled");
    // Far from the reply's delay: the wait was woken, not timed out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(HttpClientTest, AStoppedTokenSendsNothing)
{
    std::stop_source stop;
    // The token is already stopped when Do() is called, so it has to be looked at before the
    // request is sent; noticing it during the transfer would be too late for the last check.
    stop.request_stop();
    auto response = client.Do({.url = server.BaseURL() + "/x", .stop = stop.get_token()});
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().Is(errc::kCanceled)) << response.error().Text();
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HttpClientTest, ABodyOverTheLimitFails)
{
    // One byte above the default, the smallest body that the default limit has to refuse.
    const std::string big(kDefaultMaxBodyBytes + 1, 'x');
    server.Override("GET", "/big", FakeReply{.body = big, .contentType = "text/plain"});
    server.Override("GET", "/hundred", FakeReply{.body = std::string(100, 'y'), .contentType = "text/plain"});
    struct Row
    {
        const char* name;
        const char* path;
        size_t limit;
        bool wantOK;
    };
    // The limit is inclusive: 100 bytes pass a limit of 100 and fail one of 99. An oversized body
    // fails the whole request instead of being returned cut short.
    const Row rows[] = {
        {"default limit, one byte over", "/big", kDefaultMaxBodyBytes, false},
        {"raised limit", "/big", kDefaultMaxBodyBytes + 1, true},
        {"exactly the limit", "/hundred", 100, true},
        {"lowered limit", "/hundred", 99, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HttpRequest request{.url = server.BaseURL() + row.path};
        // The limit applies to a single request, so one client can serve all rows.
        request.maxBodyBytes = row.limit;
        auto response = client.Do(request);
        // A failed assertion prints the error's text, but only if there is an error: reading it
        // from a successful result is not allowed.
        ASSERT_EQ(response.has_value(), row.wantOK) << (response ? "" : response.error().Text());
        if (!row.wantOK) {
            EXPECT_TRUE(response.error().Is(httperr::kBodyTooLarge)) << response.error().Text();
        }
    }
    // The default applies to a request that names no limit.
    auto response = client.Do({.url = server.BaseURL() + "/big"});
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().Is(httperr::kBodyTooLarge));
}

TEST_F(HttpClientTest, StreamsASuccessfulBodyToAFileWithoutTheLimit)
{
    testing::TempDir dir;
    // 4096 bytes more than the memory limit allows, so success shows that maxBodyBytes does not
    // apply to a body that goes to a file.
    std::string big(kDefaultMaxBodyBytes + 4096, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        // The pattern repeats every 251 bytes, which does not divide the usual buffer sizes. A
        // 4096-byte block that is lost, doubled or swapped shifts it by 80 positions (4096 mod
        // 251) and shows in the comparison; a constant fill would hide a swap.
        big[i] = static_cast<char>(i * 31 % 251);
    }
    server.Override("GET", "/replay", FakeReply{.body = big, .contentType = "application/octet-stream"});
    server.Override("GET", "/missing", FakeReply{.status = 404, .body = "no such replay", .contentType = "text/plain"});
    server.Override("GET", "/empty", FakeReply{.body = "", .contentType = "application/octet-stream"});

    const auto file = dir.Path() / "download.replay";
    auto ok = client.Do({.url = server.BaseURL() + "/replay", .bodyFile = file});
    ASSERT_TRUE(ok.has_value()) << ok.error().Text();
    // bodyInFile tells the caller where to look; body stays empty so that the content is not held
    // in memory as well.
    EXPECT_TRUE(ok->bodyInFile);
    EXPECT_TRUE(ok->body.empty());
    EXPECT_EQ(testing::ReadFile(file), big);

    // An error reply's body stays in memory for the caller to report; no file is made.
    const auto notFoundFile = dir.Path() / "missing.replay";
    auto notFound = client.Do({.url = server.BaseURL() + "/missing", .bodyFile = notFoundFile});
    ASSERT_TRUE(notFound.has_value()) << notFound.error().Text();
    EXPECT_EQ(notFound->status, 404);
    EXPECT_FALSE(notFound->bodyInFile);
    EXPECT_EQ(notFound->body, "no such replay");
    EXPECT_FALSE(std::filesystem::exists(notFoundFile));

    // No body bytes arrive here, so a file that is opened on the first write would never appear. A
    // successful empty reply still has to leave an empty file.
    const auto emptyFile = dir.Path() / "empty.replay";
    auto empty = client.Do({.url = server.BaseURL() + "/empty", .bodyFile = emptyFile});
    ASSERT_TRUE(empty.has_value()) << empty.error().Text();
    EXPECT_TRUE(empty->bodyInFile);
    ASSERT_TRUE(std::filesystem::exists(emptyFile));
    EXPECT_EQ(std::filesystem::file_size(emptyFile), 0u);

    // A file that already holds more than the body is replaced wholly, not overwritten at its start.
    const auto usedFile = dir.Path() / "used.replay";
    testing::WriteFile(usedFile, std::string(big.size() + 100, 'x'));
    auto used = client.Do({.url = server.BaseURL() + "/replay", .bodyFile = usedFile});
    ASSERT_TRUE(used.has_value()) << used.error().Text();
    EXPECT_EQ(testing::ReadFile(usedFile), big);

    // The parent folder does not exist and the client is not expected to create it, so the file
    // cannot be opened. This is reported as a write failure, although the server's reply was fine.
    auto unwritable = client.Do({.url = server.BaseURL() + "/replay", .bodyFile = dir.Path() / "no-folder" / "x"});
    ASSERT_FALSE(unwritable.has_value());
    EXPECT_TRUE(unwritable.error().Is(httperr::kWriteFailed)) << unwritable.error().Text();
}

TEST_F(HttpClientTest, AFileBodyPastItsLimitFailsWhenItPassesIt)
{
    testing::TempDir dir;
    // maxFileBytes is separate from the memory limit of the earlier tests, but it is inclusive in
    // the same way: 100 passes, 99 fails.
    server.Override("GET", "/hundred", FakeReply{.body = std::string(100, 'y'), .contentType = "text/plain"});
    struct Row
    {
        std::uint64_t limit;
        bool wantOK;
    };
    for (const Row row : {Row{100, true}, Row{99, false}}) {
        SCOPED_TRACE(row.limit);
        // Each limit gets its own file, so the failing row cannot find the content written by the
        // passing one.
        const auto file = dir.Path() / ("limit-" + std::to_string(row.limit));
        auto response = client.Do({.url = server.BaseURL() + "/hundred", .bodyFile = file, .maxFileBytes = row.limit});
        ASSERT_EQ(response.has_value(), row.wantOK) << (response ? "" : response.error().Text());
        if (row.wantOK) {
            EXPECT_EQ(testing::ReadFile(file), std::string(100, 'y'));
        } else {
            EXPECT_TRUE(response.error().Is(httperr::kBodyTooLarge)) << response.error().Text();
            // The message names the limit, 99, and not the size of the body.
            EXPECT_EQ(response.error().Text(), "response body larger than 99 bytes");
        }
    }
}

// The current time is passed in as an argument, so dates can be compared exactly and the test does
// not depend on the clock.
TEST(RetryAfterDelayTest, ReadsSecondsAndEveryHttpDateForm)
{
    // 2015-10-21 07:28:00 UTC
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1445412480));
    struct Row
    {
        const char* value;
        // An empty optional means that the value could not be read. That is different from 0s,
        // which means that the caller may retry at once.
        std::optional<std::chrono::seconds> delay;
    };
    // A date becomes its distance from now: 07:28:30 minus 07:28:00 is 30s. The two-digit year 15
    // has to be read as 2015. A date one day in the past gives 0s and not a negative delay. Blanks
    // around a number are ignored, and text that is neither a number nor a complete date gives no
    // delay.
    const Row rows[] = {
        {"120", 120s},
        {"0", 0s},
        {" 7 ", 7s},
        {"Wed, 21 Oct 2015 07:28:30 GMT", 30s},     // the preferred form
        {"Wednesday, 21-Oct-15 07:29:00 GMT", 60s}, // the obsolete RFC 850 form
        {"Wed Oct 21 07:28:05 2015", 5s},           // asctime's
        {"Tue, 20 Oct 2015 07:28:00 GMT", 0s},      // gone by: no wait
        {"", std::nullopt},
        {"soon", std::nullopt},
        {"Someday, 01 Jan 2100", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(RetryAfterDelay(row.value, now), row.delay);
    }
}

TEST(HttpReasonPhraseTest, KnowsTheStandardPhrases)
{
    EXPECT_EQ(StandardReasonPhrase(200), "OK");
    EXPECT_EQ(StandardReasonPhrase(400), "Bad Request");
    EXPECT_EQ(StandardReasonPhrase(401), "Unauthorized");
    EXPECT_EQ(StandardReasonPhrase(503), "Service Unavailable");
    // A code without a standard phrase gives an empty string, not a generic text for its class.
    EXPECT_EQ(StandardReasonPhrase(299), "");
}

TEST(HttpClientUrlTest, MergeQueryRules)
{
    struct Row
    {
        const char* name;
        std::string url;
        std::map<std::string, std::string> params;
        std::string expected;
    };
    // The URL's own query is decoded and written again in key order, so "b=%7e&a=+" becomes
    // "a=+&b=~". A pair that cannot be decoded, or that contains a semicolon, is dropped whole
    // while its neighbours stay: of "a=1;b=2&c=3" just c=3 is left. With nothing to add, no bare
    // "?" is appended.
    const Row rows[] = {
        {"nothing to add", "http://h/p", {}, "http://h/p"},
        {"double slash kept", "http://h//p", {{"k", "v"}}, "http://h//p?k=v"},
        {"fragment dropped", "http://h/p#frag", {{"k", "v"}}, "http://h/p?k=v"},
        {"own query re-encoded", "http://h/p?b=%7e&a=+", {}, "http://h/p?a=+&b=~"},
        {"bad escapes dropped", "http://h/p?a=%zz&b=1", {}, "http://h/p?b=1"},
        {"semicolon pairs dropped", "http://h/p?a=1;b=2&c=3", {}, "http://h/p?c=3"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(MergeQuery(row.url, row.params), row.expected);
    }
}

TEST(HttpClientUrlTest, EscapesAndUnescapesComponents)
{
    // A slash is escaped too, since otherwise one segment would become two. A space becomes %20
    // because "+" stands for a space in queries, not in paths.
    EXPECT_EQ(EscapePathSegment("a b/c~-._"), "a%20b%2Fc~-._");
    EXPECT_EQ(QueryUnescape("a+b%2Fc"), "a b/c");
    // An escape that is cut short and one with digits that are not hexadecimal both fail the whole
    // string, rather than passing through as literal text.
    EXPECT_EQ(QueryUnescape("%4"), std::nullopt);
    EXPECT_EQ(QueryUnescape("%zz"), std::nullopt);
}

} // namespace
} // namespace orbisend::psyclient
