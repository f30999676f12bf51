#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"

struct sqlite3;

namespace orbisend::upload {

// What became of one replay in one storage.
enum class ReplayState
{
    Stored,       // the storage took it (a folder, or a web service's 201)
    AlreadyThere, // a web service had it already (409)
    Failed,       // network error, 5xx, an unusable reply: tried again by the next run
    Waiting,      // the service asked us to wait (rate limit, upload quota)
    Refused,      // the service refused this replay for good (400, 413): tried again only by hand
    NotChosen,    // the storage does not take the match's playlist
    MovedToTrash, // a folder storage kept fewer replays: the file it wrote went to the user's trash
    Processing,   // the service took it and is still working on it (its link may not show it yet)
};

// "stored", "already there", "failed", "waiting", "refused", "not chosen", "moved to trash", "processing".
std::string_view StateName(ReplayState state);
std::optional<ReplayState> StateFromName(std::string_view name);

// The last attempt to put one match of one account into one storage.
struct HistoryEntry
{
    std::int64_t account = 0; // profile id
    std::string player{};     // display name at the time
    std::string matchGuid{};
    int playlist = 0;
    std::string storage{};
    ReplayState state = ReplayState::Failed;
    std::int64_t attemptedAt = 0; // Unix seconds of the last attempt
    int attempts = 0;             // every attempt so far, the last included
    std::string fileName{};       // the name the storage got
    std::string replayId{};       // the web service's id
    std::string link{};           // where the replay can be seen
    std::string reason{};         // why it is not stored: status and the service's own text
};

// A storage held back until `until` (Unix seconds), for example after its upload quota was reached.
struct StoragePause
{
    std::string storage{};
    std::int64_t until = 0;
    std::string reason{};
};

// A replay file the program wrote into a folder storage, as it left it: what tells it from a file the user
// renamed, replaced or changed since.
struct WrittenFile
{
    std::string storage{};
    std::string folder{}; // the storage's folder when it was written
    std::string name{};   // the file's name in it
    std::int64_t account = 0;
    std::string matchGuid{};
    std::string player{};
    int playlist = 0;
    std::int64_t playedAt = 0; // Unix seconds: when the match was played (else when the file was written)
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0; // modification time, nanoseconds since the epoch
    std::int64_t ctimeNs = 0; // status-change time, the same
    std::int64_t device = 0;
    std::int64_t inode = 0;

    bool operator==(const WrittenFile&) const = default;
};

// The upload history: an SQLite database in the cache folder that records each replay's outcome per
// storage, with its link or the reason it is not there. The upload caches still decide what is stored;
// this is what the user is shown. Any thread may call it; writes are serialised here, and other
// processes read it while it is written (WAL).
class UploadHistory final
{
public:
    ~UploadHistory();
    UploadHistory(const UploadHistory&) = delete;
    UploadHistory& operator=(const UploadHistory&) = delete;

    // Opens (creating it 0600) the history at `path` and brings its tables up to this version's schema.
    // A damaged file (not a database, or failing its check) is set aside with its journal files as
    // "<path>.broken-<time>" with a WARN, and a new one starts; the oldest of more than
    // kKeptBrokenHistories such copies go. A history that cannot be opened now (disk full, read-only,
    // busy) is left as it is: null, and the uploads go on without a history this time.
    static std::unique_ptr<UploadHistory> Open(const std::filesystem::path& path);
    // Opens an existing history to read it, changing nothing: the connection only queries, read-write
    // where it can be (a writer's WAL needs its shared-memory file), else read-only (another process may
    // be writing it, and its folder may be read-only). An empty file is an empty history; kNotExist when
    // there is none.
    static Result<std::unique_ptr<UploadHistory>> OpenForReading(const std::filesystem::path& path);

    // Records an attempt: the entry replaces the last one of its account, match and storage, and the
    // attempts count on. An entry without a link, id or file name keeps the ones recorded before (a
    // failed retry does not lose where the replay went earlier).
    [[nodiscard]] Status Record(const HistoryEntry& entry);
    // The last attempt for one account, match and storage.
    std::optional<HistoryEntry> Find(std::int64_t account, std::string_view matchGuid, std::string_view storage) const;
    // Every entry, newest attempt first; at most `limit` when it is not zero.
    std::vector<HistoryEntry> All(std::size_t limit = 0) const;
    // Every entry of one match of one account, in storage name order.
    std::vector<HistoryEntry> OfMatch(std::int64_t account, std::string_view matchGuid) const;

    [[nodiscard]] Status SetPause(const StoragePause& pause);
    [[nodiscard]] Status ClearPause(std::string_view storage);
    // The storage's pause while it lasts at `now` (Unix seconds).
    std::optional<StoragePause> PauseOf(std::string_view storage, std::int64_t now) const;

    // Remembers a file written into a folder storage (replacing what was known of the same path).
    [[nodiscard]] Status RecordWritten(const WrittenFile& file);
    // The files written into `folder` for `storage`, the latest played first.
    std::vector<WrittenFile> WrittenInto(std::string_view storage, std::string_view folder) const;
    // Forgets a written file: it went to the trash, or is no longer the file that was written.
    [[nodiscard]] Status ForgetWritten(std::string_view storage, std::string_view folder, std::string_view name);
    // Records that a written file went to the trash at `at` (Unix seconds): its replay's entry for the storage
    // says "moved to trash" from then on, and the file is forgotten. `reason` tells where it went.
    [[nodiscard]] Status RecordMovedToTrash(const WrittenFile& file, std::int64_t at, std::string_view reason);
    // A web service's group, remembered by the storage, its parent's id (empty at the top) and its name.
    std::optional<std::string> GroupId(std::string_view storage, std::string_view parent, std::string_view name) const;
    [[nodiscard]] Status SetGroupId(std::string_view storage,
                                    std::string_view parent,
                                    std::string_view name,
                                    std::string_view id);
    // Forgets the group with this id and every group remembered under it.
    [[nodiscard]] Status ForgetGroup(std::string_view storage, std::string_view id);
    // Sets the state and reason of a recorded entry without counting an attempt (a service's later word
    // about a replay it took).
    [[nodiscard]] Status SetState(std::int64_t account,
                                  std::string_view matchGuid,
                                  std::string_view storage,
                                  ReplayState state,
                                  std::string_view reason);

    // Removes entries whose last attempt is older than `cutoff` (Unix seconds); how many went.
    Result<int> Prune(std::int64_t cutoff);

    const std::filesystem::path& Path() const { return path; }

    // Runs `work(sqlite3*)` on the history's connection, serialised with every other use of it: the match
    // records keep their own table in this database and their own code beside it.
    template <typename Work> decltype(auto) WithConnection(Work&& work) const
    {
        std::lock_guard lock(mu);
        return std::forward<Work>(work)(db);
    }

private:
    UploadHistory(sqlite3* db, std::filesystem::path path);
    // Opens and checks the history at `path`; a damaged one is set aside when `setAsideDamage` says so.
    static Result<std::unique_ptr<UploadHistory>> openAt(const std::filesystem::path& path, bool setAsideDamage);

    mutable std::mutex mu;
    sqlite3* db;
    std::filesystem::path path;
};

// Rows older than this go at start.
inline constexpr std::chrono::hours kHistoryKeep{180 * 24};
// Damaged histories kept beside the live one for a look, newest first.
inline constexpr std::size_t kKeptBrokenHistories = 3;
// The schema version (SQLite's user_version) this program writes.
inline constexpr int kHistorySchemaVersion = 4;
// Bounds of the outside text a history entry keeps (and `--history` prints): a link longer than
// kMaxHistoryLinkBytes is no link; reasons and names are cut.
inline constexpr std::size_t kMaxHistoryLinkBytes = 4096;
inline constexpr std::size_t kMaxHistoryTextBytes = 1024;

// A link as a history keeps and shows it: one printable line, empty when it is longer than
// kMaxHistoryLinkBytes (a cut link would lead somewhere else).
std::string HistoryLink(std::string_view link);
// A reason, name or id as a history keeps and shows it: one printable line, cut to kMaxHistoryTextBytes.
std::string HistoryText(std::string_view text);

// Now as Unix seconds.
std::int64_t UnixNow();
// `seconds` (Unix time) in the local time zone, through strftime's `format` (at most 31 characters of
// output).
std::string FormatLocalTime(std::int64_t seconds, const char* format);
// A coming moment `when` as seen at `now` (Unix seconds, local time, days by the calendar): "at 21:54" on
// the same day, "tomorrow at 21:54" on the next, "on 2026-12-24 at 21:54" further away. A bare clock time
// of another day reads as one already past.
std::string LaterTimeText(std::int64_t when, std::int64_t now);

} // namespace orbisend::upload
