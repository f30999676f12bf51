/*
 * Draws the main window's content: a fixed header over the sign-in view or the player view,
 * depending on the selected account. UpdateState is the hub: it reads the account manager, builds
 * the needed view on first use and refills labels and match list, while ReplayChanged renews a
 * single row where it can. Pointers in widgets stay null until their view is built, and run news
 * that comes earlier waits in pendingNews for ensurePlayerView. Slow work runs on one TaskRunner
 * with its results coming back through the UI queue; upload and retry clicks leave as events.
 */
#include "ui/gui.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QClipboard>
#include <QDateTime>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/browser/browser.h"
#include "core/common/logger.h"
#include "core/config/app_config.h"
#include "core/manager/account_manager.h"
#include "core/manager/supervisor.h"
#include "core/upload/upload_cache.h"
#include "ui/account_settings.h"
#include "ui/behavior_settings.h"
#include "ui/collapsible_section.h"
#include "ui/dialogs.h"
#include "ui/look.h"
#include "ui/popup.h"
#include "ui/progress_view.h"
#include "ui/storage_settings.h"
#include "ui/tasks.h"

namespace orbisend::ui {

namespace {

constexpr int kProgressSteps = 1000;

QString fromStd(const std::string& text) { return QString::fromStdString(text); }

// "Game log: <folder>" or "Game log not found"; the tooltip tells where the program looked.
void ShowGameLog(QLabel* label, const manager::LogFolderSearch& search)
{
    // Keeps the tooltip short: with 15 places searched it lists 12 and adds "and 3 more".
    constexpr std::size_t kPlacesShown = 12;
    QStringList tip;
    if (search.folders.empty()) {
        label->setText(QObject::tr("Game log not found"));
    } else {
        // The label has room for the first folder; the tooltip lists them all.
        label->setText(QObject::tr("Game log: %1").arg(fromStd(search.folders.front())));
        tip << QObject::tr("Following:");
        for (const auto& folder : search.folders) {
            tip << fromStd(folder);
        }
    }
    tip << QObject::tr("Looked in:");
    for (std::size_t i = 0; i < search.lookedIn.size() && i < kPlacesShown; ++i) {
        tip << fromStd(search.lookedIn[i]);
    }
    if (search.lookedIn.size() > kPlacesShown) {
        tip << QObject::tr("and %1 more").arg(search.lookedIn.size() - kPlacesShown);
    }
    label->setToolTip(tip.join('\n'));
}

std::vector<std::string> storageNames(const config::AppConfig& appConfig)
{
    std::vector<std::string> names;
    for (const config::StoragePtr& storage : appConfig.StorageSettings.Get()) {
        names.push_back(storage->Name);
    }
    return names;
}

} // namespace

// --- Pure helpers ---

std::optional<std::chrono::system_clock::time_point> LastUploadAt(const std::vector<std::string>& names,
                                                                  std::string_view uploadedFile)
{
    // Stays empty when no storage yields a time, which lastUploadStatusText turns into "Never".
    std::optional<std::chrono::system_clock::time_point> latest;
    for (const std::string& name : names) {
        // The cache's own file-name rule, so storage names that are encoded on disk are found.
        const auto when = upload::CacheFileTime(upload::cachePath(uploadedFile, name));
        // Keeps the newest time: 10:00, none and 12:30 give 12:30.
        if (when && (!latest || *when > *latest)) {
            latest = when;
        }
    }
    return latest;
}

// --- The window ---

GUI::GUI(QMainWindow* mainWindow,
         const QString& version,
         config::AppConfig& config,
         manager::AccountManager& manager,
         manager::RLSupervisor& supervisor,
         ClipboardAccessor clipboardAccessor,
         GUIOptions guiOptions)
    : QWidget(mainWindow)
    , EventManager(guiOptions.uiQueue ? guiOptions.uiQueue : ProcessUiQueue())
    , window(mainWindow)
    , appConfig(config)
    , accountManager(manager)
    , rlSupervisor(supervisor)
    , clipboard(std::move(clipboardAccessor))
    , options(std::move(guiOptions))
{
    FuncDebug();
    setObjectName("gui");
    // EventManager was given the fallback queue in the initialiser list, but options still holds
    // the null it came with. The task runner and the storage popup take their queue from here, so
    // it has to be filled in as well.
    if (!options.uiQueue) {
        options.uiQueue = ProcessUiQueue();
    }
    if (!clipboard) {
        // Looked up at each use rather than once at the start.
        clipboard = [] { return QGuiApplication::clipboard(); };
    }
    // Each empty hook gets its default here, so later code can pass it on or call it without a
    // check.
    if (!options.clearBrowserSession) {
        options.clearBrowserSession = [] { ClearBrowserSession(); };
    }
    if (!options.openLink) {
        options.openLink = [](const std::string& url) { OpenBrowser(url); };
    }
    if (!options.openFolder) {
        options.openFolder = [](const std::string& folder) { OpenFolder(folder); };
    }
    // Has to exist before the UpdateState at the end, which may build the sign-in view and
    // dereferences the runner for it.
    tasks = std::make_unique<TaskRunner>(options.uiQueue);

    // Creates the three buttons connected below and the banner that UpdateState shows or hides, so
    // it comes before both.
    QWidget* header = createHeader(version);

    // The settings popups are built at their first press, then live as long as the content and are reused:
    // most starts never open them, and their forms would otherwise be held for the whole session.
    connect(widgets.accountButton, &QToolButton::clicked, this, [this] { AccountPopup()->Show(); });
    connect(widgets.storageButton, &QToolButton::clicked, this, [this] { StoragePopup()->Show(); });
    connect(widgets.settingsButton, &QToolButton::clicked, this, [this] { BehaviorPopup()->Show(); });

    // The sign-in view and the player view go over the trailing stretch when each is first needed.
    views = new QVBoxLayout;
    views->setContentsMargins(0, 0, 0, 0);
    views->addStretch(0);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(header);
    layout->addLayout(views, 1);

    // Without a window the widget stands on its own, and the dialogs use it as their parent
    // instead.
    if (window != nullptr) {
        window->setCentralWidget(this);
        window->resize(450, 400);
    }
    // Last, because it builds the view for the selected account and needs the header, the runner
    // and the views layout in place.
    UpdateState();
}

// The order counts: tasks are told to stop, the runner goes, and the popups follow. A popup that
// was never opened has a null pointer and is skipped.
GUI::~GUI()
{
    FuncDebug();
    StopTasks();
    // The runner joins the tasks; their results, still queued, find no window and are dropped.
    tasks.reset();
    // The popups lie over the window but belong to the content: they work with the same managers, and
    // the account popup's deletions ran on the runner just gone.
    if (accountPopup != nullptr) {
        delete accountPopup->Frame();
    }
    if (storagePopup != nullptr) {
        delete storagePopup->Frame();
    }
    if (behaviorPopup != nullptr) {
        delete behaviorPopup->Frame();
    }
}

// Builds the popup on the first call and returns the same one afterwards. It borrows this window's
// runner instead of having its own.
AccountSettingsPopup* GUI::AccountPopup()
{
    if (accountPopup == nullptr) {
        accountPopup = NewAccountSettingsPopup(NewPopup(tr("Account Settings"), window, appConfig, &accountManager),
                                               tasks.get());
    }
    return accountPopup;
}

// Built once like the account popup, but given the UI queue and the account check in place of the
// runner.
StorageSettingsPopup* GUI::StoragePopup()
{
    if (storagePopup == nullptr) {
        storagePopup = NewStorageSettingsPopup(NewPopup(tr("Storage Settings"), window, appConfig, &accountManager),
                                               {.uiQueue = options.uiQueue, .checkAccount = options.checkAccount});
    }
    return storagePopup;
}

BehaviorSettingPopup* GUI::BehaviorPopup()
{
    if (behaviorPopup == nullptr) {
        behaviorPopup =
            NewBehaviorSettingPopup(NewPopup(tr("Behavior Settings"), window, appConfig, &accountManager));
    }
    return behaviorPopup;
}

QWidget* GUI::createHeader(const QString& version)
{
    auto* header = new QWidget(this);
    auto* column = new QVBoxLayout(header);
    column->setContentsMargins(0, 0, 0, 0);

    // Two layers on one area: the centred title, and the buttons at the right end of the same row.
    widgets.welcome = PlainLabel(tr("Welcome to Orbisend! (") + version + ")", header);
    widgets.welcome->setObjectName("welcomeLabel");
    widgets.welcome->setAlignment(Qt::AlignCenter);
    SetBold(widgets.welcome);

    // The buttons show just an icon, so the name serves both as tooltip and as the text for screen
    // readers.
    auto makeButton = [header](IconRole role, const QString& name, const char* objectName) {
        auto* button = new QToolButton(header);
        button->setObjectName(objectName);
        button->setIcon(RoleIcon(role));
        button->setIconSize(QSize(20, 20));
        button->setToolTip(name);
        button->setAccessibleName(name);
        SetEmphasis(button, Emphasis::Low);
        return button;
    };
    widgets.accountButton = makeButton(IconRole::Account, tr("Account Settings"), "accountButton");
    widgets.storageButton = makeButton(IconRole::Storage, tr("Storage Settings"), "storageButton");
    widgets.settingsButton = makeButton(IconRole::Settings, tr("Behavior Settings"), "settingsButton");
    // Created after the label on purpose: later siblings lie on top, so the label filling the same
    // grid cell does not take the clicks.
    auto* buttons = new QWidget(header);
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->addStretch(1);
    buttonRow->addWidget(widgets.accountButton);
    buttonRow->addWidget(widgets.storageButton);
    buttonRow->addWidget(widgets.settingsButton);

    auto* titleRow = new QGridLayout;
    titleRow->addWidget(widgets.welcome, 0, 0);
    titleRow->addWidget(buttons, 0, 0);
    column->addLayout(titleRow);

    auto* description = PlainLabel(
        tr("This program will fetch your Rocket League match history and upload replays to any website you want."),
        header);
    description->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    // Wrapped, so that the sentence never makes the window wider than its 450 pixels.
    description->setWordWrap(true);
    column->addWidget(description);
    column->addWidget(HorizontalSeparator(header));

    // UpdateState sets its visibility from the supervisor's last known state.
    widgets.rlDetectedLabel = Banner(tr("⚠️ Rocket League instance detected"), header);
    widgets.rlDetectedLabel->setObjectName("rlDetectedLabel");
    column->addWidget(widgets.rlDetectedLabel);
    return header;
}

// Builds the player view and fills its pointers in widgets; ensurePlayerView calls it once. Other
// methods test playerBox, uploadStatus, connectedLabel or matchHistoryModel for null to learn
// whether the view exists, so these must not be set anywhere earlier.
QWidget* GUI::createPlayerUI()
{
    auto* box = new QWidget(this);
    box->setObjectName("playerBox");
    widgets.playerBox = box;

    widgets.connectedLabel = PlainLabel({}, box);
    widgets.connectedLabel->setObjectName("connectedLabel");
    widgets.disconnectButton = new QPushButton(tr("Disconnect"), box);
    widgets.disconnectButton->setObjectName("disconnectButton");
    widgets.clearCacheButton = new QPushButton(tr("Clear Match History Cache"), box);
    widgets.clearCacheButton->setObjectName("clearCacheButton");
    widgets.uploadButton = new QPushButton(tr("Upload Now"), box);
    widgets.uploadButton->setObjectName("uploadButton");
    SetEmphasis(widgets.uploadButton, Emphasis::Primary);
    // The connection line over the actions: side by side they would not fit the window's width.
    widgets.connectedLabel->setWordWrap(true);
    auto* group = new QHBoxLayout;
    group->setSpacing(4);
    group->addStretch(1);
    group->addWidget(widgets.disconnectButton);
    group->addWidget(widgets.clearCacheButton);
    group->addWidget(widgets.uploadButton);
    auto* top = new QVBoxLayout;
    top->addWidget(widgets.connectedLabel);
    top->addLayout(group);

    widgets.rlConnectedWarning = Banner(tr("⚠️ The player could be connected or unused during the last check.\n"
                                           "No refresh will be done for this player while 'No Upload if Online' "
                                           "is checked."),
                                        box);
    widgets.rlConnectedWarning->setObjectName("rlConnectedWarning");

    // Starts with the time found in the upload caches; a run's report or progress replaces it
    // later.
    widgets.uploadStatus = PlainLabel(lastUploadStatusText(), box);
    widgets.uploadStatus->setObjectName("uploadStatus");
    // A run's summary with a service's reason can be longer than the window is wide.
    widgets.uploadStatus->setWordWrap(true);
    widgets.uploadProgress = new QProgressBar(box);
    widgets.uploadProgress->setObjectName("uploadProgress");
    widgets.uploadProgress->setRange(0, kProgressSteps);
    widgets.uploadProgress->setValue(0);
    widgets.uploadProgress->hide();
    auto* statusRow = new QHBoxLayout;
    statusRow->addWidget(widgets.uploadStatus);
    statusRow->addWidget(widgets.uploadProgress, 1);

    matchHistoryModel = new MatchHistoryModel(this);
    // Passed on before the model gets its first records.
    matchHistoryModel->SetRetryQueued(options.retryQueued);
    auto* matchList = new MatchListView(box);
    widgets.matchHistoryList = matchList;
    matchList->setObjectName("matchHistoryList");
    matchList->setModel(matchHistoryModel);
    matchList->setItemDelegate(new MatchMarkDelegate(matchList));
    matchList->setUniformItemSizes(true);
    // Rows elide their text to the view's width and keep their marks at its edge: nothing to scroll sideways.
    matchList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    matchList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    matchList->setSelectionMode(QAbstractItemView::SingleSelection);
    connect(matchList, &MatchListView::menuRequested, this, &GUI::OpenMatchMenu);
    // Activating a row opens the same menu as a context request, at the row's lower left corner.
    // visualRect is in viewport coordinates, so the mapping goes through the viewport and not the
    // list.
    connect(matchList, &QAbstractItemView::activated, this, [this, matchList](const QModelIndex& index) {
        OpenMatchMenu(index, matchList->viewport()->mapToGlobal(matchList->visualRect(index).bottomLeft()));
    });
    widgets.matchHistory = new CollapsibleSection(tr("Match History"), widgets.matchHistoryList, box);
    widgets.matchHistory->setObjectName("matchHistory");
    widgets.matchHistory->SetOpen(false);

    // The records are read only while the view shows, from the history the uploads keep.
    progressView = new ProgressView(
        [this] {
            // Asked anew at each read, so the view follows a change of selection. No selected
            // account, no player, no ID or no history gives an empty list.
            const auto selected = accountManager.GetSelected();
            const auto id = selected && selected->Player ? selected->Player->ID() : std::nullopt;
            return options.history && id ? upload::MatchRecordsOf(*options.history, id->String())
                                         : std::vector<upload::MatchRecord>{};
        },
        box);
    connect(progressView, &ProgressView::matchActivated, this, &GUI::SelectMatch);
    auto* progress = new CollapsibleSection(tr("Progress"), progressView, box);
    progress->setObjectName("progress");

    widgets.gameLogLabel = PlainLabel({}, box);
    widgets.gameLogLabel->setObjectName("gameLogLabel");
    // A long folder must not widen the window: the label takes the width it gets, the tooltip has the rest.
    widgets.gameLogLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(top);
    layout->addWidget(widgets.rlConnectedWarning);
    layout->addLayout(statusRow);
    layout->addWidget(widgets.gameLogLabel);
    layout->addWidget(widgets.matchHistory, 1);
    layout->addWidget(progress, 1);
    layout->addStretch(0);
    // Open sections share the height; closed ones sit one under the other at the top, the rest left empty
    // below them rather than between them.
    const int trailing = layout->count() - 1;
    const auto placeSections = [layout, trailing, history = widgets.matchHistory, progress] {
        // With the history open and progress closed the factors are 1, 0 and 0 for the stretch;
        // with both closed they are 0, 0 and 1.
        layout->setStretchFactor(history, history->IsOpen() ? 1 : 0);
        layout->setStretchFactor(progress, progress->IsOpen() ? 1 : 0);
        layout->setStretch(trailing, history->IsOpen() || progress->IsOpen() ? 0 : 1);
    };
    // The header already holds its new checked state when toggled fires, so IsOpen gives the new
    // answer here.
    connect(widgets.matchHistory->Header(), &QToolButton::toggled, this, placeSections);
    connect(progress->Header(), &QToolButton::toggled, this, placeSections);
    // Covers the starting state, for which no toggled signal comes.
    placeSections();

    // The upload itself is not started here: the click is passed on as an event.
    connect(
        widgets.uploadButton, &QPushButton::clicked, this, [this] { EventManager.Notify(std::string(kClickUpload)); });
    connect(widgets.disconnectButton, &QPushButton::clicked, this, &GUI::onDisconnect);
    connect(widgets.clearCacheButton, &QPushButton::clicked, this, &GUI::onClearCache);
    return box;
}

// --- State ---

bool GUI::ensureSignInView()
{
    // The result tells whether the view was built by this call, so that Parts knows if a refresh
    // is due.
    if (signInView != nullptr) {
        return false;
    }
    FuncDebug();
    signInView = new SignInView(widgets,
                                appConfig,
                                accountManager,
                                *tasks,
                                clipboard,
                                options.deviceBrowserDelay,
                                options.clearBrowserSession,
                                this);
    // A finished sign-in refreshes the window, which switches it over to the player view.
    connect(signInView, &SignInView::accountSignedIn, this, &GUI::UpdateState);
    // Hidden until UpdateState decides, so that building it from Parts does not show it to a
    // signed-in user.
    signInView->hide();
    // Index 0 keeps it above the player view, whichever of the two was built first.
    views->insertWidget(0, signInView);
    return true;
}

bool GUI::ensurePlayerView()
{
    if (widgets.playerBox != nullptr) {
        return false;
    }
    FuncDebug();
    QWidget* player = createPlayerUI();
    player->hide();
    // Under the sign-in view when there is one, over the trailing stretch.
    views->insertWidget(views->count() - 1, player, 1);
    // Shows run news that came before the view existed. It has to follow createPlayerUI, or the
    // calls would find no status label and store the news again; the exchange empties the store,
    // so the news is shown once.
    std::exchange(pendingNews, {}).ShowIn(*this);
    return true;
}

void RunNews::ShowIn(GUI& gui) const
{
    // Progress comes second, so when both are held its text replaces that of the report.
    if (report) {
        gui.ShowRunReport(*report);
    }
    if (progress) {
        gui.UpdateUploadProgress(progress->first, progress->second);
    }
}

const GUI::Widgets& GUI::Parts()
{
    // Both results are taken before the test: joined directly with ||, a newly built sign-in view
    // would keep the player view from being built.
    const bool signInBuilt = ensureSignInView();
    const bool playerBuilt = ensurePlayerView();
    if (signInBuilt || playerBuilt) {
        UpdateState();
    }
    return widgets;
}

QStringList GUI::MatchHistoryData()
{
    // Called for its effect: it builds the player view, without which the model pointer may be
    // null.
    Parts();
    return matchHistoryModel->Lines();
}

MatchHistoryModel* GUI::MatchModel()
{
    Parts();
    return matchHistoryModel;
}

ProgressView* GUI::Progress()
{
    Parts();
    return progressView;
}

// Brings the window in line with the selected account and may be called again at any time on the
// UI thread. It shows one view and hides the other, building just the one it needs, and rebuilds
// the match list from the player's history.
void GUI::UpdateState()
{
    FuncDebug();
    const auto selected = accountManager.GetSelected();
    const bool signedIn = selected && selected->Player && selected->Player->SignedIn();
    widgets.rlDetectedLabel->setVisible(rlSupervisor.LastRLRunningState());
    // Only the view that shows is built, then kept: a returning player's window starts without the sign-in
    // rows, a new user's without the player view.
    if (signedIn) {
        ensurePlayerView();
    } else {
        ensureSignInView();
    }
    if (signInView != nullptr) {
        // -1 stands for no selected account.
        signInView->ShowAccount(selected ? selected->Id() : -1);
        signInView->setVisible(!signedIn);
    }
    // Nobody is signed in and the player view was never needed, so there is nothing more to fill.
    if (widgets.playerBox == nullptr) {
        return;
    }
    RefreshConnectedAccount();
    ShowGameLog(widgets.gameLogLabel, rlSupervisor.LogSearch());

    if (signedIn) {
        widgets.playerBox->show();
        // The banner explains why refreshes are held back, so it needs both the online finding and
        // the setting that acts on it.
        widgets.rlConnectedWarning->setVisible(selected->Player->LastCheckOnline.load()
                                               && appConfig.BehaviorConfig.NoUploadOnline.Get());
        const std::vector<std::string> uploaded = selected->HistorySended();
        const config::StorageList storages = appConfig.StorageSettings.Get();
        // Collected once for the whole list and then handed to RecordOf for each match.
        const auto cached = CachedGuids(storages, appConfig.Files().UploadedFile);
        std::vector<MatchRecord> records;
        for (const psyclient::MatchEntry& entry : selected->Player->History()) {
            records.push_back(RecordOf(selected->Id(), entry, uploaded, storages, cached, options.history.get()));
        }
        ShowMatches(*widgets.matchHistoryList, *matchHistoryModel, std::move(records));
        progressView->Refresh();
    } else {
        widgets.playerBox->hide();
        widgets.rlConnectedWarning->hide();
        // Emptied as well as hidden, so that no rows of the former account are left behind.
        ShowMatches(*widgets.matchHistoryList, *matchHistoryModel, {});
    }
}

// Renews the row of one replay instead of rebuilding the list. A replay of an account that is not
// selected, or no longer signed in, is ignored, since the list will be rebuilt by UpdateState when
// it shows that account.
void GUI::ReplayChanged(const upload::ReplayDone& replay)
{
    FuncDebug();
    const auto selected = accountManager.GetSelected();
    if (matchHistoryModel == nullptr || !selected || selected->Id() != replay.account || !selected->Player
        || !selected->Player->SignedIn()) {
        return; // not the account the list shows, or no list yet
    }
    const int row = matchHistoryModel->RowOf(replay.matchGuid);
    const auto history = selected->Player->History();
    const auto entry = std::find_if(history.begin(), history.end(), [&](const psyclient::MatchEntry& e) {
        return e.Match.MatchGUID == replay.matchGuid;
    });
    // The list and the history can be out of step: the match has no row, is gone from the history,
    // or its row still belongs to another account. Any of these calls for a full rebuild.
    if (row < 0 || entry == history.end() || matchHistoryModel->Record(row).account != replay.account) {
        UpdateState(); // a match the list does not show yet
        return;
    }
    const config::StorageList storages = appConfig.StorageSettings.Get();
    matchHistoryModel->SetRecord(row,
                                 RecordOf(selected->Id(),
                                          *entry,
                                          selected->HistorySended(),
                                          storages,
                                          CachedGuids(storages, appConfig.Files().UploadedFile),
                                          options.history.get()));
}

// Returns false, changing nothing, when the list is not built or does not hold the match.
bool GUI::SelectMatch(const QString& matchGuid)
{
    if (matchHistoryModel == nullptr) {
        return false;
    }
    const int row = matchHistoryModel->RowOf(matchGuid.toStdString());
    if (row < 0) {
        return false;
    }
    // Opened before selecting and scrolling, because the list is hidden while its section is
    // closed.
    widgets.matchHistory->SetOpen(true);
    const QModelIndex index = matchHistoryModel->index(row);
    widgets.matchHistoryList->setCurrentIndex(index);
    widgets.matchHistoryList->scrollTo(index);
    return true;
}

void GUI::OpenMatchMenu(const QModelIndex& index, const QPoint& globalPos)
{
    FuncDebug();
    // An index of another model would give a row number that means nothing in this one.
    if (!index.isValid() || index.model() != matchHistoryModel) {
        return;
    }
    // A copy, so the menu keeps working on its match even if the list is rebuilt while it is open.
    const MatchRecord record = matchHistoryModel->Record(index.row());
    if (matchMenu && matchMenu->isVisible()) {
        // The window system may report the Menu key twice, as a key and as a context-menu request.
        if (matchMenu->property("guid").toString().toStdString() == record.guid) {
            // The menu for this match is already up, so the second report is dropped.
            return;
        }
        // A menu for a different match gives way to the new one.
        matchMenu->close();
    }
    MatchMenuActions actions;
    actions.openLink = [this](const std::string& url) {
        // The hook is copied into the task, so the worker thread does not reach into this object
        // for it.
        openInBackground([open = options.openLink, url] { open(url); });
    };
    actions.openFolder = [this](const std::string& folder) {
        openInBackground([open = options.openFolder, folder] { open(folder); });
    };
    actions.copy = [this](const QString& text) {
        // The hook may return null, in which case nothing is copied.
        if (QClipboard* board = clipboard ? clipboard() : nullptr) {
            board->setText(text);
        }
    };
    // Account and match are captured by value, so the retry concerns the match the menu was opened
    // for, whatever is selected by then.
    actions.retry = [this, account = record.account, guid = record.guid] {
        EventManager.Notify(std::string(kRetryReplay), upload::ReplayDone{account, guid});
    };
    matchMenu = NewMatchMenu(record, widgets.matchHistoryList, std::move(actions));
    // Remembered for the check above, which compares it when the next request comes.
    matchMenu->setProperty("guid", fromStd(record.guid));
    matchMenu->popup(globalPos);
}

// The callable runs on a worker thread and so must not touch widgets. The completion is empty
// because nothing in the window depends on the outcome.
void GUI::openInBackground(std::function<void()> open)
{
    // Starting the desktop's opener forks this process: kept off the UI thread like the sign-in pages.
    tasks->Start(
        this, [open = std::move(open)](std::stop_token) { open(); }, [] {});
}

// Makes one line from a finished run. With 3 stored and 2 failed at storage A for the reason
// "timeout", it reads "Last upload: 14:05, 3 stored, 2 failed (A: timeout)".
QString RunReportText(const upload::RunReport& report)
{
    QString text = QStringLiteral("Last upload: ")
                   + QDateTime::fromSecsSinceEpoch(report.finishedAt).toString(QStringLiteral("hh:mm"));
    QStringList parts;
    if (report.stored > 0) {
        parts << QString("%1 stored").arg(report.stored);
    }
    // Sums the replays over the whole list but names just the first storage and its reason, to
    // keep the line short. ShowRunReport puts the full list in the tooltip.
    const auto troubles = [&parts](const std::vector<upload::RunReport::Trouble>& list, const char* word) {
        int replays = 0;
        for (const auto& trouble : list) {
            replays += trouble.replays;
        }
        // Also catches an empty list, for which front() below would be undefined.
        if (replays == 0) {
            return;
        }
        const auto& first = list.front();
        // The two texts are filled in by a single arg call, so a storage name containing something
        // like "%3" is not taken for a placeholder.
        QString part = QString("%1 %2 (%3").arg(replays).arg(word, fromStd(first.storage));
        if (!first.reason.empty()) {
            part += ": " + fromStd(first.reason);
        }
        parts << part + ")";
    };
    troubles(report.failures, "failed");
    troubles(report.waiting, "waiting");
    return text + ", " + (parts.isEmpty() ? QStringLiteral("nothing new") : parts.join(", "));
}

void GUI::ShowRunReport(const upload::RunReport& report)
{
    FuncDebug();
    // No status label means the player view is not built yet; the report is kept until
    // ensurePlayerView shows it.
    if (widgets.uploadStatus == nullptr) {
        pendingNews.Heard(report);
        return;
    }
    widgets.uploadProgress->hide();
    widgets.uploadStatus->setText(RunReportText(report));
    // Has a line for each trouble of both kinds. After a run without any it is empty, which also
    // clears the tooltip of the run before.
    QStringList details;
    for (const auto& trouble : report.failures) {
        details << fromStd(upload::FailureMessage(trouble));
    }
    for (const auto& trouble : report.waiting) {
        details << QString("%1: %2 waiting (%3)")
                       .arg(fromStd(trouble.storage))
                       .arg(trouble.replays)
                       .arg(fromStd(trouble.reason));
    }
    widgets.uploadStatus->setToolTip(details.join('\n'));
}

void GUI::RefreshConnectedAccount()
{
    FuncDebug();
    if (widgets.connectedLabel == nullptr) {
        return;
    }
    const auto accounts = appConfig.AccountSettings.Get();
    // An entry without an account or player counts in the total but not as connected. With 2 of 3
    // signed in and the selected one named X, the label reads "Connected (2/3): X".
    const auto connected = std::count_if(accounts.begin(), accounts.end(), [](const auto& entry) {
        return entry.second && entry.second->Player && entry.second->Player->SignedIn();
    });
    QString text = QString("Connected (%1/%2)").arg(connected).arg(accounts.size());
    const auto selected = accountManager.GetSelected();
    if (selected && selected->Player && selected->Player->SignedIn()) {
        text += ": " + fromStd(selected->AccountName());
    }
    widgets.connectedLabel->setText(text);
}

void GUI::UpdateUploadProgress(double value) { UpdateUploadProgress(value, std::chrono::system_clock::now()); }

// Takes a fraction from 0 to 1, or exactly -1 for the end of a run. The time is passed in so that
// news held back in pendingNews can be shown with the moment it was heard.
void GUI::UpdateUploadProgress(double value, std::chrono::system_clock::time_point at)
{
    FuncDebug();
    if (widgets.uploadStatus == nullptr) {
        pendingNews.Heard(value, at);
        return;
    }
    // Tested before the clamp, which would turn the end mark into an empty bar.
    if (value == -1) {
        widgets.uploadProgress->hide();
        widgets.uploadStatus->setText("Last upload: " + LocalTimeText(at));
        return;
    }
    // Out-of-range values are pulled in, so 1.7 fills the bar at 1000 and -0.5 leaves it at 0. NaN
    // passes through clamp unchanged and has no defined rounding, so it is replaced first.
    const double fraction = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
    widgets.uploadProgress->setValue(static_cast<int>(std::lround(fraction * kProgressSteps)));
    widgets.uploadProgress->show();
    widgets.uploadStatus->setText("Uploading replays...");
}

// Asks the cache files of the currently configured storages on each call; nothing is remembered
// here.
std::optional<std::chrono::system_clock::time_point> GUI::lastUploadAt() const
{
    return LastUploadAt(storageNames(appConfig), appConfig.Files().UploadedFile);
}

QString GUI::lastUploadStatusText() const
{
    if (const auto when = lastUploadAt()) {
        return "Last upload: " + LocalTimeText(*when);
    }
    return "Last upload: Never";
}

// Tells running work to end. Both checks are needed: the sign-in view may never have been built,
// and the runner can already be gone.
void GUI::StopTasks()
{
    FuncDebug();
    if (signInView != nullptr) {
        signInView->ForgetDeviceWaits();
    }
    if (tasks) {
        tasks->StopAll();
    }
}

// True at once when there is no runner, else whether the tasks came to rest within the deadline.
bool GUI::WaitForTasks(std::chrono::milliseconds deadline) { return !tasks || tasks->WaitIdle(deadline); }

// Zero when the sign-in view was never built, since no sign-in can have started from it.
int GUI::SignInTasksRunning() const { return signInView != nullptr ? signInView->TasksRunning() : 0; }

// --- Player view ---

void GUI::onDisconnect()
{
    FuncDebug();
    // Returns at once; the work below happens in the callback if the user confirms.
    Confirm(window != nullptr ? static_cast<QWidget*>(window) : this,
            tr("Disconnect"),
            tr("Are you sure you want tto disconnect this account ?"),
            tr("Disconnect"),
            [this] {
                // Read at confirmation, not when the question was opened, so there may be no
                // account by now.
                const auto account = accountManager.GetSelected();
                if (!account || !account->Player) {
                    return;
                }
                if (signInView != nullptr) {
                    signInView->CancelDeviceWait(account->Id());
                }
                // Signing out deletes the token files and the automated browser's profile folder: file
                // work, kept off the UI thread like every other sign-in operation.
                widgets.disconnectButton->setEnabled(false);
                // The worker holds the account read above, so selecting another one meanwhile does
                // not redirect the reset. The button stays disabled until the completion runs back
                // on the UI side, which prevents a second disconnect in between.
                tasks->Start(
                    this,
                    [account](std::stop_token) { account->Player->Reset(); },
                    [this] {
                        widgets.disconnectButton->setEnabled(true);
                        UpdateState();
                    });
            });
}

void GUI::onClearCache()
{
    FuncDebug();
    Confirm(window != nullptr ? static_cast<QWidget*>(window) : this,
            tr("Clear Match History Cache"),
            tr("Are you sure you want to delete match history cache ?"),
            tr("Clear"),
            [this] {
                // The storages are those configured when the user confirms, not when the question
                // was opened.
                for (const std::string& name : storageNames(appConfig)) {
                    upload::UploadCache cache = upload::LoadUploadedCache(name, 0, appConfig.Files().UploadedFile);
                    (void)cache.Clear(); // one storage's failure does not stop the others
                }
                // Worked out again from the cache files, so the text reflects what the clearing
                // left behind.
                widgets.uploadStatus->setText(lastUploadStatusText());
            });
}

// With a window the result becomes its central widget and Qt deletes it along with the window;
// without one the caller owns it. The configuration, account manager and supervisor are used by
// reference and must outlive it.
GUI* NewGUI(QMainWindow* window,
            const QString& version,
            config::AppConfig& appConfig,
            manager::AccountManager& accountManager,
            manager::RLSupervisor& rlSupervisor,
            ClipboardAccessor clipboard,
            GUIOptions options)
{
    return new GUI(window, version, appConfig, accountManager, rlSupervisor, std::move(clipboard), std::move(options));
}

} // namespace orbisend::ui
