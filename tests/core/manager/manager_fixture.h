#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/accounts/account.h"
#include "core/common/event_manager.h"
#include "core/config/app_config.h"
#include "core/manager/account_manager.h"
#include "support/fake_world_accounts.h"

namespace orbisend::manager::testing {

// One published event: its name and its profile-id payload, when it carries one.
struct Seen
{
    std::string name;
    std::optional<std::int64_t> id;

    bool operator==(const Seen&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Seen& seen)
{
    out << seen.name;
    if (seen.id) {
        out << " " << *seen.id;
    }
    return out;
}

// Records the events of one or more buses in the order they were published, from any thread.
class EventLog
{
public:
    void Follow(orbisend::EventManager& bus, const std::vector<std::string_view>& names)
    {
        for (std::string_view name : names) {
            subscriptions.push_back(bus.Subscribe(
                std::string(name),
                [this, n = std::string(name)](const Payload& payload) {
                    std::optional<std::int64_t> id;
                    if (const auto* value = std::any_cast<std::int64_t>(&payload)) {
                        id = *value;
                    }
                    {
                        std::lock_guard lock(mu);
                        seen.push_back({n, id});
                    }
                    cv.notify_all();
                },
                true));
        }
    }

    std::vector<Seen> All() const
    {
        std::lock_guard lock(mu);
        return seen;
    }

    void Clear()
    {
        std::lock_guard lock(mu);
        seen.clear();
    }

    // Waits until an event of this name has been seen.
    bool WaitFor(std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] {
            for (const auto& s : seen) {
                if (s.name == name) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<Seen> seen;
    std::vector<Subscription> subscriptions;
};

// Waits until `ready` holds, checking every millisecond, for state that changes on another thread
// without telling anyone.
inline bool Eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Lines of the game's log, as the game writes them (with their line end).
inline constexpr const char* kAliceID = "a1b2c3d4";
inline constexpr const char* kBobID = "b0b0b0b0";
inline constexpr const char* kVersion = "260506.26700.517210";

inline std::string BuildLine(const std::string& version = kVersion)
{
    return "[0001.05] GPsyonixBuildID " + version + "\n";
}

inline std::string LoginLine(const std::string& id)
{
    return "[0012.34] OnlineGame: HandleLocalPlayerLoginStatusChanged LoginStatus=LS_LoggedIn PlayerName=Someone "
           "PlayerID=Epic|"
           + id + "|0 IsPrimary=True\n";
}

inline std::string EpicLine(const std::string& id)
{
    return "[0010.50] EOS: Connect login result 'EOS_Success' for player '" + id + "'\n";
}

// Settings in the world's folders, with defaults and an empty account map.
inline std::unique_ptr<config::AppConfig> NewTestConfig(const orbisend::testing::FakeWorld& world)
{
    return config::NewAppConfig(config::AppConfigOptions{
        .Paths = world.Paths(),
        .HomeFolder = world.dir / "home",
        .Services = config::ServiceSettings{},
        .BootWaitPasses = 0,
        .BootWaitInterval = std::chrono::milliseconds(0),
    });
}

// An account as read from the settings file: nothing is checked or fetched.
inline std::shared_ptr<accounts::Account> StoredAccount(orbisend::testing::FakeWorld& world,
                                                        std::int64_t id,
                                                        std::optional<std::string> playerID = std::nullopt,
                                                        std::string name = "Player")
{
    auto account = std::make_shared<accounts::Account>();
    account->Player = std::make_unique<accounts::Player>();
    account->Player->PlayerName = std::move(name);
    account->Player->Auth = std::make_unique<accounts::Auth>(world.Options());
    account->Player->Auth->ProfileId = id;
    if (playerID) {
        account->Player->PlayerID = psyclient::PlayerID(*playerID);
    }
    return account;
}

// Stores these accounts as the account map, without running any hook.
inline void StoreAccounts(config::AppConfig& config, const std::vector<std::shared_ptr<accounts::Account>>& list)
{
    config::AccountMapConfig map;
    for (const auto& account : list) {
        map[account->Id()] = account;
    }
    config.AccountSettings.Store(std::move(map));
}

// A world whose settings hold three accounts: one without a player id, then Alice (profile 1) and Bob
// (profile 2) with theirs (kAliceID, kBobID).
struct TwoPlayersWorld
{
    TwoPlayersWorld() { StoreAccounts(*config, {StoredAccount(world, 0), alice, bob}); }

    orbisend::testing::FakeWorld world;
    std::unique_ptr<config::AppConfig> config = NewTestConfig(world);
    std::unique_ptr<AccountManager> manager = NewAccountManager(*config, {.uiQueue = world.ui.Queue()});
    AccountPtr alice = StoredAccount(world, 1, "Epic|" + std::string(kAliceID) + "|0", "Alice");
    AccountPtr bob = StoredAccount(world, 2, "Epic|" + std::string(kBobID) + "|0", "Bob");
};

} // namespace orbisend::manager::testing
