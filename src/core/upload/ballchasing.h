#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/config/storage_config.h"
#include "core/psyclient/http_client.h"
#include "core/psyclient/matches.h"
#include "core/upload/file_name.h"
#include "core/upload/upload_storage.h"

namespace orbisend::upload {

// Whether a storage is the ballchasing service: named exactly as the predefined one, and a web storage.
// Everything ballchasing alone gets (the match record, the title, groups, processing status) asks this.
bool IsBallchasing(const config::StorageConfig& storage, std::string_view ballchasingName);

// A group upload token ("g/..."): the upload alone takes it, and puts the replay into the token's group.
bool IsGroupToken(std::string_view token);

// What the service says of a replay it took: "pending", "ok" or "failed", with its reason for a failure.
struct ProcessingStatus
{
    std::string status{};
    std::string reason{};
};

// The waits between status questions about a replay still processing; after the last one the same wait
// repeats until about ten minutes have gone, and the replay is left "processing".
inline constexpr std::array<std::chrono::seconds, 5> kStatusBackoff = {
    std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(20), std::chrono::seconds(40),
    std::chrono::seconds(80)};
inline constexpr std::chrono::seconds kStatusGiveUp{600};

// The largest match record the ballchasing upload carries; a larger one is left out of the upload.
inline constexpr size_t kMaxMatchPartBytes = 64 * 1024;

// What the web storage asks of the ballchasing service beyond the plain upload. Requests go through the
// storage's own sender, which signs them with the storage's key and scrubs the key from the replies.
class Ballchasing final
{
public:
    using Sender = std::function<Result<psyclient::HttpResponse>(psyclient::HttpRequest)>;

    // `storage` and `storageOptions` outlive the client.
    Ballchasing(const config::StorageConfig& storage, const StorageOptions& storageOptions, Sender sender);

    // Adds the match record as the upload's "match" part, unless it is too large.
    void AddMatchPart(psyclient::HttpRequest& request, const psyclient::Match& match) const;
    // Sets the uploaded replay's title to the file name without its extension; `body` is the upload's
    // 201 reply. Failures are only logged: the replay is stored either way.
    void SetTitle(const std::string& fileName, const std::string& body);

    // Whether uploads go into groups this client resolves: groups switched on, and a personal key.
    bool SortsIntoGroups() const;
    // The id of the leaf group of this replay's path, each level found under its parent or created; ids
    // already remembered are not asked for again.
    [[nodiscard]] Result<std::string> ResolveGroup(const ReplayUpload& replayUpload);
    // Forgets the remembered groups of this replay's path, from its root down: one was deleted on the
    // website, and the next ResolveGroup looks them up (and makes the missing ones) again.
    void ForgetGroups(const ReplayUpload& replayUpload);
    // The service's word on a replay it took.
    [[nodiscard]] Result<ProcessingStatus> Status(const std::string& replayId);

    // The group names of a replay's path, root first (each cut to what the service takes).
    std::vector<std::string> GroupPath(const ReplayUpload& replayUpload) const;

private:
    // A paced request on one of the service's rate counters (`counter`), a 429 waited out as asked.
    Result<psyclient::HttpResponse> paced(std::string_view counter, const psyclient::HttpRequest& request);
    Result<std::optional<std::string>> findGroup(const std::string& parent, const std::string& name);
    Result<std::string> createGroup(const std::string& parent, const std::string& name);
    bool wait(std::chrono::milliseconds delay) const;

    const config::StorageConfig& config;
    const StorageOptions& options;
    Sender send;
};

} // namespace orbisend::upload
