#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/upload/match_records.h"

namespace orbisend::upload {

// The players' ranked playlists as `orbisend --stats` prints them: per player a heading line, then one
// line per ranked playlist (matches, wins, losses, MMR and rank, change over 7 and 30 days, first and last
// match in local time), or, with `json`, {"players": [{"player", "player_id", "playlists": [...]}]} with
// the times in UTC ISO 8601.
std::string FormatStats(const std::vector<PlayerSummary>& players, bool json);

// `orbisend --stats [--json]`: prints the summaries of the history at `path` as of `now` (Unix seconds) to
// `out`, changing nothing on disk; no history (or no records) yet is an empty list. Failures are told on
// `err`. The exit status: 0 when everything was written, 1 otherwise.
int PrintStats(const std::filesystem::path& path, bool json, std::int64_t now, std::FILE* out, std::FILE* err);

} // namespace orbisend::upload
