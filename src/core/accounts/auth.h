#pragma once

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/common/error.h"
#include "core/config/record_members.h"

namespace orbisend::accounts {

// One account profile's Epic sign-in. Stored as {"profile_id": N} inside the player's JSON; everything
// else it will hold (tokens, locks, its event bus) lives in memory only.
class Auth final
{
public:
    Auth() = default;
    Auth(const Auth&) = delete;
    Auth& operator=(const Auth&) = delete;

    std::int64_t ProfileId = 0;

    template <class Self, class V> static void ListMembers(Self& self, V&& v)
    {
        v("ProfileId", "profile_id", self.ProfileId);
    }
};

// A new sign-in for `profileId`. The sign-in check that follows construction (clearing the token files
// and browser profile of a profile that has no usable token) is added together with the sign-in code.
std::unique_ptr<Auth> NewAuth(std::int64_t profileId);

void to_json(nlohmann::ordered_json& j, const Auth& auth);
// Reads the stored members into `auth`; members missing from `j` keep their values.
[[nodiscard]] Status FromJSON(const nlohmann::json& j, Auth& auth);

} // namespace orbisend::accounts
