/*
 * Turns upload history entries into a JSON array or tab-separated lines and writes the result to a
 * stream. PrintHistory reads the entries, has FormatHistory build the whole report in memory, and
 * returns WriteReport's result as its own: 0 on success, 1 on failure. A history that fails to
 * open therefore leaves `out` untouched.
 */
#include "core/upload/history_report.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "core/common/json_util.h"
#include "core/upload/file_name.h"

namespace orbisend::upload {

namespace {

std::string localTime(std::int64_t seconds) { return FormatLocalTime(seconds, "%Y-%m-%d %H:%M:%S"); }

} // namespace

std::string FormatHistory(const std::vector<HistoryEntry>& entries, bool json)
{
    if (json) {
        // Starting from array() makes an empty history print as an empty array, not null;
        // ordered_json keeps the keys in the order written here.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const HistoryEntry& e : entries) {
            out.push_back({
                {"time", localTime(e.attemptedAt)},
                {"attempted_at", e.attemptedAt},
                {"account", e.account},
                {"player", HistoryText(e.player)},
                {"match_guid", HistoryText(e.matchGuid)},
                {"playlist", playlistName(e.playlist)},
                {"storage", HistoryText(e.storage)},
                {"state", std::string(StateName(e.state))},
                {"attempts", e.attempts},
                {"file_name", HistoryText(e.fileName)},
                {"replay_id", HistoryText(e.replayId)},
                {"link", HistoryLink(e.link)},
                {"reason", HistoryText(e.reason)},
            });
        }
        return EncodeJSON(out, 2) + "\n";
    }
    std::string text;
    for (const HistoryEntry& e : entries) {
        const std::string link = HistoryLink(e.link);
        // The last column is shared: the link if there is one, else the reason. A 5000-byte link
        // exceeds kMaxHistoryLinkBytes, comes back empty and so gives way to the reason.
        text += localTime(e.attemptedAt) + "\t" + HistoryText(e.player) + "\t" + HistoryText(e.matchGuid) + "\t"
                + playlistName(e.playlist) + "\t" + HistoryText(e.storage) + "\t" + std::string(StateName(e.state))
                + "\t" + (link.empty() ? HistoryText(e.reason) : link) + "\n";
    }
    return text;
}

int PrintHistory(const std::filesystem::path& path, bool json, std::FILE* out, std::FILE* err)
{
    auto history = UploadHistory::OpenForReading(path);
    // A history that does not exist yet is no error: it falls through to an empty report.
    if (!history && !history.error().Is(errc::kNotExist)) {
        std::fprintf(err, "orbisend: %s\n", history.error().Text().c_str());
        return 1;
    }
    const std::string text = FormatHistory(history ? (*history)->All() : std::vector<HistoryEntry>{}, json);
    return WriteReport(text, "the upload history", out, err);
}

int WriteReport(std::string_view text, std::string_view what, std::FILE* out, std::FILE* err)
{
    // A full disk or a closed pipe behind standard output is a failure the caller's script must see.
    errno = 0;
    // fwrite may only fill the buffer, so the flush is what brings a full disk to light here.
    // Empty text passes as 0 == 0.
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
    if (!written || std::ferror(out) != 0) {
        // The stream's error flag can be set while errno is still 0; EIO then stands in, so the
        // message names an error.
        const int cause = errno != 0 ? errno : EIO;
        // A string_view need not end in a null byte, hence the explicit length.
        std::fprintf(err,
                     "orbisend: failed to write %.*s: %s\n",
                     static_cast<int>(what.size()),
                     what.data(),
                     std::strerror(cause));
        return 1;
    }
    return 0;
}

} // namespace orbisend::upload
