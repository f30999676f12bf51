#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/psyclient/http_client.h"
#include "core/upload/ballchasing.h"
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
// Other refusals say in their error code how lasting they are (uploaderr). The ballchasing service gets
// its specifics from its own client (ballchasing.h).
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
    // The ballchasing service's word on a replay it took; fails for other storages and group tokens.
    [[nodiscard]] Result<ProcessingStatus> ProcessingState(const std::string& replayId);
    // An empty URL (its service host setting unset) fails with an error naming the setting.
    [[nodiscard]] Status Ready() const override;

private:
    // Posts the replay with these query parameters, a 429 waited out and sent again a few times.
    Result<psyclient::HttpResponse> post(const std::string& path,
                                         const std::string& name,
                                         const std::map<std::string, std::string>& params,
                                         const ReplayUpload& replayUpload);
    // The client's request, its reply scrubbed of the storage's token.
    Result<psyclient::HttpResponse> send(const psyclient::HttpRequest& request);
    // The failure a reply other than 2xx stands for.
    Error refusal(const psyclient::HttpResponse& response, std::string_view prefix) const;
    // The replay's id and link from a 201 or 409 reply.
    void readStored(const std::string& body, StoreResult& stored) const;
    void addAuthorization(psyclient::HttpRequest& request) const;
    // A request of the ballchasing client: with the storage's key and the run's stop, through send.
    Result<psyclient::HttpResponse> sendSigned(psyclient::HttpRequest request);
    std::chrono::seconds retryDelay(const psyclient::HttpResponse& response) const;

    config::StoragePtr config;
    StorageOptions options;
    psyclient::HttpClient client;
    // Set when the storage is the ballchasing service.
    std::optional<Ballchasing> ballchasing;
};

// Replaces every `token` in `text` by "***"; an empty token changes nothing.
void ScrubToken(std::string& text, std::string_view token);
} // namespace orbisend::upload
