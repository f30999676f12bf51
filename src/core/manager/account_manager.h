#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/account.h"
#include "core/common/event_manager.h"
#include "core/common/ui_queue.h"
#include "core/config/app_config.h"

namespace orbisend::manager {

// Events on the manager's bus. Every payload is a std::int64_t profile id.
// The selected account's id; 0 when the selection fell back because the selected account is gone.
inline constexpr std::string_view kSelectAccount = "select_account";
// The unused account's id, or -1 when no account is marked unused.
inline constexpr std::string_view kUnusedAccount = "unused_account";
// The new account's id.
inline constexpr std::string_view kAddAccount = "add_account";
// The deleted account's id.
inline constexpr std::string_view kDeleteAccount = "delete_account";

using AccountPtr = std::shared_ptr<accounts::Account>;

// What the manager needs from outside, injectable for tests. Empty members mean the program's own choice.
struct AccountManagerOptions
{
    // The UI queue of the manager's bus; default the process queue.
    UiQueue uiQueue{};
    // Makes the account for a fresh id; default accounts::NewAccount.
    std::function<AccountPtr(std::int64_t profileId)> newAccount{};
    // Removes what a deleted account may have left under `profileId` (token files, automated-browser
    // profile) before Add gives that id to a new account; default: an Auth for that id clears its tokens.
    std::function<void(std::int64_t profileId)> clearLeftovers{};
};

// The one place through which the program reads and changes the set of player accounts. The accounts
// live in the settings' account map (profile id to account); the manager keeps one account selected and
// at most one marked unused, decides which accounts an upload run refreshes, and refreshes names and
// online status.
//
// Reads work on snapshots of the account map handed out by the settings, so any thread may call them
// while the UI thread adds or deletes. Changes (selection, unused mark, add, delete) are serialised by
// the manager. RefreshInfo, RefreshProfile, uploadStatusMap and onlineStatusFromAccount talk to the game
// service and block: call them from background tasks. GetConnectedAccount may talk to Epic as well.
class AccountManager final
{
public:
    // Creates the bus and keeps the settings. Touches no network: the application calls RefreshProfile
    // from a background task once the manager exists.
    explicit AccountManager(config::AppConfig& appConfig, AccountManagerOptions options = {});
    AccountManager(const AccountManager&) = delete;
    AccountManager& operator=(const AccountManager&) = delete;

    // The manager's own bus; see the event names above.
    orbisend::EventManager EventManager;

    // The first account, by profile id, whose player id equals `playerID` ignoring case; accounts whose
    // player id is not known yet never match.
    AccountPtr GetByPlayerID(std::string_view playerID) const;
    // The selected account. When the selected id is not in the map, the selection falls back to 0
    // ("select_account" 0), and account 0 is created when it does not exist ("add_account" 0). Never null.
    AccountPtr GetSelected();
    // Selects `id` (0 when no such account), repairs as GetSelected does, publishes "select_account"
    // with the selected id and saves.
    void SetSelected(std::int64_t id);
    // The account marked unused, or null.
    AccountPtr GetUnused() const;
    // Marks `id` as the only unused account, or none when no account has that id (for example -1);
    // publishes "unused_account" and saves.
    void SetUnused(std::int64_t id);
    // Accounts not marked unused, by profile id.
    std::vector<AccountPtr> GetActives() const;
    // Accounts whose player has a usable sign-in, by profile id. The check may talk to Epic and resets a
    // player whose sign-in is gone.
    std::vector<AccountPtr> GetConnectedAccount() const;
    // Every account, by profile id.
    std::vector<AccountPtr> GetAll() const;
    // A new account with the smallest free id, stored through the account map's Set (so its change hook
    // runs); publishes "add_account".
    AccountPtr Add();
    // Deletes account `id` unless it is the last one or unknown: signs its player out, stores the map
    // through Set, repairs the selection, publishes "delete_account".
    void Delete(std::int64_t id);
    // Fetches match history and name for every account allowed to upload in this run. `stop` ends it at
    // once (quitting), leaving the histories not yet fetched as they were.
    void RefreshInfo(std::stop_token stop = {});
    // Refreshes online status through the unused account when there is one; otherwise, with
    // NoUploadOnline off, every player's name and id.
    void RefreshProfile();

    // Which accounts may be refreshed and uploaded in this run (id to yes/no). The unused account does not
    // appear; with NoUploadOnline on, a player seen online is a no.
    std::map<std::int64_t, bool> uploadStatusMap();
    // Online status of every player with a known id, asked through `account`'s sign-in; sets each found
    // player's name and LastCheckOnline. Empty when the account is null or the request fails.
    std::map<std::string, bool> onlineStatusFromAccount(const AccountPtr& account);

private:
    AccountPtr getSelectedLocked();
    AccountPtr addLocked();

    config::AppConfig& appConfig;
    AccountManagerOptions options;
    // Serialises the changes of selection, unused mark and account map. Recursive: SetSelected and
    // Delete repair the selection through GetSelected, which may Add.
    std::recursive_mutex changeMu;
};

std::unique_ptr<AccountManager> NewAccountManager(config::AppConfig& appConfig, AccountManagerOptions options = {});

} // namespace orbisend::manager
