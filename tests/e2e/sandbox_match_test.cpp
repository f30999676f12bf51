// The sandbox's ballchasing stand-in and the match record the program sends with each upload: a sound
// record is taken, recorded and narrated; a record that does not belong to the replay, is not a match
// record or carries more than the match is refused as a protocol breach; the maker's service takes no
// match part at all.
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/storage_config.h"
#include "core/psyclient/http_client.h"
#include "core/psyclient/psynet_rpc.h"
#include "core/upload/download.h"
#include "core/upload/history.h"
#include "core/upload/website.h"
#include "e2e/sandbox_client_fixture.h"

namespace orbisend {
namespace {

using json = nlohmann::json;

// Runs the sandbox's ballchasing service through uploads made by the program's own upload::Website
// and through hand-made ones built by post(), and compares the answers with what the sandbox wrote
// down. SetUp starts a sandbox before each test, which fills in the service addresses and the key
// that the helpers use. A test then fetches the match history, downloads replays, uploads them and
// reads sandbox->Record(). That record grows while the test runs, so the order of uploads and
// reads matters: "no violations" holds only until the first request that is meant to be refused.
class SandboxMatchTest : public e2e::SandboxClientFixture
{
protected:
    // Two matches are the least these tests need: the first test sends the record of entries[1]
    // with the replay of entries[0], and the second sorts both replays into groups. Both tests
    // assert the count before they index.
    void SetUp() override { start({"--matches", "2"}); }

    // A hand-made upload: the replay's file part, then `match`.
    long post(const std::string& uploadURL, const std::string& file, const psyclient::MultipartPart& match) const
    {
        psyclient::HttpRequest request{.method = "POST", .url = uploadURL};
        // The key goes with each hand-made upload, the one to the maker's service too, so a
        // refusal in the rows below is about the match part and not about a missing key.
        request.headers.emplace_back("Authorization", apiKey);
        request.multipart.push_back(
            {.name = "file", .filename = "x.replay", .contentType = "application/octet-stream", .filePath = file});
        request.multipart.push_back(match);
        return send(request).status;
    }
};

TEST_F(SandboxMatchTest, BallchasingStandInRecordsTheMatchRecordAndRefusesOneThatDoesNotFit)
{
    // The player's match history, fetched the way the program does after a sign-in.
    std::vector<psyclient::MatchEntry> entries;
    // A fatal failure inside a helper only returns from that helper. This wrapper ends the test as
    // well, so the lines below do not index an empty history.
    ASSERT_NO_FATAL_FAILURE(fetchHistory(entries));
    ASSERT_EQ(entries.size(), 2u);
    const psyclient::MatchEntry& entry = entries[0];
    const std::string guid = entry.Match.MatchGUID;
    auto file = upload::downloadFile(entry.ReplayUrl, {}, dir.Path().string());
    ASSERT_TRUE(file) << file.error().Text();

    // The program's own uploads to both web services.
    const auto predefined = config::MakePredefinedStorages(dir.Path().string(), services);
    // A copy of the predefined storage, because `predefined` is const and only this storage should
    // send replays and hold the sandbox's key.
    auto ballchasing = std::make_shared<config::StorageConfig>(predefined.Ballchasing);
    ballchasing->SendReplay = true;
    ballchasing->Token = apiKey;
    const upload::ReplayUpload replay{.PlayerName = "Tarvik", .PlayerID = "", .Replay = entry};
    for (const config::StoragePtr& storage :
         {config::StoragePtr(ballchasing),
          config::StoragePtr(std::make_shared<config::StorageConfig>(predefined.Zandor))}) {
        // The callback returns true without sleeping, so the retry after the sandbox's first 429
        // follows without a pause.
        upload::Website website(storage,
                                upload::StorageOptions{.waitBeforeRetry = [](std::chrono::seconds) { return true; }});
        auto stored = website.UploadReplay(file->Path(), replay);
        EXPECT_TRUE(stored) << storage->Name << ": " << stored.error().Text();
    }

    const json record = sandbox->Record();
    EXPECT_EQ(record["violations"], json::array());
    // The attempt answered 429 is not listed under "uploads", so one UploadReplay call leaves one
    // entry. This is an ASSERT because the next line indexes that entry.
    ASSERT_EQ(record["ballchasing"]["uploads"].size(), 1u);
    const json& match = record["ballchasing"]["uploads"][0]["match"];
    EXPECT_EQ(match["guid"], guid);
    EXPECT_EQ(match["players"], 4);
    EXPECT_EQ(match["rated_players"], 4);
    EXPECT_GT(match["bytes"].get<size_t>(), 0u);
    const std::string narration = "ballchasing: match record of " + guid + ": 4 players";
    EXPECT_TRUE(std::any_of(record["log"].begin(), record["log"].end(), [&](const json& line) {
        // Only the end of the line is compared, so whatever the sandbox writes in front of the
        // message does not matter.
        return line.get<std::string>().ends_with(narration);
    })) << record["log"].dump(1);
    ASSERT_EQ(record["zandor"]["uploads"].size(), 1u);
    // UploadReplay was called with the same replay for both storages, yet the maker's service must
    // have received no match record.
    EXPECT_TRUE(record["zandor"]["uploads"][0]["match"].is_null());

    // Hand-made records that do not fit the replay they come with.
    auto part = [](const nlohmann::ordered_json& value, std::string type = "application/json") {
        // dump() yields well-formed JSON whatever the value, which is why the "not JSON" row
        // builds its part by hand.
        return psyclient::MultipartPart{.name = "match", .contentType = std::move(type), .data = value.dump()};
    };
    const std::string ballchasingUpload = services.BallchasingServiceHost + "/api/v2/upload";
    // The record that does fit the replay. The spoiled ones start as copies of it with one change
    // each, so that change is the reason for the refusal.
    const nlohmann::ordered_json own = entry.Match;
    nlohmann::ordered_json withReplayUrl = own;
    withReplayUrl["ReplayUrl"] = entry.ReplayUrl;
    nlohmann::ordered_json withToken = own;
    // The key sits in a field a match record does have, so the shape stays right and only the
    // value can give it away.
    withToken["Players"][0]["PlayerName"] = apiKey;
    struct Row
    {
        const char* name;
        std::string uploadURL;
        psyclient::MultipartPart match;
        std::string violation; // the start of the recorded breach
    };
    // The "whole history entry" row passes `entry` where the others pass a match, so the record is
    // wrapped one level too deep. The last row sends the fitting record, so there the extra part
    // itself is the breach.
    const Row rows[] = {
        {"another match's record",
         ballchasingUpload,
         part(entries[1].Match),
         "ballchasing: match record of \"" + entries[1].Match.MatchGUID + "\" sent with the replay of " + guid},
        {"not JSON",
         ballchasingUpload,
         psyclient::MultipartPart{.name = "match", .contentType = "application/json", .data = "{\"MatchGUID\":"},
         "ballchasing: match part is not JSON"},
        {"sent as text", ballchasingUpload, part(own, "text/plain"), "ballchasing: match part of type \"text/plain\""},
        {"the whole history entry", ballchasingUpload, part(entry), "ballchasing: match part is not a match record"},
        {"with the download address",
         ballchasingUpload,
         part(withReplayUrl),
         "ballchasing: match part carries the history entry's ReplayUrl"},
        {"holding a token", ballchasingUpload, part(withToken), "ballchasing: match part holds a secret"},
        {"the maker's service takes none",
         services.ZandorServiceHost + "/zandor/api/upload",
         part(own),
         "zandor: upload without exactly one part named file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(post(row.uploadURL, file->Path(), row.match), 400);
        // Read again for each row, because the breach just caused is the last in the list. The
        // emptiness check comes first, as back() needs an element.
        const json violations = sandbox->Record()["violations"];
        ASSERT_FALSE(violations.empty());
        EXPECT_TRUE(violations.back().get<std::string>().starts_with(row.violation)) << violations.back();
    }
}

// The stand-in's groups, group tokens and processing status, met by the program's own client: the groups
// are made once under their parents, a group token uploads into its group without a ping or a group
// named, and a stored replay reads "pending", then "ok".
TEST_F(SandboxMatchTest, BallchasingStandInSortsIntoGroupsTakesGroupTokensAndProcesses)
{
    std::vector<psyclient::MatchEntry> entries;
    ASSERT_NO_FATAL_FAILURE(fetchHistory(entries));
    ASSERT_EQ(entries.size(), 2u);
    const auto predefined = config::MakePredefinedStorages(dir.Path().string(), services);
    auto history = upload::UploadHistory::Open(dir.Path() / "history.db");
    ASSERT_TRUE(history);
    upload::StorageOptions options{.waitBeforeRetry = [](std::chrono::seconds) { return true; }};
    // The same options go to each Website below, so one upload history stands behind them all.
    options.history = std::move(history);

    auto grouped = std::make_shared<config::StorageConfig>(predefined.Ballchasing);
    grouped->SendReplay = true;
    grouped->Token = apiKey;
    grouped->SendMatchData = false;
    // Root is the topmost group and each level adds one beneath it: "Orbisend", then "Tarvik" for
    // the player, then a group for the month.
    grouped->Groups = config::StorageGroups{.Root = "Orbisend", .Levels = {"player", "month"}};
    std::string replayId;
    for (const auto& entry : entries) {
        auto file = upload::downloadFile(entry.ReplayUrl, {}, dir.Path().string());
        ASSERT_TRUE(file) << file.error().Text();
        upload::Website website(grouped, options);
        auto stored = website.UploadReplay(file->Path(), {.PlayerName = "Tarvik", .PlayerID = "", .Replay = entry});
        ASSERT_TRUE(stored) << stored.error().Text();
        EXPECT_TRUE(stored->processing);
        // Overwritten on each pass, so the status questions below are about the last replay
        // uploaded.
        replayId = stored->replayId;
    }
    json record = sandbox->Record();
    EXPECT_EQ(record["violations"], json::array());
    // A reference into `record`, which is assigned anew after the group token's upload; it must
    // not be used past that point.
    const json& groups = record["ballchasing"]["groups"];
    ASSERT_GE(groups.size(), 2u) << groups.dump();
    EXPECT_EQ(groups[0]["name"], "Orbisend");
    EXPECT_EQ(groups[1]["name"], "Tarvik");
    EXPECT_EQ(groups[1]["parent"], groups[0]["id"]);
    for (const json& upload : record["ballchasing"]["uploads"]) {
        EXPECT_NE(upload["group"], "") << upload.dump();
    }

    upload::Website status(grouped, options);
    auto first = status.ProcessingState(replayId);
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(first->status, "pending");
    // The first question has to come before this pause and the second after it, since the sandbox
    // needs time to move the replay from "pending" to "ok".
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(status.ProcessingState(replayId)->status, "ok");

    // A group token: uploaded into its group, nothing else asked.
    auto team = std::make_shared<config::StorageConfig>(*grouped);
    team->Name = predefined.Ballchasing.Name;
    team->Token = "g/" + apiKey;
    team->SendPing = true;
    // Both numbers are copied out before the upload, as the comparison needs the earlier state and
    // `record` is replaced by the later one.
    const int pings = record["ballchasing"]["pings"];
    const size_t uploads = record["ballchasing"]["uploads"].size();
    auto file = upload::downloadFile(entries[0].ReplayUrl, {}, dir.Path().string());
    ASSERT_TRUE(file);
    upload::Website website(team, options);
    auto stored = website.UploadReplay(file->Path(), {.PlayerName = "Tarvik", .PlayerID = "", .Replay = entries[0]});
    ASSERT_TRUE(stored) << stored.error().Text();
    EXPECT_FALSE(stored->processing);
    record = sandbox->Record();
    EXPECT_EQ(record["ballchasing"]["pings"], pings) << "a group token is never pinged";
    ASSERT_EQ(record["ballchasing"]["uploads"].size(), uploads + 1);
    EXPECT_EQ(record["ballchasing"]["uploads"].back()["query"].count("group"), 0u);
    EXPECT_EQ(record["violations"], json::array());
}

} // namespace
} // namespace orbisend
