#pragma once

#include <cstddef>
#include <string>
#include <sys/stat.h>

#include "core/common/error.h"

namespace orbisend {

// Opens `path` for reading only when it is a regular file, and never in a way that waits or acts: opening
// a FIFO to read waits for a writer for good, opening a device may do something, and the file must not
// become anyone's terminal. The type is checked before the open and again on the open descriptor (the
// name may be swapped between the two). Fails with "missing", "not a regular file" or the system's words.
// The descriptor is the caller's to close; `info`, when given, receives its fstat.
[[nodiscard]] Result<int> OpenRegularFile(const std::string& path, struct stat* info = nullptr);

// Reads from `fd` into `out` until `limit` bytes are read or the file ends; fewer only at its end.
[[nodiscard]] Result<std::size_t> ReadUpTo(int fd, char* out, std::size_t limit);

// The first `limit` bytes (or fewer, the whole) of the file at `relative` to the folder `dirFd`, for the
// kernel's small text files (/proc), which tell no size beforehand and give their text in one read: what
// goes past `limit` is left unread. Not for regular files, which may give less than they hold in one read.
[[nodiscard]] Result<std::string> ReadHeadAt(int dirFd, const char* relative, std::size_t limit);

// A regular file read whole, opened as OpenRegularFile does; refused, with "larger than <limit> bytes",
// when it holds more than `limit` bytes.
[[nodiscard]] Result<std::string> ReadBoundedFile(const std::string& path, std::size_t limit);

} // namespace orbisend
