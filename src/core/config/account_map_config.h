#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/accounts/account.h"
#include "core/common/error.h"

namespace orbisend::config {

// Profile id to account. Get() on the setting hands out a snapshot of the map; the accounts in it are
// the shared live objects.
using AccountMapConfig = std::map<std::int64_t, std::shared_ptr<accounts::Account>>;

// The account-map decoder: an object of profile id to account. Null, {} or (with `value` null) empty
// input give one new account for profile 0, so a decoded map is never empty. On error `map` is left
// unchanged.
[[nodiscard]] Status DecodeAccountMap(const nlohmann::json* value, AccountMapConfig& map);
// The same from bytes; zero bytes count as an empty object.
[[nodiscard]] Status DecodeAccountMap(std::string_view bytes, AccountMapConfig& map);

} // namespace orbisend::config
