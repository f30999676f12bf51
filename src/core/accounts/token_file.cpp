#include "core/accounts/token_file.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/common/file_store.h"
#include "core/common/logger.h"

namespace orbisend::accounts {

namespace {

std::string_view Trim(std::string_view text)
{
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

} // namespace

std::optional<std::string> ReadTokenFile(const std::string& path)
{
    FuncDebug();
    if (path.empty()) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    const std::string_view token = Trim(bytes.view());
    if (token.empty()) {
        return std::nullopt;
    }
    return std::string(token);
}

Status WriteTokenFile(const std::string& path, std::string_view token)
{
    FuncDebug();
    if (path.empty()) {
        return Fail("the tokens folder is not set");
    }
    const std::string folder = std::filesystem::path(path).parent_path().string();
    if (auto made = MakePrivateDirs(folder); !made) {
        return made;
    }
    // The tokens folder is the program's alone; a folder left readable by an older version or by hand is
    // tightened before a token goes in.
    if (!folder.empty() && ::chmod(folder.c_str(), 0700) != 0) {
        return Fail(SystemError("chmod " + folder, errno));
    }
    return SaveFilePath(path, token);
}

Status RemoveTokenFile(const std::string& path)
{
    FuncDebug();
    if (path.empty()) {
        return {};
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return Fail(SystemError("remove " + path, errno));
    }
    return {};
}

} // namespace orbisend::accounts
