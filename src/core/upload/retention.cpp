/*
 * Moves replays that exceed a storage's count or age limit to the trash, working from the
 * history's list of written files and not from a listing of the folder. A first pass keeps the
 * files that are still as written and has the history forget those that are gone or changed. A
 * second pass applies the limits to the rest, moves what exceeds them and records each move.
 */
#include "core/upload/retention.h"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <vector>

#include "core/common/logger.h"
#include "core/common/trash.h"

namespace orbisend::upload {

namespace {

// Whether the file at `path` is still the one the program wrote: the same file, untouched since.
bool isAsWritten(const std::string& path, const WrittenFile& file, int& err)
{
    struct stat st
    {
    };
    // lstat doesn't follow links, so a symbolic link put in the file's place fails the
    // regular-file test below.
    if (::lstat(path.c_str(), &st) != 0) {
        err = errno;
        return false;
    }
    // With a false result, 0 means the file was seen and differs; otherwise `err` says why it
    // could not be looked at.
    err = 0;
    const auto ns = [](const struct timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    // The change time also catches an edit after which the modification time was set back.
    return S_ISREG(st.st_mode) && static_cast<std::int64_t>(st.st_dev) == file.device
           && static_cast<std::int64_t>(st.st_ino) == file.inode && static_cast<std::int64_t>(st.st_size) == file.size
           && ns(st.st_mtim) == file.mtimeNs && ns(st.st_ctim) == file.ctimeNs;
}

} // namespace

int KeepFolder(const config::StorageConfig& storage,
               UploadHistory& history,
               const std::string& trashFolder,
               std::int64_t now)
{
    FuncDebug();
    if (!storage.Keep || !storage.Keep->LimitsAnything() || storage.ReplayPath.empty()) {
        return 0;
    }
    const config::StorageKeep& keep = *storage.Keep;
    struct stat folderStat
    {
    };
    // A folder that is not there now (an unplugged disk) says nothing about its files: they stay known.
    if (::stat(storage.ReplayPath.c_str(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode)) {
        log::Debug("Replay folder not there, nothing kept to size", {{"Storage", storage.Name}});
        return 0;
    }
    const std::filesystem::path folder(storage.ReplayPath);
    std::vector<WrittenFile> asWritten;
    for (WrittenFile& file : history.WrittenInto(storage.Name, storage.ReplayPath)) {
        const std::string path = (folder / file.name).string();
        int err = 0;
        if (isAsWritten(path, file, err)) {
            asWritten.push_back(std::move(file));
            continue;
        }
        // Renamed, moved, replaced or changed: the user's file now, never ours to remove.
        log::Debug(err == ENOENT ? "A written replay is no longer there" : "A written replay was changed, leaving it",
                   {{"Storage", storage.Name}, {"filePath", path}});
        // Other errors, such as a denied access, say nothing about the file, so its entry stays
        // for a later run.
        if (err == 0 || err == ENOENT) {
            if (auto forgot = history.ForgetWritten(file.storage, file.folder, file.name); !forgot) {
                log::Warn("Failed to record in the upload history:", {{"err", forgot.error()}});
            }
        }
    }
    // With 30 days the limit is `now` - 2592000; a match played exactly then is not yet too old.
    const std::int64_t oldest = keep.Days > 0 ? now - static_cast<std::int64_t>(keep.Days) * 86400 : 0;
    int moved = 0;
    for (size_t i = 0; i < asWritten.size(); ++i) {
        const WrittenFile& file = asWritten[i];
        // The index serves as the rank by age, so the list has to come newest first. With Newest
        // at 10, indexes 0 to 9 stay; files dropped in the first pass take up no place.
        const bool beyondNewest = keep.Newest > 0 && i >= static_cast<size_t>(keep.Newest);
        const bool tooOld = keep.Days > 0 && file.playedAt < oldest;
        if (!beyondNewest && !tooOld) {
            continue;
        }
        const std::string path = (folder / file.name).string();
        // Looked at again just before it goes: the user may have opened it in an editor meanwhile.
        if (int err = 0; !isAsWritten(path, file, err)) {
            continue;
        }
        auto trashed = MoveToTrash(path, trashFolder, now);
        if (!trashed) {
            log::Warn("Failed to move a replay to the trash:", {{"err", trashed.error()}, {"filePath", path}});
            continue;
        }
        // Counted even if recording it fails below, as the file has left the folder.
        ++moved;
        log::Info("Moved a replay to the trash", {{"Storage", storage.Name}, {"filePath", path}});
        if (auto recorded = history.RecordMovedToTrash(file, now, "in the trash as " + *trashed); !recorded) {
            log::Warn("Failed to record in the upload history:", {{"err", recorded.error()}});
        }
    }
    return moved;
}

} // namespace orbisend::upload
