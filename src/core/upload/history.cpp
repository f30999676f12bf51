#include "core/upload/history.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/common/file_store.h"
#include "core/common/logger.h"
#include "core/common/utf8.h"
#include "core/upload/sqlite_statement.h"

namespace orbisend::upload {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 8> kStateNames = {
    "stored", "already there", "failed", "waiting", "refused", "not chosen", "moved to trash", "processing"};

// The tables as version 1 made them. Every statement is idempotent: a history from before versions were
// counted (user_version 0) has these tables already and only gets its number.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS uploads (
    account      INTEGER NOT NULL,
    match_guid   TEXT    NOT NULL,
    storage      TEXT    NOT NULL,
    player       TEXT    NOT NULL DEFAULT '',
    playlist     INTEGER NOT NULL DEFAULT 0,
    state        TEXT    NOT NULL,
    attempted_at INTEGER NOT NULL,
    attempts     INTEGER NOT NULL DEFAULT 1,
    file_name    TEXT    NOT NULL DEFAULT '',
    replay_id    TEXT    NOT NULL DEFAULT '',
    link         TEXT    NOT NULL DEFAULT '',
    reason       TEXT    NOT NULL DEFAULT '',
    PRIMARY KEY (account, match_guid, storage)
);
CREATE INDEX IF NOT EXISTS uploads_by_time ON uploads (attempted_at);
CREATE TABLE IF NOT EXISTS pauses (
    storage TEXT PRIMARY KEY,
    until   INTEGER NOT NULL,
    reason  TEXT    NOT NULL DEFAULT ''
);
)sql";

// The files written into folder storages, so that keeping a folder to its size only ever touches those.
constexpr const char* kWrittenFilesStep = R"sql(
CREATE TABLE IF NOT EXISTS written_files (
    storage    TEXT    NOT NULL,
    folder     TEXT    NOT NULL,
    name       TEXT    NOT NULL,
    account    INTEGER NOT NULL,
    match_guid TEXT    NOT NULL,
    player     TEXT    NOT NULL DEFAULT '',
    playlist   INTEGER NOT NULL DEFAULT 0,
    played_at  INTEGER NOT NULL,
    size       INTEGER NOT NULL,
    mtime_ns   INTEGER NOT NULL,
    ctime_ns   INTEGER NOT NULL,
    device     INTEGER NOT NULL,
    inode      INTEGER NOT NULL,
    PRIMARY KEY (storage, folder, name)
);
)sql";

// The web services' groups the uploads are sorted into, by storage and parent group (empty at the top).
constexpr const char* kServiceGroups = R"sql(
CREATE TABLE IF NOT EXISTS service_groups (
    storage TEXT NOT NULL,
    parent  TEXT NOT NULL,
    name    TEXT NOT NULL,
    id      TEXT NOT NULL,
    PRIMARY KEY (storage, parent, name)
);
)sql";

// Step i takes a history from version i to version i + 1. A later version appends its step (new columns
// with defaults: ALTER TABLE uploads ADD COLUMN ...) and never changes one that shipped, since histories
// of every earlier version are out there.
// Every match record fetched for a player is kept fetched for a player, for ever (the prune is for upload rows only).
constexpr const char* kMatchRecordsStep = R"sql(
CREATE TABLE IF NOT EXISTS match_records (
    player_id     TEXT    NOT NULL,
    match_guid    TEXT    NOT NULL,
    player_name   TEXT    NOT NULL DEFAULT '',
    played_at     INTEGER NOT NULL,
    playlist      INTEGER NOT NULL,
    result        INTEGER NOT NULL DEFAULT 0,
    team0_score   INTEGER NOT NULL DEFAULT 0,
    team1_score   INTEGER NOT NULL DEFAULT 0,
    goals         INTEGER NOT NULL DEFAULT 0,
    assists       INTEGER NOT NULL DEFAULT 0,
    saves         INTEGER NOT NULL DEFAULT 0,
    shots         INTEGER NOT NULL DEFAULT 0,
    score         INTEGER NOT NULL DEFAULT 0,
    mvp           INTEGER NOT NULL DEFAULT 0,
    mu            REAL    NOT NULL DEFAULT 0,
    sigma         REAL    NOT NULL DEFAULT 0,
    tier          INTEGER NOT NULL DEFAULT 0,
    division      INTEGER NOT NULL DEFAULT 0,
    prev_mu       REAL    NOT NULL DEFAULT 0,
    prev_sigma    REAL    NOT NULL DEFAULT 0,
    prev_tier     INTEGER NOT NULL DEFAULT 0,
    prev_division INTEGER NOT NULL DEFAULT 0,
    valid         INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (player_id, match_guid)
);
CREATE INDEX IF NOT EXISTS match_records_by_time ON match_records (player_id, playlist, played_at);
)sql";

constexpr std::array<const char*, kHistorySchemaVersion> kMigrations = {kSchemaV1, kWrittenFilesStep, kServiceGroups, kMatchRecordsStep};

constexpr const char* kColumns =
    "account, match_guid, storage, player, playlist, state, attempted_at, attempts, file_name, replay_id, link, reason";

// A history that is not (or no longer) a database: the only failure that sets it aside.
constexpr std::string_view kDamaged = "history_damaged";
// A damaged history that was set aside: a new one can start.
constexpr std::string_view kSetAside = "history_set_aside";

// SQLite's word for a file that is not (or no longer) a database; anything else (a full disk, an I/O
// error, a read-only folder, another process's lock) says nothing about the file.
bool isDamage(int code)
{
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

Error dbError(sqlite3* db, std::string_view what)
{
    return Error(std::string(what) + ": " + sqlite3_errmsg(db), isDamage(sqlite3_extended_errcode(db)) ? kDamaged : "");
}

// Runs one writing statement with its parameters bound in order (?1, ?2, ...); `what` names the
// operation in the error.
template <typename... Values>
Status execute(sqlite3* db, const char* sql, std::string_view what, const Values&... values)
{
    Statement s(db, sql);
    if (!s.Ok()) {
        return Fail(Error(std::string(what) + ": " + s.PrepareError()));
    }
    int at = 0;
    (s.Bind(++at, values), ...);
    if (sqlite3_step(s.Get()) != SQLITE_DONE) {
        return Fail(dbError(db, what));
    }
    return {};
}

HistoryEntry readEntry(const Statement& s)
{
    HistoryEntry e;
    e.account = s.Int(0);
    e.matchGuid = s.Text(1);
    e.storage = s.Text(2);
    e.player = s.Text(3);
    e.playlist = static_cast<int>(s.Int(4));
    e.state = StateFromName(s.Text(5)).value_or(ReplayState::Failed);
    e.attemptedAt = s.Int(6);
    e.attempts = static_cast<int>(s.Int(7));
    e.fileName = s.Text(8);
    e.replayId = s.Text(9);
    e.link = s.Text(10);
    e.reason = s.Text(11);
    return e;
}

std::vector<HistoryEntry> readAll(Statement& s)
{
    std::vector<HistoryEntry> out;
    while (sqlite3_step(s.Get()) == SQLITE_ROW) {
        out.push_back(readEntry(s));
    }
    return out;
}

constexpr std::string_view kBrokenInfix = ".broken-";
constexpr std::array<const char*, 3> kJournalSuffixes = {"-wal", "-shm", "-journal"};

// The time a set-aside copy's name carries ("<name>.broken-<time>[-<n>]"); nothing for other files.
std::optional<std::int64_t> brokenTime(std::string_view fileName, std::string_view historyName)
{
    const std::string prefix = std::string(historyName) + std::string(kBrokenInfix);
    if (!fileName.starts_with(prefix)) {
        return std::nullopt;
    }
    const std::string_view rest = fileName.substr(prefix.size());
    std::int64_t at = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), at);
    const std::string_view tail(end, static_cast<size_t>(rest.data() + rest.size() - end));
    if (ec != std::errc() || end == rest.data() || (!tail.empty() && tail.front() != '-')
        || tail.find_first_not_of("-0123456789") != std::string_view::npos) {
        return std::nullopt; // a journal file of a copy, or someone else's file
    }
    return at;
}

// Removes the oldest set-aside copies (with their journal files) beyond kKeptBrokenHistories.
void pruneBroken(const fs::path& path)
{
    std::vector<std::pair<std::int64_t, fs::path>> copies;
    std::error_code ec;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (auto at = brokenTime(it->path().filename().string(), path.filename().string())) {
            copies.emplace_back(*at, it->path());
        }
    }
    if (copies.size() <= kKeptBrokenHistories) {
        return;
    }
    std::sort(copies.begin(), copies.end(), std::greater<>());
    for (size_t i = kKeptBrokenHistories; i < copies.size(); ++i) {
        fs::remove(copies[i].second, ec);
        for (const char* suffix : kJournalSuffixes) {
            fs::remove(copies[i].second.string() + suffix, ec);
        }
    }
}

// Sets a damaged history aside with its journal files (the WAL may hold committed rows the main file
// does not, worth having for a look), so that a new one can start. False when it could not be moved.
bool setAside(const fs::path& path)
{
    const std::string stem = path.string() + std::string(kBrokenInfix) + std::to_string(UnixNow());
    fs::path broken = stem;
    std::error_code ec;
    for (int n = 2; n < 100 && fs::symlink_status(broken, ec).type() != fs::file_type::not_found && !ec; ++n) {
        broken = stem + "-" + std::to_string(n);
    }
    fs::rename(path, broken, ec);
    if (ec) {
        log::Warn("The upload history is damaged but could not be set aside",
                  {{"Path", path.string()}, {"err", ec.message()}});
        return false;
    }
    for (const char* suffix : kJournalSuffixes) {
        std::error_code moved;
        fs::rename(path.string() + suffix, broken.string() + suffix, moved);
        if (moved && moved != std::errc::no_such_file_or_directory) {
            // A journal file left behind would be taken for the new history's.
            fs::remove(path.string() + suffix, moved);
        }
    }
    log::Warn("The upload history was damaged and is set aside; a new one starts", {{"Path", broken.string()}});
    pruneBroken(path);
    return true;
}

// SQLite's user_version, or an error.
Result<int> schemaVersion(sqlite3* db)
{
    Statement s(db, "PRAGMA user_version");
    if (!s.Ok() || sqlite3_step(s.Get()) != SQLITE_ROW) {
        return Fail(dbError(db, "failed to read the upload history's version"));
    }
    return static_cast<int>(s.Int(0));
}

// Brings the tables up to this version's schema in one transaction. A history written by a later version
// is used as it is: later versions only add columns with defaults, and every statement here names its
// columns.
Status migrate(sqlite3* db)
{
    auto version = schemaVersion(db);
    if (!version) {
        return Fail(version.error());
    }
    if (*version >= kHistorySchemaVersion) {
        return {};
    }
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return Fail(dbError(db, "failed to update the upload history"));
    }
    auto fail = [db](std::string_view what) -> Status {
        Error e = dbError(db, what);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return Fail(std::move(e));
    };
    // Another process may have done it between the look and the lock.
    version = schemaVersion(db);
    if (!version) {
        return fail("failed to read the upload history's version");
    }
    for (int step = *version; step < kHistorySchemaVersion; ++step) {
        if (sqlite3_exec(db, kMigrations[static_cast<size_t>(step)], nullptr, nullptr, nullptr) != SQLITE_OK) {
            return fail("failed to update the upload history to version " + std::to_string(step + 1));
        }
    }
    const std::string set = "PRAGMA user_version = " + std::to_string(kHistorySchemaVersion);
    if (sqlite3_exec(db, set.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail("failed to update the upload history");
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail("failed to update the upload history");
    }
    return {};
}

// `path` as an SQLite URI with `query` ("mode=ro"): the path percent-encoded where a URI would read it.
std::string uriOf(const fs::path& path, std::string_view query)
{
    return "file:" + PercentEncodePath(path.string()) + "?" + std::string(query);
}

Status forgetWritten(sqlite3* db, std::string_view storage, std::string_view folder, std::string_view name)
{
    return execute(db,
                   "DELETE FROM written_files WHERE storage = ?1 AND folder = ?2 AND name = ?3",
                   "failed to forget a written file",
                   storage,
                   folder,
                   name);
}

} // namespace

std::string_view StateName(ReplayState state) { return kStateNames[static_cast<size_t>(state)]; }

std::optional<ReplayState> StateFromName(std::string_view name)
{
    for (size_t i = 0; i < kStateNames.size(); ++i) {
        if (kStateNames[i] == name) {
            return static_cast<ReplayState>(i);
        }
    }
    return std::nullopt;
}

std::int64_t UnixNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string FormatLocalTime(std::int64_t seconds, const char* format)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, format, &tm));
}

std::string LaterTimeText(std::int64_t when, std::int64_t now)
{
    const auto localDay = [](std::int64_t seconds) {
        const std::time_t t = static_cast<std::time_t>(seconds);
        std::tm tm{};
        ::localtime_r(&t, &tm);
        return std::chrono::sys_days{std::chrono::year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday};
    };
    const auto days = (localDay(when) - localDay(now)).count();
    const std::string clock = "at " + FormatLocalTime(when, "%H:%M");
    if (days == 0) {
        return clock;
    }
    if (days == 1) {
        return "tomorrow " + clock;
    }
    return "on " + FormatLocalTime(when, "%Y-%m-%d") + " " + clock;
}

std::string HistoryLink(std::string_view link)
{
    return link.size() > kMaxHistoryLinkBytes ? std::string() : PrintableLine(link, kMaxHistoryLinkBytes);
}

std::string HistoryText(std::string_view text) { return PrintableLine(text, kMaxHistoryTextBytes); }

UploadHistory::UploadHistory(sqlite3* handle, fs::path at)
    : db(handle)
    , path(std::move(at))
{
}

UploadHistory::~UploadHistory() { sqlite3_close_v2(db); }

Result<std::unique_ptr<UploadHistory>> UploadHistory::openAt(const fs::path& path, bool setAsideDamage)
{
    // Created owner-only before SQLite sees it: the history names the user's matches and links.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        return Fail(Error("failed to open the upload history: " + std::string(std::strerror(errno))));
    }
    struct stat st
    {
    };
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool empty = regular && st.st_size == 0;
    (void)::fchmod(fd, 0600);
    ::close(fd);
    if (!regular) {
        return Fail(Error("the upload history is not a regular file"));
    }
    sqlite3* handle = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
    const int opened = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    std::unique_ptr<UploadHistory> history(new UploadHistory(handle, path));
    // A damaged history is moved while its connection is still open: closing it would fold the WAL's
    // rows into the damaged file and delete the WAL, or delete a WAL it could not read.
    auto fail = [&](Error e) -> Result<std::unique_ptr<UploadHistory>> {
        if (e.Is(kDamaged)) {
            log::Debug("Upload history unusable:", {{"err", e}});
            if (setAsideDamage && setAside(path)) {
                return Fail(Error::Wrap("", e, kSetAside));
            }
        }
        return Fail(std::move(e));
    };
    if (opened != SQLITE_OK) {
        return fail(dbError(handle, "failed to open the upload history"));
    }
    sqlite3_busy_timeout(handle, 2000);
    // A new, empty file becomes a WAL database by writing its first page through a rollback journal, and
    // its tables are made in a new WAL: each waits for the disk (more than 10 ms on a first start, which
    // the window waits for). Nothing is in it yet to lose, so that is written without waiting; a file
    // cut short by a crash is found damaged by the check below at the next start and made anew. An
    // existing file keeps every wait.
    const char* setUp = empty ? "PRAGMA synchronous=OFF; PRAGMA journal_mode=WAL;"
                              : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
    if (sqlite3_exec(handle, setUp, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail(dbError(handle, "failed to set up the upload history"));
    }
    if (auto migrated = migrate(handle); !migrated) {
        return fail(migrated.error());
    }
    if (empty && sqlite3_exec(handle, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail(dbError(handle, "failed to set up the upload history"));
    }
    // A file with a valid header but damaged pages opens fine; look before trusting it.
    Statement check(handle, "PRAGMA quick_check");
    if (!check.Ok()) {
        return fail(Error("failed to check the upload history: " + check.PrepareError(),
                          isDamage(sqlite3_extended_errcode(handle)) ? kDamaged : ""));
    }
    if (sqlite3_step(check.Get()) != SQLITE_ROW) {
        return fail(dbError(handle, "failed to check the upload history"));
    }
    if (check.Text(0) != "ok") {
        return fail(Error("the upload history is damaged: " + HistoryText(check.Text(0)), kDamaged));
    }
    return history;
}

std::unique_ptr<UploadHistory> UploadHistory::Open(const fs::path& path)
{
    FuncDebug();
    auto opened = openAt(path, true);
    if (!opened && opened.error().Is(kSetAside)) {
        opened = openAt(path, false);
    }
    if (!opened) {
        // A full disk, a read-only folder or a lock says nothing about the rows: they stay for next time.
        log::Warn("No upload history this time:", {{"err", opened.error()}});
        return nullptr;
    }
    return std::move(*opened);
}

Result<std::unique_ptr<UploadHistory>> UploadHistory::OpenForReading(const fs::path& path)
{
    struct stat st
    {
    };
    if (::lstat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT) {
            return Fail(Error("no upload history yet", errc::kNotExist));
        }
        return Fail(Error("failed to open the upload history: " + std::string(std::strerror(err))));
    }
    if (!S_ISREG(st.st_mode)) {
        return Fail(Error("the upload history is not a regular file"));
    }
    // Read-write first, without creating anything: a WAL database needs its shared-memory file, which a
    // read-only connection cannot make when the writer is gone. In a folder that takes no new file, a
    // read-only connection reads beside a writer's journal files; without any, the file alone is the
    // whole history and is read as it is (immutable: no lock, no journal). Each connection only queries.
    struct Way
    {
        std::string name;
        int flags;
    };
    std::vector<Way> ways = {
        {path.string(), SQLITE_OPEN_READWRITE},
        {uriOf(path, "mode=ro"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI},
    };
    std::error_code ec;
    if (!fs::exists(path.string() + "-wal", ec) && !ec) {
        ways.push_back({uriOf(path, "mode=ro&immutable=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI});
    }
    std::optional<Error> first;
    for (const Way& way : ways) {
        sqlite3* handle = nullptr;
        const int opened = sqlite3_open_v2(
            way.name.c_str(), &handle, way.flags | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
        std::unique_ptr<UploadHistory> history(new UploadHistory(handle, path));
        if (opened == SQLITE_OK) {
            // A writer in the middle of a transaction makes a reader wait a moment, not fail.
            sqlite3_busy_timeout(handle, 2000);
            sqlite3_exec(handle, "PRAGMA query_only=1;", nullptr, nullptr, nullptr);
            // Reading the schema opens the journal files; an empty file has no tables and lists nothing.
            Statement check(handle, "SELECT count(*) FROM sqlite_master");
            if (check.Ok() && sqlite3_step(check.Get()) == SQLITE_ROW) {
                return history;
            }
        }
        const int code = sqlite3_extended_errcode(handle) & 0xff;
        Error e = dbError(handle, "failed to read the upload history");
        if (!first) {
            first = e;
        }
        if (code != SQLITE_READONLY && code != SQLITE_CANTOPEN) {
            return Fail(std::move(e));
        }
    }
    return Fail(std::move(*first));
}

Status UploadHistory::Record(const HistoryEntry& entry)
{
    std::lock_guard lock(mu);
    return execute(
        db,
        "INSERT INTO uploads (account, match_guid, storage, player, playlist, state, attempted_at, attempts,"
        " file_name, replay_id, link, reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8, ?9, ?10, ?11)"
        " ON CONFLICT (account, match_guid, storage) DO UPDATE SET"
        " player = excluded.player, playlist = excluded.playlist, state = excluded.state,"
        " attempted_at = excluded.attempted_at, attempts = uploads.attempts + 1,"
        " file_name = CASE WHEN excluded.file_name = '' THEN uploads.file_name ELSE excluded.file_name END,"
        " replay_id = CASE WHEN excluded.replay_id = '' THEN uploads.replay_id ELSE excluded.replay_id END,"
        " link = CASE WHEN excluded.link = '' THEN uploads.link ELSE excluded.link END,"
        " reason = excluded.reason",
        "failed to record in the upload history",
        entry.account,
        std::string_view(entry.matchGuid),
        std::string_view(entry.storage),
        std::string_view(HistoryText(entry.player)),
        static_cast<std::int64_t>(entry.playlist),
        StateName(entry.state),
        entry.attemptedAt,
        std::string_view(entry.fileName),
        std::string_view(HistoryText(entry.replayId)),
        std::string_view(HistoryLink(entry.link)),
        std::string_view(HistoryText(entry.reason)));
}

std::optional<HistoryEntry>
UploadHistory::Find(std::int64_t account, std::string_view matchGuid, std::string_view storage) const
{
    std::lock_guard lock(mu);
    Statement s(
        db,
        (std::string("SELECT ") + kColumns + " FROM uploads WHERE account = ?1 AND match_guid = ?2 AND storage = ?3")
            .c_str());
    if (!s.Ok()) {
        return std::nullopt;
    }
    s.Bind(1, account);
    s.Bind(2, matchGuid);
    s.Bind(3, storage);
    if (sqlite3_step(s.Get()) != SQLITE_ROW) {
        return std::nullopt;
    }
    return readEntry(s);
}

std::vector<HistoryEntry> UploadHistory::All(std::size_t limit) const
{
    std::lock_guard lock(mu);
    Statement s(
        db,
        (std::string("SELECT ") + kColumns + " FROM uploads ORDER BY attempted_at DESC, match_guid, storage LIMIT ?1")
            .c_str());
    if (!s.Ok()) {
        return {};
    }
    s.Bind(1, limit == 0 ? std::int64_t{-1} : static_cast<std::int64_t>(limit));
    return readAll(s);
}

std::vector<HistoryEntry> UploadHistory::OfMatch(std::int64_t account, std::string_view matchGuid) const
{
    std::lock_guard lock(mu);
    Statement s(
        db,
        (std::string("SELECT ") + kColumns + " FROM uploads WHERE account = ?1 AND match_guid = ?2 ORDER BY storage")
            .c_str());
    if (!s.Ok()) {
        return {};
    }
    s.Bind(1, account);
    s.Bind(2, matchGuid);
    return readAll(s);
}

Status UploadHistory::SetPause(const StoragePause& pause)
{
    std::lock_guard lock(mu);
    return execute(db,
                   "INSERT OR REPLACE INTO pauses (storage, until, reason) VALUES (?1, ?2, ?3)",
                   "failed to record a pause",
                   std::string_view(pause.storage),
                   pause.until,
                   std::string_view(HistoryText(pause.reason)));
}

Status UploadHistory::ClearPause(std::string_view storage)
{
    std::lock_guard lock(mu);
    return execute(db, "DELETE FROM pauses WHERE storage = ?1", "failed to clear a pause", storage);
}

std::optional<StoragePause> UploadHistory::PauseOf(std::string_view storage, std::int64_t now) const
{
    std::lock_guard lock(mu);
    Statement s(db, "SELECT storage, until, reason FROM pauses WHERE storage = ?1 AND until > ?2");
    if (!s.Ok()) {
        return std::nullopt;
    }
    s.Bind(1, storage);
    s.Bind(2, now);
    if (sqlite3_step(s.Get()) != SQLITE_ROW) {
        return std::nullopt;
    }
    return StoragePause{.storage = s.Text(0), .until = s.Int(1), .reason = s.Text(2)};
}

Status UploadHistory::RecordWritten(const WrittenFile& file)
{
    std::lock_guard lock(mu);
    return execute(db,
                   "INSERT OR REPLACE INTO written_files (storage, folder, name, account, match_guid, player, playlist,"
                   " played_at, size, mtime_ns, ctime_ns, device, inode)"
                   " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                   "failed to record a written file",
                   std::string_view(file.storage),
                   std::string_view(file.folder),
                   std::string_view(file.name),
                   file.account,
                   std::string_view(file.matchGuid),
                   std::string_view(HistoryText(file.player)),
                   static_cast<std::int64_t>(file.playlist),
                   file.playedAt,
                   file.size,
                   file.mtimeNs,
                   file.ctimeNs,
                   file.device,
                   file.inode);
}

std::vector<WrittenFile> UploadHistory::WrittenInto(std::string_view storage, std::string_view folder) const
{
    std::lock_guard lock(mu);
    Statement s(db,
                "SELECT storage, folder, name, account, match_guid, player, playlist, played_at, size, mtime_ns,"
                " ctime_ns, device, inode FROM written_files WHERE storage = ?1 AND folder = ?2"
                " ORDER BY played_at DESC, mtime_ns DESC, name");
    if (!s.Ok()) {
        return {};
    }
    s.Bind(1, storage);
    s.Bind(2, folder);
    std::vector<WrittenFile> out;
    while (sqlite3_step(s.Get()) == SQLITE_ROW) {
        out.push_back(WrittenFile{.storage = s.Text(0),
                                  .folder = s.Text(1),
                                  .name = s.Text(2),
                                  .account = s.Int(3),
                                  .matchGuid = s.Text(4),
                                  .player = s.Text(5),
                                  .playlist = static_cast<int>(s.Int(6)),
                                  .playedAt = s.Int(7),
                                  .size = s.Int(8),
                                  .mtimeNs = s.Int(9),
                                  .ctimeNs = s.Int(10),
                                  .device = s.Int(11),
                                  .inode = s.Int(12)});
    }
    return out;
}

Status UploadHistory::ForgetWritten(std::string_view storage, std::string_view folder, std::string_view name)
{
    std::lock_guard lock(mu);
    return forgetWritten(db, storage, folder, name);
}

Status UploadHistory::RecordMovedToTrash(const WrittenFile& file, std::int64_t at, std::string_view reason)
{
    std::lock_guard lock(mu);
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return Fail(dbError(db, "failed to record a file moved to the trash"));
    }
    // The entry keeps its file name (the trash knows the file by it) but loses its link: the file is not
    // where it led any more.
    auto done = execute(db,
                        "INSERT INTO uploads (account, match_guid, storage, player, playlist, state, attempted_at,"
                        " attempts, file_name, reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8, ?9)"
                        " ON CONFLICT (account, match_guid, storage) DO UPDATE SET state = excluded.state,"
                        " attempted_at = excluded.attempted_at, link = '', reason = excluded.reason",
                        "failed to record a file moved to the trash",
                        file.account,
                        std::string_view(file.matchGuid),
                        std::string_view(file.storage),
                        std::string_view(HistoryText(file.player)),
                        static_cast<std::int64_t>(file.playlist),
                        StateName(ReplayState::MovedToTrash),
                        at,
                        std::string_view(file.name),
                        std::string_view(HistoryText(reason)));
    if (done) {
        done = forgetWritten(db, file.storage, file.folder, file.name);
    }
    if (!done || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        Error e = done ? dbError(db, "failed to record a file moved to the trash") : done.error();
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return Fail(std::move(e));
    }
    return {};
}

std::optional<std::string>
UploadHistory::GroupId(std::string_view storage, std::string_view parent, std::string_view name) const
{
    std::lock_guard lock(mu);
    Statement s(db, "SELECT id FROM service_groups WHERE storage = ?1 AND parent = ?2 AND name = ?3");
    if (!s.Ok()) {
        return std::nullopt;
    }
    s.Bind(1, storage);
    s.Bind(2, parent);
    s.Bind(3, name);
    if (sqlite3_step(s.Get()) != SQLITE_ROW) {
        return std::nullopt;
    }
    return s.Text(0);
}

Status UploadHistory::SetGroupId(std::string_view storage,
                                 std::string_view parent,
                                 std::string_view name,
                                 std::string_view id)
{
    std::lock_guard lock(mu);
    return execute(db,
                   "INSERT OR REPLACE INTO service_groups (storage, parent, name, id) VALUES (?1, ?2, ?3, ?4)",
                   "failed to remember a group",
                   storage,
                   parent,
                   name,
                   id);
}

Status UploadHistory::ForgetGroup(std::string_view storage, std::string_view id)
{
    std::lock_guard lock(mu);
    return execute(db,
                   "WITH RECURSIVE gone(id) AS (SELECT ?2 UNION SELECT g.id FROM service_groups g JOIN gone"
                   " ON g.parent = gone.id WHERE g.storage = ?1)"
                   " DELETE FROM service_groups WHERE storage = ?1 AND id IN (SELECT id FROM gone)",
                   "failed to forget a group",
                   storage,
                   id);
}

Status UploadHistory::SetState(std::int64_t account,
                               std::string_view matchGuid,
                               std::string_view storage,
                               ReplayState state,
                               std::string_view reason)
{
    std::lock_guard lock(mu);
    return execute(db,
                   "UPDATE uploads SET state = ?4, reason = ?5 WHERE account = ?1 AND match_guid = ?2 AND storage = ?3",
                   "failed to record in the upload history",
                   account,
                   matchGuid,
                   storage,
                   StateName(state),
                   std::string_view(HistoryText(reason)));
}

Result<int> UploadHistory::Prune(std::int64_t cutoff)
{
    std::lock_guard lock(mu);
    if (auto done = execute(
            db, "DELETE FROM uploads WHERE attempted_at < ?1", "failed to prune the upload history", cutoff);
        !done) {
        return Fail(done.error());
    }
    return sqlite3_changes(db);
}

} // namespace orbisend::upload
