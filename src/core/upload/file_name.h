#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "core/psyclient/matches.h"

// Replay file names: the record that carries one replay through the storages, the template language
// ("{YEAR}-{MONTH}-{DAY} {PLAYER} #{NUM}"), the clean-up into a safe file name, playlist names and the
// win/loss rule. Everything here is pure apart from the process-wide name counter.
namespace orbisend::upload {

// One replay to be stored, with the player it was fetched for.
struct ReplayUpload
{
    std::string PlayerName{};
    std::string PlayerID{}; // empty while the account has not learned it
    psyclient::MatchEntry Replay{};
};

// The counter behind "{NUM}": 0 at start, one more for every name built from a non-blank template,
// whichever storage asks. Several threads may build names at once.
class NameCounter final
{
public:
    explicit NameCounter(std::int64_t start = 0)
        : value(start)
    {
    }
    NameCounter(const NameCounter&) = delete;
    NameCounter& operator=(const NameCounter&) = delete;

    // The new value after one increment.
    std::int64_t Next() { return value.fetch_add(1, std::memory_order_relaxed) + 1; }
    std::int64_t Current() const { return value.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> value;
};

// The one counter of the process.
NameCounter& ProcessNameCounter();

// Longest file name most Linux file systems accept, in bytes.
inline constexpr size_t kMaxFileNameBytes = 255;

// The file name (no folder) under which the replay downloaded to `sourcePath` is stored. A blank
// template gives the source's base name and leaves the counter alone; otherwise the tokens are
// replaced in one left-to-right pass (inserted text is never searched again), the result is cleaned,
// cut to fit a file name, and given the source's extension unless it already ends in it.
std::string replayUploadFileName(std::string_view sourcePath,
                                 std::string_view templateName,
                                 const ReplayUpload& replayUpload,
                                 NameCounter& counter = ProcessNameCounter());

// Clean-up of a proposed file name: outer white space trimmed, path separators and characters that are
// unsafe in file names replaced by "-", white-space runs collapsed, outer dots and spaces removed;
// "replay" when nothing is left.
std::string sanitizeFileName(std::string_view text);

// "Ranked Doubles" for 11, "Unknown" for -1337, "Playlist 5" for numbers without a name.
std::string playlistName(std::int64_t playlist);

// Seconds since the epoch of a replay stamp (t > 0) whose unit is guessed from its size: up to 10^12
// seconds, up to 10^15 milliseconds, above that nanoseconds.
std::time_t timeFromReplayTimestamp(std::int64_t stamp);

// 1: the record's player was on the winning team, 0: on the losing one, -1: undetermined (no winner
// recorded, or the player is not in the match). The player is looked up by id first (an empty id
// matches nobody), then by name (an empty name matches nobody).
int playerWon(const ReplayUpload& replayUpload);

// The part of the last path element from its last dot on ("" when there is none).
std::string_view FileExtension(std::string_view path);
// The last element of a path, as the base name of a file ("." for an empty path).
std::string FileBaseName(std::string_view path);
// `text` cut to at most `maxBytes` bytes without splitting a UTF-8 sequence.
std::string_view CutUtf8(std::string_view text, size_t maxBytes);

} // namespace orbisend::upload
