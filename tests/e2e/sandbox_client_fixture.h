#pragma once

// The sandbox executable with the program's own service clients pointed at it, in the test's process:
// the services' addresses come from the environment the sandbox printed, and only its authority is
// trusted.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/storage_config.h"
#include "core/psyclient/deadline.h"
#include "core/psyclient/egs.h"
#include "core/psyclient/http_client.h"
#include "core/psyclient/psynet.h"
#include "core/psyclient/psynet_rpc.h"
#include "support/fake_http.h"
#include "support/sandbox_process.h"
#include "support/test_support.h"

namespace orbisend::e2e {

class SandboxClientFixture : public ::testing::Test
{
protected:
    void start(std::vector<std::string> args = {})
    {
        sandbox = std::make_unique<testing::SandboxProcess>(ORBISEND_SANDBOX_EXE, dir / "sandbox", std::move(args));
        caFile.emplace("SSL_CERT_FILE", sandbox->Var("SSL_CERT_FILE"));
        const auto env = sandbox->Env();
        services = config::ResolveServiceSettings("", [&env](const std::string& name) -> std::optional<std::string> {
            auto it = env.find(name);
            return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
        apiKey = sandbox->Get("/control/world")["ballchasing_token"];
    }

    psyclient::HttpResponse send(psyclient::HttpRequest request) const
    {
        psyclient::HttpClient client(psyclient::HttpClientOptions{.timeout = std::chrono::seconds(30)});
        auto res = client.Do(request);
        if (!res) {
            ADD_FAILURE() << request.method << " " << request.url << ": " << res.error().Text();
            return {};
        }
        return *res;
    }

    // A sign-in with the code the sandbox's code page hands out, as the program signs in after a browser
    // sign-in: the launcher's token, its exchange code, then the game services' token.
    void signIn(const psyclient::EGS& egs, psyclient::EOSTokenResponse& eos) const
    {
        auto codePage = send({.url = services.EpicWebsiteBase + "/id/api/redirect?clientId="
                                     + services.EpicLauncherClientId + "&responseType=code"});
        ASSERT_EQ(codePage.status, 200);
        auto launcher =
            egs.AuthenticateWithCode(nlohmann::json::parse(codePage.body).at("authorizationCode").get<std::string>());
        ASSERT_TRUE(launcher) << launcher.error().Text();
        auto exchange = egs.GetExchangeCode(launcher->AccessToken);
        ASSERT_TRUE(exchange) << exchange.error().Text();
        auto exchanged = egs.ExchangeEOSToken(*exchange);
        ASSERT_TRUE(exchanged) << exchanged.error().Text();
        eos = std::move(*exchanged);
    }

    // The player's match history, fetched as the program does after a sign-in.
    void fetchHistory(std::vector<psyclient::MatchEntry>& history) const
    {
        psyclient::EGS egs(services);
        psyclient::EOSTokenResponse eos;
        ASSERT_NO_FATAL_FAILURE(signIn(egs, eos));
        psyclient::PsyNet psynet(services);
        auto rpc = psynet.AuthPlayer(eos.AccessToken, eos.AccountID, "");
        ASSERT_TRUE(rpc) << rpc.error().Text();
        auto entries = (*rpc)->GetMatchHistory(psyclient::Deadline::After(std::chrono::seconds(15)));
        ASSERT_TRUE(entries) << entries.error().Text();
        EXPECT_TRUE((*rpc)->Close());
        history = std::move(*entries);
    }

    testing::TempDir dir;
    testing::ScopedDirectNetwork direct;
    std::optional<testing::ScopedEnv> caFile;
    std::unique_ptr<testing::SandboxProcess> sandbox;
    config::ServiceSettings services;
    std::string apiKey; // the key the ballchasing service takes
};

} // namespace orbisend::e2e
