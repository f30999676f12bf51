/*
 * Builds accounts and answers questions about them from the player and its sign-in. NewAccount
 * goes through NewPlayer, while UncheckedAccount puts the parts together by hand and sets only a
 * name and a profile number. The queries accept an account without a player, and the match history
 * has a mutex of its own.
 */
#include "core/accounts/account.h"

#include <algorithm>

#include "core/common/logger.h"

namespace orbisend::accounts {

std::shared_ptr<Account> NewAccount(std::int64_t profileId)
{
    FuncDebug();
    auto account = std::make_shared<Account>();
    account->Player = NewPlayer(profileId);
    return account;
}

std::shared_ptr<Account> UncheckedAccount(std::int64_t profileId)
{
    auto account = std::make_shared<Account>();
    account->Player = std::make_unique<accounts::Player>();
    account->Player->PlayerName = "Player";
    account->Player->Auth = std::make_unique<Auth>();
    account->Player->Auth->ProfileId = profileId;
    return account;
}

std::string Account::AccountName() const
{
    if (!Player || !Player->Auth) {
        return "Unknown";
    }
    const std::int64_t id = Player->Auth->ProfileId;
    // The upload task renames the player while the windows ask: read through the locked snapshot.
    const std::string name = Player->Name();
    if (name.empty()) {
        // A negative number is left out of the text: -1 without a name gives plain "Player".
        return id >= 0 ? "Player (ID: " + std::to_string(id) + ")" : "Player";
    }
    return name + " (ID: " + std::to_string(id) + ")";
}

void Account::AddToMatchHistory(const std::string& matchGuid)
{
    FuncDebug();
    std::lock_guard lock(historyMu);
    // A linear search keeps the order of arrival: adding a, b, a leaves a, b.
    if (std::find(historySended.begin(), historySended.end(), matchGuid) == historySended.end()) {
        historySended.push_back(matchGuid);
    }
}

std::vector<std::string> Account::HistorySended() const
{
    // The copy is made before the lock is released, so callers can walk it freely.
    std::lock_guard lock(historyMu);
    return historySended;
}

bool Account::IsConnected() { return Player && Player->IsAuthenticated(); }

std::int64_t Account::Id() const
{
    FuncDebug();
    if (!Player || !Player->Auth) {
        return -1;
    }
    return Player->Auth->ProfileId;
}

void to_json(nlohmann::ordered_json& j, const Account& account) { j = config::EncodeValue(account); }

Status FromJSON(const nlohmann::json& j, Account& account) { return config::DecodeValue(j, account); }

} // namespace orbisend::accounts
