#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/common/ui_queue.h"

namespace orbisend {

using EventType = std::string;
// Type-tagged payload; a listener checks for the type it expects (std::any_cast to a pointer) and
// ignores anything else. Events without payload carry an empty value.
using Payload = std::any;

namespace detail {

// One subscription's callback, shared by every name it listens to and by the calls in flight, so a
// removal during a notification never destroys a callback that is running.
struct EventListener
{
    EventListener(std::function<void(const Payload&)> cb, bool sync)
        : Callback(std::move(cb))
        , IsSync(sync)
    {
    }

    const std::function<void(const Payload&)> Callback;
    const bool IsSync;
    // Cleared by the subscription's removal: calls not yet started (a notification's later listeners,
    // posts still queued for the UI thread) are then skipped.
    std::atomic<bool> Active{true};
};

struct EventListeners
{
    std::mutex mu;
    std::map<EventType, std::vector<std::shared_ptr<EventListener>>> byName;
};

} // namespace detail

// Keeps one listener subscribed for as long as it lives, like a connection tied to its receiver:
// destroying or resetting it removes exactly that listener (every name it was subscribed to). It may
// outlive the bus and be destroyed on any thread, also from inside its own listener's call. A call that
// already started is not waited for.
class [[nodiscard]] Subscription final
{
public:
    Subscription() = default;
    ~Subscription() { Reset(); }
    Subscription(Subscription&& other) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Removes the listener now; resetting again, or an empty or moved-from token, does nothing.
    void Reset();

private:
    friend class EventManager;
    Subscription(std::weak_ptr<detail::EventListeners> on, std::weak_ptr<detail::EventListener> subscribed)
        : bus(std::move(on))
        , listener(std::move(subscribed))
    {
    }

    std::weak_ptr<detail::EventListeners> bus;
    std::weak_ptr<detail::EventListener> listener;
};

// A small per-owner bus. Synchronous listeners run on the notifying thread before Notify returns;
// the others are posted to the UI thread. A listener stays subscribed while its Subscription lives.
class EventManager final
{
public:
    explicit EventManager(UiQueue uiQueue = ProcessUiQueue());
    EventManager(const EventManager&) = delete;
    EventManager& operator=(const EventManager&) = delete;

    Subscription Subscribe(const EventType& name, std::function<void(const Payload&)> callback, bool isSync);
    // One listener for several names; a name given twice calls it twice per notification.
    Subscription MultiSubscribe(const std::vector<EventType>& names,
                                std::function<void(const Payload&)> callback,
                                bool isSync);
    void Notify(const EventType& name, Payload payload = {});

private:
    Subscription subscribe(const std::vector<EventType>& names,
                           std::function<void(const Payload&)> callback,
                           bool isSync);

    UiQueue uiQueue;
    // Shared with the subscriptions only weakly, so they may outlive the bus.
    std::shared_ptr<detail::EventListeners> listeners = std::make_shared<detail::EventListeners>();
};

} // namespace orbisend
