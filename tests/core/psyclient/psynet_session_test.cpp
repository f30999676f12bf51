/*
 * Covers the way to an open channel: the signed AuthPlayer call over HTTP, then the WebSocket dial
 * to the address named in its reply. Tests use the fixture's Open() when they need a working
 * channel, and build a PsyNet from the fake's settings when they want the error itself; one skips
 * authentication and dials through OpenChannel. The fake records HTTP calls and upgrades
 * separately, which shows how far an attempt got: a refused authentication leaves a call but no
 * upgrade, and a missing setting not even a call. The log tests check which records are written
 * and that they hold no secrets.
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/psyclient/psynet.h"
#include "psynet_test_util.h"
#include "support/test_tls.h"

namespace orbisend::psyclient {
namespace {

using orbisend::testing::FakePsyNet;
using testutil::kAccountID;
using testutil::kTicket;

// Adds nothing to the shared fixture; the separate name gives these tests a suite of their own.
class PsyNetSessionTest : public testutil::FakePsyNetTest
{
};

TEST_F(PsyNetSessionTest, SignedCallIsNumberZeroAndChannelRequestsFollow)
{
    auto channel = Open();
    ASSERT_NE(channel, nullptr);
    EXPECT_TRUE(channel->IsConnected());
    EXPECT_EQ(channel->LocalPlayerID().String(), "Epic|" + std::string(kAccountID) + "|0");

    const auto calls = fake->HttpCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "/rpc/Auth/AuthPlayer/v2");
    // The lookup ignores case: this spelling finds the header that goes out as "Psyrequestid", as
    // the list of names below shows.
    EXPECT_EQ(calls[0].Header("PsyRequestID"), "PsyNetMessage_X_0");
    // Header names go out in canonical capitalisation, as the service's usual clients write them.
    std::vector<std::string> names;
    for (const auto& [name, value] : calls[0].headers) {
        names.push_back(name);
    }
    // Checks for a superset, so further headers may be present without failing the test.
    EXPECT_THAT(names,
                ::testing::IsSupersetOf(
                    {"Content-Type", "User-Agent", "Psybuildid", "Psyenvironment", "Psyrequestid", "Psysig"}));
    const auto body = nlohmann::json::parse(calls[0].body);
    EXPECT_EQ(body["AuthTicket"], kTicket);
    EXPECT_EQ(body["EpicAccountID"], kAccountID);
    EXPECT_EQ(body["PlayerName"], "");

    ASSERT_EQ(fake->Upgrades().size(), 1u);
    // The path comes from the channel address in the authentication reply.
    EXPECT_EQ(fake->Upgrades()[0].target, "/ws");

    // Both kinds of request draw on the counter that the HTTP call started: that call took 0, so
    // the history request gets 1 and the profile request 2.
    ASSERT_TRUE(channel->GetMatchHistory(Deadline::After(std::chrono::seconds(10))).has_value());
    auto profiles = channel->GetProfiles(Deadline::After(std::chrono::seconds(10)), {PlayerID("Epic|b|0")});
    ASSERT_TRUE(profiles.has_value()) << profiles.error().Text();
    const auto requests = fake->ChannelRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].requestID, "PsyNetMessage_X_1");
    EXPECT_EQ(requests[1].requestID, "PsyNetMessage_X_2");
    EXPECT_EQ(session->BuildID(), "-1652286008");
}

TEST_F(PsyNetSessionTest, FailedAuthenticationsReportTheirCause)
{
    struct Row
    {
        const char* name;
        int status;
        std::string body;
        std::string error;
    };
    // A complete, successful result. The variants below change one field each, so a failure can be
    // traced to that field.
    nlohmann::json usable = fake->AuthResult();
    nlohmann::json refusedChannel = usable;
    // Nothing is expected to listen on port 1 of the loopback address, so authentication succeeds
    // and the dial is what fails.
    refusedChannel["PerConURLv2"] = "ws://127.0.0.1:1/ws";
    nlohmann::json badType = usable;
    badType["PsyToken"] = 5;
    // The errors are compared as prefixes, which leaves the JSON parser's own wording open where a
    // text ends in a colon. The truncated body stops right after the token's last character,
    // before the closing quote, so the parser fails inside that very string. 1e999 is well-formed
    // JSON but beyond the range of a double, which ends near 1.8e308, so it is refused while
    // parsing.
    const Row rows[] = {
        {"forbidden", 403, "{}", "failed to authenticate player: unexpected status: 403 Forbidden"},
        {"error object wins over result",
         200,
         nlohmann::json{{"Error", {{"Type", "X"}, {"Message", "Y"}}}, {"Result", usable}}.dump(),
         "failed to authenticate player: X: Y"},
        {"missing result",
         200,
         R"({"Error":null})",
         "failed to authenticate player: failed to unmarshal result: unexpected end of JSON input"},
        {"wrong type in result",
         200,
         nlohmann::json{{"Result", badType}}.dump(),
         "failed to authenticate player: failed to unmarshal result: json: cannot unmarshal number 5 into field "
         "AuthPlayerResponse.PsyToken of type text"},
        {"not JSON", 200, "<html>busy</html>", "failed to authenticate player: failed to unmarshal wrapper: "},
        // The parser's quote of what it last read would be the session token.
        {"truncated after the token",
         200,
         nlohmann::json{{"Result", usable}}.dump().substr(0, nlohmann::json{{"Result", usable}}.dump().find(
                                                                 usable["PsyToken"].get<std::string>())
                                                                 + usable["PsyToken"].get<std::string>().size()),
         "failed to authenticate player: failed to unmarshal wrapper: "},
        {"nested too deep",
         200,
         R"({"Result": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "failed to authenticate player: failed to unmarshal wrapper: JSON nested deeper than 64 levels"},
        {"overflowing number", 200, R"({"Result": {"PsyToken": 1e999}})",
         "failed to authenticate player: failed to unmarshal wrapper: "},
        {"null result leaves no address to dial",
         200,
         R"({"Error":null,"Result":null})",
         "failed to establish websocket: failed to dial websocket: malformed ws or wss URL"},
        {"channel refuses connections",
         200,
         nlohmann::json{{"Result", refusedChannel}}.dump(),
         "failed to establish websocket: failed to dial websocket: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fake->SetAuthReply(row.status, row.body);
        PsyNet psynet(fake->Settings(), {}, log.logger);
        auto channel = psynet.AuthPlayer(kTicket, kAccountID, "");
        ASSERT_FALSE(channel.has_value());
        EXPECT_THAT(channel.error().Text(), ::testing::StartsWith(row.error));
        // Checked for every row, because an error text may end up in logs or on screen and must
        // not carry the token.
        EXPECT_THAT(channel.error().Text(),
                    ::testing::Not(::testing::HasSubstr(usable["PsyToken"].get<std::string>())));
        // This is the phrase with which nlohmann's parse errors introduce a quote of the input, so
        // its absence shows that the quote was removed as a whole.
        EXPECT_THAT(channel.error().Text(), ::testing::Not(::testing::HasSubstr("last read")));
    }
    // Counts over all rows: even those that got past authentication failed before an upgrade
    // request reached the fake.
    EXPECT_EQ(fake->Upgrades().size(), 0u);
}

// The upgrade request carries the session token: a service reached over TLS must not have it sent in
// the clear because its reply names a ws:// channel.
TEST_F(PsyNetSessionTest, ChannelCredentialsGoOverPlainWebSocketsOnlyFromAPlainService)
{
    const auto& tls = orbisend::testing::SharedTestTls();
    orbisend::testing::ScopedEnv trust("SSL_CERT_FILE", tls.caCert);
    const orbisend::testing::FakeTlsIdentity identity{tls.serverCert, tls.serverKey};
    const struct
    {
        const char* name;
        bool secureChannel;
        bool wantOpen;
    } rows[] = {
        {"https service, ws channel", false, false},
        {"https service, wss channel", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        orbisend::testing::FakePsyNetOptions options{.rpcTls = identity};
        if (row.secureChannel) {
            options.channelTls = identity;
        }
        fake = std::make_unique<FakePsyNet>(options);
        ASSERT_TRUE(fake->RpcBase().starts_with("https://"));
        PsyNet psynet(fake->Settings(), {}, log.logger);
        auto channel = psynet.AuthPlayer(kTicket, kAccountID, "");
        // Authentication goes through in both rows, so the refusal in the first one concerns the
        // channel address and not the call.
        EXPECT_EQ(fake->HttpCalls().size(), 1u);
        if (row.wantOpen) {
            ASSERT_TRUE(channel.has_value()) << channel.error().Text();
            EXPECT_EQ(fake->Upgrades().size(), 1u);
        } else {
            ASSERT_FALSE(channel.has_value());
            EXPECT_THAT(channel.error().Text(), ::testing::HasSubstr("unencrypted"));
            // The refusal must come before anything is sent: an error after the upgrade request
            // would be too late to protect the token.
            EXPECT_TRUE(fake->Upgrades().empty());
        }
    }
}

TEST_F(PsyNetSessionTest, MissingSettingFailsNamingItAndSendsNothing)
{
    struct Row
    {
        const char* name;
        // A pointer to member lets a row say which setting to blank, so one loop body serves both.
        std::string config::ServiceSettings::*setting;
        const char* error;
    };
    const Row rows[] = {
        {"endpoint",
         &config::ServiceSettings::PsyNetRpcBase,
         "failed to authenticate player: PsyNetRpcBase is not configured"},
        {"signing key",
         &config::ServiceSettings::PsyNetSigningKey,
         "failed to authenticate player: PsyNetSigningKey is not configured"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh copy for each row; otherwise the endpoint blanked by the first row would also be
        // missing in the second and hide the signing key's error.
        config::ServiceSettings settings = fake->Settings();
        settings.*row.setting = "";
        PsyNet psynet(settings, {}, log.logger);
        auto channel = psynet.AuthPlayer(kTicket, kAccountID, "");
        ASSERT_FALSE(channel.has_value());
        EXPECT_EQ(channel.error().Text(), row.error);
    }
    // Checked after both rows: a missing setting is noticed before any request goes out, even when
    // the endpoint itself is known.
    EXPECT_TRUE(fake->HttpCalls().empty());
}

TEST_F(PsyNetSessionTest, DialToAPeerThatNeverAnswersEndsAtItsLimit)
{
    // The kernel completes connections to a listening socket nobody accepts from, so the upgrade request
    // goes out and no answer ever comes.
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, which is read back for the address. The acceptor
    // must stay in scope during the dial, or the connection would be refused instead of left
    // waiting.
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ws";

    // The short limit keeps the test quick and covers the wait for the upgrade's answer, since the
    // TCP connection itself succeeds.
    PsyNet psynet(fake->Settings(), {.dialTimeout = std::chrono::milliseconds(200)}, log.logger);
    // Dials directly, without authentication, because the address must be that of the silent
    // socket. Nobody reads the last two arguments, so any text will do.
    auto channel = psynet.OpenChannel(url, NewPlayerID(Platform(kPlatformEpic), kAccountID), "t", "s");
    ASSERT_FALSE(channel.has_value());
    EXPECT_EQ(channel.error().Text(),
              "failed to establish websocket: failed to dial websocket: timed out while connecting");
}

TEST_F(PsyNetSessionTest, DebugRecordsMaskTicketsAndTokens)
{
    auto channel = Open();
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(channel->Close().has_value());

    // The records must be there, once each; if nothing were logged, the search for secrets below
    // would prove nothing.
    EXPECT_EQ(log.Lines("msg=\"sending http request\"").size(), 1u);
    EXPECT_EQ(log.Lines("msg=\"received http response\"").size(), 1u);
    EXPECT_EQ(log.Lines("msg=\"establishing websocket connection\"").size(), 1u);
    // Shows that values were masked and not just left out.
    EXPECT_TRUE(log.Contains("***"));
    for (std::string_view secret : {kTicket, FakePsyNet::kPsyToken, FakePsyNet::kSessionID, FakePsyNet::kSigningKey}) {
        EXPECT_FALSE(log.Contains(secret)) << secret;
    }
}

TEST_F(PsyNetSessionTest, DefaultLoggerDropsTheClientsDebugRecords)
{
    // Captures from Debug upwards, so a record missing below was dropped by the client's default
    // logger and not by the capture's level.
    orbisend::testing::LogCapture capture(log::Level::Debug);
    PsyNet psynet(fake->Settings());
    auto channel = psynet.AuthPlayer(kTicket, kAccountID, "");
    // The attempt has to succeed: only then has it passed the point where the HTTP request would
    // have been logged.
    ASSERT_TRUE(channel.has_value());
    (void)(*channel)->Close();
    EXPECT_FALSE(capture.Contains("sending http request"));
    EXPECT_FALSE(capture.Contains(kTicket));
}

} // namespace
} // namespace orbisend::psyclient
