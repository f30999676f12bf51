#include "core/accounts/game_service.h"

#include <functional>

#include "core/accounts/auth.h"
#include "core/common/logger.h"
#include "core/psyclient/deadline.h"
#include "core/psyclient/psynet.h"

namespace orbisend::accounts {

namespace {

// Releases a request's deadline on every way out, so its clean-up on the channel ends at once; a stop
// request ends it early.
class DeadlineGuard
{
public:
    explicit DeadlineGuard(std::stop_token stop)
        : deadline(psyclient::Deadline::After(kGameServiceRequestLimit))
        , onStop(std::move(stop), [d = deadline] { d.Cancel(); })
    {
    }
    ~DeadlineGuard() { deadline.Cancel(); }
    DeadlineGuard(const DeadlineGuard&) = delete;
    DeadlineGuard& operator=(const DeadlineGuard&) = delete;

    const psyclient::Deadline& Get() const { return deadline; }

private:
    psyclient::Deadline deadline;
    std::stop_callback<std::function<void()>> onStop;
};

} // namespace

Result<GameServiceSession> ConnectGameService(Auth& auth, std::stop_token stop)
{
    FuncDebug();
    auto session = psyclient::NewPsyNet();
    auto token = auth.getValidToken();
    if (!token) {
        return Fail("failed to get any valid token");
    }
    auto channel = session->AuthPlayer(token->AccessToken, token->AccountID, "", stop);
    if (!channel) {
        // A quit during the sign-in cancels it: nothing went wrong.
        if (!channel.error().Is(errc::kCanceled)) {
            log::Error("Failed to authenticate player:", {{"err", channel.error()}});
        }
        return std::unexpected(channel.error());
    }
    return GameServiceSession{
        .Channel = std::move(*channel),
        .ID = psyclient::NewPlayerID(psyclient::Platform(psyclient::kPlatformEpic), token->AccountID),
    };
}

Result<std::vector<psyclient::MatchEntry>> GetReplays(psyclient::PsyNetRPC& channel, std::stop_token stop)
{
    FuncDebug();
    DeadlineGuard deadline(std::move(stop));
    auto matches = channel.GetMatchHistory(deadline.Get());
    // A quit during the fetch cancels it: nothing went wrong. This one record says "error" where the
    // others say "err".
    if (!matches && !matches.error().Is(errc::kCanceled)) {
        log::Error("Failed to get match history", {{"error", matches.error()}});
    }
    return matches;
}

Result<std::vector<psyclient::PlayerData>>
GetProfiles(psyclient::PsyNetRPC& channel, const std::vector<psyclient::PlayerID>& ids, std::stop_token stop)
{
    FuncDebug();
    DeadlineGuard deadline(std::move(stop));
    auto profiles = channel.GetProfiles(deadline.Get(), ids);
    if (!profiles && !profiles.error().Is(errc::kCanceled)) {
        log::Error("Failed to get profiles:", {{"err", profiles.error()}});
    }
    return profiles;
}

} // namespace orbisend::accounts
