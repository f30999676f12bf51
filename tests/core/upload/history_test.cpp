#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/upload/history.h"
#include "support/test_support.h"

namespace orbisend::upload {
namespace {

namespace fs = std::filesystem;
using orbisend::testing::LogCapture;
using orbisend::testing::TempDir;

HistoryEntry Entry(std::string guid, std::string storage, ReplayState state, std::int64_t at)
{
    HistoryEntry e;
    e.account = 0;
    e.player = "Bob";
    e.matchGuid = std::move(guid);
    e.playlist = 11;
    e.storage = std::move(storage);
    e.state = state;
    e.attemptedAt = at;
    return e;
}

TEST(UploadHistoryTest, RecordsAttemptsKeepsLinksAndListsNewestFirst)
{
    TempDir dir;
    const fs::path path = dir.Path() / "history.db";
    auto history = UploadHistory::Open(path);
    ASSERT_NE(history, nullptr);
    struct stat st
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto stored = Entry("g1", "Ballchasing", ReplayState::Stored, 100);
    stored.link = "https://ballchasing.example/replay/id-1";
    stored.replayId = "id-1";
    ASSERT_TRUE(history->Record(stored).has_value());
    // A later failed attempt (the user retried) keeps where the replay went.
    auto failed = Entry("g1", "Ballchasing", ReplayState::Failed, 200);
    failed.reason = "503 Service Unavailable";
    ASSERT_TRUE(history->Record(failed).has_value());
    ASSERT_TRUE(history->Record(Entry("g2", "FileSystem", ReplayState::Stored, 150)).has_value());
    // Text that looks like SQL is only ever data.
    ASSERT_TRUE(history->Record(Entry("g3'); DROP TABLE uploads;--", "Web", ReplayState::Refused, 50)).has_value());

    const auto found = history->Find(0, "g1", "Ballchasing");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->state, ReplayState::Failed);
    EXPECT_EQ(found->attempts, 2);
    EXPECT_EQ(found->link, "https://ballchasing.example/replay/id-1");
    EXPECT_EQ(found->replayId, "id-1");
    EXPECT_EQ(found->reason, "503 Service Unavailable");

    const auto all = history->All();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].matchGuid, "g1");
    EXPECT_EQ(all[1].matchGuid, "g2");
    EXPECT_EQ(all[2].matchGuid, "g3'); DROP TABLE uploads;--");
    EXPECT_EQ(history->All(1).size(), 1u);

    // Pruning goes by the last attempt; a second process reads what the first wrote.
    ASSERT_EQ(history->Prune(120).value_or(-1), 1);
    auto reader = UploadHistory::OpenReadOnly(path);
    ASSERT_TRUE(reader.has_value()) << reader.error().Text();
    EXPECT_EQ((*reader)->All().size(), 2u);
    EXPECT_EQ((*reader)->OfMatch(0, "g2").size(), 1u);
}

TEST(UploadHistoryTest, PausesLastUntilTheirTimeAndSurviveAReopen)
{
    TempDir dir;
    const fs::path path = dir.Path() / "history.db";
    {
        auto history = UploadHistory::Open(path);
        ASSERT_NE(history, nullptr);
        ASSERT_TRUE(history->SetPause({.storage = "Ballchasing", .until = 1000, .reason = "quota"}).has_value());
    }
    auto history = UploadHistory::Open(path);
    ASSERT_NE(history, nullptr);
    ASSERT_TRUE(history->PauseOf("Ballchasing", 999).has_value());
    EXPECT_EQ(history->PauseOf("Ballchasing", 999)->reason, "quota");
    EXPECT_FALSE(history->PauseOf("Ballchasing", 1000).has_value());
    EXPECT_FALSE(history->PauseOf("Zandor", 0).has_value());
    ASSERT_TRUE(history->ClearPause("Ballchasing").has_value());
    EXPECT_FALSE(history->PauseOf("Ballchasing", 0).has_value());
}

// A pause's end as the notices name it: a clock time alone would read as past once it is another day's.
TEST(LaterTimeTextTest, NamesTheDayWhenItIsNotToday)
{
    constexpr std::int64_t k2157 = 1797544620; // 2026-12-17 21:57 UTC
    constexpr std::int64_t kDay = 86400;
    struct Row
    {
        const char* name;
        const char* zone;
        std::int64_t when;
        std::int64_t now;
        std::string expected;
    } rows[] = {
        {"later today", "UTC0", 1797544440, 1797541200, "at 21:54"},
        {"a daily quota reached three minutes ago", "UTC0", 1797544440 + kDay, k2157, "tomorrow at 21:54"},
        {"half an hour on, past midnight", "UTC0", 1797553200, 1797551400, "tomorrow at 00:20"},
        {"a weekly quota", "UTC0", 1797544440 + 7 * kDay, k2157, "on 2026-12-24 at 21:54"},
        {"the day after tomorrow", "UTC0", k2157 + 2 * kDay, k2157, "on 2026-12-19 at 21:57"},
        // 23:30 and 00:30 in Berlin are the same day in UTC: the local calendar decides.
        {"past local midnight", "CET-1CEST,M3.5.0,M10.5.0/3", 1797550200, 1797546600, "tomorrow at 00:30"},
        {"same local day", "CET-1CEST,M3.5.0,M10.5.0/3", 1797546600, 1797541200, "at 23:30"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        orbisend::testing::ScopedEnv zone("TZ", row.zone);
        ::tzset();
        EXPECT_EQ(LaterTimeText(row.when, row.now), row.expected);
    }
    ::tzset();
}

TEST(UploadHistoryTest, ADamagedHistoryIsSetAsideAndANewOneStarts)
{
    const struct
    {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"not a database", std::string(4096, 'x')},
        {"a damaged database", "SQLite format 3" + std::string(1, '\0') + std::string(8192, '\x7f')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir.Path() / "history.db";
        {
            std::ofstream out(path, std::ios::binary);
            out << c.bytes;
        }
        LogCapture logs;
        auto history = UploadHistory::Open(path);
        ASSERT_NE(history, nullptr);
        EXPECT_TRUE(history->Record(Entry("g1", "FileSystem", ReplayState::Stored, 1)).has_value());
        EXPECT_EQ(history->All().size(), 1u);
        size_t broken = 0;
        for (const auto& e : fs::directory_iterator(dir.Path())) {
            broken += e.path().filename().string().starts_with("history.db.broken-") ? 1 : 0;
        }
        EXPECT_EQ(broken, 1u);
        EXPECT_TRUE(
            logs.Contains("level=WARN msg=\"The upload history was damaged and is set aside; a new one starts\""));
    }
}

} // namespace
} // namespace orbisend::upload
