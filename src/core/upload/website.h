#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/psyclient/http_client.h"
#include "core/upload/upload_storage.h"

namespace orbisend::upload {

// What a service's ping reply tells about the account behind the token; members the reply lacks stay
// empty or -1.
struct ServiceAccount
{
    std::string name{};
    std::string plan{};
    int usedDay = -1, maxDay = -1;   // uploads in the last 24 hours, and allowed
    int usedWeek = -1, maxWeek = -1; // uploads in the last 7 days, and allowed
};

// Posts replays to a replay web service as multipart/form-data (field "file"), streamed from disk, with
// the storage's token as the raw Authorization header. 201 and 409 count as stored, with the replay's
// link; a 429 is waited out and sent again a few times, unless it says the upload quota is used up.
// Other refusals say in their error code how lasting they are (uploaderr). For the predefined Ballchasing storage the
// upload also carries the match record (field "match", unless switched off), and the replay's title is set after the
// upload.
class Website final : public UploadStorage
{
public:
    explicit Website(config::StoragePtr storageConfig, StorageOptions storageOptions = {});
    Website(const Website&) = delete;
    Website& operator=(const Website&) = delete;

    const config::StorageConfig& GetConfig() const override { return *config; }
    // Fails, besides for a refused token, when the reply says the upload quota is used up.
    [[nodiscard]] Status Ping() override;
    // The ping's reply about the account (a ping whatever SendPing says).
    [[nodiscard]] Result<ServiceAccount> Account();
    [[nodiscard]] Result<StoreResult> UploadReplay(const std::string& path, const ReplayUpload& replayUpload) override;
    // An empty URL (its service host setting unset) fails with an error naming the setting.
    [[nodiscard]] Status Ready() const override;

private:
    bool isBallchasing() const;
    void addMatchPart(psyclient::HttpRequest& request, const psyclient::Match& match) const;
    void handleBallchasingRenaming(const std::string& fileName, const std::string& body);
    // The client's request, its reply scrubbed of the storage's token.
    Result<psyclient::HttpResponse> send(const psyclient::HttpRequest& request);
    // The failure a reply other than 2xx stands for.
    Error refusal(const psyclient::HttpResponse& response, std::string_view prefix) const;
    // The replay's id and link from a 201 or 409 reply.
    void readStored(const std::string& body, StoreResult& stored) const;
    void addAuthorization(psyclient::HttpRequest& request) const;
    std::chrono::seconds retryDelay(const psyclient::HttpResponse& response) const;

    config::StoragePtr config;
    StorageOptions options;
    psyclient::HttpClient client;
};

// The largest match record the ballchasing upload carries; a larger one is left out of the upload.
inline constexpr size_t kMaxMatchPartBytes = 64 * 1024;

// `url` with its own query merged with `params` (each added as a further value of its name) and
// encoded in the standard form encoding, names in ascending order. A fragment is dropped.
std::string MergeQuery(std::string_view url, const std::map<std::string, std::string>& params);
// Replaces every `token` in `text` by "***"; an empty token changes nothing.
void ScrubToken(std::string& text, std::string_view token);
// Percent-encodes everything but unreserved characters (A-Z a-z 0-9 - . _ ~), for one path segment.
std::string EscapePathSegment(std::string_view text);

} // namespace orbisend::upload
