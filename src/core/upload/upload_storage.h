#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/common/error.h"
#include "core/config/storage_config.h"
#include "core/upload/file_name.h"
#include "core/upload/history.h"
#include "core/upload/transfer.h"

namespace orbisend::upload {

class UploadHistory;

// Error codes of the back ends (Error::Is finds them).
namespace uploaderr {
// The storage lacks a setting it cannot work without (its service address).
inline constexpr std::string_view kNotConfigured = "upload_not_configured";
// The service refused this replay for good (400, 413): sending it again changes nothing.
inline constexpr std::string_view kRefused = "upload_refused";
// The service refuses the account or its key (401, 403): nothing more until the settings change.
inline constexpr std::string_view kBlocked = "upload_blocked";
// The service's upload quota for a day or a week is used up.
inline constexpr std::string_view kQuotaDay = "upload_quota_day";
inline constexpr std::string_view kQuotaWeek = "upload_quota_week";
// Still rate limited after waiting as the service asked.
inline constexpr std::string_view kRateLimited = "upload_rate_limited";
} // namespace uploaderr

// Where a stored replay went.
struct StoreResult
{
    bool alreadyThere = false; // the service had it already (409)
    bool processing = false;   // the service took it and works on it still; its status can be asked
    std::string fileName{};    // the name the storage gave it
    std::string replayId{};    // the web service's id of it
    std::string link{};        // where it can be seen: the service's page, or the file in a folder
    // A folder storage: the file it wrote, as it left it (the match's part is the run's to fill in).
    std::optional<WrittenFile> written{};
};

// What the back ends of one upload run share.
struct StorageOptions
{
    TransferLimits limits{};
    // The predefined storage that is the ballchasing service (IsBallchasing).
    std::string ballchasingName{"Ballchasing"};
    // The other predefined web storage (the maker's service), for naming its missing host setting.
    std::string zandorName{"Zandor"};
    // How often an upload answered with 429 is sent again before it counts as failed.
    int maxRateLimitRetries = 3;
    std::chrono::seconds maxRetryAfter{60};
    std::chrono::seconds defaultRetryAfter{10};
    // Waits before such a retry; false when the run is stopping. Empty: a real wait on limits.stop.
    std::function<bool(std::chrono::seconds)> waitBeforeRetry{};
    // Where "{NUM}" comes from; null: the process's counter.
    NameCounter* counter = nullptr;
    // Where a service's groups are remembered between runs; null: looked up every run.
    std::shared_ptr<UploadHistory> history{};
    // Waits between paced requests to a service (its groups, its processing status) and out a rate
    // limit's Retry-After; false when the run is stopping. Empty: a real wait on limits.stop.
    std::function<bool(std::chrono::milliseconds)> serviceWait{};
    // The least time between two requests on a service's groups or its replays' status. The service allows
    // 2 per second; exactly half a second apart sits on the edge of its counting window, where network
    // jitter puts two calls into one second and earns a 429 and a wait.
    std::chrono::milliseconds serviceInterval{600};
};

// One storage back end, made from one storage record for one upload run.
class UploadStorage
{
public:
    virtual ~UploadStorage() = default;

    // The record the back end was made from (a snapshot: a later change to the settings is seen by the
    // back ends of the next run).
    virtual const config::StorageConfig& GetConfig() const = 0;
    // Reachable, and the credentials are accepted; success when pinging is switched off.
    [[nodiscard]] virtual Status Ping() = 0;
    // Stores the replay whose file is at `path` under the name built from the storage's template. A
    // failure's code (uploaderr) tells how lasting it is.
    [[nodiscard]] virtual Result<StoreResult> UploadReplay(const std::string& path,
                                                           const ReplayUpload& replayUpload) = 0;
    // Whether the storage can work at all: an error naming the missing setting otherwise. The run asks
    // before downloading anything for a storage.
    [[nodiscard]] virtual Status Ready() const { return {}; }
    // Waits until what UploadReplay stored is on disk where that is left for later. The run calls it
    // once it is through an account, before it flushes the upload caches that record those stores.
    [[nodiscard]] virtual Status Flush() { return {}; }
};

// A FileSystem for StorageType 1, a Website for any other value.
std::unique_ptr<UploadStorage> NewStorage(config::StoragePtr config, const StorageOptions& options = {});

} // namespace orbisend::upload
