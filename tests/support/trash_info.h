#pragma once

#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "support/test_support.h"

namespace orbisend::testing {

// A .trashinfo file read as a desktop's trash reads it: the "[Trash Info]" group's keys, with Path
// percent-decoded. None when the file does not start with the group or holds a line that is no key.
struct TrashInfo
{
    std::string path;         // decoded
    std::string deletionDate; // as written
};

inline std::optional<TrashInfo> ReadTrashInfo(const std::filesystem::path& file)
{
    std::istringstream in(ReadFile(file.string()));
    std::string line;
    if (!std::getline(in, line) || line != "[Trash Info]") {
        return std::nullopt;
    }
    std::map<std::string, std::string> keys;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos || equals == 0) {
            return std::nullopt;
        }
        keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
    if (!keys.contains("Path") || !keys.contains("DeletionDate")) {
        return std::nullopt;
    }
    TrashInfo info;
    const std::string& raw = keys["Path"];
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1]))
            && std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
            info.path += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            info.path += raw[i];
        }
    }
    info.deletionDate = keys["DeletionDate"];
    return info;
}

} // namespace orbisend::testing
