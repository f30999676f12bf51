#pragma once

#include <string>
#include <vector>

#include "core/upload/history.h"

namespace orbisend::upload {

// The history as `orbisend --history` prints it, newest first: one line per entry with the local time,
// player, match GUID, playlist, storage, state, and the link or the reason (tab-separated), or, with
// `json`, an array of objects with the same members.
std::string FormatHistory(const std::vector<HistoryEntry>& entries, bool json);

} // namespace orbisend::upload
