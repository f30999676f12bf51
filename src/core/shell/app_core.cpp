#include "core/shell/app_core.h"

#include <algorithm>
#include <any>
#include <chrono>
#include <set>
#include <stop_token>
#include <utility>

#include "core/accounts/auth.h"
#include "core/common/logger.h"
#include "core/shell/autostart.h"

namespace orbisend::shell {

AppCore::AppCore(config::AppConfig& config, AppCoreOptions appOptions)
    : appConfig(config)
    , options(std::move(appOptions))
{
    FuncDebug();
    if (!options.accountManager.uiQueue) {
        options.accountManager.uiQueue = options.uiQueue;
    }
    if (!options.supervisor.uiQueue) {
        options.supervisor.uiQueue = options.uiQueue;
    }
    if (!options.uploader.uiQueue) {
        options.uploader.uiQueue = options.uiQueue;
    }
    accounts = manager::NewAccountManager(appConfig, options.accountManager);
    // Opening the history (checking, and on the first start creating, the database) is file work that the
    // start need not wait for: it runs beside the rest of the start until initManager needs it.
    if (!options.uploader.history) {
        historyOpening = std::async(std::launch::async, [path = appConfig.Files().HistoryFile] {
            std::shared_ptr<upload::UploadHistory> history = upload::UploadHistory::Open(path);
            const auto cutoff = upload::UnixNow() - std::chrono::seconds(upload::kHistoryKeep).count();
            if (history) {
                if (auto pruned = history->Prune(cutoff); !pruned) {
                    log::Warn("Failed to prune the upload history:", {{"err", pruned.error()}});
                }
            }
            return history;
        });
    }
}

AppCore::~AppCore() { Shutdown(); }

UiQueue AppCore::queue() const { return options.uiQueue ? options.uiQueue : ProcessUiQueue(); }

void AppCore::BindHooks()
{
    FuncDebug();
    appConfig.BehaviorConfig.AutoStart.Bind([this](const bool& on) { SetAutoStart(on); });
    appConfig.BehaviorConfig.AutoUpload.Bind([this](const bool& on) { SetAutoUpload(on); });
    appConfig.BehaviorConfig.UploadOnRLClose.Bind([this](const bool& on) { SetUploadOnRLClose(on); });
}

void AppCore::initManager()
{
    FuncDebug();
    if (historyOpening.valid()) {
        options.uploader.history = historyOpening.get();
    }
    uploaderPtr = upload::NewUploader(appConfig, *accounts, options.uploader);
    supervisorPtr = manager::NewRLSupervisor(appConfig, *accounts, options.supervisor);
}

void AppCore::SetWindow(WindowPort* window)
{
    FuncDebug();
    shared->window = window;
}

void AppCore::RefreshWindow()
{
    FuncDebug();
    queue()([weak = std::weak_ptr<Shared>(shared)] {
        auto state = weak.lock();
        if (state && !state->stopped && state->window != nullptr) {
            state->window->UpdateState();
        }
    });
}

bool AppCore::Spawn(std::function<void(std::stop_token)> task) { return tasks.Spawn(std::move(task)); }

void AppCore::WaitIdle() { tasks.WaitIdle(); }

void AppCore::startUploadRun()
{
    if (uploaderPtr) {
        uploaderPtr->Run();
    }
}

void AppCore::initEvents()
{
    FuncDebug();
    if (eventsWired || !uploaderPtr || !supervisorPtr) {
        return;
    }
    eventsWired = true;
    const std::weak_ptr<Shared> weak = shared;
    // Listeners that run on the UI thread act only while the application is up.
    auto live = [weak] {
        auto state = weak.lock();
        return state && !state->stopped ? state : nullptr;
    };

    // 1. Progress of a run, when the payload is a number.
    subscriptions.push_back(uploaderPtr->EventManager.Subscribe(
        std::string(upload::kUploadProgress),
        [live](const Payload& payload) {
            auto state = live();
            if (!state || state->window == nullptr) {
                return;
            }
            if (const double* value = std::any_cast<double>(&payload)) {
                state->window->UpdateUploadProgress(*value);
            } else if (const float* single = std::any_cast<float>(&payload)) {
                state->window->UpdateUploadProgress(*single);
            }
        },
        false));
    // 2. A replay offered to every storage, a run finished.
    subscriptions.push_back(uploaderPtr->EventManager.Subscribe(
        std::string(upload::kReplayUploaded),
        [live](const Payload& payload) {
            auto state = live();
            if (!state || state->window == nullptr) {
                return;
            }
            if (const auto* replay = std::any_cast<upload::ReplayDone>(&payload)) {
                state->window->ReplayChanged(*replay);
            } else {
                state->window->UpdateState();
            }
        },
        false));
    subscriptions.push_back(uploaderPtr->EventManager.Subscribe(
        std::string(upload::kUploadCompleted),
        [this, live](const Payload& payload) {
            auto state = live();
            if (!state) {
                return;
            }
            const auto* report = std::any_cast<upload::RunReport>(&payload);
            if (report != nullptr && state->window != nullptr) {
                state->window->ShowRunReport(*report);
            }
            if (report != nullptr && options.onRunReport) {
                options.onRunReport(*report);
            }
            RefreshWindow();
        },
        false));
    subscriptions.push_back(uploaderPtr->EventManager.Subscribe(
        std::string(upload::kRankChanged),
        [this, live](const Payload& payload) {
            const auto* change = std::any_cast<upload::RankChange>(&payload);
            if (live() && change != nullptr && options.onRankChange && appConfig.BehaviorConfig.RankNotices.Get()) {
                options.onRankChange(*change);
            }
        },
        false));
    // 3. Fresh account information before the run's work begins, on the run's own thread; a quit stops
    // the refresh, and then nothing is saved behind the quit's back.
    subscriptions.push_back(uploaderPtr->EventManager.Subscribe(
        std::string(upload::kUploadStarted),
        [this](const Payload& payload) {
            const auto* run = std::any_cast<std::stop_token>(&payload);
            const std::stop_token stop = run != nullptr ? *run : std::stop_token{};
            accounts->RefreshInfo(stop);
            if (!stop.stop_requested()) {
                (void)appConfig.Save();
            }
        },
        true));
    // 4. "Upload Now".
    if (WindowPort* window = shared->window) {
        subscriptions.push_back(window->Events().Subscribe(
            std::string(kClickUpload),
            [this, live](const Payload&) {
                if (live()) {
                    startUploadRun();
                }
            },
            false));
        subscriptions.push_back(window->Events().Subscribe(
            std::string(kRetryReplay),
            [this, live](const Payload& payload) {
                const auto* replay = std::any_cast<upload::ReplayDone>(&payload);
                if (live() && replay != nullptr && uploaderPtr) {
                    uploaderPtr->Retry(replay->account, replay->matchGuid);
                }
            },
            false));
    }
    // 5. Account changes: the window directly.
    subscriptions.push_back(accounts->EventManager.MultiSubscribe(
        {std::string(manager::kSelectAccount), std::string(manager::kAddAccount), std::string(manager::kDeleteAccount)},
        [live](const Payload&) {
            if (auto state = live(); state && state->window != nullptr) {
                state->window->UpdateState();
            }
        },
        false));
    // 6. Accounts created later get their sign-in listener when the map is set.
    appConfig.AccountSettings.Bind([this](const config::AccountMapConfig& map) { wireSignIn(map); });
    // 7. The accounts there are now.
    wireSignIn(appConfig.AccountSettings.Get());
    // 8. The game's state, and where its log was looked for.
    subscriptions.push_back(supervisorPtr->EventManager.MultiSubscribe(
        {std::string(manager::kRLDetected),
         std::string(manager::kRLPlayerDetected),
         std::string(manager::kRLClosed),
         std::string(manager::kRLLogSearched)},
        [this, live](const Payload&) {
            if (live()) {
                RefreshWindow();
            }
        },
        false));
    // 9. An upload when the game closes, if the user wants one then (read now, not at subscription).
    subscriptions.push_back(supervisorPtr->EventManager.Subscribe(
        std::string(manager::kRLClosed),
        [this, live](const Payload&) {
            if (live() && appConfig.BehaviorConfig.UploadOnRLClose.Get()) {
                startUploadRun();
            }
        },
        false));

    // The first profile refresh talks to the game service: never on the UI thread or before the window.
    Spawn([this](std::stop_token stop) {
        accounts->RefreshProfile();
        if (!stop.stop_requested()) {
            RefreshWindow();
        }
    });
}

void AppCore::wireSignIn(const config::AccountMapConfig& map)
{
    FuncDebug();
    const std::weak_ptr<Shared> weak = shared;
    for (const auto& [id, account] : map) {
        if (!account || !account->Player || !account->Player->Auth) {
            continue;
        }
        // The account's previous listeners go first, so a sign-in never reaches two of them.
        std::lock_guard lock(signInMu);
        SignInListeners& listeners = signIns[id];
        listeners.signedIn.Reset();
        listeners.lapsed.Reset();
        listeners.signedIn = account->Player->Auth->EventManager.Subscribe(
            std::string(kUserAuthenticated),
            [this, weak](const Payload&) {
                if (auto state = weak.lock(); state && !state->stopped) {
                    afterSignIn();
                }
            },
            false);
        listeners.lapsed = account->Player->Auth->EventManager.Subscribe(
            std::string(accounts::kSignInLapsed),
            [this, weak](const Payload& payload) {
                auto state = weak.lock();
                const auto* lapse = std::any_cast<accounts::SignInLapse>(&payload);
                if (!state || state->stopped || lapse == nullptr) {
                    return;
                }
                if (options.onSignInLapsed) {
                    options.onSignInLapsed(*lapse);
                }
                // The window shows the account signed out now.
                if (state->window != nullptr) {
                    state->window->UpdateState();
                }
            },
            false);
    }
}

void AppCore::afterSignIn()
{
    FuncDebug();
    const std::weak_ptr<Shared> weak = shared;
    // The refresh talks to the game service; the rest comes back to the UI thread.
    Spawn([this, weak](std::stop_token stop) {
        accounts->RefreshProfile();
        if (stop.stop_requested()) {
            return;
        }
        queue()([this, weak] {
            auto state = weak.lock();
            if (!state || state->stopped) {
                return;
            }
            if (appConfig.BehaviorConfig.AutoUpload.Get() && uploaderPtr) {
                // Reschedules the next periodic run from now (and runs one when UploadOnLaunch was on).
                uploaderPtr->Stop();
                uploaderPtr->Start();
            }
            if (state->window != nullptr) {
                state->window->UpdateState();
            }
            (void)appConfig.Save();
        });
    });
}

void AppCore::startManager()
{
    FuncDebug();
    if (uploaderPtr && appConfig.BehaviorConfig.AutoUpload.Get()) {
        uploaderPtr->Start();
    }
    if (supervisorPtr) {
        supervisorPtr->Start();
    }
}

void AppCore::SetAutoStart(bool on)
{
    FuncDebug();
    if (!options.executable) {
        log::Error("Failed to get executable path for autostart:", {{"err", options.executable.error()}});
        return;
    }
    const Status result = on ? EnableAutostart(LastingProgramPath(*options.executable)) : DisableAutostart();
    if (!result && !result.error().Is(errc::kNotExist)) {
        log::Error("Failed to enable autostart:", {{"err", result.error()}});
    }
}

void AppCore::SetAutoUpload(bool on)
{
    FuncDebug();
    if (uploaderPtr && !shutDown) {
        uploaderPtr->Toggle(on);
    }
}

void AppCore::SetUploadOnRLClose(bool on)
{
    FuncDebug();
    if (supervisorPtr && !shutDown) {
        supervisorPtr->Toggle(on);
        // Stopping forgets a running game and its online mark: the window shows that.
        RefreshWindow();
    }
}

bool AppCore::Shutdown()
{
    FuncDebug();
    if (shutDown) {
        return shutdownClean;
    }
    shutDown = true;
    shared->stopped = true;
    shared->window = nullptr;

    // Nothing calls back into this object any more.
    appConfig.BehaviorConfig.AutoStart.Bind({});
    appConfig.BehaviorConfig.AutoUpload.Bind({});
    appConfig.BehaviorConfig.UploadOnRLClose.Bind({});
    if (eventsWired) {
        appConfig.AccountSettings.Bind({});
        std::lock_guard lock(signInMu);
        signIns.clear();
    }
    if (supervisorPtr) {
        supervisorPtr->Stop();
    }
    // Every task is asked at once; the deadline covers them all together, upload runs included.
    const auto until = std::chrono::steady_clock::now() + options.shutdownDeadline;
    const auto left = [until] {
        return std::max(std::chrono::milliseconds::zero(),
                        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    };
    tasks.RequestStop();
    const bool uploadsEnded = !uploaderPtr || uploaderPtr->Shutdown(left());
    if (!uploadsEnded || !tasks.StopAndJoin(left())) {
        log::Warn("Background work did not stop in time");
        shutdownClean = false;
        return false;
    }
    // Nothing notifies any more; the window's bus keeps no listener of this object.
    subscriptions.clear();
    // The supervisor ends its watcher task.
    uploaderPtr.reset();
    supervisorPtr.reset();
    return true;
}

} // namespace orbisend::shell
