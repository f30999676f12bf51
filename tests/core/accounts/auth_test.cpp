/*
 * Drives a real Auth against FakeWorld, which supplies the Epic routes, token files, browser hooks
 * and UI queue, and judges it by what it leaves there: requests, files, opened pages, events and
 * log lines. A code sign-in passes three routes in order: launcher grant, exchange code, EOS
 * token. Later checks restore or refresh from the "egs" or "eos" file of the profile. These files
 * outlive an Auth object, so a second Auth on the same world acts as a restart, and table tests
 * must rewrite the files, clear them or move to another profile between rows. Request counts start
 * again at ClearRequests, while the numbers in the issued tokens keep rising.
 */
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/accounts/auth.h"
#include "support/fake_world_accounts.h"

namespace orbisend::accounts {
namespace {

using namespace std::chrono_literals;
using orbisend::testing::FakeEpicServer;
using orbisend::testing::FakeReply;
using orbisend::testing::FakeWorld;
using orbisend::testing::HasLogLine;
using orbisend::testing::LogCapture;
using orbisend::testing::RecordedRequest;

// Returns only the permission bits of a file or folder. The mask drops the file type bits that
// st_mode also carries, so a regular file with mode 0100600 gives 0600 and can be compared
// directly.
unsigned ModeOf(const std::string& path)
{
    // Zeroed first, so a failed stat returns mode 0, which matches none of the modes the tests
    // expect, instead of an indeterminate value.
    struct stat st
    {
    };
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777U;
}

// Fixture shared by the sign-in tests. Each test gets a new world and new counters, but rows
// inside one test share them, so counts and token numbers carry on from row to row.
class AuthTest : public ::testing::Test
{
protected:
    FakeWorld world;

    // Counts "user_authenticated" as the UI thread would see it.
    void Subscribe(Auth& auth)
    {
        // The callback only counts, and each Auth subscribed in a test feeds the same counter.
        // Events sent before this call are not seen, so tests subscribe before the step they want
        // to observe.
        subscriptions.push_back(auth.EventManager.Subscribe(
            std::string(kUserAuthenticated), [this](const Payload&) { ++announced; }, false));
    }
    int Announced()
    {
        // Events wait in the UI queue until it is drained. Reading the counter without this would
        // report 0 even after a successful sign-in. The count is a running total and reading it
        // does not reset it.
        world.ui.Drain();
        return announced;
    }

    // The EOS token route answers every grant with a token whose access expires `accessIn` from now and
    // whose refresh expires `refreshIn` from now.
    void ServeEOSTokens(std::chrono::seconds accessIn, std::chrono::seconds refreshIn)
    {
        // Negative durations are allowed and give a token that has already expired when it
        // arrives. The override stays until ClearOverrides, so it answers the first sign-in and
        // later refreshes alike.
        world.epic.Override("POST", "/epic/oauth/v2/token", [this, accessIn, refreshIn](const RecordedRequest&) {
            return FakeWorld::EOSTokenReply(++served, accessIn, refreshIn);
        });
    }

    // Gives a test a signed-in profile 0 with an empty request list, so that every request counted
    // afterwards comes from the step under test and not from the sign-in.
    std::unique_ptr<Auth> SignedInWithCode()
    {
        auto auth = NewAuth(0);
        // EXPECT and not ASSERT, because a fatal googletest assertion can only be used in a
        // function returning void. After a failure the caller still gets the object and goes on.
        EXPECT_TRUE(auth->AuthenticateWithAuthCode(FakeEpicServer::kAuthorizationCode).has_value());
        world.epic.ClearRequests();
        return auth;
    }

    int announced = 0;
    // Numbers the replies of ServeEOSTokens and so makes every token distinct. It is atomic
    // because the server's handler raises it while the test body reads it.
    std::atomic<int> served{0};
    // Keeps the handles until the fixture ends. A test that subscribes once per row collects
    // several here.
    std::vector<Subscription> subscriptions;
};

TEST_F(AuthTest, CodeSignInCleansTheCodeAndExchangesItForAnEOSToken)
{
    auto auth = NewAuth(0);
    Subscribe(*auth);
    world.epic.ClearRequests();

    // The code arrives as a user might paste it, with blanks, quotes and a line break around it.
    // The form field checked below must hold the bare code.
    auto signedIn = auth->AuthenticateWithAuthCode("  \"" + std::string(FakeEpicServer::kAuthorizationCode) + "\" \n");
    ASSERT_TRUE(signedIn.has_value()) << signedIn.error().Text();

    const auto codeGrants = world.epic.RequestsTo("POST", "/account/api/oauth/token");
    ASSERT_EQ(codeGrants.size(), 1U);
    EXPECT_EQ(codeGrants[0].Form().at("code"), FakeEpicServer::kAuthorizationCode);
    EXPECT_EQ(world.ExchangeCodes(), 1U);
    EXPECT_EQ(world.EOSGrants("exchange_code"), 1U);
    EXPECT_EQ(Announced(), 1);

    // The launcher's refresh token was issued first (1), the EOS token after the exchange (2).
    EXPECT_EQ(world.ReadTokenFile(0, "egs"), "egs-refresh-1");
    EXPECT_EQ(world.ReadTokenFile(0, "eos"), "eos-refresh-2");
    // The files hold refresh tokens, so only the owner may read or write them (0600), and only the
    // owner may enter their folder (0700).
    EXPECT_EQ(ModeOf(world.TokenFile(0, "egs")), 0600U);
    EXPECT_EQ(ModeOf(world.TokenFile(0, "eos")), 0600U);
    EXPECT_EQ(ModeOf(world.Paths().TokensFolder), 0700U);

    // The fresh token is handed out as it is.
    world.epic.ClearRequests();
    auto token = auth->getValidToken();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->AccessToken, "eos-access-2");
    EXPECT_EQ(token->AccountID, FakeEpicServer::kAccountId);
    EXPECT_TRUE(world.epic.Requests().empty());
}

TEST_F(AuthTest, RefusedCodeFailsWithTheServiceAnswerAndWritesNothing)
{
    // Nothing is on disk for this profile, so the absent files checked at the end show that the
    // refused code wrote none.
    auto auth = NewAuth(0);
    auto signedIn = auth->AuthenticateWithAuthCode("not-the-code");
    ASSERT_FALSE(signedIn.has_value());
    EXPECT_THAT(signedIn.error().Text(), ::testing::StartsWith("authentication failed: 400, "));
    EXPECT_FALSE(world.ReadTokenFile(0, "egs").has_value());
    EXPECT_FALSE(world.ReadTokenFile(0, "eos").has_value());
}

// Quitting stops a code sign-in wherever Epic keeps it waiting: the request in flight is abandoned, the
// sign-in fails as canceled at once and nothing is logged as an error or announced.
TEST_F(AuthTest, AStoppedCodeSignInEndsAtOnceWithoutAnError)
{
    auto auth = NewAuth(0);
    Subscribe(*auth);
    const std::pair<const char*, const char*> held[] = {
        {"POST", "/account/api/oauth/token"},   // the code grant
        {"GET", "/account/api/oauth/exchange"}, // the exchange code
        {"POST", "/epic/oauth/v2/token"},       // the EOS token
    };
    for (const auto& [method, path] : held) {
        SCOPED_TRACE(path);
        // Lifts the hold on the route of the previous round. Without this the sign-in would stick
        // at the earlier step and never reach the route this round is about.
        world.epic.ClearOverrides();
        world.epic.ClearRequests();
        // The status is 503 so that a sign-in which did wait for the reply would fail with a
        // service error and not with kCanceled. The two outcomes cannot be confused.
        world.epic.Override(method, path, FakeReply{.status = 503, .body = "{}", .delay = 20s});
        LogCapture log;
        std::stop_source stop;
        // Requests the stop only once the server has recorded the request, so it lands while that
        // request is in flight and not before the sign-in has started.
        std::jthread stopper([&] {
            while (world.epic.RequestsTo(method, path).empty()) {
                std::this_thread::sleep_for(5ms);
            }
            stop.request_stop();
        });
        const auto began = std::chrono::steady_clock::now();
        auto signedIn = auth->AuthenticateWithAuthCode(FakeEpicServer::kAuthorizationCode, stop.get_token());
        // The limit lies well below the 20 s delay but leaves a slow machine room. Only a sign-in
        // that abandons the held request can meet it.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "not the 20 s of the held reply";
        ASSERT_FALSE(signedIn.has_value());
        EXPECT_TRUE(signedIn.error().Is(errc::kCanceled)) << signedIn.error().Text();
        EXPECT_FALSE(log.Contains("level=ERROR")) << log.Text();
        EXPECT_EQ(Announced(), 0);
    }
}

TEST_F(AuthTest, RestoresFromTheEGSTokenFileAndWritesTheRotatedRefreshTokenBack)
{
    // Blanks and line breaks surround the stored token. The refresh request must carry the token
    // alone, so this also covers trimming on read.
    world.WriteTokenFile(0, "egs", std::string("\n  ") + FakeWorld::kStoredEGSRefresh + " \n");
    auto auth = NewAuth(0);
    Subscribe(*auth);

    const auto refreshes = world.epic.RequestsTo("POST", "/account/api/oauth/token");
    ASSERT_EQ(refreshes.size(), 1U);
    EXPECT_EQ(refreshes[0].Form().at("grant_type"), "refresh_token");
    EXPECT_EQ(refreshes[0].Form().at("refresh_token"), FakeWorld::kStoredEGSRefresh);
    EXPECT_EQ(world.EOSGrants("exchange_code"), 1U);
    // The launcher route leads to a new EOS token through an exchange code. An EOS refresh grant
    // here would mean the wrong file or path had been used.
    EXPECT_EQ(world.EOSGrants("refresh_token"), 0U);
    EXPECT_EQ(world.ReadTokenFile(0, "egs"), "egs-refresh-1");
    EXPECT_EQ(world.ReadTokenFile(0, "eos"), "eos-refresh-2");
    EXPECT_TRUE(world.ClearedBrowserProfiles().empty());

    ASSERT_TRUE(auth->isAuthenticate());
    // NewAuth published before this test could subscribe; a fresh restore shows the announcement.
    auto again = std::make_unique<Auth>(world.Options());
    Subscribe(*again);
    ASSERT_TRUE(again->isAuthenticate());
    EXPECT_EQ(Announced(), 1);
    // Token numbers run on across both launcher and EOS replies. The first restore took 1 and 2,
    // so the second restore, which starts from the file holding egs-refresh-1, receives 3 for the
    // launcher.
    EXPECT_EQ(world.ReadTokenFile(0, "egs"), "egs-refresh-3");
}

TEST_F(AuthTest, RestoresAnEOSOnlySignInFromTheEOSTokenFileAlone)
{
    world.WriteTokenFile(0, "eos", FakeWorld::kStoredEOSRefresh);
    // Built directly and not through NewAuth, which already runs a check. That way the
    // subscription is in place before the first restore, and exactly one refresh is counted.
    auto auth = std::make_unique<Auth>(world.Options());
    Subscribe(*auth);

    auto token = auth->getValidToken();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->AccessToken, "eos-access-1");
    const auto refreshes = world.epic.RequestsTo("POST", "/epic/oauth/v2/token");
    ASSERT_EQ(refreshes.size(), 1U);
    EXPECT_EQ(refreshes[0].Form().at("refresh_token"), FakeWorld::kStoredEOSRefresh);
    EXPECT_EQ(world.epic.CountOf("POST", "/account/api/oauth/token"), 0U);
    // The rotated token replaces the stored one. It has number 1 because no launcher token was
    // issued before it, and no "egs" file may appear for a sign-in that never had a launcher part.
    EXPECT_EQ(world.ReadTokenFile(0, "eos"), "eos-refresh-1");
    EXPECT_FALSE(world.ReadTokenFile(0, "egs").has_value());
    EXPECT_EQ(Announced(), 1);
}

// A file with only whitespace must not select the launcher route. If it did, the good EOS file
// beside it would go unused, since a launcher attempt does not fall back to that file.
TEST_F(AuthTest, BlankTokenFilesCountAsMissing)
{
    world.WriteTokenFile(0, "egs", " \n\t ");
    world.WriteTokenFile(0, "eos", std::string(FakeWorld::kStoredEOSRefresh) + "\n");
    auto auth = NewAuth(0);
    EXPECT_EQ(world.epic.CountOf("POST", "/account/api/oauth/token"), 0U);
    const auto refreshes = world.epic.RequestsTo("POST", "/epic/oauth/v2/token");
    ASSERT_EQ(refreshes.size(), 1U);
    EXPECT_EQ(refreshes[0].Form().at("refresh_token"), FakeWorld::kStoredEOSRefresh);
}

TEST_F(AuthTest, NewProfileWithoutTokenFilesClearsItsBrowserProfileAndAsksNothing)
{
    LogCapture log;
    auto auth = NewAuth(7);
    EXPECT_FALSE(auth->isAuthenticate());
    EXPECT_TRUE(world.epic.Requests().empty());
    // Profile 7 appears twice because two checks ran, one inside NewAuth and one in
    // isAuthenticate. Each check that finds no token clears the browser profile again.
    EXPECT_THAT(world.ClearedBrowserProfiles(), ::testing::ElementsAre(7, 7));
    EXPECT_TRUE(log.Contains("level=ERROR msg=\"no valid authentication token\""));
    EXPECT_TRUE(log.Contains("profileId=7"));
    // Looking for missing files must not create their folder.
    EXPECT_FALSE(std::filesystem::exists(world.Paths().TokensFolder));
}

// The margin lies between the two rows. With 10 minutes left the token is inside the last 15 and
// is refreshed, while with 20 minutes left it is handed out with no request at all.
TEST_F(AuthTest, AccessTokenCountsAsExpiredFifteenMinutesEarly)
{
    const struct
    {
        const char* name;
        std::chrono::seconds accessIn;
        bool isRefreshed;
    } rows[] = {
        {"expires in 10 minutes", 10min, true},
        {"expires in 20 minutes", 20min, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ServeEOSTokens(row.accessIn, 8h);
        auto auth = SignedInWithCode();
        // The last number served belongs to the token now in memory. In the first row that is 1,
        // and the refresh then brings number 2, which is why the file check below reads the
        // counter again.
        const std::string first = "eos-access-x" + std::to_string(served.load());

        auto token = auth->getValidToken();
        ASSERT_TRUE(token.has_value());
        if (row.isRefreshed) {
            EXPECT_NE(token->AccessToken, first);
            EXPECT_EQ(world.EOSGrants("refresh_token"), 1U);
            // The refresh token is still good for 8 hours, so the EOS token is renewed directly
            // and the longer way through the launcher is not taken.
            EXPECT_EQ(world.ExchangeCodes(), 0U);
            EXPECT_EQ(world.ReadTokenFile(0, "eos"), "eos-refresh-x" + std::to_string(served.load()));
        } else {
            EXPECT_EQ(token->AccessToken, first);
            EXPECT_TRUE(world.epic.Requests().empty());
        }
        world.epic.ClearOverrides();
    }
}

TEST_F(AuthTest, RefreshExpiryInThePastTakesTheLauncherPath)
{
    // The expired access token makes a renewal due, and the expired refresh token rules out the
    // EOS refresh grant. What remains is a new exchange code.
    ServeEOSTokens(-1min, -1min);
    auto auth = SignedInWithCode();
    // From here the route gives its normal replies, so the renewed token is not born expired like
    // the first one.
    world.epic.ClearOverrides();

    auto token = auth->getValidToken();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(world.EOSGrants("refresh_token"), 0U);
    EXPECT_EQ(world.ExchangeCodes(), 1U);
    EXPECT_EQ(world.EOSGrants("exchange_code"), 1U);
    // The launcher access token is still good, so it is not refreshed first.
    EXPECT_EQ(world.LauncherGrants("refresh_token"), 0U);
}

// The presence of an "egs" file decides the route for the whole check. Its failure ends the check,
// even though a usable EOS token lies next to it.
TEST_F(AuthTest, FailingEGSRefreshDoesNotTryTheEOSTokenFile)
{
    world.WriteTokenFile(0, "egs", FakeWorld::kStoredEGSRefresh);
    world.WriteTokenFile(0, "eos", FakeWorld::kStoredEOSRefresh);
    world.epic.RejectRefreshToken(FakeWorld::kStoredEGSRefresh);
    LogCapture log;

    // Built without NewAuth so that a single check runs. Otherwise the count of exactly one
    // launcher refresh would not describe getValidToken alone.
    auto auth = std::make_unique<Auth>(world.Options());
    EXPECT_FALSE(auth->getValidToken().has_value());
    EXPECT_EQ(world.LauncherGrants("refresh_token"), 1U);
    EXPECT_EQ(world.epic.CountOf("POST", "/epic/oauth/v2/token"), 0U);
    EXPECT_TRUE(log.Contains("msg=\"Failed to authenticate with EGS refresh token\""));
}

TEST_F(AuthTest, TransientFailureKeepsTheTokenFilesAndTheNextCheckSignsIn)
{
    const int closedPort = orbisend::testing::ClosedLoopbackPort();
    // Each row fails in a way that says nothing about the stored grant: no connection, no reply in
    // time (200 ms allowed, 2 s needed), 503 and 429. None of them may cost the user the sign-in.
    const struct
    {
        const char* name;
        std::function<void(AuthOptions&)> breakIt;
        std::function<void()> serverSide;
    } rows[] = {
        {"network down",
         [&](AuthOptions&) {
             // Works on a copy of the settings and installs it whole, so only the account host
             // changes. The service settings live outside AuthOptions and must be put back after
             // the check.
             auto services = config::Services();
             services.EpicAccountServiceHost = "http://127.0.0.1:" + std::to_string(closedPort);
             config::SetServices(services);
         },
         [] {}},
        {"request timed out",
         [](AuthOptions& options) { options.egs.requestTimeout = 200ms; },
         [&] { world.epic.Override("POST", "/account/api/oauth/token", FakeReply{.status = 200, .delay = 2s}); }},
        {"service unavailable",
         [](AuthOptions&) {},
         [&] {
             world.epic.Override("POST",
                                 "/account/api/oauth/token",
                                 FakeReply{.status = 503, .body = R"({"errorCode":"x","errorMessage":"down"})"});
         }},
        {"too many requests",
         [](AuthOptions&) {},
         [&] {
             world.epic.Override("POST",
                                 "/account/api/oauth/token",
                                 FakeReply{.status = 429, .body = R"({"errorCode":"x","errorMessage":"slow down"})"});
         }},
    };
    const auto goodServices = config::Services();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Written again for every row, because the healthy sign-in at the end of the previous row
        // replaced the stored tokens with rotated ones.
        world.WriteTokenFile(0, "egs", FakeWorld::kStoredEGSRefresh);
        world.WriteTokenFile(0, "eos", FakeWorld::kStoredEOSRefresh);
        // The list of cleared profiles grows over the whole test, so each row compares against its
        // own starting length.
        const size_t clearedBefore = world.ClearedBrowserProfiles().size();

        AuthOptions options = world.Options();
        row.breakIt(options);
        row.serverSide();
        auto auth = NewAuth(0, options);
        auto checked = auth->checkSignIn();
        // Restored before the first ASSERT, which returns from the test when it fails and would
        // otherwise leave the settings pointing at the closed port.
        config::SetServices(goodServices);
        world.epic.ClearOverrides();

        ASSERT_FALSE(checked.has_value());
        // The caller must be able to tell "could not ask" from "signed out". Only kSignedOut means
        // that the user has to sign in again.
        EXPECT_FALSE(checked.error().Is(autherr::kSignedOut)) << checked.error().Text();
        EXPECT_EQ(world.ReadTokenFile(0, "egs"), FakeWorld::kStoredEGSRefresh);
        EXPECT_EQ(world.ReadTokenFile(0, "eos"), FakeWorld::kStoredEOSRefresh);
        EXPECT_EQ(world.ClearedBrowserProfiles().size(), clearedBefore);

        // Back on line: the kept files sign the profile in.
        auto healthy = std::make_unique<Auth>(world.Options());
        EXPECT_TRUE(healthy->isAuthenticate());
        EXPECT_THAT(*world.ReadTokenFile(0, "egs"), ::testing::StartsWith("egs-refresh-"));
    }
}

// The counterpart of the transient failures: here the service refuses the grant itself, so keeping
// the files would only repeat a refusal at each start.
TEST_F(AuthTest, RejectedRefreshRemovesTheTokenFilesAndTheBrowserProfile)
{
    const struct
    {
        const char* name;
        const char* file;
        const char* token;
    } rows[] = {
        {"launcher refresh token refused", "egs", FakeWorld::kStoredEGSRefresh},
        {"EOS refresh token refused", "eos", FakeWorld::kStoredEOSRefresh},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        world.WriteTokenFile(3, row.file, row.token);
        world.epic.RejectRefreshToken(row.token);
        const size_t clearedBefore = world.ClearedBrowserProfiles().size();

        // NewAuth already meets the refusal and removes the files. The check after it must still
        // report kSignedOut, though it has no token left to send.
        auto auth = NewAuth(3);
        auto checked = auth->checkSignIn();
        ASSERT_FALSE(checked.has_value());
        EXPECT_TRUE(checked.error().Is(autherr::kSignedOut)) << checked.error().Text();
        EXPECT_FALSE(world.ReadTokenFile(3, "egs").has_value());
        EXPECT_FALSE(world.ReadTokenFile(3, "eos").has_value());
        ASSERT_GT(world.ClearedBrowserProfiles().size(), clearedBefore);
        EXPECT_EQ(world.ClearedBrowserProfiles().back(), 3);
    }
}

// Epic refuses the refresh token of a sign-in that is due for a refresh: the check that meets the refusal
// marks the lapse, later ones do not. The same for a launcher sign-in and for an EOS-only one (the device
// sign-in of the terminal).
TEST_F(AuthTest, TheCheckThatMeetsARefusedRefreshTokenMarksTheLapseOnce)
{
    // Every access token Epic hands out is already expired, so each check refreshes.
    for (const char* route : {"/account/api/oauth/token", "/epic/oauth/v2/token"}) {
        orbisend::testing::HandOutExpiredTokens(world.epic, route);
    }
    const struct
    {
        const char* name;
        std::function<Status(Auth&)> signIn;
    } rows[] = {
        {"launcher sign-in",
         [](Auth& auth) { return auth.AuthenticateWithAuthCode(FakeEpicServer::kAuthorizationCode); }},
        {"EOS-only sign-in",
         [](Auth& auth) -> Status {
             // The device code has to be fetched first, because the wait that follows polls for
             // the code kept in the same Auth and fails without one.
             if (auto device = auth.GetDeviceCode(); !device) {
                 return std::unexpected(device.error());
             }
             return auth.AuthenticateWithDeviceCode();
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto auth = NewAuth(4);
        ASSERT_TRUE(row.signIn(*auth).has_value());
        // Shows that the sign-in works and renews itself while the tokens are accepted, so the
        // failure below can only come from the refusal.
        ASSERT_TRUE(auth->checkSignIn().has_value());
        EXPECT_FALSE(auth->IsSignedOut());
        for (const char* kind : {"egs", "eos"}) {
            // Each refresh rotates the token, so the value to refuse is read from the file at this
            // moment. The EOS-only sign-in has no "egs" file, and that kind is skipped.
            if (auto token = world.ReadTokenFile(4, kind)) {
                world.epic.RejectRefreshToken(*token);
            }
        }

        auto lapsed = auth->checkSignIn();
        ASSERT_FALSE(lapsed.has_value());
        EXPECT_TRUE(lapsed.error().Is(autherr::kSignedOut)) << lapsed.error().Text();
        EXPECT_TRUE(lapsed.error().Is(autherr::kLapsed)) << lapsed.error().Text();
        EXPECT_TRUE(auth->IsSignedOut());
        // No token is left to be refused, so the answer is still kSignedOut but without kLapsed. A
        // caller that reacts to kLapsed therefore does so once per lapse and not on every check.
        auto again = auth->checkSignIn();
        ASSERT_FALSE(again.has_value());
        EXPECT_TRUE(again.error().Is(autherr::kSignedOut));
        EXPECT_FALSE(again.error().Is(autherr::kLapsed)) << "the same lapse";
    }
}

TEST_F(AuthTest, DeviceSignInPollsUntilConfirmedAndKeepsAnEOSOnlySignIn)
{
    world.epic.SetDevicePendingPolls(2);
    auto auth = NewAuth(0);
    Subscribe(*auth);

    auto device = auth->GetDeviceCode();
    ASSERT_TRUE(device.has_value()) << device.error().Text();
    EXPECT_EQ(device->UserCode, FakeEpicServer::kUserCode);
    auth->OpenDeviceAuth();
    EXPECT_THAT(world.OpenedPages(), ::testing::ElementsAre(world.epic.BaseURL() + "/activate"));

    auto signedIn = auth->AuthenticateWithDeviceCode();
    ASSERT_TRUE(signedIn.has_value()) << signedIn.error().Text();
    // Two pending answers and the confirming one make three polls. Only a pending answer is
    // followed by a wait, hence two waits of 5 s.
    EXPECT_EQ(world.EOSGrants("device_code"), 3U);
    EXPECT_THAT(world.DeviceWaits(), ::testing::ElementsAre(5s, 5s));
    EXPECT_EQ(Announced(), 1);
    EXPECT_THAT(*world.ReadTokenFile(0, "eos"), ::testing::StartsWith("eos-refresh-"));
    EXPECT_FALSE(world.ReadTokenFile(0, "egs").has_value());
    EXPECT_TRUE(auth->isAuthenticate());
}

TEST_F(AuthTest, DeviceSignInPollsOnlyForTheCodeLifetime)
{
    // The number of polls is the lifetime divided by the interval, rounded down: 600 / 5 = 120 and
    // 3 / 5 = 0. An interval of zero or less is replaced by 5 s, so 20 s give 4 polls and 10 s
    // give 2. This also avoids a division by zero.
    const struct
    {
        const char* name;
        long long expiresIn;
        long long interval;
        size_t polls;
        std::chrono::milliseconds wait;
    } rows[] = {
        {"never confirmed", 600, 5, 120, 5s},
        {"expiry shorter than the interval", 3, 5, 0, 5s},
        {"interval zero polls every five seconds", 20, 0, 4, 5s},
        {"negative interval polls every five seconds", 10, -3, 2, 5s},
    };
    // Far more pending answers than the largest row can use up, so only the code's lifetime can
    // end the polling.
    world.epic.SetDevicePendingPolls(1'000'000);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        world.epic.SetDeviceTiming(row.expiresIn, row.interval);
        world.epic.ClearRequests();
        const size_t waitsBefore = world.DeviceWaits().size();
        LogCapture log;

        auto auth = std::make_unique<Auth>(world.Options());
        ASSERT_TRUE(auth->GetDeviceCode().has_value());
        auto signedIn = auth->AuthenticateWithDeviceCode();
        ASSERT_FALSE(signedIn.has_value());
        EXPECT_EQ(signedIn.error().Text(), "device authorization timed out");
        EXPECT_EQ(world.EOSGrants("device_code"), row.polls);
        const auto waits = world.DeviceWaits();
        // Every poll is answered with pending and followed by one wait, so both counts agree. The
        // row with no polls has no waits, and its wait value is not compared.
        EXPECT_EQ(waits.size() - waitsBefore, row.polls);
        for (size_t i = waitsBefore; i < waits.size(); ++i) {
            EXPECT_EQ(waits[i], row.wait);
        }
        EXPECT_TRUE(log.Contains("msg=\"Failed to authenticate with refresh token\""));
        EXPECT_FALSE(world.ReadTokenFile(0, "eos").has_value());
    }
}

// Without a code from GetDeviceCode, waiting fails and opening the page does nothing. Neither may
// send a request.
TEST_F(AuthTest, DeviceWaitWithoutADeviceCodeFails)
{
    auto auth = std::make_unique<Auth>(world.Options());
    EXPECT_FALSE(auth->AuthenticateWithDeviceCode().has_value());
    auth->OpenDeviceAuth();
    EXPECT_TRUE(world.OpenedPages().empty());
    EXPECT_TRUE(world.epic.Requests().empty());
}

TEST_F(AuthTest, BrowserSignInFallsBackToTheDefaultBrowser)
{
    // Each inner list of "logged" holds pieces expected together in one log line. In the row that
    // throws, the browser result is a filler, since the exception takes its place.
    const struct
    {
        const char* name;
        Result<std::string> browser;
        bool throws;
        bool isSignedIn;
        std::vector<std::vector<std::string_view>> logged;
    } rows[] = {
        {"automated browser reads the code", FakeEpicServer::kAuthorizationCode, false, true, {}},
        {"user closed the browser",
         Fail("target closed"),
         false,
         false,
         {{"msg=\"Failed to retrieve token:\"", " err=\"target closed\""},
          {"msg=\"Failed to retrieve token from auto browser (will try manually):\"", " err=\"target closed\""}}},
        {"code refused",
         std::string("stale-code-123"),
         false,
         false,
         {{"msg=\"Authentication failed:\"", " err=\"authentication failed: 400, "},
          {"(will try manually)", " err=\"authentication failed: 400, "}}},
        {"browser automation throws",
         Fail("unused"),
         true,
         false,
         {{"level=ERROR", "msg=\"Recovered from panic:\"", "browser automation broke"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        world.SetAutoBrowserResult(row.browser);
        world.SetAutoBrowserThrows(row.throws);
        const size_t pagesBefore = world.OpenedPages().size();
        LogCapture log;

        auto auth = std::make_unique<Auth>(world.Options());
        auth->ProfileId = 4;
        auth->OpenAuth();

        ASSERT_FALSE(world.AutoBrowserUrls().empty());
        EXPECT_THAT(world.AutoBrowserUrls().back(),
                    ::testing::StartsWith(world.epic.BaseURL() + "/id/login?redirectUrl="));
        EXPECT_EQ(auth->getValidToken().has_value(), row.isSignedIn);
        const auto pages = world.OpenedPages();
        // The default browser is opened only after an ordinary failure. It is not needed after a
        // success, and an exception ends the attempt before the fallback.
        if (row.isSignedIn || row.throws) {
            EXPECT_EQ(pages.size(), pagesBefore);
        } else {
            ASSERT_EQ(pages.size(), pagesBefore + 1);
            // The user gets the same login address that the automated browser was given.
            EXPECT_EQ(pages.back(), world.AutoBrowserUrls().back());
        }
        for (const auto& line : row.logged) {
            EXPECT_TRUE(HasLogLine(log.Text(), line)) << line.front();
        }
        // Removes the files written by the successful row. Otherwise getValidToken in the next row
        // would restore profile 4 from disk and report a sign-in that its browser result did not
        // bring.
        auth->clearToken();
    }
}

// Quitting during a browser sign-in: the stop reaches the automated browser, and no page is opened in
// the default browser for a user who is leaving.
TEST_F(AuthTest, AStoppedBrowserSignInEndsWithoutOpeningThePage)
{
    auto options = world.Options();
    std::promise<void> browserStarted;
    // Stands in for the automated browser. It may run only once per test, because a second
    // set_value on the same promise throws.
    options.stoppableAutoBrowser = [&](const std::string&, std::int64_t, std::stop_token stop) -> Result<std::string> {
        browserStarted.set_value();
        std::mutex mu;
        std::condition_variable_any stopped;
        std::unique_lock lock(mu);
        // The predicate is never true, so the wait returns only when a stop is requested. If
        // OpenAuth did not pass its token on, this would block forever.
        stopped.wait(lock, stop, [] { return false; }); // a browser page nobody completes
        return Fail("the sign-in was stopped", errc::kCanceled);
    };
    auto auth = std::make_unique<Auth>(options);
    auth->ProfileId = 4;
    std::stop_source stop;
    LogCapture log;
    std::jthread stopper([&] {
        browserStarted.get_future().wait();
        stop.request_stop();
    });

    auth->OpenAuth(stop.get_token());
    // Assigning an empty jthread joins the old one, so the helper has finished before the results
    // are read.
    stopper = {};

    EXPECT_TRUE(world.OpenedPages().empty());
    EXPECT_FALSE(auth->HoldsToken());
    EXPECT_TRUE(HasLogLine(log.Text(), {"level=INFO", "msg=\"Browser sign-in stopped\""})) << log.Text();
    EXPECT_FALSE(HasLogLine(log.Text(), {"level=ERROR"})) << log.Text();
}

TEST_F(AuthTest, ClearTokenForgetsTokensAndRemovesBothFiles)
{
    auto auth = SignedInWithCode();
    // Makes sure there is a file to remove, so that its absence afterwards proves something.
    ASSERT_TRUE(world.ReadTokenFile(0, "egs").has_value());
    auth->clearToken();
    EXPECT_FALSE(world.ReadTokenFile(0, "egs").has_value());
    EXPECT_FALSE(world.ReadTokenFile(0, "eos").has_value());
    EXPECT_EQ(world.ClearedBrowserProfiles().back(), 0);
    // Nothing left in memory or on disk: the next check asks nobody.
    EXPECT_FALSE(auth->getValidToken().has_value());
    EXPECT_TRUE(world.epic.Requests().empty());
}

TEST_F(AuthTest, JSONHoldsTheProfileNumberOnlyAndReadingTouchesNothing)
{
    world.WriteTokenFile(6, "egs", FakeWorld::kStoredEGSRefresh);
    // Building an Auth and setting its profile from JSON sends no request and leaves the token
    // file alone. Restoring begins only with a check.
    Auth read(world.Options());
    ASSERT_TRUE(FromJSON(nlohmann::json::parse(R"({"profile_id":6,"other":1})"), read));
    EXPECT_EQ(read.ProfileId, 6);
    nlohmann::ordered_json j;
    to_json(j, read);
    // The unknown key "other" was accepted on reading and is not written back.
    EXPECT_EQ(j.dump(), R"({"profile_id":6})");
    EXPECT_TRUE(world.epic.Requests().empty());
    EXPECT_EQ(world.ReadTokenFile(6, "egs"), FakeWorld::kStoredEGSRefresh);
    EXPECT_EQ(read.EGSTokenPath(), world.TokenFile(6, "egs"));
    EXPECT_EQ(read.EOSTokenPath(), world.TokenFile(6, "eos"));
}

// The decision rests on the marks an error carries and not on its text: a message with 400 but no
// mark does not count, and kRejected without kGrantRefused is not enough either.
TEST(RefreshRejectionTest, OnlyARefusalThatSaysTheGrantIsDeadCounts)
{
    const auto dead = [](const char* text) {
        // Builds the only shape that counts: an error marked kRejected, wrapped with
        // kGrantRefused. The prefix is empty, so the text stays as given.
        return Error::Wrap("", Error(text, psyclient::egserr::kRejected), psyclient::egserr::kGrantRefused);
    };
    const struct
    {
        const char* name;
        Error err;
        bool isRejection;
    } rows[] = {
        {"launcher grant dead", dead("authentication failed: 400, errors.x.invalid_refresh_token - bad token"), true},
        {"EOS grant dead", dead("unexpected status code 400 Bad Request: {}"), true},
        {"client refused", Error("unexpected status code 401 Unauthorized: {}", psyclient::egserr::kRejected), false},
        {"launcher client refused", Error("authentication failed: 401, x - y", psyclient::egserr::kRejected), false},
        {"server error", Error("authentication failed: 503, x - down", psyclient::egserr::kRejected), false},
        {"unmarked text", Error("authentication failed: 400, x - y"), false},
        {"network failure", Error::Wrap("failed to send request: ", Error("Couldn't connect to server")), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsRefreshRejection(row.err), row.isRejection);
    }
}

// A wrong or rotated client secret, an unknown deployment or a missing endpoint says nothing about the
// user's grant: every account would otherwise be signed out by one bad setting.
TEST_F(AuthTest, RefusalsOfTheClientKeepTheSignInAndNameTheSettings)
{
    // The last row shows that the status alone does not decide: it is a 400, but its error code
    // blames the request and not the grant. The last column is a setting that the logged hint must
    // name.
    const struct
    {
        const char* name;
        const char* file;
        const char* token;
        const char* path;
        int status;
        const char* errorCode;
        const char* settings;
    } rows[] = {
        {"launcher secret refused",
         "egs",
         FakeWorld::kStoredEGSRefresh,
         "/account/api/oauth/token",
         401,
         "errors.com.epicgames.account.invalid_client_credentials",
         "EpicLauncherClientSecret"},
        {"launcher endpoint missing",
         "egs",
         FakeWorld::kStoredEGSRefresh,
         "/account/api/oauth/token",
         404,
         "errors.com.epicgames.common.not_found",
         "EpicLauncherClientId"},
        {"EOS secret refused",
         "eos",
         FakeWorld::kStoredEOSRefresh,
         "/epic/oauth/v2/token",
         401,
         "errors.com.epicgames.oauth.invalid_client",
         "EosClientSecret"},
        {"EOS deployment unknown",
         "eos",
         FakeWorld::kStoredEOSRefresh,
         "/epic/oauth/v2/token",
         400,
         "errors.com.epicgames.oauth.invalid_request",
         "EosDeploymentId"},
    };
    std::int64_t profile = 40;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new profile for each row, 41 to 44, because the files are kept on purpose and would
        // otherwise be found by the next row.
        ++profile;
        world.WriteTokenFile(profile, row.file, row.token);
        world.epic.Override("POST",
                            row.path,
                            FakeReply{.status = row.status,
                                      .body = nlohmann::json{{"errorCode", row.errorCode}, {"errorMessage", "no"}}.dump(),
                                      .contentType = "application/json"});
        const size_t clearedBefore = world.ClearedBrowserProfiles().size();
        LogCapture logs;

        auto auth = std::make_unique<Auth>(world.Options());
        auth->ProfileId = profile;
        auto checked = auth->checkSignIn();
        ASSERT_FALSE(checked.has_value());
        EXPECT_FALSE(checked.error().Is(autherr::kSignedOut)) << checked.error().Text();
        EXPECT_EQ(world.ReadTokenFile(profile, row.file), std::optional<std::string>(row.token));
        EXPECT_EQ(world.ClearedBrowserProfiles().size(), clearedBefore);
        const std::string text = logs.Text();
        const size_t at = text.find("check the service settings");
        ASSERT_NE(at, std::string::npos) << text;
        // Cuts out the single log line with the hint, so the level and the setting name must stand
        // in that line and not just somewhere in the log. With the text "a\nbcd" and a hit at 3,
        // the newline before it is at 1 and the line starts at 2. Without an earlier newline it
        // starts at 0.
        const size_t lineStart = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
        const std::string line = text.substr(lineStart, text.find('\n', at) - lineStart);
        EXPECT_THAT(line, ::testing::HasSubstr("level=ERROR"));
        EXPECT_THAT(line, ::testing::HasSubstr(row.settings));
        world.epic.ClearOverrides();
    }
}

// A sign-out while a refresh is on the wire must win: the refresh drops its tokens and writes no file,
// so the user stays signed out, also after a restart.
TEST_F(AuthTest, SignOutDuringARefreshWins)
{
    const struct
    {
        const char* name;
        const char* file;
        const char* token;
        const char* path;
    } rows[] = {
        {"launcher refresh", "egs", FakeWorld::kStoredEGSRefresh, "/account/api/oauth/token"},
        {"EOS refresh", "eos", FakeWorld::kStoredEOSRefresh, "/epic/oauth/v2/token"},
    };
    std::int64_t profile = 50;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ++profile;
        world.WriteTokenFile(profile, row.file, row.token);
        std::mutex mu;
        std::condition_variable cv;
        bool arrived = false;
        bool released = false;
        // Holds the refresh at the server: it reports the arrival, then waits until the test lets
        // it go. The reply is the normal successful one, so the refresh does receive good tokens
        // and has to drop them. The 20 s limit keeps a failed test from hanging.
        world.epic.Override("POST", row.path, [&](const RecordedRequest& request) {
            std::unique_lock lock(mu);
            arrived = true;
            cv.notify_all();
            cv.wait_for(lock, 20s, [&] { return released; });
            return world.epic.Default(request);
        });

        auto auth = std::make_unique<Auth>(world.Options());
        auth->ProfileId = profile;
        Subscribe(*auth);
        // The outer optional tells whether the thread stored a result, and the Status inside is
        // the result of the check.
        std::optional<Status> checked;
        std::jthread refresher([&] { checked = auth->checkSignIn(); });
        {
            std::unique_lock lock(mu);
            // Continues only when the request has reached the server. A sign-out before that point
            // would test an ordinary check without tokens instead of the race.
            ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return arrived; }));
        }
        // Runs while the reply is still held back. The reply is released only afterwards, which
        // fixes the order: sign-out first, then the arrival of the new tokens.
        auth->clearToken();
        {
            std::lock_guard lock(mu);
            released = true;
        }
        cv.notify_all();
        // The join makes the thread's write to "checked" visible here, so it can be read without a
        // lock.
        refresher.join();

        ASSERT_TRUE(checked.has_value());
        ASSERT_FALSE(checked->has_value());
        EXPECT_TRUE(checked->error().Is(autherr::kSignedOut)) << checked->error().Text();
        EXPECT_FALSE(auth->HoldsToken());
        EXPECT_FALSE(world.ReadTokenFile(profile, "egs").has_value());
        EXPECT_FALSE(world.ReadTokenFile(profile, "eos").has_value());
        EXPECT_EQ(Announced(), 0);

        // The override refers to the mutex, condition variable and flags of this round, so it is
        // removed before they go out of scope.
        world.epic.ClearOverrides();
        // A second Auth has only the disk to go by. It would sign in again if the late refresh had
        // written its token file after the sign-out.
        auto restarted = std::make_unique<Auth>(world.Options());
        restarted->ProfileId = profile;
        EXPECT_FALSE(restarted->isAuthenticate());
        announced = 0;
    }
}

} // namespace
} // namespace orbisend::accounts
