#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/auth.h"
#include "core/common/error.h"
#include "core/common/paths.h"
#include "core/config/service_settings.h"
#include "support/fake_epic.h"
#include "support/fake_http.h"
#include "support/fake_psynet.h"
#include "support/test_support.h"

namespace orbisend::testing {

// One small world for the account tests: Epic's services and PsyNet as local fakes, the program's folders
// in a temporary folder, and every outside effect of a sign-in (browsers, waits, the UI queue) replaced by
// a recorder. While it lives, the process's paths, service settings and default sign-in options point at
// it; it puts back the previous ones when it ends.
class FakeWorld final
{
public:
    FakeWorld();
    ~FakeWorld();
    FakeWorld(const FakeWorld&) = delete;
    FakeWorld& operator=(const FakeWorld&) = delete;

    // Refresh tokens as a user's earlier sign-in left them in the token files.
    static constexpr const char* kStoredEGSRefresh = "stored-egs-refresh-0a1b2c";
    static constexpr const char* kStoredEOSRefresh = "stored-eos-refresh-3d4e5f";

    ScopedDirectNetwork network;
    TempDir dir;
    FakeEpicServer epic;
    FakePsyNet psynet;
    ManualUiQueue ui;

    // What the Auths of this world are built with by default.
    accounts::AuthOptions Options();
    const shell::FixedPaths& Paths() const { return paths; }
    // "Epic|<fake account>|0"
    static std::string PlayerID();

    // The token file of `profileId` ("egs" or "eos").
    std::string TokenFile(std::int64_t profileId, const std::string& kind) const;
    void WriteTokenFile(std::int64_t profileId, const std::string& kind, const std::string& content) const;
    // The file's bytes, or nullopt when it does not exist.
    std::optional<std::string> ReadTokenFile(std::int64_t profileId, const std::string& kind) const;

    // The automated browser gives this code or error from now on.
    void SetAutoBrowserResult(Result<std::string> result);
    // The automated browser throws (a library failure deep inside it).
    void SetAutoBrowserThrows(bool throws);
    std::vector<std::string> AutoBrowserUrls() const;
    // Pages opened in the "default browser".
    std::vector<std::string> OpenedPages() const;
    // Profiles whose automated-browser data was cleared.
    std::vector<std::int64_t> ClearedBrowserProfiles() const;
    // Waits between device polls, as asked for (none is actually waited).
    std::vector<std::chrono::milliseconds> DeviceWaits() const;

    // The requests the fake Epic received with this form value of "grant_type" at the EOS or launcher
    // token endpoint.
    size_t EOSGrants(const std::string& grant) const;
    size_t LauncherGrants(const std::string& grant) const;
    size_t ExchangeCodes() const;

    // An EOS token reply like Epic's, whose access token expires `accessIn` from now and whose refresh
    // token expires `refreshIn` from now (negative: in the past).
    static FakeReply EOSTokenReply(int serial, std::chrono::seconds accessIn, std::chrono::seconds refreshIn);

private:
    struct Recorder;
    shell::FixedPaths previousPaths;
    config::ServiceSettings previousServices;
    accounts::AuthOptions previousOptions;
    shell::FixedPaths paths;
    std::shared_ptr<Recorder> recorder;
};

// RFC 3339 in UTC, `offset` from now.
std::string RFC3339In(std::chrono::seconds offset);

// Makes the tokens `epic` hands out at `route` expired on arrival, so that every check of a sign-in asks
// Epic to refresh them.
void HandOutExpiredTokens(FakeEpicServer& epic, const std::string& route);

// True when one line of `text` contains every one of `parts`.
bool HasLogLine(const std::string& text, const std::vector<std::string_view>& parts);

// A loopback port with nothing listening on it: connections are refused, as when the network is down.
int ClosedLoopbackPort();

} // namespace orbisend::testing
