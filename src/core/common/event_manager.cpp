/*
 * Delivers named events to the listeners subscribed to them. Both subscribe calls store one shared
 * listener under its names in a mutex-guarded map and return a token holding weak references.
 * Notify copies a name's list under the lock, then calls or queues each entry outside it; the
 * Active flag tells those later calls that a listener was removed.
 */
#include "core/common/event_manager.h"

#include <iterator>
#include <utility>

#include "core/common/logger.h"

namespace orbisend {

Subscription& Subscription::operator=(Subscription&& other) noexcept
{
    if (this != &other) {
        // Ends the subscription held so far before taking over the other's; overwriting the
        // pointers alone would leave the old listener in the map with no token to remove it.
        Reset();
        bus = std::move(other.bus);
        listener = std::move(other.listener);
    }
    return *this;
}

void Subscription::Reset()
{
    // Released after the bus's lock: destroying the callback may reset subscriptions of the same bus.
    const std::shared_ptr<detail::EventListener> removed = std::exchange(listener, {}).lock();
    const std::shared_ptr<detail::EventListeners> state = std::exchange(bus, {}).lock();
    if (!removed) {
        return;
    }
    // Cleared before the lock is taken, so a Notify already walking its own copy of the list skips
    // this listener too.
    removed->Active = false;
    if (!state) {
        return;
    }
    std::lock_guard lock(state->mu);
    // The token doesn't record its names, so every list is searched; erasing the emptied ones
    // keeps the map from growing.
    for (auto it = state->byName.begin(); it != state->byName.end();) {
        std::erase(it->second, removed);
        it = it->second.empty() ? state->byName.erase(it) : std::next(it);
    }
}

EventManager::EventManager(UiQueue queue)
    : uiQueue(std::move(queue))
{
}

Subscription EventManager::Subscribe(const EventType& name, std::function<void(const Payload&)> callback, bool isSync)
{
    FuncDebug();
    return subscribe({name}, std::move(callback), isSync);
}

Subscription EventManager::MultiSubscribe(const std::vector<EventType>& names,
                                          std::function<void(const Payload&)> callback,
                                          bool isSync)
{
    FuncDebug();
    return subscribe(names, std::move(callback), isSync);
}

Subscription EventManager::subscribe(const std::vector<EventType>& names,
                                     std::function<void(const Payload&)> callback,
                                     bool isSync)
{
    auto listener = std::make_shared<detail::EventListener>(std::move(callback), isSync);
    std::lock_guard lock(listeners->mu);
    for (const EventType& name : names) {
        listeners->byName[name].push_back(listener);
    }
    return Subscription(listeners, listener);
}

void EventManager::Notify(const EventType& name, Payload payload)
{
    FuncDebug();
    std::vector<std::shared_ptr<detail::EventListener>> snapshot;
    {
        std::lock_guard lock(listeners->mu);
        auto it = listeners->byName.find(name);
        if (it == listeners->byName.end()) {
            return;
        }
        // Callbacks may subscribe or reset tokens on this bus, which takes the same non-recursive
        // mutex, so they must run on a copy after it is released.
        snapshot = it->second;
    }
    for (const auto& l : snapshot) {
        if (!l->Active) {
            continue;
        }
        if (l->IsSync) {
            l->Callback(payload);
        } else {
            // The queued call owns the listener and its own payload copy, and checks Active again
            // because a removal may come between posting and running.
            uiQueue([l, payload] {
                if (l->Active) {
                    l->Callback(payload);
                }
            });
        }
    }
}

} // namespace orbisend
