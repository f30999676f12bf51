#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/common/error.h"

// A token file holds one refresh token and nothing else: no line break, no JSON. Files go through the
// private file store (0600 in 0700 folders).
namespace orbisend::accounts {

// The file's token with surrounding white space removed; nullopt when the file is missing, unreadable
// or blank, or when `path` is empty (no tokens folder known).
std::optional<std::string> ReadTokenFile(const std::string& path);

// Writes `token` as the whole file and makes sure the folder holding it is owner-only.
[[nodiscard]] Status WriteTokenFile(const std::string& path, std::string_view token);

// Deletes the file; a missing file (or an empty path) is no error.
[[nodiscard]] Status RemoveTokenFile(const std::string& path);

} // namespace orbisend::accounts
