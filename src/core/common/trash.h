#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/error.h"

// The user's trash as the freedesktop.org Trash specification describes it: the home trash
// ($XDG_DATA_HOME/Trash) with its files/ and info/ folders, where every trashed file has a
// "<name>.trashinfo" beside it that says where it came from and when, so the desktop can put it back.
namespace orbisend {

// The home trash: $XDG_DATA_HOME/Trash (absolute), else $HOME/.local/share/Trash.
[[nodiscard]] Result<std::string> HomeTrashFolder();

// Moves the file at `path` (made absolute) into the trash at `trashFolder` (folders made 0700 where
// missing), under its own name or, when the trash has that name already, "<stem>.<n><extension>". The
// .trashinfo is made first and exclusively, so two trashing programs never take the same name; a file on
// another file system is copied, flushed and then removed. The name it has in the trash on success; on
// failure the file stays where it was and the trash is left as it was. `deletedAt` is Unix seconds,
// written in local time.
[[nodiscard]] Result<std::string>
MoveToTrash(const std::string& path, const std::string& trashFolder, std::int64_t deletedAt);

} // namespace orbisend
