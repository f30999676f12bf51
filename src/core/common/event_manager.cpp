#include "core/common/event_manager.h"

#include "core/common/logger.h"

namespace orbisend {

EventManager::EventManager(UiQueue queue)
    : uiQueue(std::move(queue))
{
}

void EventManager::Subscribe(const EventType& name, std::function<void(const Payload&)> callback, bool isSync)
{
    FuncDebug();
    std::lock_guard lock(mu);
    listeners[name].push_back(Listener{std::move(callback), isSync});
}

void EventManager::MultiSubscribe(const std::vector<EventType>& names,
                                  std::function<void(const Payload&)> callback,
                                  bool isSync)
{
    FuncDebug();
    std::lock_guard lock(mu);
    for (const EventType& name : names) {
        listeners[name].push_back(Listener{callback, isSync});
    }
}

void EventManager::Notify(const EventType& name, Payload payload)
{
    FuncDebug();
    std::vector<Listener> snapshot;
    {
        std::lock_guard lock(mu);
        auto it = listeners.find(name);
        if (it == listeners.end()) {
            return;
        }
        snapshot = it->second;
    }
    for (const Listener& l : snapshot) {
        if (l.IsSync) {
            l.Callback(payload);
        } else {
            uiQueue([cb = l.Callback, payload] { cb(payload); });
        }
    }
}

void EventManager::UnsubscribeAll(const EventType& name)
{
    FuncDebug();
    std::lock_guard lock(mu);
    listeners.erase(name);
}

} // namespace orbisend
