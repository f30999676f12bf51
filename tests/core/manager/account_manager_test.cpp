/*
 * Checks the account manager over a test config, with fake Epic and PsyNet servers in place of the
 * network. The fixture ties one world, config and manager together and records two traces: the
 * published events, and the map's keys each time its change hook runs. A test puts accounts in
 * place, calls the manager and compares these traces with the map in memory, the saved JSON files
 * and the requests the fakes received. The earlier tests cover selecting, adding, deleting and
 * marking accounts; the later ones cover who may upload, who is online and whose data is fetched.
 */
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/manager/account_manager.h"
#include "manager_fixture.h"

namespace orbisend::manager {
namespace {

using orbisend::testing::FakeEpicServer;
using orbisend::testing::FakeWorld;
using orbisend::testing::HasLogLine;
using orbisend::testing::LogCapture;
using ::testing::ElementsAre;
using testing::EventLog;
using ::testing::IsEmpty;
using testing::Seen;
using testing::StoreAccounts;
using testing::StoredAccount;

// Builds a profile to hand to the fake PsyNet. The state goes in as given, so a test can pass
// spellings that are close to Online but must not count as it.
nlohmann::json Presence(const std::string& id, const std::string& name, const std::string& state)
{
    return {{"PlayerID", id}, {"PlayerName", name}, {"PresenceState", state}, {"PresenceInfo", ""}};
}

// Keeps the order of the list, so a comparison with ElementsAre checks the order as well as the
// ids. The pointers are followed without a check and must not be null.
std::vector<std::int64_t> Ids(const std::vector<AccountPtr>& list)
{
    std::vector<std::int64_t> ids;
    for (const auto& account : list) {
        ids.push_back(account->Id());
    }
    return ids;
}

class AccountManagerTest : public ::testing::Test
{
protected:
    // The members below are initialised before this body runs, so config and manager already exist
    // here. Only the four listed kinds of event are followed, so a test that expects another kind
    // has to add it to this list.
    AccountManagerTest()
    {
        config->AccountSettings.Bind([this](const config::AccountMapConfig& map) {
            std::vector<std::int64_t> keys;
            for (const auto& [id, account] : map) {
                keys.push_back(id);
            }
            hookCalls.push_back(keys);
        });
        events.Follow(manager->EventManager, {kSelectAccount, kUnusedAccount, kAddAccount, kDeleteAccount});
    }

    // Puts accounts in place without running the change hook: after storing 0, 1 and 3, the test
    // of Add finds only the list made by Add in hookCalls.
    void Store(std::initializer_list<std::int64_t> ids)
    {
        std::vector<AccountPtr> list;
        for (auto id : ids) {
            list.push_back(StoredAccount(world, id));
        }
        StoreAccounts(*config, list);
    }

    // Reads the map in memory. A test that also calls SavedKeys shows that the change reached the
    // file too.
    std::vector<std::int64_t> Keys() const
    {
        std::vector<std::int64_t> keys;
        for (const auto& [id, account] : config->AccountSettings.Get()) {
            keys.push_back(id);
        }
        return keys;
    }

    // The account ids as the settings file holds them.
    std::vector<std::string> SavedKeys() const
    {
        std::vector<std::string> keys;
        // Parsing an empty text throws, so a test in which nothing was ever saved stops here and
        // does not compare an empty list. The keys are JSON text and come back in text order, in
        // which 10 would stand before 2.
        const auto saved = nlohmann::json::parse(ReadFile(world.Paths().AccountSettingsFile));
        for (const auto& [key, value] : saved.items()) {
            keys.push_back(key);
        }
        return keys;
    }

    // A file that cannot be opened gives an empty string, not an error.
    static std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Signs the account's player in with the fake Epic (its player id on PsyNet is FakeWorld::PlayerID()).
    static void SignIn(const AccountPtr& account)
    {
        // A failed ASSERT returns from this helper only, so the calling test carries on with an
        // account that is not signed in.
        ASSERT_TRUE(account->Player->Auth->AuthenticateWithAuthCode(FakeEpicServer::kAuthorizationCode).has_value());
    }

    // The order of these members matters. The config is built from the world, and the manager
    // works on the config and the world's queue. Members are destroyed in reverse, so the manager
    // goes before the two it depends on.
    FakeWorld world;
    std::unique_ptr<config::AppConfig> config = testing::NewTestConfig(world);
    std::unique_ptr<AccountManager> manager = NewAccountManager(*config, {.uiQueue = world.ui.Queue()});
    EventLog events;
    std::vector<std::vector<std::int64_t>> hookCalls;
};

TEST_F(AccountManagerTest, CreatingTheManagerTouchesNoNetwork)
{
    Store({0, 1});
    // The fixture's manager was made before the accounts were stored, so a second one is made now
    // that the map holds accounts it could contact.
    auto another = NewAccountManager(*config, {.uiQueue = world.ui.Queue()});
    EXPECT_THAT(world.epic.Requests(), IsEmpty());
    EXPECT_THAT(world.psynet.HttpCalls(), IsEmpty());
    EXPECT_THAT(events.All(), IsEmpty());
}

TEST_F(AccountManagerTest, GetSelectedOnAnEmptyMapSelectsZeroAndCreatesAccountZero)
{
    // No account 4 exists in the empty map, so GetSelected has to repair the selection: it moves
    // it to 0, then creates the missing account 0, and publishes both steps in that order.
    config->BehaviorConfig.SelectedAccountId.Store(4);
    const AccountPtr selected = manager->GetSelected();
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(selected->Id(), 0);
    EXPECT_EQ(config->BehaviorConfig.SelectedAccountId.Get(), 0);
    EXPECT_THAT(events.All(), ElementsAre(Seen{"select_account", 0}, Seen{"add_account", 0}));
    EXPECT_THAT(Keys(), ElementsAre(0));
    EXPECT_THAT(SavedKeys(), ElementsAre("0"));
    EXPECT_THAT(hookCalls, ElementsAre(ElementsAre(0)));
    // A valid selection is returned as it is, with nothing published.
    events.Clear();
    EXPECT_EQ(manager->GetSelected(), selected);
    EXPECT_THAT(events.All(), IsEmpty());
}

TEST_F(AccountManagerTest, AddTakesTheSmallestFreeIdAndStoresTheMapThroughItsSetting)
{
    Store({0, 1, 3});
    const AccountPtr added = manager->Add();
    // With 0, 1 and 3 taken, the gap at 2 is filled and 4 is not used. An id can therefore come
    // back after a delete, which is why the next test checks for leftovers of its former owner.
    EXPECT_EQ(added->Id(), 2);
    EXPECT_EQ(added->AccountName(), "Player (ID: 2)");
    EXPECT_THAT(Keys(), ElementsAre(0, 1, 2, 3));
    EXPECT_THAT(events.All(), ElementsAre(Seen{"add_account", 2}));
    // One hook call with the full list: the map is set once, with the new account already in it.
    EXPECT_THAT(hookCalls, ElementsAre(ElementsAre(0, 1, 2, 3)));
    EXPECT_THAT(SavedKeys(), ElementsAre("0", "1", "2", "3"));
}

TEST_F(AccountManagerTest, AddReusingAFreedIdStartsSignedOutWithoutTheOldTokenFiles)
{
    Store({0, 1});
    manager->Delete(1);
    // Token files left under the freed id, as a sign-in finishing after the delete would leave them.
    world.WriteTokenFile(1, "egs", R"({"refresh_token":"stored-egs-refresh-0a1b2c"})");
    world.WriteTokenFile(1, "eos", R"({"refresh_token":"stored-eos-refresh-3d4e5f"})");
    // Counted after the delete and before Add, so that only requests made by Add can change the
    // number.
    const size_t requestsBefore = world.epic.Requests().size();

    const AccountPtr added = manager->Add();
    EXPECT_EQ(added->Id(), 1);
    EXPECT_EQ(world.ReadTokenFile(1, "egs"), std::nullopt);
    EXPECT_EQ(world.ReadTokenFile(1, "eos"), std::nullopt);
    EXPECT_THAT(world.ClearedBrowserProfiles(), ::testing::Contains(1));
    // Nothing was refreshed with the old player's tokens.
    EXPECT_EQ(world.epic.Requests().size(), requestsBefore);
    // Player is the name of a player who is signed out.
    EXPECT_EQ(added->Player->Name(), "Player");
    EXPECT_FALSE(added->Player->ID().has_value());
}

TEST_F(AccountManagerTest, DeletePublishesInTheOrderOfItsSteps)
{
    const struct
    {
        const char* name;
        std::vector<std::int64_t> accounts;
        std::int64_t selected;
        std::int64_t deleted;
        // An empty list stands for a call that must change nothing; the hook and sign-out checks
        // below are derived from it.
        std::vector<Seen> events;
        std::vector<std::int64_t> after;
        std::int64_t selectedAfter;
    } rows[] = {
        {"the only account stays", {0}, 0, 0, {}, {0}, 0},
        {"an unknown id changes nothing", {0, 1}, 0, 7, {}, {0, 1}, 0},
        {"an account not selected", {0, 1, 2}, 0, 2, {{"delete_account", 2}}, {0, 1}, 0},
        {"the selected account moves the selection to 0",
         {0, 1, 2},
         2,
         2,
         {{"select_account", 0}, {"delete_account", 2}},
         {0, 1},
         0},
        {"the selected account 0 makes a fresh account 0",
         {0, 1},
         0,
         0,
         {{"select_account", 0}, {"add_account", 0}, {"delete_account", 0}},
         {0, 1},
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<AccountPtr> list;
        for (auto id : row.accounts) {
            list.push_back(StoredAccount(world, id, "Epic|p" + std::to_string(id) + "|0", "Named"));
        }
        StoreAccounts(*config, list);
        config->BehaviorConfig.SelectedAccountId.Store(row.selected);
        // The rows share one fixture, so what the previous row recorded is dropped before the call
        // under test.
        events.Clear();
        hookCalls.clear();

        // In the last row account 0 is both selected and deleted. The selection is set to 0 again,
        // a fresh account 0 is created, and delete_account is published last. The keys are 0 and 1
        // as before, but behind 0 there is now another account. A listener to delete_account must
        // therefore not take the id as proof that no such account exists.
        manager->Delete(row.deleted);
        EXPECT_EQ(events.All(), row.events);
        EXPECT_EQ(Keys(), row.after);
        EXPECT_EQ(config->BehaviorConfig.SelectedAccountId.Get(), row.selectedAfter);
        // The map is set exactly when something is published, so a refused delete does not run the
        // hook either.
        EXPECT_EQ(hookCalls.empty(), row.events.empty());
        // The list still holds the accounts from before the call, so in the last row this looks at
        // the old account 0 and not at its replacement.
        for (const auto& account : list) {
            // The deleted account's player is signed out; the others keep their names.
            const bool deleted = !row.events.empty() && account->Id() == row.deleted;
            EXPECT_EQ(account->Player->Name(), deleted ? "Player" : "Named");
            EXPECT_EQ(account->Player->ID().has_value(), !deleted);
        }
    }
}

TEST_F(AccountManagerTest, SetSelectedSelectsExistingAccountsAndFallsBackToZero)
{
    const struct
    {
        const char* name;
        std::vector<std::int64_t> accounts;
        std::int64_t wanted;
        std::vector<Seen> events;
        std::int64_t selectedAfter;
    } rows[] = {
        {"an existing account", {0, 1, 2}, 2, {{"select_account", 2}}, 2},
        {"an unknown id selects 0", {0, 1}, 9, {{"select_account", 0}}, 0},
        {"an unknown id without account 0 creates it",
         {1, 2},
         9,
         {{"select_account", 0}, {"add_account", 0}, {"select_account", 0}},
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<AccountPtr> list;
        for (auto id : row.accounts) {
            list.push_back(StoredAccount(world, id));
        }
        StoreAccounts(*config, list);
        // Account 1 exists in each row and is the expected result in none, so the checks below can
        // pass only if the selection really moved.
        config->BehaviorConfig.SelectedAccountId.Store(1);
        events.Clear();

        manager->SetSelected(row.wanted);
        // In the last row select_account 0 is published both before and after account 0 is added,
        // so listeners have to cope with a repeated selection.
        EXPECT_EQ(events.All(), row.events);
        EXPECT_EQ(config->BehaviorConfig.SelectedAccountId.Get(), row.selectedAfter);
        EXPECT_EQ(manager->GetSelected()->Id(), row.selectedAfter);
        // Reading the file shows that the new selection was saved and not only kept in memory.
        const auto saved = nlohmann::json::parse(ReadFile(world.Paths().BehaviorSettingsFile));
        EXPECT_EQ(saved["selected_account_id"], row.selectedAfter);
    }
}

TEST_F(AccountManagerTest, SetUnusedKeepsAtMostOneMarkAndClearsTheOldOnlineMark)
{
    Store({0, 1, 2});
    // These pointers are shared with the map, so the marks that SetUnused changes can be read
    // through them. The ids are 0, 1 and 2, so index and id are the same here.
    const auto all = manager->GetAll();

    manager->SetUnused(1);
    EXPECT_EQ(manager->GetUnused(), all[1]);
    // GetActives is every account but the unused one, in the order of the ids.
    EXPECT_THAT(Ids(manager->GetActives()), ElementsAre(0, 2));
    all[1]->Player->LastCheckOnline = true;
    all[2]->Player->LastCheckOnline = true;

    manager->SetUnused(2);
    EXPECT_EQ(manager->GetUnused(), all[2]);
    EXPECT_FALSE(all[1]->IsUnused);
    EXPECT_FALSE(all[1]->Player->LastCheckOnline);
    // Only the account that was unused loses its online mark.
    EXPECT_TRUE(all[2]->Player->LastCheckOnline);
    all[0]->Player->LastCheckOnline = true;

    // No account has the id -1, so this takes the mark away without giving it to another. The
    // event is still published and carries -1.
    manager->SetUnused(-1);
    EXPECT_EQ(manager->GetUnused(), nullptr);
    EXPECT_THAT(Ids(manager->GetActives()), ElementsAre(0, 1, 2));
    EXPECT_FALSE(all[2]->Player->LastCheckOnline);
    EXPECT_TRUE(all[0]->Player->LastCheckOnline);

    EXPECT_THAT(events.All(),
                ElementsAre(Seen{"unused_account", 1}, Seen{"unused_account", 2}, Seen{"unused_account", -1}));
    const auto saved = nlohmann::json::parse(ReadFile(world.Paths().AccountSettingsFile));
    // An account without the mark has no is_unused key at all, so a reader must take absence as
    // false.
    EXPECT_FALSE(saved["2"].contains("is_unused"));
}

TEST_F(AccountManagerTest, TheUnusedMarkIsSaved)
{
    Store({0, 1});
    manager->SetUnused(1);
    // No other saving call follows SetUnused, so the mark can be in the file only if SetUnused
    // wrote it.
    const auto saved = nlohmann::json::parse(ReadFile(world.Paths().AccountSettingsFile));
    EXPECT_EQ(saved["1"]["is_unused"], true);
    EXPECT_FALSE(saved["0"].contains("is_unused"));
}

TEST_F(AccountManagerTest, GetByPlayerIDIgnoresCaseAndSkipsUnknownPlayers)
{
    StoreAccounts(
        *config,
        {StoredAccount(world, 0), StoredAccount(world, 1, "Epic|abc|0"), StoredAccount(world, 2, "EPIC|ABC|0")});
    const struct
    {
        const char* name;
        std::string text;
        std::int64_t expected; // -1: none
    } rows[] = {
        {"other case", "epic|ABC|0", 1},
        {"exact", "Epic|abc|0", 1},
        {"no such player", "Epic|abd|0", -1},
        {"empty text never matches an unknown player", "", -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Accounts 1 and 2 hold the same player in different case, so the first two texts match
        // both and the lower id wins. Account 0 has no player id; if that were compared as an
        // empty text, the last row would find it.
        const AccountPtr found = manager->GetByPlayerID(row.text);
        EXPECT_EQ(found ? found->Id() : -1, row.expected);
    }
}

TEST_F(AccountManagerTest, UploadStatusMapLeavesOutTheUnusedAndPlayersInTheGame)
{
    const struct
    {
        const char* name;
        bool noUploadOnline;
        std::map<std::int64_t, bool> expected;
        bool logged;
    } rows[] = {
        {"NoUploadOnline off", false, {{0, true}, {1, true}, {3, true}}, false},
        {"NoUploadOnline on", true, {{0, true}, {1, false}, {3, true}}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // 1 is in the game; 3 is marked online but its player id is not known; 2 is the unused account.
        auto unused = StoredAccount(world, 2);
        unused->IsUnused = true;
        auto inGame = StoredAccount(world, 1, "Epic|bob|0", "Bob");
        inGame->Player->LastCheckOnline = true;
        auto unknown = StoredAccount(world, 3);
        unknown->Player->LastCheckOnline = true;
        StoreAccounts(*config, {StoredAccount(world, 0, "Epic|al|0"), inGame, unused, unknown});
        config->BehaviorConfig.NoUploadOnline.Store(row.noUploadOnline);
        LogCapture log;

        // The unused account has no entry at all, while a player in the game has one that says
        // false, so a caller must not treat the two alike. With the setting off, account 1 is
        // still marked online but its entry is true and nothing is logged.
        EXPECT_EQ(manager->uploadStatusMap(), row.expected);
        EXPECT_EQ(HasLogLine(log.Text(),
                             {"msg=\"Account could be connected, upload is skipped\"", "Account=\"Bob (ID: 1)\""}),
                  row.logged);
    }
}

TEST_F(AccountManagerTest, OnlineStatusTakesExactlyOnlineAndTheNameFromEachProfile)
{
    const AccountPtr asker = StoredAccount(world, 0);
    // Signed in once, before the loop: each row asks through this same account, and only the other
    // accounts are built anew.
    SignIn(asker);
    const struct
    {
        const char* name;
        std::string state;
        bool online;
    } rows[] = {
        {"Online", "Online", true},
        {"lower case", "online", false},
        {"in a menu", "InMenu", false},
        {"offline", "Offline", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto other = StoredAccount(world, 1, "Epic|bob|0", "Player");
        // Starts as the opposite of the expected result, so the check holds only if the call
        // writes the mark both when it turns on and when it turns off.
        other->Player->LastCheckOnline = !row.online;
        auto nameless = StoredAccount(world, 2);
        StoreAccounts(*config, {asker, other, nameless});
        world.psynet.SetProfile("Epic|bob|0", Presence("Epic|bob|0", "Bob", row.state));

        const auto status = manager->onlineStatusFromAccount(asker);
        EXPECT_EQ(status.at("Epic|bob|0"), row.online);
        EXPECT_EQ(other->Player->LastCheckOnline, row.online);
        // The name comes from the profile whatever the state, so a player who is offline is
        // renamed from Player to Bob as well.
        EXPECT_EQ(other->Player->Name(), "Bob");
        EXPECT_FALSE(nameless->Player->LastCheckOnline);
    }
    // The players without a known id (the asker has not learned its own yet) were left out of every
    // request.
    size_t profileRequests = 0;
    for (const auto& request : world.psynet.ChannelRequests()) {
        // Other requests may go over the same channel, so the profile lookups are picked out by
        // their service name.
        if (request.service == "Players/GetProfile v1") {
            ++profileRequests;
            EXPECT_EQ(nlohmann::json::parse(request.body)["PlayerIDs"], nlohmann::json::array({"Epic|bob|0"}));
        }
    }
    // One lookup for each row, so four in all: a second request within one check would fail here.
    EXPECT_EQ(profileRequests, std::size(rows));
}

TEST_F(AccountManagerTest, OnlineStatusWithoutAnAccountLogsAndGivesNothing)
{
    LogCapture log;
    // Null is an allowed argument: it gives an empty map and a log line, and no request is sent.
    EXPECT_THAT(manager->onlineStatusFromAccount(nullptr), IsEmpty());
    EXPECT_TRUE(HasLogLine(log.Text(), {"msg=\"Invalid Account for getting Online Status\""}));
    EXPECT_THAT(world.psynet.HttpCalls(), IsEmpty());
}

TEST_F(AccountManagerTest, RefreshInfoAsksThroughTheUnusedAccountAndSkipsThePlayerInTheGame)
{
    config->BehaviorConfig.NoUploadOnline.Store(true);
    auto unused = StoredAccount(world, 0);
    unused->IsUnused = true;
    SignIn(unused);
    auto inGame = StoredAccount(world, 1, "Epic|bob|0", "Bob");
    // Two empty matches stand for an earlier refresh. The server offers one match, so a size of 2
    // afterwards means this history was left alone, and a size of 1 would mean it was fetched
    // again.
    inGame->Player->MatchHistory.resize(2);
    auto fetched = StoredAccount(world, 2);
    SignIn(fetched);
    StoreAccounts(*config, {unused, inGame, fetched});
    world.psynet.SetProfile("Epic|bob|0", Presence("Epic|bob|0", "Bob", "Online"));
    // Signing in gives an account the fake player's id, so this is the profile from which account
    // 2 gets the name Carol.
    world.psynet.SetProfile(FakeWorld::PlayerID(), Presence(FakeWorld::PlayerID(), "Carol", "Offline"));
    world.psynet.SetMatchHistoryResult(
        {{"Matches",
          nlohmann::json::array({{{"ReplayUrl", "https://r.example/m1"}, {"Match", {{"MatchGUID", "m1"}}}}})}});
    LogCapture log;

    // The online status has to be known before any history is fetched. The unused account asks for
    // it, Bob turns out to be Online and is passed over because NoUploadOnline is on, and account
    // 2 is then fetched through its own sign-in.
    manager->RefreshInfo();
    EXPECT_TRUE(inGame->Player->LastCheckOnline);
    EXPECT_TRUE(
        HasLogLine(log.Text(), {"msg=\"Account could be connected, upload is skipped\"", "Account=\"Bob (ID: 1)\""}));
    // The player in the game keeps the history of its last refresh; the other one was fetched.
    EXPECT_EQ(inGame->Player->History().size(), 2U);
    ASSERT_EQ(fetched->Player->History().size(), 1U);
    EXPECT_EQ(fetched->Player->History()[0].Match.MatchGUID, "m1");
    EXPECT_EQ(fetched->Player->Name(), "Carol");
    // Nothing of the unused account's own was fetched: one session for the online status, one for account 2.
    EXPECT_EQ(world.psynet.HttpCalls().size(), 2U);
}

TEST_F(AccountManagerTest, RefreshProfileFollowsTheUnusedAccountAndTheSetting)
{
    const struct
    {
        const char* name;
        bool withUnused;
        bool noUploadOnline;
        std::string nameAfter;
        size_t sessions;
    } rows[] = {
        {"through the unused account", true, true, "Bob", 1},
        {"every profile with NoUploadOnline off", false, false, "Carol", 1},
        {"nothing with NoUploadOnline on", false, true, "Player", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row has its own world, since the sessions are counted from zero and names learned
        // in one row must not show up in the next.
        FakeWorld fresh;
        auto cfg = testing::NewTestConfig(fresh);
        auto mgr = NewAccountManager(*cfg, {.uiQueue = fresh.ui.Queue()});
        auto first = StoredAccount(fresh, 0);
        first->IsUnused = row.withUnused;
        ASSERT_TRUE(first->Player->Auth->AuthenticateWithAuthCode(FakeEpicServer::kAuthorizationCode).has_value());
        auto second = StoredAccount(fresh, 1, "Epic|bob|0");
        StoreAccounts(*cfg, {first, second});
        cfg->BehaviorConfig.NoUploadOnline.Store(row.noUploadOnline);
        fresh.psynet.SetProfile("Epic|bob|0", Presence("Epic|bob|0", "Bob", "Online"));
        fresh.psynet.SetProfile(FakeWorld::PlayerID(), Presence(FakeWorld::PlayerID(), "Carol", "Offline"));

        // With an unused account, that account asks for the others, so the second one becomes Bob.
        // Without one and with NoUploadOnline off, the first account learns its own name, Carol;
        // the second was never signed in, and the count stays at one session. With the setting on
        // and nobody to ask through, no session is opened and the name stays Player.
        mgr->RefreshProfile();
        // Looks at the account the row could have changed: the second when the first is the unused
        // one that asks, otherwise the first itself.
        EXPECT_EQ((row.withUnused ? second : first)->Player->Name(), row.nameAfter);
        EXPECT_EQ(fresh.psynet.HttpCalls().size(), row.sessions);
    }
}

TEST_F(AccountManagerTest, GetConnectedAccountListsSignedInPlayersOnly)
{
    auto signedIn = StoredAccount(world, 0);
    SignIn(signedIn);
    StoreAccounts(*config, {signedIn, StoredAccount(world, 1, "Epic|x|0", "X")});
    // Taken before the check, so that its effect on account 1 can be seen through the same pointer
    // afterwards.
    const auto all = manager->GetAll();
    // A stored player id and name do not make an account connected: account 1 has both but was
    // never signed in. Asking is not a plain read either, so a caller should expect accounts to
    // change.
    EXPECT_THAT(Ids(manager->GetConnectedAccount()), ElementsAre(0));
    // The check signed the other player out.
    EXPECT_FALSE(all[1]->Player->ID().has_value());
}

} // namespace
} // namespace orbisend::manager
