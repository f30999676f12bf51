/*
 * Signs players in through every route shown here (authorization code, stored token files,
 * refresh, device code) against fake servers, then searches everything that was logged for token
 * values. One log capture spans all the sign-ins, so it is opened before the first and read after
 * the last. The search only means something if the log really holds lines from these paths, which
 * is checked before it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/accounts/player.h"
#include "support/fake_world_accounts.h"

namespace orbisend::accounts {
namespace {

using namespace std::chrono_literals;
using orbisend::testing::FakeEpicServer;
using orbisend::testing::FakePsyNet;
using orbisend::testing::FakeWorld;
using orbisend::testing::LogCapture;
using orbisend::testing::ScopedEnv;

// Every sign-in path and a game-service conversation with the most talkative logging there is: no token,
// code or refresh token may show up in a single line.
TEST(LogSecrecyTest, NoTokenValueAppearsInAnyLineAtDebugWithFunctionTracing)
{
    ScopedEnv trace("FUNC_DEBUG", "true");
    FakeWorld world;
    LogCapture log(log::Level::Debug);

    // Code sign-in, then the game service.
    auto player = NewPlayer(0);
    ASSERT_TRUE(player->Auth->AuthenticateWithAuthCode(FakeEpicServer::kAuthorizationCode).has_value());
    ASSERT_TRUE(player->GetInfo().has_value());

    // Restore from both kinds of token file, one refused.
    world.WriteTokenFile(1, "egs", FakeWorld::kStoredEGSRefresh);
    auto restored = NewPlayer(1);
    EXPECT_TRUE(restored->IsAuthenticated());
    world.WriteTokenFile(2, "eos", FakeWorld::kStoredEOSRefresh);
    world.epic.RejectRefreshToken(FakeWorld::kStoredEOSRefresh);
    auto refused = NewPlayer(2);
    EXPECT_FALSE(refused->IsAuthenticated());

    // An EOS refresh at the expiry margin, and a device sign-in.
    world.epic.Override("POST", "/epic/oauth/v2/token", [n = 0](const auto&) mutable {
        // The counter belongs to the lambda, so replies are numbered 1, 2 and so on. A token good
        // for 10 minutes falls inside the 15-minute expiry margin, so getValidToken cannot simply
        // hand it back.
        return FakeWorld::EOSTokenReply(++n, 10min, 8h);
    });
    auto refreshed = NewPlayer(3);
    ASSERT_TRUE(refreshed->Auth->AuthenticateWithAuthCode(FakeEpicServer::kAuthorizationCode).has_value());
    EXPECT_TRUE(refreshed->Auth->getValidToken().has_value());
    world.epic.ClearOverrides();
    auto device = NewPlayer(4);
    // AuthenticateWithDeviceCode takes no argument: it relies on the code this call leaves in
    // Auth, so the order is fixed.
    ASSERT_TRUE(device->Auth->GetDeviceCode().has_value());
    ASSERT_TRUE(device->Auth->AuthenticateWithDeviceCode().has_value());

    const std::string text = log.Text();
    // An empty or quiet log would pass the search below without proving anything. These two lines
    // show that function tracing and token saving did write to the capture.
    ASSERT_THAT(text, ::testing::HasSubstr("Auth::validToken"));
    ASSERT_THAT(text, ::testing::HasSubstr("EOS token saved successfully"));
    // Entries ending in a dash are prefixes, so each catches any token that starts with it,
    // whatever follows. The others are complete values.
    for (const std::string& secret : std::vector<std::string>{"egs-access-",
                                                              "egs-refresh-",
                                                              "eos-access-",
                                                              "eos-refresh-",
                                                              "eos-id-",
                                                              std::string(FakeEpicServer::kAuthorizationCode),
                                                              std::string(FakeEpicServer::kExchangeCode),
                                                              std::string(FakeEpicServer::kDeviceCode),
                                                              std::string(FakeWorld::kStoredEGSRefresh),
                                                              std::string(FakeWorld::kStoredEOSRefresh),
                                                              std::string(FakePsyNet::kPsyToken),
                                                              std::string(FakePsyNet::kSessionID)}) {
        EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(secret))) << secret;
    }
}

} // namespace
} // namespace orbisend::accounts
