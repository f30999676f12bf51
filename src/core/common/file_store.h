#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/error.h"
#include "core/common/json_util.h"

// Every private file of the program goes through these: folders 0700, files 0600, JSON indented by two
// spaces. Writes replace the file atomically, so a crash or a full disk never leaves half a file.
namespace orbisend {

// Whether a write waits until its bytes are on disk. Later still replaces the file atomically (readers and
// a crash see the old content or the new), but a power loss may bring back the old content until the
// caller flushes the file and its folder with FlushPath. For files that are rewritten many times in a
// row, whose loss costs nothing but repeated work.
enum class Flush
{
    Now,
    Later,
};

[[nodiscard]] Status SaveJSONFilePath(const std::string& path, const nlohmann::ordered_json& value);
[[nodiscard]] Status SaveFilePath(const std::string& path, std::string_view bytes, Flush flush = Flush::Now);

// Waits until the file or folder at `path` is on disk (for a folder: the names in it).
[[nodiscard]] Status FlushPath(const std::string& path);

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
        return Fail(JSONErrorText(e));
    }
    return {};
}

// Removes the temporary files that writes interrupted by a crash or a kill left in `folder`
// (".<name>.tmp-XXXXXX"; nothing else is touched) and gives their count. Only safe while no other
// writer works in the folder, which the single-instance lock guarantees at start. A missing folder
// counts as clean.
size_t RemoveLeftoverTemporaries(const std::string& folder);

// Whether `name` has the exact form of the temporary files the writes above make.
bool IsLeftoverTemporaryName(std::string_view name);

// Whether `name` is `prefix`, six letters or digits (what mkstemp puts in place of "XXXXXX"), then `suffix`.
bool MatchesTemporaryName(std::string_view name, std::string_view prefix, std::string_view suffix);

// Removes the regular files of `folder` whose names `isLeftover` accepts (folders are never touched),
// logs how many at INFO and gives their count. A missing folder counts as clean.
size_t RemoveLeftoverFiles(const std::string& folder, const std::function<bool(std::string_view name)>& isLeftover);

// Waits at boot, up to `passes` times `interval`, for any of `paths` to exist.
void WaitFileBoot(const std::vector<std::string>& paths,
                  int passes = 10,
                  std::chrono::milliseconds interval = std::chrono::milliseconds(500));

// Creates `path` and missing parents with 0700 (existing folders keep their mode).
[[nodiscard]] Status MakePrivateDirs(const std::string& path);

// `path` as the path part of a URI: every byte but letters, digits, "/" and "-._~" written as "%XX".
std::string PercentEncodePath(std::string_view path);

// Text of an errno value, as the operating system phrases it.
Error SystemError(std::string_view what, int err);

} // namespace orbisend
