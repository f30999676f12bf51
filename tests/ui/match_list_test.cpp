/*
 * Tests the match list from its data to the mouse: how upload history, upload caches and
 * configured storages become one mark per storage, how marks turn into row text, tooltips and
 * painted signs, and what the row's menu offers. The first tests call the model and text functions
 * directly. The MatchListTest fixture then opens a history database in the test's directory,
 * records outcomes there and lets UpdateState or ReplayChanged bring them into the window. Data
 * has to be recorded before that call, and the section has to be open before rows are clicked.
 * Opened links and folders are collected by a launcher of the test world, so nothing opens for
 * real.
 */
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QScrollBar>
#include <QTest>
#include <QToolTip>

#include "core/upload/history.h"
#include "core/upload/upload_cache.h"
#include "ui/collapsible_section.h"
#include "ui/gui.h"
#include "ui/match_list.h"
#include "ui_fixture.h"

namespace orbisend::ui {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ProcessPending;
using testing::ProcessUntil;
using testing::Screenshot;
using testing::ScreenshotWithPopup;
using testing::UiWorld;
using upload::ReplayState;

// 2023-11-14 22:13:20 UTC (the tests run in UTC).
constexpr std::int64_t kAt = 1700000000;

// The score is fixed at 2 - 1, so lines in these tests differ just by time, GUID and suffix.
psyclient::MatchEntry Entry(const std::string& guid, std::int64_t stamp)
{
    psyclient::MatchEntry entry;
    entry.Match.MatchGUID = guid;
    entry.Match.RecordStartTimestamp = stamp;
    entry.Match.Team0Score = 2;
    entry.Match.Team1Score = 1;
    return entry;
}

// A folder storage gets "/srv/replays" as its path. That value comes back in the tests as the
// folder to show when the history holds no link for a replay.
config::StoragePtr Storage(const std::string& name, bool isFolder, bool sendReplay = true)
{
    config::StorageConfig storage;
    storage.Name = name;
    storage.StorageType = isFolder ? config::StorageTypeFileSystem : config::StorageTypeWebsite;
    storage.SendReplay = sendReplay;
    storage.ReplayPath = isFolder ? "/srv/replays" : "/upload";
    return std::make_shared<const config::StorageConfig>(storage);
}

// The attempt time is fixed at kAt, which is why each expected tooltip says 22:13:20. Account and
// player stay unset; the fixture's Record fills them in when the entry goes into the database.
upload::HistoryEntry Fate(const std::string& guid,
                          const std::string& storage,
                          ReplayState state,
                          const std::string& link = {},
                          const std::string& reason = {})
{
    upload::HistoryEntry entry;
    entry.matchGuid = guid;
    entry.storage = storage;
    entry.state = state;
    entry.attemptedAt = kAt;
    entry.link = link;
    entry.reason = reason;
    return entry;
}

// A Retry asked for during a run waits for it: until it starts, the row's tooltip says so for every storage
// it will go to, and the storages that hold the replay keep their own line.
TEST(MatchHistoryModelTest, ARetryWaitingForTheBusyRunSaysQueued)
{
    MatchHistoryModel model;
    MatchRecord record;
    // The account and the GUID must both match the callback below, which answers for account 7 and
    // "G" alone.
    record.account = 7;
    record.guid = "G";
    // One storage refused the replay and the other holds it, so a Retry would go to the first and
    // leave the second alone.
    record.marks = MarksOf("G",
                           {Storage("Ballchasing", false), Storage("FileSystem", true)},
                           {Fate("G", "Ballchasing", ReplayState::Refused, "", "400 Bad Request: not a replay"),
                            Fate("G", "FileSystem", ReplayState::Stored)},
                           {});
    model.SetRecords({record});
    bool queued = true;
    // The callback captures the flag by reference, so changing the flag later changes the model's
    // answer without setting the callback again.
    model.SetRetryQueued(
        [&queued](std::int64_t account, const std::string& guid) { return queued && account == 7 && guid == "G"; });
    // Asks the model anew at each call. No signal is sent when the flag changes, so the tooltip
    // has to be worked out on request and not kept.
    const auto tip = [&] { return model.index(0, 0).data(Qt::ToolTipRole).toString().toStdString(); };
    EXPECT_EQ(tip(), "Ballchasing: queued\nFileSystem: stored at 2023-11-14 22:13:20");
    // This role gives the tooltips one by one, in the order of the marks, so a single mark can be
    // explained on its own.
    EXPECT_EQ(model.index(0, 0).data(MatchHistoryModel::MarkToolTipsRole).toStringList().at(0).toStdString(),
              "Ballchasing: queued");
    queued = false; // the Retry's run started
    EXPECT_EQ(tip(),
              "Ballchasing: refused at 2023-11-14 22:13:20 (400 Bad Request: not a replay)\n"
              "FileSystem: stored at 2023-11-14 22:13:20");
}

TEST(MarksOfTest, EachSwitchedOnStorageGetsItsHistoryStateOrTheCachesOrNone)
{
    // Four storages for four cases: one with a history entry, one switched off, one known from the
    // cache alone, and one that knows just another match.
    const config::StorageList storages = {Storage("Ballchasing", false),
                                          Storage("Off", false, false),
                                          Storage("FileSystem", true),
                                          Storage("Web", false)};
    // Two entries must not count for "G": the one of the switched-off storage and the one that
    // belongs to another match.
    const std::vector<upload::HistoryEntry> entries = {
        Fate("G", "Ballchasing", ReplayState::Failed, "", "401 Unauthorized: invalid API key"),
        Fate("G", "Off", ReplayState::Stored),
        Fate("OTHER", "Web", ReplayState::Stored),
    };
    // Maps a storage's name to the GUIDs in its upload cache, and is asked where the history has
    // no entry for that storage and match.
    const std::map<std::string, std::set<std::string>> cached = {{"FileSystem", {"G"}}, {"Web", {"OTHER"}}};

    const auto marks = MarksOf("G", storages, entries, cached);

    ASSERT_EQ(marks.size(), 3u); // "Off" sends nothing, so it has no mark
    // Marks keep the order of the configured storages, not of the history entries, so they can be
    // checked by position.
    EXPECT_EQ(marks[0].storage, "Ballchasing");
    EXPECT_EQ(marks[0].state, ReplayState::Failed);
    EXPECT_EQ(MarkToolTip(marks[0]).toStdString(),
              "Ballchasing: failed at 2023-11-14 22:13:20 (401 Unauthorized: invalid API key)");
    // Stored by a version that kept no history: the upload cache is all there is.
    EXPECT_EQ(marks[1].storage, "FileSystem");
    EXPECT_EQ(marks[1].state, ReplayState::Stored);
    EXPECT_TRUE(marks[1].fromCache);
    // A cache entry has no link, so the folder falls back to the storage's own path.
    EXPECT_EQ(marks[1].folder, "/srv/replays");
    EXPECT_EQ(MarkToolTip(marks[1]).toStdString(), "FileSystem: stored (before the upload history was kept)");
    EXPECT_EQ(marks[2].storage, "Web");
    // An empty state means neither the history nor the cache knows this match in "Web"; their
    // entries there are about "OTHER".
    EXPECT_FALSE(marks[2].state.has_value());
    EXPECT_EQ(MarkToolTip(marks[2]).toStdString(), "Web: not sent yet");

    // A folder storage's link is its file: the folder to show is the one holding it.
    const auto stored = MarksOf("G",
                                {Storage("FileSystem", true)},
                                {Fate("G", "FileSystem", ReplayState::Stored, "/home/me/Replays/2023/G.replay")},
                                {});
    ASSERT_EQ(stored.size(), 1u);
    // Taken from the link by dropping the file name, and it wins over the storage's configured
    // path.
    EXPECT_EQ(stored[0].folder, "/home/me/Replays/2023");
}

// A storage that does not take the playlist is not owed the replay; one that gave its copy to the trash had
// it. Both say so in their mark.
TEST(MarksOfTest, NotChosenAndMovedToTrashShowAsSuchAndCountAsDone)
{
    const config::StorageList storages = {Storage("Ballchasing", false), Storage("FileSystem", true)};
    // A storage that didn't choose the replay drops out of the total: Stored with NotChosen is one
    // of one, "Uploaded". A trashed copy counts as held: Failed with MovedToTrash is "1 of 2
    // stored". With nothing held the text is empty.
    const struct
    {
        const char* name;
        ReplayState web;
        ReplayState folder;
        const char* fate;
    } rows[] = {
        {"web stored, folder not chosen", ReplayState::Stored, ReplayState::NotChosen, "Uploaded"},
        {"both not chosen", ReplayState::NotChosen, ReplayState::NotChosen, ""},
        {"web stored, folder trashed", ReplayState::Stored, ReplayState::MovedToTrash, "Uploaded"},
        {"web failed, folder not chosen", ReplayState::Failed, ReplayState::NotChosen, ""},
        {"web failed, folder trashed", ReplayState::Failed, ReplayState::MovedToTrash, "1 of 2 stored"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto marks =
            MarksOf("G", storages, {Fate("G", "Ballchasing", row.web), Fate("G", "FileSystem", row.folder)}, {});
        // Both storages have a history entry, so both marks carry a state, which the loop below
        // relies on when it reads the value.
        ASSERT_EQ(marks.size(), 2u);
        EXPECT_EQ(UploadedText(marks, false).toStdString(), row.fate);
        for (const auto& mark : marks) {
            // A state without a sign would leave an empty place in the row, so each state used in
            // the table must have one.
            EXPECT_FALSE(MarkSign(QString::fromStdString(std::string(upload::StateName(*mark.state)))).isEmpty());
        }
    }
    const auto marks = MarksOf("G",
                               storages,
                               {Fate("G", "Ballchasing", ReplayState::NotChosen),
                                Fate("G", "FileSystem", ReplayState::MovedToTrash, "", "in the trash as G.replay")},
                               {});
    // With no reason recorded, the tooltip ends after the time, without empty brackets.
    EXPECT_EQ(MarkToolTip(marks[0]).toStdString(), "Ballchasing: not chosen at 2023-11-14 22:13:20");
    EXPECT_EQ(MarkToolTip(marks[1]).toStdString(),
              "FileSystem: moved to trash at 2023-11-14 22:13:20 (in the trash as G.replay)");
}

using Trouble = upload::RunReport::Trouble;

// 2023-11-14 14:02:05 UTC.
constexpr std::int64_t kFinished = 1699970525;

// The finish time is fixed at 14:02:05, and the status line shows hours and minutes, hence "14:02"
// in the expected texts.
upload::RunReport Report(int stored, std::vector<Trouble> failures, std::vector<Trouble> waiting = {})
{
    upload::RunReport report;
    report.stored = stored;
    report.failures = std::move(failures);
    report.waiting = std::move(waiting);
    report.finishedAt = kFinished;
    return report;
}

TEST(RunReportTextTest, SaysWhatTheRunDid)
{
    // Counts of zero are left out of the line. Failures are added up over the storages, 2 + 1 = 3,
    // but just the first storage is named with its reason. When all counts are zero the line says
    // "nothing new".
    struct Row
    {
        const char* name;
        upload::RunReport report;
        std::string expected;
    } rows[] = {
        {"stored and failed",
         Report(3, {Trouble{"Ballchasing", 1, "invalid API key"}}),
         "Last upload: 14:02, 3 stored, 1 failed (Ballchasing: invalid API key)"},
        {"failures in two storages count together, the first names its reason",
         Report(0, {Trouble{"Zandor", 2, "503 Service Unavailable"}, Trouble{"Ballchasing", 1, "invalid API key"}}),
         "Last upload: 14:02, 3 failed (Zandor: 503 Service Unavailable)"},
        {"waiting",
         Report(1, {}, {Trouble{"Ballchasing", 4, "upload quota reached (20 per day); next try at 09:30"}}),
         "Last upload: 14:02, 1 stored, 4 waiting (Ballchasing: upload quota reached (20 per day); next try at 09:30)"},
        {"nothing to do", Report(0, {}), "Last upload: 14:02, nothing new"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(RunReportText(row.report).toStdString(), row.expected);
    }
}

// Holds one signed-in account, a real history database and three storages that send replays. The
// helpers fill in matches and outcomes, show them, and work the row's menu the way a user would.
class MatchListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Lies in the test's own directory, so each test starts with an empty history.
        history = upload::UploadHistory::Open(ui.world.dir.Path() / "history.db");
        ASSERT_NE(history, nullptr);
        // Handed over before the window is first used, so the window and the test work on the same
        // history.
        ui.options.history = history;
        folder = ui.world.dir.Path() / "replays";
        fs::create_directories(folder);
        // Zandor and Ballchasing on the web, FileSystem in a folder of the test.
        ui.config->StorageSettings.Update([&](config::StorageList& list) {
            for (config::StoragePtr& storage : list) {
                // The stored configurations are const, so each one is copied, changed, and put
                // back as a new object.
                config::StorageConfig changed = *storage;
                if (changed.Name == "Ballchasing" || changed.Name == "FileSystem" || changed.Name == "Zandor") {
                    // Just these three are switched on here, which is where "of 3" in the row
                    // texts comes from.
                    changed.SendReplay = true;
                }
                if (changed.Name == "FileSystem") {
                    // Points the folder storage at a directory that exists, which the "Show in
                    // folder" checks rely on.
                    changed.ReplayPath = folder.string();
                }
                storage = std::make_shared<const config::StorageConfig>(changed);
            }
        });
        account = ui.AddAccount(0, "Alice");
        ui.SignIn(account);
    }

    // Matches are named M0, M1 and so on, newest first and ten minutes apart, so M30 is five hours
    // before kAt. This changes the player alone; the window shows it after UpdateState.
    void SetMatches(int count)
    {
        std::vector<psyclient::MatchEntry> matches;
        for (int i = 0; i < count; ++i) {
            matches.push_back(Entry("M" + std::to_string(i), kAt - i * 600));
        }
        account->Player->MatchHistory = matches;
    }

    // Takes the entry by value and sets the account and name of the fixture's player, so entries
    // made by Fate belong to the rows on show. A failed ASSERT leaves this helper, not the calling
    // test.
    void Record(upload::HistoryEntry entry)
    {
        entry.account = 0;
        entry.player = "Alice";
        ASSERT_TRUE(history->Record(entry).has_value());
    }

    // One match in every state, as the window shows it after UpdateState.
    void ShowEveryState()
    {
        // M0 is held by two storages and was never sent to the third. M1 was already there in one,
        // waits for another and is in the folder's cache. M2 failed in one, was refused by one and
        // is stored in the folder. M3 was sent nowhere.
        SetMatches(4);
        const std::string replay = (folder / "M0.replay").string();
        Record(Fate("M0", "Ballchasing", ReplayState::Stored, "http://127.0.0.1:9/replay/m0"));
        Record(Fate("M0", "FileSystem", ReplayState::Stored, replay));
        Record(Fate("M1", "Ballchasing", ReplayState::AlreadyThere, "http://127.0.0.1:9/replay/m1"));
        Record(Fate("M1", "Zandor", ReplayState::Waiting, "", "upload quota reached (20 per day); next try at 09:30"));
        Record(Fate("M2", "Ballchasing", ReplayState::Failed, "", "401 Unauthorized: invalid API key"));
        Record(Fate("M2", "FileSystem", ReplayState::Stored, (folder / "M2.replay").string()));
        Record(Fate("M2", "Zandor", ReplayState::Refused, "", "400 Bad Request: not a replay"));
        // Stored by an older version: only the folder's upload cache knows.
        auto cache = upload::LoadUploadedCache("FileSystem", 1, ui.config->Files().UploadedFile);
        ASSERT_TRUE(cache.Add("M1").has_value());
        // Comes after all the records and the cache entry, since the window reads them at this
        // call.
        ui.Window().UpdateState();
        // The section starts closed, and rows of a hidden list have no place on the screen to
        // click.
        W().matchHistory->SetOpen(true);
        ProcessPending();
    }

    const GUI::Widgets& W() { return ui.Gui().Parts(); }
    QListView* View() { return W().matchHistoryList; }

    // The mark states of a row, by storage name.
    std::map<std::string, std::string> MarksOfRow(int row)
    {
        // Reads two parallel lists from the model, names and states. The loop ends with the
        // shorter one, so a missing state shows up as a missing key and not as a read past the
        // end. An empty state means never sent.
        const QModelIndex index = View()->model()->index(row, 0);
        const QStringList storages = index.data(MatchHistoryModel::MarkStoragesRole).toStringList();
        const QStringList states = index.data(MatchHistoryModel::MarkStatesRole).toStringList();
        std::map<std::string, std::string> marks;
        for (int i = 0; i < storages.size() && i < states.size(); ++i) {
            marks[storages[i].toStdString()] = states[i].toStdString();
        }
        return marks;
    }

    // Clicks the row through the view, then asks for its menu from the keyboard (Shift+F10).
    QMenu* OpenMenuOfRow(int row)
    {
        const QModelIndex index = View()->model()->index(row, 0);
        // A row outside the viewport can't be hit by a click, so it is scrolled into view first.
        View()->scrollTo(index);
        QTest::mouseClick(View()->viewport(), Qt::LeftButton, {}, View()->visualRect(index).center());
        // The keyboard asks for the menu of the current row, so the click must have made this row
        // current.
        EXPECT_EQ(View()->currentIndex().row(), row);
        QTest::keyClick(View(), Qt::Key_F10, Qt::ShiftModifier);
        ProcessPending();
        QMenu* menu = ui.Gui().MatchMenu();
        // An ASSERT can't be used in a function that returns a value, so the null pointer goes
        // back to the caller, who has to check it.
        EXPECT_NE(menu, nullptr);
        EXPECT_TRUE(menu != nullptr && menu->isVisible());
        return menu;
    }

    // The action with this text in the menu or one of its submenus.
    static QAction* ActionNamed(QMenu* menu, const std::string& text)
    {
        // Searches depth first and compares an entry's text before going into its submenu. Gives
        // null when no entry has the text.
        for (QAction* action : menu->actions()) {
            if (action->text().toStdString() == text) {
                return action;
            }
            if (action->menu() != nullptr) {
                if (QAction* inner = ActionNamed(action->menu(), text)) {
                    return inner;
                }
            }
        }
        return nullptr;
    }

    // Chooses an enabled entry of the open menu with the mouse, as the user does.
    void Choose(QMenu* menu, const std::string& text)
    {
        // The checks come before the click, because a click on a missing or disabled entry would
        // do nothing and the test would fail later with a less clear message.
        QAction* action = ActionNamed(menu, text);
        ASSERT_NE(action, nullptr) << text;
        ASSERT_TRUE(action->isEnabled()) << text;
        // The geometry below is known to a menu for its own entries alone, so an entry of a
        // submenu can't be chosen this way.
        ASSERT_TRUE(menu->actions().contains(action)) << text << " is in a submenu";
        const QPoint at = menu->actionGeometry(action).center();
        QTest::mouseMove(menu, at);
        QTest::mouseClick(menu, Qt::LeftButton, {}, at);
        ProcessPending();
    }

    // Declared before the other fields, so it is destroyed after them, and the directory it
    // provides is there while the history is still held here.
    UiWorld ui;
    // Shared with the window through the options, so what a test records here is what the window
    // reads.
    std::shared_ptr<upload::UploadHistory> history;
    std::shared_ptr<accounts::Account> account;
    fs::path folder;
};

// The number in the text counts marks that are stored or already there: M1 has one of each, so 2
// of 3, while its waiting mark doesn't count. M3 has none and gets no suffix.
TEST_F(MatchListTest, EachRowKeepsItsTextAndShowsOneMarkPerStorage)
{
    ShowEveryState();

    // A row says how many of the storages hold the replay; none of these is in all three.
    EXPECT_THAT(testing::Rows(View()),
                ElementsAre("2023-11-14 22:13:20 : 2 - 1 (M0)   (2 of 3 stored)",
                            "2023-11-14 22:03:20 : 2 - 1 (M1)   (2 of 3 stored)",
                            "2023-11-14 21:53:20 : 2 - 1 (M2)   (1 of 3 stored)",
                            "2023-11-14 21:43:20 : 2 - 1 (M3)"));
    using Marks = std::map<std::string, std::string>;
    // Compared as maps, so the check doesn't depend on the order in which the storages are
    // configured.
    EXPECT_EQ(MarksOfRow(0), (Marks{{"Ballchasing", "stored"}, {"FileSystem", "stored"}, {"Zandor", ""}}));
    EXPECT_EQ(MarksOfRow(1),
              (Marks{{"Ballchasing", "already there"}, {"FileSystem", "stored"}, {"Zandor", "waiting"}}));
    EXPECT_EQ(MarksOfRow(2), (Marks{{"Ballchasing", "failed"}, {"FileSystem", "stored"}, {"Zandor", "refused"}}));
    EXPECT_EQ(MarksOfRow(3), (Marks{{"Ballchasing", ""}, {"FileSystem", ""}, {"Zandor", ""}}));

    // The row's tooltip names each storage, its state, the time and the reason.
    const QString tip = View()->model()->index(2, 0).data(Qt::ToolTipRole).toString();
    // M2 is used because its three marks differ, so a reason put on the wrong storage's line would
    // show.
    EXPECT_THAT(tip.toStdString(),
                HasSubstr("Ballchasing: failed at 2023-11-14 22:13:20 (401 Unauthorized: invalid API key)"));
    EXPECT_THAT(tip.toStdString(), HasSubstr("Zandor: refused at 2023-11-14 22:13:20 (400 Bad Request: not a replay)"));
    EXPECT_THAT(tip.toStdString(), HasSubstr("FileSystem: stored at 2023-11-14 22:13:20"));

    // The marks are painted where the delegate says, at the right end of each row.
    const QRect row = View()->visualRect(View()->model()->index(0, 0));
    // The arguments are the row, the mark's position and the number of marks; position 2 of 3 is
    // therefore the rightmost one.
    const QRect last = MatchMarkDelegate::MarkRect(row, 2, 3);
    EXPECT_LE(last.right(), row.right());
    // The marks run from left to right without touching, so the pointer is on one mark at most.
    EXPECT_LT(MatchMarkDelegate::MarkRect(row, 0, 3).right(), MatchMarkDelegate::MarkRect(row, 1, 3).left());
    Screenshot(&ui.Window(), "main_match_states");
}

TEST_F(MatchListTest, AtTheWindowsWidthEveryMarkIsInSightAndTheLineIsElidedInItsGuid)
{
    // Match GUIDs are 32 hex digits: with them every line is wider than the list at the window's width.
    const std::vector<std::string> guids = {
        "4E3B21A08C7D4F5E9A1B2C3D4E5F6A7B", "9F8E7D6C5B4A39281706F5E4D3C2B1A0", "0123456789ABCDEF0123456789ABCDEF"};
    std::vector<psyclient::MatchEntry> matches;
    for (size_t i = 0; i < guids.size(); ++i) {
        matches.push_back(Entry(guids[i], kAt - static_cast<std::int64_t>(i) * 600));
        Record(Fate(guids[i], "Ballchasing", ReplayState::Stored, "http://127.0.0.1:9/replay/" + guids[i]));
        Record(Fate(guids[i], "FileSystem", ReplayState::Stored, (folder / (guids[i] + ".replay")).string()));
        // With all three storages holding each match, the rows end in "(Uploaded)" and have three
        // marks to paint.
        Record(Fate(guids[i], "Zandor", ReplayState::Stored, "http://127.0.0.1:9/zandor/" + guids[i]));
    }
    account->Player->MatchHistory = matches;
    ui.Window().resize(450, 400);
    ui.Window().UpdateState();
    W().matchHistory->SetOpen(true);
    ProcessPending();
    Screenshot(&ui.Window(), "main_match_marks_450");
    // A layout may force a window wider than asked. The checks below mean nothing at another
    // width, so the test stops here.
    ASSERT_EQ(ui.Window().width(), 450);

    EXPECT_FALSE(View()->horizontalScrollBar()->isVisible());
    // A hidden bar could still leave room to scroll; a maximum of zero means the content fits the
    // width.
    EXPECT_EQ(View()->horizontalScrollBar()->maximum(), 0);
    const QRect port = View()->viewport()->rect();
    // One picture serves all rows. The rectangles below are in widget coordinates and are used as
    // pixel positions, which fits a device pixel ratio of 1.
    const QImage picture = View()->viewport()->grab().toImage();
    for (int row = 0; row < static_cast<int>(guids.size()); ++row) {
        SCOPED_TRACE(guids[static_cast<size_t>(row)]);
        const QModelIndex index = View()->model()->index(row, 0);
        // The model keeps the full text; the line is shortened when it is painted, so copying or
        // reading the data loses nothing.
        EXPECT_THAT(index.data().toString().toStdString(),
                    ::testing::EndsWith(guids[static_cast<size_t>(row)] + ")   (Uploaded)"));
        // The marks are placed inside this rectangle and not the raw row, because the row alone
        // doesn't say how much of it the view has in sight.
        const QRect marks = MatchMarkDelegate::MarkRow(View(), View()->visualRect(index));
        for (int at = 0; at < 3; ++at) {
            const QRect box = MatchMarkDelegate::MarkRect(marks, at, 3);
            // Also guards the loops below, which would otherwise read pixels outside the picture.
            ASSERT_TRUE(port.contains(box)) << "mark " << at << " at x " << box.x() << ".." << box.right()
                                            << ", the viewport is " << port.width() << " wide";
            // Something is painted there: the mark, not the bare row.
            std::set<QRgb> colours;
            for (int y = box.top(); y <= box.bottom(); ++y) {
                for (int x = box.left(); x <= box.right(); ++x) {
                    colours.insert(picture.pixel(x, y));
                }
            }
            // A plain background gives one colour, so three or more mean that a sign was drawn
            // over it.
            EXPECT_GT(colours.size(), 2u) << "mark " << at;
        }
    }

    // Pointing at the elided text shows the whole line.
    const QRect first = View()->visualRect(View()->model()->index(0, 0));
    // Twenty pixels from the left edge is over the text and well away from the marks at the right
    // end.
    const QPoint onText(first.left() + 20, first.center().y());
    QHelpEvent help(QEvent::ToolTip, onText, View()->viewport()->mapToGlobal(onText));
    // Sending the event directly skips the delay that the pointer would have to rest for.
    QApplication::sendEvent(View()->viewport(), &help);
    ProcessPending();
    // The full line comes first, followed by a line break and then the storages' own lines.
    EXPECT_THAT(QToolTip::text().toStdString(),
                ::testing::StartsWith("2023-11-14 22:13:20 : 2 - 1 (" + guids[0] + ")   (Uploaded)\n"));
    // The tooltip belongs to the whole application, so it is hidden here and doesn't stay for the
    // next test.
    QToolTip::hideText();
}

TEST(ElidedMatchLineTest, TheGuidGivesWayAndTheRestStaysWhole)
{
    const QFontMetrics metrics(QApplication::font());
    const QString guid = "4E3B21A08C7D4F5E9A1B2C3D4E5F6A7B";
    const QString head = "2023-11-14 22:13:20 : 2 - 1 (";
    const QString tail = ")   (1 of 3 stored)";
    const QString line = head + guid + tail;
    const int whole = metrics.horizontalAdvance(line);
    // The width of everything except the GUID, which is the least room in which the line's head
    // and tail can stay whole.
    const int rest = metrics.horizontalAdvance(head + tail);

    // A line that fits exactly must come back unchanged; shortening starts below this width, not
    // at it.
    EXPECT_EQ(ElidedMatchLine(line, guid, metrics, whole), line);

    // Room for about half of the GUID: its beginning and end must both survive, as they are what
    // tells two matches apart, and the ellipsis goes in the middle.
    const QString shorter = ElidedMatchLine(line, guid, metrics, rest + metrics.horizontalAdvance(guid) / 2);
    EXPECT_TRUE(shorter.startsWith(head + "4E3")) << shorter.toStdString();
    EXPECT_TRUE(shorter.endsWith("A7B" + tail)) << shorter.toStdString();
    EXPECT_TRUE(shorter.contains(QStringLiteral("…"))) << shorter.toStdString();
    // The ellipsis takes room too, so the result is measured again against the limit.
    EXPECT_LE(metrics.horizontalAdvance(shorter), rest + metrics.horizontalAdvance(guid) / 2);

    // Narrower than the line without its GUID: only then is the end cut.
    const QString cut = ElidedMatchLine(line, guid, metrics, rest / 2);
    // At half the width of head and tail there is no place left for the GUID, and the start of the
    // line, the date, is what stays.
    EXPECT_TRUE(cut.startsWith("2023-")) << cut.toStdString();
    EXPECT_TRUE(cut.endsWith(QStringLiteral("…"))) << cut.toStdString();
    EXPECT_LE(metrics.horizontalAdvance(cut), rest / 2);
}

TEST_F(MatchListTest, MenuActionsOpenTheLinkOrFolderAndDisabledOnesSayWhy)
{
    ShowEveryState();

    QMenu* menu = OpenMenuOfRow(0);
    ASSERT_NE(menu, nullptr);
    ScreenshotWithPopup(&ui.Window(), menu, "main_match_menu");
    // Zandor never had the replay: nothing to open there, and the entry says why.
    QAction* zandor = ActionNamed(menu, "Open in Zandor");
    ASSERT_NE(zandor, nullptr);
    EXPECT_FALSE(zandor->isEnabled());
    // A disabled entry gives its reason in the tooltip, so the user learns why it can't be chosen.
    EXPECT_EQ(zandor->toolTip().toStdString(), "Not sent to Zandor yet");
    QAction* retry = ActionNamed(menu, "Retry");
    ASSERT_NE(retry, nullptr);
    // M0 is stored twice and was never sent to the third storage. Never sent isn't a failure, so
    // there is nothing to retry.
    EXPECT_FALSE(retry->isEnabled());
    EXPECT_EQ(retry->toolTip().toStdString(), "Only a replay that failed or was refused can be sent again");
    // The pointer turns null when the menu is destroyed, so the test can see that without touching
    // a dead object. The plain pointer must not be used after the choice, which is why a new menu
    // is opened below.
    const QPointer<QMenu> chosen(menu);
    Choose(menu, "Open in Ballchasing");
    // The page isn't opened within the click itself, so events are handled until the launcher has
    // it.
    ProcessUntil("the replay's page to be opened", [&] { return !ui.launcher->Opened().empty(); });
    // Choosing closes the menu, which goes with it.
    EXPECT_TRUE(chosen.isNull());

    menu = OpenMenuOfRow(0);
    ASSERT_NE(menu, nullptr);
    Choose(menu, "Show in folder");
    ProcessUntil("the replay's folder to be opened", [&] { return ui.launcher->Opened().size() == 2; });
    // The folder comes from the history's link to M0.replay, with the file name dropped.
    EXPECT_THAT(ui.launcher->Opened(), ElementsAre("link http://127.0.0.1:9/replay/m0", "folder " + folder.string()));

    // Two web storages: "Copy link" asks which one.
    menu = OpenMenuOfRow(1);
    ASSERT_NE(menu, nullptr);
    // Entries in the "Copy link" submenu carry the storage's bare name, which sets them apart from
    // "Open in Ballchasing".
    QAction* copyBallchasing = ActionNamed(menu, "Ballchasing");
    ASSERT_NE(copyBallchasing, nullptr);
    ASSERT_TRUE(copyBallchasing->isEnabled());
    QAction* copyZandor = ActionNamed(menu, "Zandor");
    ASSERT_NE(copyZandor, nullptr);
    EXPECT_FALSE(copyZandor->isEnabled());
    // M1 is still waiting for this storage, so the tooltip passes on the reason recorded in the
    // history.
    EXPECT_EQ(copyZandor->toolTip().toStdString(),
              "Not in Zandor: upload quota reached (20 per day); next try at 09:30");
    // Triggered directly, since Choose refuses entries of a submenu. The menu stays open and
    // serves the next choice.
    copyBallchasing->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "http://127.0.0.1:9/replay/m1");
    // Stored by an older version: the folder is the storage's own.
    Choose(menu, "Show in folder");
    ProcessUntil("the storage's own folder to be opened", [&] { return ui.launcher->Opened().size() == 3; });
    // M1 is in the folder's cache without a link, so the storage's configured folder is opened.
    EXPECT_EQ(ui.launcher->Opened().back(), "folder " + folder.string());
}

TEST_F(MatchListTest, RetryOfAFailedReplayAsksTheCoreForThatReplayAlone)
{
    ShowEveryState();
    std::vector<upload::ReplayDone> asked;
    const Subscription asking = ui.Gui().EventManager.Subscribe(
        std::string(kRetryReplay),
        [&](const Payload& payload) {
            // The pointer form of any_cast gives null for another type instead of throwing, so a
            // wrong payload ends as an empty list and fails the size check below.
            if (const auto* replay = std::any_cast<upload::ReplayDone>(&payload)) {
                asked.push_back(*replay);
            }
        },
        true);

    QMenu* menu = OpenMenuOfRow(2);
    ASSERT_NE(menu, nullptr);
    // Names the storages that failed or refused and leaves out the folder, which holds the replay.
    // The order isn't that of the records, where Ballchasing came first.
    EXPECT_EQ(ActionNamed(menu, "Retry")->toolTip().toStdString(), "Send this replay again to Zandor, Ballchasing");
    Choose(menu, "Retry");
    // Read with no further waiting, so the request has to be published by the time Choose returns.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].account, 0);
    EXPECT_EQ(asked[0].matchGuid, "M2");
    // Asking for a retry must open neither a page nor a folder.
    EXPECT_TRUE(ui.launcher->Opened().empty());
}

TEST_F(MatchListTest, AStoredReplayChangesItsRowAloneAndTheListKeepsSelectionScrollAndMenu)
{
    // Forty rows don't fit a window of this height, so the list has a scroll position that could
    // be lost.
    SetMatches(40);
    ui.Window().resize(450, 400);
    ui.Window().UpdateState();
    W().matchHistory->SetOpen(true);
    ProcessPending();
    int resets = 0;
    std::vector<int> changedRows;
    // A reset would drop the selection, the current row and the scroll position, so resets are
    // counted apart from changes to single rows.
    QObject::connect(View()->model(), &QAbstractItemModel::modelAboutToBeReset, [&] { ++resets; });
    QObject::connect(
        View()->model(), &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex& to) {
            // The signal gives a range with both ends included, which is spread into single rows
            // so a change that is too wide shows up.
            for (int row = from.row(); row <= to.row(); ++row) {
                changedRows.push_back(row);
            }
        });

    QMenu* menu = OpenMenuOfRow(30);
    ASSERT_NE(menu, nullptr);
    const int scroll = View()->verticalScrollBar()->value();
    // At zero the later comparison would prove nothing, since a list that jumped to the top would
    // have the same value.
    ASSERT_GT(scroll, 0);

    // The run stores M30 in Ballchasing and marks it uploaded; the core tells the window.
    Record(Fate("M30", "Ballchasing", ReplayState::Stored, "http://127.0.0.1:9/replay/m30"));
    account->AddToMatchHistory("M30");
    // Goes through the interface that the core uses, so the test takes the same path as a real
    // run.
    shell::WindowPort& port = ui.Window();
    port.ReplayChanged(upload::ReplayDone{0, "M30"});
    ProcessPending();

    EXPECT_EQ(resets, 0);
    // Exactly one change for exactly one row: a repeated signal or a neighbouring row would fail
    // as well.
    EXPECT_THAT(changedRows, ElementsAre(30));
    EXPECT_EQ(MarksOfRow(30).at("Ballchasing"), "stored");
    // Thirty steps of 600 seconds are 18000 seconds, five hours before 22:13:20.
    EXPECT_EQ(testing::Rows(View())[30], "2023-11-14 17:13:20 : 2 - 1 (M30)   (1 of 3 stored)");
    EXPECT_EQ(View()->currentIndex().row(), 30);
    EXPECT_TRUE(View()->selectionModel()->isRowSelected(30, {}));
    EXPECT_EQ(View()->verticalScrollBar()->value(), scroll);
    // The same menu object and not merely some menu: a rebuilt one would close under the user's
    // pointer.
    EXPECT_EQ(ui.Gui().MatchMenu(), menu);
    EXPECT_TRUE(menu->isVisible());

    // The refresh at the end of the run finds the same matches: nothing moves either.
    port.UpdateState();
    ProcessPending();
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(View()->currentIndex().row(), 30);
    EXPECT_EQ(View()->verticalScrollBar()->value(), scroll);
    EXPECT_TRUE(menu->isVisible());
    // Closed before the list is rebuilt, since the next step is about the current row alone.
    menu->close();

    // A new match arrives at the top: the list is rebuilt, and the user's match stays the current one.
    auto matches = account->Player->History();
    // Ten minutes newer than M0 and put first, so every other match moves down a row and M30 goes
    // from row 30 to row 31.
    matches.insert(matches.begin(), Entry("NEW", kAt + 600));
    account->Player->MatchHistory = matches;
    port.UpdateState();
    ProcessPending();
    // The count has been zero so far, so this one reset comes from the new match.
    EXPECT_EQ(resets, 1);
    ASSERT_TRUE(View()->currentIndex().isValid());
    // Checked by GUID, because the row number has changed. A model reset clears the view's current
    // index, so the window has to find the match again.
    EXPECT_EQ(View()->currentIndex().data(MatchHistoryModel::GuidRole).toString().toStdString(), "M30");
}

TEST_F(MatchListTest, TheMenuOpensFromTheMouseTheMenuKeyAndActivation)
{
    ShowEveryState();
    // The pointer's context menu is for the row under it.
    const QPoint onRow = View()->visualRect(View()->model()->index(1, 0)).center();
    // The event is built by hand with both the local and the global position, the way a right
    // click would deliver it.
    QContextMenuEvent click(QContextMenuEvent::Mouse, onRow, View()->viewport()->mapToGlobal(onRow));
    QApplication::sendEvent(View()->viewport(), &click);
    ProcessPending();
    ASSERT_NE(ui.Gui().MatchMenu(), nullptr);
    // M1's link is where Ballchasing already had it.
    ASSERT_NE(ActionNamed(ui.Gui().MatchMenu(), "Open in Ballchasing"), nullptr);
    // An entry that can be opened shows its link as the tooltip, where a disabled one shows a
    // reason.
    EXPECT_EQ(ActionNamed(ui.Gui().MatchMenu(), "Open in Ballchasing")->toolTip().toStdString(),
              "http://127.0.0.1:9/replay/m1");
    ui.Gui().MatchMenu()->close();
    // Lets the closed menu go away before the next one is asked for, so the following checks see a
    // new menu.
    ProcessPending();

    // The Menu key's is for the current row.
    View()->setFocus();
    // Moves to a row other than the one right-clicked before, so a menu that still belonged to the
    // old row would be noticed.
    View()->setCurrentIndex(View()->model()->index(2, 0));
    QTest::keyClick(View(), Qt::Key_Menu);
    ProcessPending();
    QMenu* menu = ui.Gui().MatchMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());
    ASSERT_NE(ActionNamed(menu, "Retry"), nullptr);
    // Retry is enabled because M2 has a failed and a refused mark; M1, from the step before, has
    // neither.
    EXPECT_TRUE(ActionNamed(menu, "Retry")->isEnabled());
    menu->close();
    ProcessPending();

    // Activating the row (Enter) offers the same menu.
    QTest::keyClick(View(), Qt::Key_Return);
    ProcessPending();
    ASSERT_NE(ui.Gui().MatchMenu(), nullptr);
    EXPECT_TRUE(ui.Gui().MatchMenu()->isVisible());
    // M2, the failed one, is the current row: its menu offers Retry.
    EXPECT_TRUE(ActionNamed(ui.Gui().MatchMenu(), "Retry")->isEnabled());
    ui.Gui().MatchMenu()->close();
}

TEST_F(MatchListTest, TheStatusLineSaysWhatTheLastRunDid)
{
    ShowEveryState();
    shell::WindowPort& port = ui.Window();
    // Follows a run in order: progress, then -1 for its end, then the report. The -1 leaves a
    // plain time in the status line, which the report has to replace.
    port.UpdateUploadProgress(0.5);
    port.UpdateUploadProgress(-1);
    port.ShowRunReport(Report(3, {Trouble{"Ballchasing", 1, "invalid API key"}}));
    EXPECT_EQ(W().uploadStatus->text().toStdString(),
              "Last upload: 14:02, 3 stored, 1 failed (Ballchasing: invalid API key)");
    // The tooltip spells out the failure in a full sentence, in the singular for one replay.
    EXPECT_EQ(W().uploadStatus->toolTip().toStdString(),
              "1 replay could not be stored in Ballchasing: invalid API key");
    // The report must not bring back the bar that the -1 has hidden.
    EXPECT_FALSE(W().uploadProgress->isVisible());
    Screenshot(&ui.Window(), "main_run_report");
}

} // namespace
} // namespace orbisend::ui
