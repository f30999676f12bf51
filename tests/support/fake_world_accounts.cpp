/*
 * Builds a self-contained sign-in environment by pointing the process's paths, service settings
 * and default sign-in options at local fakes, and restores the earlier values on destruction. The
 * callbacks placed in the options write what they were asked to do into one mutex-guarded
 * recorder, and the test scripts and reads that same recorder through the world's accessors. Grant
 * and exchange counts come from the fake Epic's own request log instead. The free functions supply
 * timestamps, expired tokens, log searches and a refused port.
 */
#include "support/fake_world_accounts.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace orbisend::testing {

// Held by shared_ptr, with a copy in each recording callback, so options that outlive the world
// still have a valid object to write to. The mutex guards every other field.
struct FakeWorld::Recorder
{
    mutable std::mutex mu;
    Result<std::string> autoBrowserResult = Fail("the automated browser is not scripted");
    bool autoBrowserThrows = false;
    std::vector<std::string> autoBrowserUrls;
    std::vector<std::string> openedPages;
    std::vector<std::int64_t> clearedProfiles;
    std::vector<std::chrono::milliseconds> deviceWaits;
};

// A negative offset gives a past time: at 12:00:00 UTC, minus one hour yields "T11:00:00.000Z".
// The milliseconds are literal zeros, so the result is only good to the second.
std::string RFC3339In(std::chrono::seconds offset)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return buf;
}

// The default reply is built first and only its "expires_at" is moved an hour back; "expires_in"
// and the refresh token's expiry stay as they were. Replies other than 200 pass unchanged. The
// handler holds `epic` by reference.
void HandOutExpiredTokens(FakeEpicServer& epic, const std::string& route)
{
    epic.Override("POST", route, [&epic](const RecordedRequest& request) {
        FakeReply reply = epic.Default(request);
        if (reply.status == 200) {
            auto body = nlohmann::json::parse(reply.body);
            body["expires_at"] = RFC3339In(-std::chrono::hours(1));
            reply.body = body.dump();
        }
        return reply;
    });
}

// Parts may appear in any order, but must share a line: "a b\nc" does not match {"a", "c"}. With
// no parts the first line matches, while an empty text has no lines and gives false.
bool HasLogLine(const std::string& text, const std::vector<std::string_view>& parts)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        bool isMatch = true;
        for (std::string_view part : parts) {
            isMatch = isMatch && line.find(part) != std::string::npos;
        }
        if (isMatch) {
            return true;
        }
    }
    return false;
}

int ClosedLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back after the bind.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::abort();
    }
    const int port = ntohs(addr.sin_port);
    // Bound but never listening: connecting is refused until someone else takes the port.
    ::close(fd);
    return port;
}

// The initializers save the current globals before the body replaces them. The recorder must exist
// before Options() runs, because the callbacks copy its pointer.
FakeWorld::FakeWorld()
    : previousPaths(shell::Paths())
    , previousServices(config::Services())
    , previousOptions(accounts::DefaultAuthOptions())
    , paths(shell::MakeFixedPaths(dir / "cache", dir / "config"))
    , recorder(std::make_shared<Recorder>())
{
    shell::SetPathsForTest(paths);
    config::ServiceSettings services = epic.Settings();
    const config::ServiceSettings psy = psynet.Settings();
    // Epic's settings are the base, and just these two PsyNet values are taken from the other
    // fake.
    services.PsyNetRpcBase = psy.PsyNetRpcBase;
    services.PsyNetSigningKey = psy.PsyNetSigningKey;
    config::SetServices(services);
    accounts::SetDefaultAuthOptions(Options());
}

FakeWorld::~FakeWorld()
{
    // This runs before the members are destroyed, so the globals stop pointing at the fakes while
    // those still exist.
    accounts::SetDefaultAuthOptions(previousOptions);
    config::SetServices(previousServices);
    shell::SetPathsForTest(previousPaths);
}

// Each call builds fresh options around the same recorder, so scripting a result later also
// affects options already handed out.
accounts::AuthOptions FakeWorld::Options()
{
    accounts::AuthOptions options;
    options.egs.requestTimeout = std::chrono::seconds(10);
    // Returns at once, so polling takes no real time; false tells the caller that a stop was
    // requested.
    options.egs.sleep = [r = recorder](std::chrono::milliseconds wait, std::stop_token stop) {
        std::lock_guard lock(r->mu);
        r->deviceWaits.push_back(wait);
        return !stop.stop_requested();
    };
    options.autoBrowser = [r = recorder](const std::string& url, std::int64_t) -> Result<std::string> {
        std::lock_guard lock(r->mu);
        // Recorded before the throw, so a failing attempt still shows up in AutoBrowserUrls().
        r->autoBrowserUrls.push_back(url);
        if (r->autoBrowserThrows) {
            throw std::runtime_error("browser automation broke");
        }
        return r->autoBrowserResult;
    };
    options.openBrowser = [r = recorder](const std::string& url) {
        std::lock_guard lock(r->mu);
        r->openedPages.push_back(url);
    };
    options.clearBrowserProfile = [r = recorder](std::int64_t profileId) {
        std::lock_guard lock(r->mu);
        r->clearedProfiles.push_back(profileId);
    };
    options.uiQueue = ui.Queue();
    return options;
}

std::string FakeWorld::PlayerID() { return "Epic|" + std::string(FakeEpicServer::kAccountId) + "|0"; }

// Profile 7 with kind "egs" gives "token_profile_7_egs" in the tokens folder.
std::string FakeWorld::TokenFile(std::int64_t profileId, const std::string& kind) const
{
    return (std::filesystem::path(paths.TokensFolder) / ("token_profile_" + std::to_string(profileId) + "_" + kind))
        .string();
}

void FakeWorld::WriteTokenFile(std::int64_t profileId, const std::string& kind, const std::string& content) const
{
    // An ofstream does not create missing folders. The temporary stream below replaces earlier
    // content and closes at the end of its statement, so the file can be read back on return.
    std::filesystem::create_directories(paths.TokensFolder);
    std::ofstream(TokenFile(profileId, kind), std::ios::binary) << content;
}

std::optional<std::string> FakeWorld::ReadTokenFile(std::int64_t profileId, const std::string& kind) const
{
    std::ifstream in(TokenFile(profileId, kind), std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream bytes;
    // An empty file inserts nothing and sets the failbit on `bytes`, but str() still returns "",
    // which keeps it distinct from the nullopt of a file that can't be opened.
    bytes << in.rdbuf();
    return bytes.str();
}

void FakeWorld::SetAutoBrowserResult(Result<std::string> result)
{
    std::lock_guard lock(recorder->mu);
    recorder->autoBrowserResult = std::move(result);
}

// While set, this takes precedence over any result from SetAutoBrowserResult, which is kept and
// used again once the flag is cleared.
void FakeWorld::SetAutoBrowserThrows(bool throws)
{
    std::lock_guard lock(recorder->mu);
    recorder->autoBrowserThrows = throws;
}

// Returns a copy made under the lock, so the caller's list does not change as later calls are
// recorded.
std::vector<std::string> FakeWorld::AutoBrowserUrls() const
{
    std::lock_guard lock(recorder->mu);
    return recorder->autoBrowserUrls;
}

std::vector<std::string> FakeWorld::OpenedPages() const
{
    std::lock_guard lock(recorder->mu);
    return recorder->openedPages;
}

std::vector<std::int64_t> FakeWorld::ClearedBrowserProfiles() const
{
    std::lock_guard lock(recorder->mu);
    return recorder->clearedProfiles;
}

std::vector<std::chrono::milliseconds> FakeWorld::DeviceWaits() const
{
    std::lock_guard lock(recorder->mu);
    return recorder->deviceWaits;
}

// Counts requests as received, whatever reply they got; one without a "grant_type" field is
// skipped.
size_t FakeWorld::EOSGrants(const std::string& grant) const
{
    size_t n = 0;
    for (const auto& request : epic.RequestsTo("POST", "/epic/oauth/v2/token")) {
        const auto form = request.Form();
        if (auto it = form.find("grant_type"); it != form.end() && it->second == grant) {
            ++n;
        }
    }
    return n;
}

size_t FakeWorld::LauncherGrants(const std::string& grant) const
{
    size_t n = 0;
    for (const auto& request : epic.RequestsTo("POST", "/account/api/oauth/token")) {
        const auto form = request.Form();
        if (auto it = form.find("grant_type"); it != form.end() && it->second == grant) {
            ++n;
        }
    }
    return n;
}

size_t FakeWorld::ExchangeCodes() const { return epic.CountOf("GET", "/account/api/oauth/exchange"); }

// The serial ends up in the token strings, so replies can be told apart: serial 2 gives
// "eos-access-x2" and "eos-refresh-x2". Each "expires_at" and "expires_in" pair derives from the
// same duration, so -60 seconds yields a past time and a count of -60.
FakeReply FakeWorld::EOSTokenReply(int serial, std::chrono::seconds accessIn, std::chrono::seconds refreshIn)
{
    const std::string n = std::to_string(serial);
    const nlohmann::json body = {
        {"access_token", "eos-access-x" + n},
        {"token_type", "bearer"},
        {"expires_at", RFC3339In(accessIn)},
        {"expires_in", accessIn.count()},
        {"refresh_token", "eos-refresh-x" + n},
        {"refresh_expires_at", RFC3339In(refreshIn)},
        {"refresh_expires_in", refreshIn.count()},
        {"id_token", "eos-id-x" + n},
        {"scope", "basic_profile"},
        {"client_id", FakeEpicServer::kEosClientId},
        {"application_id", "fakeapplicationid0123456789abcde"},
        {"account_id", FakeEpicServer::kAccountId},
        {"selected_account_id", FakeEpicServer::kAccountId},
        {"merged_accounts", nlohmann::json::array()},
        {"acr", "urn:epic:loa:aal1"},
        {"auth_time", RFC3339In(std::chrono::seconds(0))},
    };
    return FakeReply{.status = 200, .body = body.dump()};
}

} // namespace orbisend::testing
