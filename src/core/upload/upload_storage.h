#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "core/common/error.h"
#include "core/config/storage_config.h"
#include "core/upload/file_name.h"
#include "core/upload/transfer.h"

namespace orbisend::upload {

// Error codes of the back ends (Error::Is finds them).
namespace uploaderr {
// The storage lacks a setting it cannot work without (its service address).
inline constexpr std::string_view kNotConfigured = "upload_not_configured";
} // namespace uploaderr

// What the back ends of one upload run share.
struct StorageOptions
{
    TransferLimits limits{};
    // The predefined storage whose uploads get their title set afterwards.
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
    // Stores the replay whose file is at `path` under the name built from the storage's template.
    [[nodiscard]] virtual Status UploadReplay(const std::string& path, const ReplayUpload& replayUpload) = 0;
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
