#pragma once

#include <optional>
#include <set>
#include <string>

#include "core/config/service_settings.h"
#include "support/fake_http.h"

namespace orbisend::testing {

// A fake of Epic's account website, account service and Online Services API in one local server. It
// checks client credentials and grants the way the real services do and answers with well-formed
// replies; tests change any route with Override (which wins over these defaults) and read the recorded
// requests. Settings() points every Epic endpoint at it and fills the client credentials.
class FakeEpicServer final : public FakeHttpServer
{
public:
    // Credentials of the fake clients, in the forms the real ones have.
    static constexpr const char* kLauncherClientId = "0123456789abcdef0123456789abcdef";
    static constexpr const char* kLauncherClientSecret = "fedcba9876543210fedcba9876543210";
    static constexpr const char* kEosClientId = "TestEosClient0123456789abcdefGHI";
    static constexpr const char* kEosClientSecret = "TestEosSecret+0123456789abcdefghijklmnopqrs";
    static constexpr const char* kEosDeploymentId = "00112233445566778899aabbccddeeff";

    static constexpr const char* kAccountId = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
    static constexpr const char* kDisplayName = "FakePlayer";
    static constexpr const char* kAuthorizationCode = "fake-authorization-code";
    static constexpr const char* kExchangeCode = "fake-exchange-code";
    static constexpr const char* kDeviceCode = "fake-device-code";
    static constexpr const char* kUserCode = "FAKE1234";

    explicit FakeEpicServer(std::optional<Tls> tls = std::nullopt);
    ~FakeEpicServer() override;

    config::ServiceSettings Settings() const;

    // Device sign-in: the first `polls` device-code token requests answer "authorization pending".
    void SetDevicePendingPolls(int polls);
    // The "expires_in" and "interval" of the device authorization reply (600 and 5 by default).
    void SetDeviceTiming(long long expiresIn, long long interval);
    // Refresh grants with this token fail as an unknown refresh token; any other non-empty one works.
    void RejectRefreshToken(const std::string& token);

    // The built-in answer to a request, so that an override can wrap the defaults instead of replacing them.
    FakeReply Default(const RecordedRequest& request) { return route(request); }

private:
    FakeReply route(const RecordedRequest& request);
    FakeReply launcherToken(const RecordedRequest& request);
    FakeReply exchange(const RecordedRequest& request);
    FakeReply eosToken(const RecordedRequest& request);
    FakeReply deviceAuthorization(const RecordedRequest& request);
    FakeReply redirectPage(const RecordedRequest& request);

    mutable std::mutex stateMu;
    int devicePendingPolls = 0;
    int devicePolls = 0;
    long long deviceExpiresIn = 600;
    long long deviceInterval = 5;
    int issued = 0;
    std::set<std::string> rejectedRefreshTokens;
};

} // namespace orbisend::testing
