#pragma once

#include <any>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/ui_queue.h"

namespace orbisend {

using EventType = std::string;
// Type-tagged payload; a listener checks for the type it expects (std::any_cast to a pointer) and
// ignores anything else. Events without payload carry an empty value.
using Payload = std::any;

struct Listener
{
    std::function<void(const Payload&)> Callback;
    bool IsSync = false;
};

// A small per-owner bus. Synchronous listeners run on the notifying thread before Notify returns;
// the others are posted to the UI thread.
class EventManager final
{
public:
    explicit EventManager(UiQueue uiQueue = ProcessUiQueue());
    EventManager(const EventManager&) = delete;
    EventManager& operator=(const EventManager&) = delete;

    void Subscribe(const EventType& name, std::function<void(const Payload&)> callback, bool isSync);
    void MultiSubscribe(const std::vector<EventType>& names,
                        std::function<void(const Payload&)> callback,
                        bool isSync);
    void Notify(const EventType& name, Payload payload = {});
    void UnsubscribeAll(const EventType& name);

private:
    UiQueue uiQueue;
    std::mutex mu;
    std::map<EventType, std::vector<Listener>> listeners;
};

} // namespace orbisend
