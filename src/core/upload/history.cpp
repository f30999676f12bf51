#include "core/upload/history.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/common/logger.h"

namespace orbisend::upload {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> kStateNames = {"stored", "already there", "failed", "waiting", "refused"};

constexpr const char* kSchema = R"sql(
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

constexpr const char* kColumns =
    "account, match_guid, storage, player, playlist, state, attempted_at, attempts, file_name, replay_id, link, reason";

// A prepared statement, finalised on every way out.
class Statement
{
public:
    Statement(sqlite3* db, const char* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db);
            stmt = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Ok() const { return stmt != nullptr; }
    const std::string& PrepareError() const { return error; }
    sqlite3_stmt* Get() const { return stmt; }

    void Bind(int at, std::string_view text)
    {
        sqlite3_bind_text(stmt, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void Bind(int at, std::int64_t value) { sqlite3_bind_int64(stmt, at, value); }

    std::string Text(int column) const
    {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
        return text != nullptr ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column))) : "";
    }
    std::int64_t Int(int column) const { return sqlite3_column_int64(stmt, column); }

private:
    sqlite3_stmt* stmt = nullptr;
    std::string error;
};

Error dbError(sqlite3* db, std::string_view what) { return Error(std::string(what) + ": " + sqlite3_errmsg(db)); }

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

// Sets a damaged history aside with its journal files, so that a new one can start.
void setAside(const fs::path& path)
{
    const fs::path broken = path.string() + ".broken-" + std::to_string(UnixNow());
    std::error_code ec;
    fs::rename(path, broken, ec);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        fs::remove(path.string() + suffix, ec);
    }
    log::Warn("The upload history was damaged and is set aside; a new one starts", {{"Path", broken.string()}});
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

std::string FormatLocalTime(std::int64_t unix, const char* format)
{
    const std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, format, &tm));
}

std::string LaterTimeText(std::int64_t when, std::int64_t now)
{
    const auto localDay = [](std::int64_t unix) {
        const std::time_t t = static_cast<std::time_t>(unix);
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

UploadHistory::UploadHistory(sqlite3* handle, fs::path at)
    : db(handle)
    , path(std::move(at))
{
}

UploadHistory::~UploadHistory() { sqlite3_close_v2(db); }

Result<std::unique_ptr<UploadHistory>> UploadHistory::openAt(const fs::path& path, bool readOnly)
{
    if (!readOnly) {
        // Created owner-only before SQLite sees it: the history names the user's matches and links.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0) {
            return Fail(Error("failed to open the upload history: " + std::string(std::strerror(errno))));
        }
        struct stat st
        {
        };
        const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        (void)::fchmod(fd, 0600);
        ::close(fd);
        if (!regular) {
            return Fail(Error("the upload history is not a regular file"));
        }
    }
    sqlite3* handle = nullptr;
    // A reader still opens for writing, without creating anything: a WAL database needs its shared-memory
    // file, which a read-only connection could not make when the writer is gone. It only ever queries.
    const int flags =
        SQLITE_OPEN_READWRITE | (readOnly ? 0 : SQLITE_OPEN_CREATE) | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (sqlite3_open_v2(path.c_str(), &handle, flags, nullptr) != SQLITE_OK) {
        Error e = dbError(handle, "failed to open the upload history");
        sqlite3_close_v2(handle);
        return Fail(std::move(e));
    }
    std::unique_ptr<UploadHistory> history(new UploadHistory(handle, path));
    // A writer in the middle of a transaction makes a reader wait a moment, not fail.
    sqlite3_busy_timeout(handle, 2000);
    if (readOnly) {
        sqlite3_exec(handle, "PRAGMA query_only=1;", nullptr, nullptr, nullptr);
        Statement check(handle, "SELECT count(*) FROM uploads");
        if (!check.Ok() || sqlite3_step(check.Get()) != SQLITE_ROW) {
            return Fail(dbError(handle, "failed to read the upload history"));
        }
        return history;
    }
    char* message = nullptr;
    const char* setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
    if (sqlite3_exec(handle, setup, nullptr, nullptr, &message) != SQLITE_OK
        || sqlite3_exec(handle, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
        Error e("failed to set up the upload history: " + std::string(message != nullptr ? message : "unknown"));
        sqlite3_free(message);
        return Fail(std::move(e));
    }
    // A file with a valid header but damaged pages opens fine; look before trusting it.
    Statement check(handle, "PRAGMA quick_check");
    if (!check.Ok() || sqlite3_step(check.Get()) != SQLITE_ROW || check.Text(0) != "ok") {
        return Fail(Error("the upload history is damaged"));
    }
    return history;
}

std::unique_ptr<UploadHistory> UploadHistory::Open(const fs::path& path)
{
    FuncDebug();
    auto opened = openAt(path, false);
    if (opened) {
        return std::move(*opened);
    }
    log::Debug("Upload history unusable:", {{"err", opened.error()}});
    setAside(path);
    opened = openAt(path, false);
    if (!opened) {
        log::Warn("No upload history this time:", {{"err", opened.error()}});
        return nullptr;
    }
    return std::move(*opened);
}

Result<std::unique_ptr<UploadHistory>> UploadHistory::OpenReadOnly(const fs::path& path)
{
    if (!fs::exists(path)) {
        return Fail(Error("no upload history yet", errc::kNotExist));
    }
    return openAt(path, true);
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
        std::string_view(entry.player),
        static_cast<std::int64_t>(entry.playlist),
        StateName(entry.state),
        entry.attemptedAt,
        std::string_view(entry.fileName),
        std::string_view(entry.replayId),
        std::string_view(entry.link),
        std::string_view(entry.reason));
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
                   std::string_view(pause.reason));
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
