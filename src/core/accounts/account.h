#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/accounts/player.h"
#include "core/common/error.h"
#include "core/config/record_members.h"

namespace orbisend::accounts {

// One configured player account. Accounts are shared (std::shared_ptr) between the settings' account
// map, the account manager, the uploader, the supervisor and the windows.
class Account final
{
public:
    Account() = default;
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    std::unique_ptr<accounts::Player> Player; // owned
    // The user marked the account unused; saves and the windows read it on other threads.
    std::atomic<bool> IsUnused{false};

    // "Unknown" without a player or sign-in; "Player (ID: 0)" while unnamed; "Bob (ID: 2)" once named.
    std::string AccountName() const;
    // Remembers a handled match once; the upload task adds while the window reads.
    void AddToMatchHistory(const std::string& matchGuid);
    // The matches handled since the program started, in the order they were added.
    std::vector<std::string> HistorySended() const;
    // The player has a usable Epic sign-in (Player::IsAuthenticated, which may talk to Epic and blocks).
    bool IsConnected();
    // The profile number of the player's sign-in; -1 for an account without player or sign-in, which
    // the program never writes.
    std::int64_t Id() const;

    template <class Self, class V> static void ListMembers(Self& self, V&& v)
    {
        v("Player", "player", self.Player);
        v("IsUnused", "is_unused", self.IsUnused, config::kOmitEmpty);
    }

private:
    mutable std::mutex historyMu;
    std::vector<std::string> historySended;
};

// A new account for `profileId`: its player is NewPlayer(profileId), not unused, no handled matches.
std::shared_ptr<Account> NewAccount(std::int64_t profileId);
// An account for `profileId` as the settings file describes one: named "Player", its sign-in not yet
// checked (no token file is read and Epic is not asked; the first background check does that).
std::shared_ptr<Account> UncheckedAccount(std::int64_t profileId);

void to_json(nlohmann::ordered_json& j, const Account& account);
[[nodiscard]] Status FromJSON(const nlohmann::json& j, Account& account);

} // namespace orbisend::accounts
