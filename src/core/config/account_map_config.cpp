#include "core/config/account_map_config.h"

#include "core/common/json_util.h"
#include "core/common/logger.h"
#include "core/config/record_members.h"

namespace orbisend::config {

Status DecodeAccountMap(const nlohmann::json* value, AccountMapConfig& map)
{
    FuncDebug();
    AccountMapConfig decoded;
    if (value != nullptr) {
        if (auto st = DecodeValue(*value, decoded); !st) {
            return st;
        }
    }
    // A member holding null has no account to offer; every reader expects a real one.
    std::erase_if(decoded, [](const auto& entry) { return entry.second == nullptr; });
    if (decoded.empty()) {
        // Decoding runs inside the settings load on the UI thread: the account's sign-in is checked
        // later, on a background task, never here.
        decoded.emplace(0, accounts::UncheckedAccount(0));
    }
    map = std::move(decoded);
    return {};
}

Status DecodeAccountMap(std::string_view bytes, AccountMapConfig& map)
{
    if (bytes.empty()) {
        return DecodeAccountMap(nullptr, map);
    }
    auto value = DecodeJSON(bytes);
    if (!value) {
        return Fail(value.error());
    }
    return DecodeAccountMap(&*value, map);
}

} // namespace orbisend::config
