/*
 * Keeps the set of player accounts held in the settings consistent while several threads use it.
 * Reads take the account map from appConfig and walk it without a lock, whereas selection, unused
 * mark, add and delete run under changeMu and share the two Locked helpers, which expect it held.
 * Changes are announced on the manager's own bus, and a missing selection is repaired on the way,
 * if need be by creating account 0. Online status gathered through the unused account ends up in
 * each player's LastCheckOnline, which uploadStatusMap reads to choose the accounts that
 * RefreshInfo fetches.
 */
#include "core/manager/account_manager.h"

#include <algorithm>
#include <cctype>

#include "core/accounts/auth.h"
#include "core/common/logger.h"

namespace orbisend::manager {

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    // The size test must come first: std::equal with three iterators reads as many characters of b
    // as a has. The casts are needed because std::tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The player's identifier when the game service has told it.
std::optional<std::string> KnownPlayerID(const AccountPtr& account)
{
    if (!account || !account->Player) {
        return std::nullopt;
    }
    auto id = account->Player->ID();
    if (!id || id->Empty()) {
        return std::nullopt;
    }
    return id->String();
}

// Needs no account object: a temporary Auth that carries just the profile id is enough to clear
// what is stored for it.
void ClearSignInLeftovers(std::int64_t profileId)
{
    accounts::Auth leftovers;
    leftovers.ProfileId = profileId;
    leftovers.clearToken();
}

} // namespace

AccountManager::AccountManager(config::AppConfig& config, AccountManagerOptions managerOptions)
    : EventManager(managerOptions.uiQueue ? managerOptions.uiQueue : ProcessUiQueue())
    , appConfig(config)
    , options(std::move(managerOptions))
{
    // Members are initialised in the order the class declares them, so the bus takes its queue
    // from managerOptions before that object is moved into options. Declaring options above
    // EventManager would hand the bus a moved-from value.
    FuncDebug();
    // Both functions are filled in here because addLocked calls them unchecked, and calling an
    // empty std::function throws.
    if (!options.newAccount) {
        options.newAccount = [](std::int64_t id) { return accounts::NewAccount(id); };
    }
    if (!options.clearLeftovers) {
        options.clearLeftovers = ClearSignInLeftovers;
    }
}

std::unique_ptr<AccountManager> NewAccountManager(config::AppConfig& appConfig, AccountManagerOptions options)
{
    FuncDebug();
    return std::make_unique<AccountManager>(appConfig, std::move(options));
}

AccountPtr AccountManager::GetByPlayerID(std::string_view playerID) const
{
    FuncDebug();
    for (const auto& account : GetAll()) {
        if (auto id = KnownPlayerID(account); id && EqualsIgnoringCase(*id, playerID)) {
            return account;
        }
    }
    return nullptr;
}

AccountPtr AccountManager::GetSelected()
{
    FuncDebug();
    {
        // The usual case needs no lock. If the selected id is missing, getSelectedLocked repeats
        // the lookup under changeMu, since another thread may have repaired the selection in
        // between.
        const auto accounts = appConfig.AccountSettings.Get();
        if (auto it = accounts.find(appConfig.BehaviorConfig.SelectedAccountId.Get()); it != accounts.end()) {
            return it->second;
        }
    }
    std::lock_guard lock(changeMu);
    return getSelectedLocked();
}

// The caller must hold changeMu. With 3 selected and accounts {0, 1}, the selection becomes 0 and
// account 0 is returned. With accounts {1, 2} there is no 0 either, so addLocked creates it: its
// search for a free id starts at 0, which matches the selection just stored.
AccountPtr AccountManager::getSelectedLocked()
{
    const auto accounts = appConfig.AccountSettings.Get();
    if (auto it = accounts.find(appConfig.BehaviorConfig.SelectedAccountId.Get()); it != accounts.end()) {
        return it->second;
    }
    appConfig.BehaviorConfig.SelectedAccountId.Set(0);
    EventManager.Notify(std::string(kSelectAccount), std::int64_t{0});
    if (auto it = accounts.find(0); it != accounts.end()) {
        return it->second;
    }
    return addLocked();
}

void AccountManager::SetSelected(std::int64_t id)
{
    FuncDebug();
    std::lock_guard lock(changeMu);
    const bool exists = appConfig.AccountSettings.Get().contains(id);
    appConfig.BehaviorConfig.SelectedAccountId.Set(exists ? id : 0);
    // Has to follow the Set above, because it reads the selection back. SetSelected(7) on accounts
    // {1, 2} stores 0, creates account 0 here and so publishes "select_account" 0 twice, once from
    // the repair and once below.
    const AccountPtr selected = getSelectedLocked();
    EventManager.Notify(std::string(kSelectAccount), selected->Id());
    // A failed save is only logged: the new selection stays in force in memory and its event is
    // already out.
    if (auto saved = appConfig.Save(); !saved) {
        log::Error("Failed to save settings:", {{"err", saved.error()}});
    }
}

AccountPtr AccountManager::GetUnused() const
{
    FuncDebug();
    for (const auto& [id, account] : appConfig.AccountSettings.Get()) {
        if (account && account->IsUnused) {
            return account;
        }
    }
    return nullptr;
}

void AccountManager::SetUnused(std::int64_t id)
{
    FuncDebug();
    std::lock_guard lock(changeMu);
    // The map holds shared pointers, so the flags are written to the accounts themselves and the
    // map needs no Set.
    for (const auto& [accountId, account] : appConfig.AccountSettings.Get()) {
        if (!account) {
            continue;
        }
        // Must run before the mark is rewritten below, while IsUnused still tells the previous
        // holder. That holder's online flag is cleared even when it is marked again.
        if (account->IsUnused && account->Player) {
            account->Player->LastCheckOnline = false;
        }
        account->IsUnused = accountId == id;
    }
    const AccountPtr unused = GetUnused();
    EventManager.Notify(std::string(kUnusedAccount), unused ? unused->Id() : std::int64_t{-1});
    if (auto saved = appConfig.Save(); !saved) {
        log::Error("Failed to save settings:", {{"err", saved.error()}});
    }
}

std::vector<AccountPtr> AccountManager::GetActives() const
{
    FuncDebug();
    std::vector<AccountPtr> actives;
    for (const auto& [id, account] : appConfig.AccountSettings.Get()) {
        if (account && !account->IsUnused) {
            actives.push_back(account);
        }
    }
    return actives;
}

std::vector<AccountPtr> AccountManager::GetConnectedAccount() const
{
    FuncDebug();
    std::vector<AccountPtr> connected;
    for (const auto& [id, account] : appConfig.AccountSettings.Get()) {
        if (account && account->Player && account->Player->IsAuthenticated()) {
            connected.push_back(account);
        }
    }
    return connected;
}

std::vector<AccountPtr> AccountManager::GetAll() const
{
    FuncDebug();
    // The map is ordered by profile id, which is the order every caller wants.
    std::vector<AccountPtr> all;
    for (const auto& [id, account] : appConfig.AccountSettings.Get()) {
        if (account) {
            all.push_back(account);
        }
    }
    return all;
}

AccountPtr AccountManager::Add()
{
    FuncDebug();
    std::lock_guard lock(changeMu);
    return addLocked();
}

AccountPtr AccountManager::addLocked()
{
    config::AccountMapConfig accounts = appConfig.AccountSettings.Get();
    // Counts up from 0 to the first gap, so ids {0, 1, 3} give 2, and ids of deleted accounts come
    // back into use.
    std::int64_t id = 0;
    while (accounts.contains(id)) {
        ++id;
    }
    // An id freed by Delete may still have token files or a browser profile (a crash between the
    // sign-out and the save, or files written by a sign-in still finishing). The new account must start
    // signed out, not as the previous owner of the id.
    options.clearLeftovers(id);
    AccountPtr account = options.newAccount(id);
    accounts[id] = account;
    appConfig.AccountSettings.Set(std::move(accounts));
    EventManager.Notify(std::string(kAddAccount), id);
    return account;
}

void AccountManager::Delete(std::int64_t id)
{
    FuncDebug();
    std::lock_guard lock(changeMu);
    config::AccountMapConfig accounts = appConfig.AccountSettings.Get();
    // The last account stays, so a deletion cannot empty the map.
    if (accounts.size() < 2) {
        return;
    }
    auto it = accounts.find(id);
    if (it == accounts.end()) {
        return;
    }
    // Other holders of the shared pointer can outlive the map entry, so the player is reset
    // explicitly instead of relying on its destruction.
    if (it->second && it->second->Player) {
        it->second->Player->Reset();
    }
    accounts.erase(it);
    // The shortened map must be stored before the selection is repaired, as the repair reads it
    // through appConfig and would otherwise still find the deleted account. Deleting the selected
    // 2 from {0, 2} publishes "select_account" 0 and then "delete_account" 2.
    appConfig.AccountSettings.Set(std::move(accounts));
    (void)getSelectedLocked();
    EventManager.Notify(std::string(kDeleteAccount), id);
}

std::map<std::int64_t, bool> AccountManager::uploadStatusMap()
{
    FuncDebug();
    std::map<std::int64_t, bool> status;
    std::map<std::int64_t, AccountPtr> byId;
    for (const auto& account : GetActives()) {
        status[account->Id()] = true;
        byId[account->Id()] = account;
    }
    // With the setting off nobody is asked for online status and every active account keeps its
    // yes.
    if (!appConfig.BehaviorConfig.NoUploadOnline.Get()) {
        return status;
    }
    // Brings LastCheckOnline up to date for the loop below. Without an unused account the loop
    // works with the flags as they were last set, for example by LogAnalysis.
    if (AccountPtr unused = GetUnused()) {
        (void)onlineStatusFromAccount(unused);
    }
    for (auto& [id, allowed] : status) {
        const AccountPtr& account = byId[id];
        // A known player id implies that account and Player are not null, which makes the
        // dereference after it valid. With accounts 1 and 2 active and 1 online, the result is {1:
        // no, 2: yes}.
        if (KnownPlayerID(account) && account->Player->LastCheckOnline) {
            log::Debug("Account could be connected, upload is skipped", {{"Account", account->AccountName()}});
            allowed = false;
        }
    }
    return status;
}

void AccountManager::RefreshInfo(std::stop_token stop)
{
    FuncDebug();
    // Decided once for the whole run, before the first check of `stop`. The unused account has no
    // entry in the result and is passed over below.
    const auto status = uploadStatusMap();
    for (const auto& account : GetAll()) {
        if (stop.stop_requested()) {
            return;
        }
        auto it = status.find(account->Id());
        if (it != status.end() && it->second && account->Player) {
            // Player::GetInfo logs its own failures; the previous history stays for the run.
            (void)account->Player->GetInfo(stop);
        }
    }
}

void AccountManager::RefreshProfile()
{
    FuncDebug();
    if (AccountPtr unused = GetUnused()) {
        (void)onlineStatusFromAccount(unused);
        return;
    }
    // With neither an unused account to ask through nor permission to use the others, nothing is
    // refreshed.
    if (appConfig.BehaviorConfig.NoUploadOnline.Get()) {
        return;
    }
    for (const auto& account : GetAll()) {
        if (account->Player) {
            (void)account->Player->UpdateProfile();
        }
    }
}

std::map<std::string, bool> AccountManager::onlineStatusFromAccount(const AccountPtr& account)
{
    FuncDebug();
    if (!account || !account->Player) {
        log::Debug("Invalid Account for getting Online Status",
                   {{"Account", account ? account->AccountName() : std::string("Unknown")}});
        return {};
    }
    log::Debug("Account is being used to get Online Status", {{"Account", account->AccountName()}});

    // These shared pointers keep the accounts alive during the blocking request, so the raw Player
    // pointers below stay valid even if an account is deleted meanwhile.
    const auto all = GetAll();
    std::vector<const accounts::Player*> players;
    for (const auto& each : all) {
        if (each->Player) {
            players.push_back(each->Player.get());
        }
    }
    const auto profiles = account->Player->GetProfiles(players);

    std::map<std::string, bool> online;
    for (const auto& each : all) {
        const auto id = KnownPlayerID(each);
        if (!id) {
            continue;
        }
        auto found = std::find_if(profiles.begin(), profiles.end(), [&](const psyclient::PlayerData& profile) {
            return profile.PlayerID == *id;
        });
        // A player absent from the answer keeps its old profile and online flag and gets no entry
        // in the result. An empty answer therefore changes nothing.
        if (found == profiles.end()) {
            continue;
        }
        each->Player->SetProfile(*found);
        each->Player->LastCheckOnline = found->IsOnline();
        online[*id] = found->IsOnline();
    }
    return online;
}

} // namespace orbisend::manager
