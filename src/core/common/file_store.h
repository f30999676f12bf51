#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/error.h"

// Every private file of the program goes through these: folders 0700, files 0600, JSON indented by two
// spaces. Writes replace the file atomically, so a crash or a full disk never leaves half a file.
namespace orbisend {

[[nodiscard]] Status SaveJSONFilePath(const std::string& path, const nlohmann::ordered_json& value);
[[nodiscard]] Status SaveFilePath(const std::string& path, std::string_view bytes);

// Reads the first JSON value of the file; bytes after it are ignored. A missing file gives nullopt
// (or, with mustExist, an error with code errc::kNotExist). An empty file fails with "EOF".
[[nodiscard]] Result<std::optional<nlohmann::json>> LoadJSONValue(const std::string& path, bool mustExist);

// Fills `target` from the file the way decoding into an existing value does: members absent from the
// file keep their current values. A missing file leaves `target` untouched.
template <class T>
[[nodiscard]] Status LoadJSONFilePath(const std::string& path, T& target, bool mustExist)
{
    auto value = LoadJSONValue(path, mustExist);
    if (!value) {
        return std::unexpected(value.error());
    }
    if (!value->has_value()) {
        return {};
    }
    try {
        (*value)->get_to(target);
    } catch (const nlohmann::json::exception& e) {
        return Fail(e.what());
    }
    return {};
}

// Waits at boot, up to `passes` times `interval`, for any of `paths` to exist.
void WaitFileBoot(const std::vector<std::string>& paths,
                  int passes = 10,
                  std::chrono::milliseconds interval = std::chrono::milliseconds(500));

// Creates `path` and missing parents with 0700 (existing folders keep their mode).
[[nodiscard]] Status MakePrivateDirs(const std::string& path);

// Text of an errno value, as the operating system phrases it.
Error SystemError(std::string_view what, int err);

} // namespace orbisend
