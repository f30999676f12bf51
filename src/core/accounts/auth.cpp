#include "core/accounts/auth.h"

#include "core/common/logger.h"

namespace orbisend::accounts {

std::unique_ptr<Auth> NewAuth(std::int64_t profileId)
{
    FuncDebug();
    auto auth = std::make_unique<Auth>();
    auth->ProfileId = profileId;
    return auth;
}

void to_json(nlohmann::ordered_json& j, const Auth& auth) { j = config::EncodeValue(auth); }

Status FromJSON(const nlohmann::json& j, Auth& auth) { return config::DecodeValue(j, auth); }

} // namespace orbisend::accounts
