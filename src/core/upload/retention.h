#pragma once

#include <cstdint>
#include <string>

#include "core/config/storage_config.h"
#include "core/upload/history.h"

namespace orbisend::upload {

// Keeps a folder storage to its keep rule (StorageConfig.Keep): of the replay files the program wrote into
// the storage's folder and that are still exactly as written (same file, size and modification time), the
// ones beyond the newest `Newest` by match time, or played more than `Days` days before `now`, go to the
// trash at `trashFolder`, each logged and recorded in the history as moved to the trash. A file the user
// renamed, moved, replaced or changed is never touched, and forgotten; files the program did not write are
// never even looked at. Run it only while nothing writes into the folder. How many files went.
int KeepFolder(const config::StorageConfig& storage,
               UploadHistory& history,
               const std::string& trashFolder,
               std::int64_t now);

} // namespace orbisend::upload
