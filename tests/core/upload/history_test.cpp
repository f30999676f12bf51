#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/common/utf8.h"
#include "core/upload/history.h"
#include "core/upload/history_report.h"
#include "support/test_support.h"

namespace orbisend::upload {
namespace {

namespace fs = std::filesystem;
using orbisend::testing::LogCapture;
using orbisend::testing::ReadFile;
using orbisend::testing::TempDir;
using orbisend::testing::WriteFile;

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

// The set-aside copies beside `path`, without their journal files.
std::vector<std::string> BrokenCopies(const fs::path& path)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path.parent_path())) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("history.db.broken-") && !name.ends_with("-wal") && !name.ends_with("-shm")) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `sql` on the database at `path` with SQLite directly, as another program (or version) would;
// the first column of the last row, if any.
std::string Sql(const fs::path& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::string last;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
        sqlite3_exec(
            db,
            sql.c_str(),
            [](void* out, int, char** values, char**) {
                *static_cast<std::string*>(out) = values[0] != nullptr ? values[0] : "";
                return 0;
            },
            &last,
            nullptr);
    }
    sqlite3_close(db);
    return last;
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
    auto reader = UploadHistory::OpenForReading(path);
    ASSERT_TRUE(reader.has_value()) << reader.error().Text();
    EXPECT_EQ((*reader)->All().size(), 2u);
    EXPECT_EQ((*reader)->OfMatch(0, "g2").size(), 1u);
}

TEST(UploadHistoryTest, ProcessingEndsWithTheServicesWordAndIsPrinted)
{
    TempDir dir;
    auto history = UploadHistory::Open(dir.Path() / "history.db");
    ASSERT_NE(history, nullptr);
    auto processing = Entry("g1", "Ballchasing", ReplayState::Processing, 100);
    processing.link = "https://ballchasing.example/replay/id-1";
    ASSERT_TRUE(history->Record(processing));
    EXPECT_NE(FormatHistory(history->All(), false).find("\tprocessing\thttps://"), std::string::npos);
    EXPECT_NE(FormatHistory(history->All(), true).find(R"("state": "processing")"), std::string::npos);

    ASSERT_TRUE(history->SetState(0, "g1", "Ballchasing", ReplayState::Failed, "replay is corrupt"));
    const auto found = history->Find(0, "g1", "Ballchasing");
    EXPECT_EQ(found->state, ReplayState::Failed);
    EXPECT_EQ(found->reason, "replay is corrupt");
    EXPECT_EQ(found->attempts, 1) << "the service's later word is no attempt";
    EXPECT_EQ(found->link, processing.link);
}

TEST(UploadHistoryTest, GroupsAreRememberedPerStorageAndForgottenWithWhatIsUnderThem)
{
    TempDir dir;
    {
        auto history = UploadHistory::Open(dir.Path() / "history.db");
        ASSERT_TRUE(history->SetGroupId("Ballchasing", "", "Orbisend", "r"));
        ASSERT_TRUE(history->SetGroupId("Ballchasing", "r", "Bob", "b"));
        ASSERT_TRUE(history->SetGroupId("Ballchasing", "b", "2026-12", "m"));
        ASSERT_TRUE(history->SetGroupId("Ballchasing", "", "Other", "o"));
        ASSERT_TRUE(history->SetGroupId("Mirror", "", "Orbisend", "r"));
    }
    auto history = UploadHistory::Open(dir.Path() / "history.db");
    EXPECT_EQ(history->GroupId("Ballchasing", "b", "2026-12"), "m");
    EXPECT_EQ(history->GroupId("Ballchasing", "", "Bob"), std::nullopt) << "names are looked up under their parent";
    ASSERT_TRUE(history->ForgetGroup("Ballchasing", "r"));
    EXPECT_EQ(history->GroupId("Ballchasing", "", "Orbisend"), std::nullopt);
    EXPECT_EQ(history->GroupId("Ballchasing", "r", "Bob"), std::nullopt);
    EXPECT_EQ(history->GroupId("Ballchasing", "b", "2026-12"), std::nullopt);
    EXPECT_EQ(history->GroupId("Ballchasing", "", "Other"), "o");
    EXPECT_EQ(history->GroupId("Mirror", "", "Orbisend"), "r") << "another storage's groups stay";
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

// A history with damaged pages whose WAL holds a row the main file does not: made by the program, the
// two files copied while another connection held the row in the WAL, then pages of the copy overwritten.
std::pair<std::string, std::string> DamagedWithJournal()
{
    TempDir dir;
    const fs::path path = dir.Path() / "history.db";
    {
        auto history = UploadHistory::Open(path);
        for (int i = 0; history && i < 200; ++i) {
            (void)history->Record(Entry("g" + std::to_string(i), "FileSystem", ReplayState::Stored, i));
        }
    }
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA wal_autocheckpoint=0; INSERT INTO uploads (account, match_guid, storage, state, attempted_at)"
                 " VALUES (0, 'in-wal', 'FileSystem', 'stored', 1)",
                 nullptr,
                 nullptr,
                 nullptr);
    std::string bytes = ReadFile(path);
    std::string wal = ReadFile(path.string() + "-wal");
    sqlite3_close(db);
    // Every page past the second: the few the WAL holds newer copies of cannot hide them all.
    if (bytes.size() > 2 * 4096) {
        std::fill(bytes.begin() + 2 * 4096, bytes.end(), '\x5a');
    }
    return {bytes, wal};
}

TEST(UploadHistoryTest, ADamagedHistoryIsSetAsideWithItsJournalAndOnlyTheNewestCopiesStay)
{
    const auto [damagedPages, itsJournal] = DamagedWithJournal();
    ASSERT_FALSE(itsJournal.empty());
    const struct
    {
        const char* name;
        std::string bytes;
        std::string wal;
    } cases[] = {
        {"not a database", std::string(4096, 'x'), ""},
        {"a damaged header", "SQLite format 3" + std::string(1, '\0') + std::string(8192, '\x7f'), ""},
        {"damaged pages, rows in the WAL", damagedPages, itsJournal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir.Path() / "history.db";
        WriteFile(path, c.bytes);
        if (!c.wal.empty()) {
            WriteFile(path.string() + "-wal", c.wal);
        }
        // Copies set aside at earlier starts: four, of which the oldest two go when the new one comes.
        for (const char* at : {"1000000100", "1000000200", "1000000300", "1000000400"}) {
            WriteFile(path.string() + ".broken-" + at, "an earlier copy");
            WriteFile(path.string() + ".broken-" + at + "-wal", "its journal");
        }
        LogCapture logs;
        auto history = UploadHistory::Open(path);
        ASSERT_NE(history, nullptr);
        EXPECT_TRUE(history->Record(Entry("g1", "FileSystem", ReplayState::Stored, 1)).has_value());
        EXPECT_EQ(history->All().size(), 1u);
        EXPECT_TRUE(
            logs.Contains("level=WARN msg=\"The upload history was damaged and is set aside; a new one starts\""));

        const auto copies = BrokenCopies(path);
        ASSERT_EQ(copies.size(), kKeptBrokenHistories);
        EXPECT_EQ(copies[0], "history.db.broken-1000000300");
        EXPECT_EQ(copies[1], "history.db.broken-1000000400");
        EXPECT_FALSE(fs::exists(path.string() + ".broken-1000000100-wal")) << "a removed copy takes its journal";
        const fs::path copy = dir.Path() / copies[2];
        if (!c.wal.empty()) {
            // The WAL's rows are kept with the copy, not deleted.
            EXPECT_EQ(ReadFile(copy.string() + "-wal"), c.wal);
        }
    }
}

// Only damage sets a history aside: one that cannot be opened this time (a full disk, another process's
// lock, a read-only folder) is left as it is, the uploads go on without it, and the next start finds
// every row.
TEST(UploadHistoryTest, AHistoryThatCannotBeOpenedNowIsLeftForTheNextStart)
{
    struct Row
    {
        const char* name;
        // Hinders the opening of the history at the path; the returned function undoes it.
        std::function<std::function<void()>(const fs::path&)> hinder;
    };
    const Row rows[] = {
        {"disk full",
         [](const fs::path&) -> std::function<void()> {
             // No file may grow: what a full disk does to the journal files.
             rlimit before{};
             ::getrlimit(RLIMIT_FSIZE, &before);
             const auto signal = std::signal(SIGXFSZ, SIG_IGN);
             rlimit none = before;
             none.rlim_cur = 0;
             ::setrlimit(RLIMIT_FSIZE, &none);
             return [before, signal] {
                 ::setrlimit(RLIMIT_FSIZE, &before);
                 std::signal(SIGXFSZ, signal);
             };
         }},
        {"held by another process",
         [](const fs::path& path) -> std::function<void()> {
             sqlite3* other = nullptr;
             sqlite3_open(path.c_str(), &other);
             sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr);
             return [other] { sqlite3_close(other); };
         }},
        {"read-only folder",
         [](const fs::path& path) -> std::function<void()> {
             const fs::path folder = path.parent_path();
             fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
             return [folder] { fs::permissions(folder, fs::perms::owner_all); };
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (std::string_view(row.name) == "read-only folder" && ::geteuid() == 0) {
            continue; // folder permissions do not stop root; the program's own test runs this as another user
        }
        TempDir dir;
        const fs::path path = dir.Path() / "history.db";
        {
            auto history = UploadHistory::Open(path);
            ASSERT_NE(history, nullptr);
            ASSERT_TRUE(history->Record(Entry("g1", "FileSystem", ReplayState::Stored, 1)).has_value());
        }
        const auto before = ReadFile(path);
        {
            LogCapture logs;
            const auto undo = row.hinder(path);
            auto history = UploadHistory::Open(path);
            undo();
            EXPECT_EQ(history, nullptr);
            EXPECT_TRUE(logs.Contains("No upload history this time")) << logs.Text();
            EXPECT_FALSE(logs.Contains("damaged")) << logs.Text();
        }
        EXPECT_TRUE(BrokenCopies(path).empty());
        EXPECT_EQ(ReadFile(path), before);
        auto history = UploadHistory::Open(path);
        ASSERT_NE(history, nullptr);
        EXPECT_TRUE(history->Find(0, "g1", "FileSystem").has_value()) << "the next start finds the row";
    }
}

// The schema carries its version; a history from before versions were counted gets its number, and one
// a later version wrote (with a column this one does not know) is used as it is, not set aside.
TEST(UploadHistoryTest, CarriesASchemaVersionAndTakesHistoriesOfOtherVersions)
{
    const struct
    {
        const char* name;
        std::string change; // what the other version made of a history with one row
        std::string version;
    } rows[] = {
        {"this version's", "", std::to_string(kHistorySchemaVersion)},
        {"from before versions were counted", "PRAGMA user_version = 0;", std::to_string(kHistorySchemaVersion)},
        {"a later version's",
         "ALTER TABLE uploads ADD COLUMN note TEXT NOT NULL DEFAULT ''; PRAGMA user_version = 7;",
         "7"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path path = dir.Path() / "history.db";
        {
            auto history = UploadHistory::Open(path);
            ASSERT_NE(history, nullptr);
            ASSERT_TRUE(history->Record(Entry("g1", "FileSystem", ReplayState::Stored, 1)).has_value());
        }
        if (!row.change.empty()) {
            Sql(path, row.change);
        }
        auto history = UploadHistory::Open(path);
        ASSERT_NE(history, nullptr);
        EXPECT_TRUE(history->Record(Entry("g2", "FileSystem", ReplayState::Stored, 2)).has_value());
        EXPECT_EQ(history->All().size(), 2u);
        history.reset();
        EXPECT_EQ(Sql(path, "PRAGMA user_version"), row.version);
        EXPECT_TRUE(BrokenCopies(path).empty());
    }
}

// Whether `text` holds anything a terminal could take for a control: a C0 or C1 control character or a
// byte that is not UTF-8 (a lone 0x9b is CSI to an 8-bit terminal). Tabs and line breaks are allowed
// where the caller says so.
bool HasControl(std::string_view text, std::string_view allowed = "")
{
    for (size_t i = 0; i < text.size();) {
        const auto [cp, len] = DecodeRune(text, i);
        const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
        if (control && !(cp >= 0 && allowed.find(static_cast<char>(cp)) != std::string_view::npos)) {
            return true;
        }
        i += len;
    }
    return false;
}

// A replay service's reason and link reach `orbisend --history` in a terminal: no escape sequence may
// pass, when stored or when printed (a history an earlier version wrote holds the raw text).
TEST(UploadHistoryTest, ControlCharactersAndOverlongLinksAreNeitherStoredNorPrinted)
{
    auto hostile = Entry("g1", "Ballchasing", ReplayState::Refused, 1);
    hostile.player = "Bob\x1b[8m";
    hostile.reason = "400 \x1b]0;owned\x07 \x1b[2J\xc2\x9b"
                     "31mred\x9b"
                     "1m\r\nnext line\x7f\x85";
    auto overlong = Entry("g2", "Ballchasing", ReplayState::Stored, 2);
    overlong.link = "https://ballchasing.example/replay/" + std::string(2 * kMaxHistoryLinkBytes, 'a');
    auto escaped = Entry("g3", "Ballchasing", ReplayState::Stored, 3);
    escaped.link = "https://ballchasing.example/replay/\x1b]8;;https://elsewhere.example\x1b\\id";

    TempDir dir;
    auto history = UploadHistory::Open(dir.Path() / "history.db");
    ASSERT_NE(history, nullptr);
    for (const auto& e : {hostile, overlong, escaped}) {
        ASSERT_TRUE(history->Record(e).has_value());
    }
    for (const HistoryEntry& e : history->All()) {
        SCOPED_TRACE(e.matchGuid);
        EXPECT_FALSE(HasControl(e.reason)) << e.reason;
        EXPECT_FALSE(HasControl(e.player)) << e.player;
        EXPECT_FALSE(HasControl(e.link)) << e.link;
        EXPECT_LE(e.link.size(), kMaxHistoryLinkBytes);
    }
    EXPECT_EQ(history->Find(0, "g1", "Ballchasing")->reason.substr(0, 4), "400 ");
    EXPECT_NE(history->Find(0, "g1", "Ballchasing")->reason.find("next line"), std::string::npos);
    EXPECT_EQ(history->Find(0, "g2", "Ballchasing")->link, "") << "a cut link would lead elsewhere";

    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        const std::string printed = FormatHistory({hostile, overlong, escaped}, json);
        EXPECT_FALSE(HasControl(printed, "\t\n")) << printed;
        EXPECT_EQ(printed.find("\\u001b"), std::string::npos) << printed;
        EXPECT_LT(printed.size(), 3 * kMaxHistoryTextBytes);
        if (!json) {
            EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 3);
        }
    }
}

// `orbisend --history` in the states a user's cache folder can be in: it prints what there is, and says
// so when it cannot (exit 1), never aborting; a failed write is a failure too.
TEST(UploadHistoryTest, PrintingCopesWithTheCacheFolderAndTheOutput)
{
    TempDir dir;
    const fs::path full = dir.Path() / "full" / "history.db";
    {
        fs::create_directories(full.parent_path());
        auto history = UploadHistory::Open(full);
        ASSERT_NE(history, nullptr);
        ASSERT_TRUE(history->Record(Entry("g1", "FileSystem", ReplayState::Stored, 1)).has_value());
    }
    WriteFile(dir.Path() / "empty" / "history.db", "");
    fs::create_directories(dir.Path() / "none");
    fs::create_symlink("loop", dir.Path() / "loop");
    struct Row
    {
        const char* name;
        fs::path path;
        const char* output; // standard output ("-": /dev/full)
        int status;
        std::string_view said; // on standard error
    };
    const Row rows[] = {
        {"a history", full, "g1", 0, ""},
        {"no history yet", dir.Path() / "none" / "history.db", "[]", 0, ""},
        {"an empty file", dir.Path() / "empty" / "history.db", "[]", 0, ""},
        {"a symlink loop", dir.Path() / "loop" / "history.db", "", 1, "orbisend: failed to open the upload history: "},
        {"standard output full", full, "-", 1, "orbisend: failed to write the upload history: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool toFull = std::string_view(row.output) == "-";
        std::FILE* out = toFull ? std::fopen("/dev/full", "w") : std::tmpfile();
        std::FILE* err = std::tmpfile();
        ASSERT_NE(out, nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(PrintHistory(row.path, true, out, err), row.status);
        auto contents = [](std::FILE* f) {
            std::string text(static_cast<size_t>(std::ftell(f)), '\0');
            std::rewind(f);
            text.resize(std::fread(text.data(), 1, text.size(), f));
            return text;
        };
        const std::string said = contents(err);
        EXPECT_TRUE(said.starts_with(row.said) && (row.said.empty() == said.empty())) << said;
        if (!toFull) {
            EXPECT_NE(contents(out).find(row.output), std::string::npos) << contents(out);
        }
        std::fclose(out);
        std::fclose(err);
    }
}

TEST(UploadHistoryTest, WrittenFilesAreListedNewestPlayedFirstAndATrashedOneChangesItsEntry)
{
    TempDir dir;
    auto history = UploadHistory::Open(dir.Path() / "history.db");
    ASSERT_NE(history, nullptr);
    const auto written = [](std::string guid, std::string folder, std::int64_t playedAt) {
        return WrittenFile{.storage = "Folder",
                           .folder = std::move(folder),
                           .name = guid + ".replay",
                           .account = 0,
                           .matchGuid = guid,
                           .player = "Bob",
                           .playlist = 13,
                           .playedAt = playedAt,
                           .size = 5,
                           .mtimeNs = playedAt * 1'000'000'000 + 1,
                           .ctimeNs = 3,
                           .device = 4,
                           .inode = playedAt};
    };
    for (const auto& file : {written("g1", "/r", 100),
                             written("g3", "/r", 300),
                             written("g2", "/r", 200),
                             written("other", "/elsewhere", 400)}) {
        ASSERT_TRUE(history->RecordWritten(file));
    }
    auto entry = Entry("g1", "Folder", ReplayState::Stored, 100);
    entry.link = "/r/g1.replay";
    entry.fileName = "g1.replay";
    ASSERT_TRUE(history->Record(entry));

    const auto files = history->WrittenInto("Folder", "/r");
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0], written("g3", "/r", 300));
    EXPECT_EQ(files[2].matchGuid, "g1");

    // One with an entry, one whose entry was pruned long ago: both say where they went.
    ASSERT_TRUE(history->RecordMovedToTrash(files[2], 500, "in the trash as g1.replay"));
    ASSERT_TRUE(history->RecordMovedToTrash(files[1], 500, "in the trash as g2.replay"));
    for (const char* guid : {"g1", "g2"}) {
        SCOPED_TRACE(guid);
        const auto trashed = history->Find(0, guid, "Folder");
        ASSERT_TRUE(trashed.has_value());
        EXPECT_EQ(trashed->state, ReplayState::MovedToTrash);
        EXPECT_EQ(trashed->attemptedAt, 500);
        EXPECT_TRUE(trashed->link.empty());
        EXPECT_EQ(trashed->fileName, std::string(guid) + ".replay");
        EXPECT_EQ(trashed->reason, "in the trash as " + std::string(guid) + ".replay");
    }
    EXPECT_EQ(history->Find(0, "g1", "Folder")->attempts, 1) << "a removal is no attempt to store";
    EXPECT_EQ(history->Find(0, "g2", "Folder")->playlist, 13) << "a new entry takes the file's match";
    ASSERT_EQ(history->WrittenInto("Folder", "/r").size(), 1u);
    ASSERT_TRUE(history->ForgetWritten("Folder", "/r", "g3.replay"));
    EXPECT_TRUE(history->WrittenInto("Folder", "/r").empty());
    EXPECT_EQ(history->WrittenInto("Folder", "/elsewhere").size(), 1u);
    EXPECT_NE(FormatHistory(history->All(), false).find("\tRanked Doubles\tFolder\tmoved to trash\tin the trash as g1"),
              std::string::npos);
}

} // namespace
} // namespace orbisend::upload
