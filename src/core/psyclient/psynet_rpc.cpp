/*
 * Runs one player's request and reply channel over a WebSocket. A calling thread registers a slot
 * under a new request id, writes the frame and sleeps on the slot; the reader task finds the slot
 * by the id in the reply and fills it, and text that matches no slot becomes an event. The
 * keep-alive task sends a ping, waits for the pong and closes the channel if none comes. Without
 * Start nothing reads replies. Close releases the waiting callers, and the destructor joins the
 * tasks, which all use this object.
 */
#include "core/psyclient/psynet_rpc.h"

#include "core/common/json_util.h"
#include "core/psyclient/lenient_json.h"

namespace orbisend::psyclient {

void to_json(nlohmann::ordered_json& j, const GetMatchHistoryRequest& request)
{
    j = nlohmann::ordered_json::object();
    j["PlayerID"] = request.PlayerID;
}

void to_json(nlohmann::ordered_json& j, const GetProfileRequest& request)
{
    j = nlohmann::ordered_json::object();
    // Created before the loop, so an empty list is sent as [] and not as a missing key.
    j["PlayerIDs"] = nlohmann::ordered_json::array();
    for (const PlayerID& id : request.PlayerIDs) {
        j["PlayerIDs"].push_back(id);
    }
}

Status FromJSON(const nlohmann::json& j, GetMatchHistoryResponse& out)
{
    out = {};
    FieldReader r(j, "GetMatchHistoryResponse");
    r.RecordList("Matches", out.Matches);
    return r.Finish();
}

Status FromJSON(const nlohmann::json& j, GetProfileResponse& out)
{
    out = {};
    FieldReader r(j, "GetProfileResponse");
    r.RecordList("PlayerData", out.PlayerData);
    return r.Finish();
}

// The reader calls this while holding `mu`, as forget and PsyNetRPC::Close do with the slot's
// Close. The lock order is therefore `mu`, then `m`; taking `mu` while holding `m` could deadlock.
void PsyNetRPC::ReplySlot::Offer(PsyResponse response)
{
    std::lock_guard lock(m);
    // The first reply wins; a second one with the same id is dropped here.
    if (closed || reply) {
        return;
    }
    reply = std::move(response);
    cv.notify_all();
}

void PsyNetRPC::ReplySlot::Close()
{
    std::lock_guard lock(m);
    // A reply that is already stored stays, and awaitResponse still returns it.
    closed = true;
    cv.notify_all();
}

// Starts no task. `connected` begins as true, so the connection handed in must already be open.
PsyNetRPC::PsyNetRPC(std::unique_ptr<WsConnection> connection,
                     PlayerID localPlayer,
                     std::shared_ptr<RequestIDCounter> counter,
                     std::string key,
                     log::Logger channelLogger,
                     ChannelOptions channelOptions)
    : localPlayerID(std::move(localPlayer))
    , requestID(std::move(counter))
    , signingKey(std::move(key))
    , logger(std::move(channelLogger))
    , options(channelOptions)
    , wsConn(std::move(connection))
{
}

PsyNetRPC::~PsyNetRPC()
{
    (void)Close();
    {
        // Close returns early when there is no connection or another call came first, so both stop
        // flags are set here whatever it did; otherwise JoinAll could wait on a sleeping
        // keepAlive.
        std::lock_guard lock(mu);
        keepAliveStopped = true;
    }
    pingCv.notify_all();
    {
        std::lock_guard lock(pongMu);
        pongWaitStopped = true;
    }
    pongCv.notify_all();
    // The reader ends with the close and the keep-alive with the flags above; the clean-up tasks end on
    // the stop. The connection goes last, with its I/O thread.
    tasks.RequestStop();
    // The tasks capture `this`, so they must all have ended before the members are destroyed.
    tasks.JoinAll();
}

void PsyNetRPC::Start()
{
    tasks.Spawn([this](std::stop_token) { readMessages(); });
    tasks.Spawn([this](std::stop_token) { keepAlive(); });
    // keepAlive checks `pingDue` under `mu` before it sleeps, so it makes no difference which of
    // the two runs first.
    schedulePing();
}

bool PsyNetRPC::IsConnected() const
{
    std::lock_guard lock(mu);
    return connected && wsConn != nullptr;
}

Result<std::vector<MatchEntry>> PsyNetRPC::GetMatchHistory(const Deadline& deadline)
{
    auto result = sendRequestSync(deadline, kServiceMatchHistory, GetMatchHistoryRequest{localPlayerID});
    if (!result) {
        return Fail(result.error());
    }
    GetMatchHistoryResponse response;
    if (auto st = FromJSON(*result, response); !st) {
        return Fail(Error::Wrap("failed to unmarshal response: ", st.error()));
    }
    // A member of a local is not moved implicitly, so without std::move the whole list would be
    // copied.
    return std::move(response.Matches);
}

Result<std::vector<PlayerData>> PsyNetRPC::GetProfiles(const Deadline& deadline, const std::vector<PlayerID>& playerIDs)
{
    auto result = sendRequestSync(deadline, kServiceProfile, GetProfileRequest{playerIDs});
    if (!result) {
        return Fail(result.error());
    }
    GetProfileResponse response;
    if (auto st = FromJSON(*result, response); !st) {
        return Fail(Error::Wrap("failed to unmarshal response: ", st.error()));
    }
    return std::move(response.PlayerData);
}

Result<nlohmann::json>
PsyNetRPC::sendRequestSync(const Deadline& deadline, std::string_view service, const nlohmann::ordered_json& body)
{
    // The request's own deadline ends when this call returns, so its clean-up task ends with it instead
    // of waiting for the caller's time limit.
    const Deadline request = deadline.Child();
    struct CancelOnReturn
    {
        const Deadline& d;
        ~CancelOnReturn() { d.Cancel(); }
    } cancelOnReturn{request};

    auto pending = sendRequestAsync(request, service, body);
    if (!pending) {
        return Fail(Error::Wrap("failed to send async request for service: " + std::string(service) + ", err: ",
                                pending.error()));
    }
    auto result = awaitResponse(request, *pending->slot);
    // Unregistered before returning, so a reply arriving after this point always becomes an event.
    forget(pending->id);
    return result;
}

Result<PsyNetRPC::PendingRequest>
PsyNetRPC::sendRequestAsync(const Deadline& deadline, std::string_view service, const nlohmann::ordered_json& body)
{
    // Only an early exit: the connection can still drop after this, so the check under `mu` below
    // is the one that decides.
    if (!IsConnected()) {
        return Fail("websocket connection not established");
    }
    std::string id = FormatRequestID(requestID->Next());
    if (logger.Enabled(log::Level::Debug)) {
        logger.Log(log::Level::Debug,
                   "sending websocket request",
                   {{"requestID", id}, {"service", service}, {"data", EncodeJSON(body)}});
    }
    // Shared by the map and the caller, so the caller can go on waiting on it after Close or
    // forget has removed the map entry.
    auto slot = std::make_shared<ReplySlot>();
    auto frame = BuildMessage({{"PsyService", std::string(service)}, {"PsyRequestID", id}}, body, signingKey);
    if (!frame) {
        return Fail(Error::Wrap("failed to buildm message: ", frame.error()));
    }
    {
        std::lock_guard lock(mu);
        if (!connected) {
            return Fail("connection lost while preparing to send");
        }
        // Registered before the write: even an immediate reply finds its slot, because the reader
        // needs `mu` for the lookup. Holding `mu` also keeps frames of different threads from
        // being written at the same time.
        pendingReqs[id] = slot;
        if (auto st = wsConn->WriteText(std::move(*frame)); !st) {
            // Nothing will answer a request that was not sent, so its entry is taken back at once.
            pendingReqs.erase(id);
            return Fail(Error::Wrap("failed to send request: ", st.error()));
        }
    }
    // Started once the entry exists; with a deadline already over, an earlier task could run
    // forget before there was anything to remove.
    startCleanup(id, deadline);
    return PendingRequest{std::move(id), std::move(slot)};
}

void PsyNetRPC::forget(const std::string& id)
{
    std::lock_guard lock(mu);
    // Both sendRequestSync and the clean-up task come here, and Close may have emptied the map, so
    // a missing id is normal.
    if (auto it = pendingReqs.find(id); it != pendingReqs.end()) {
        it->second->Close();
        pendingReqs.erase(it);
    }
}

Result<nlohmann::json> PsyNetRPC::awaitResponse(const Deadline& deadline, ReplySlot& slot)
{
    std::unique_lock lock(slot.m);
    // Checked before the first sleep too, so a reply that came between the write and this call is
    // not missed.
    const auto ready = [&slot] { return slot.reply.has_value() || slot.closed; };
    if (const auto limit = deadline.Limit()) {
        // Wakes on a reply, a closed slot, a stop of the token or the time limit. The wait gives
        // up `slot.m` meanwhile, which lets the reader store the reply.
        slot.cv.wait_until(lock, deadline.Token(), *limit, ready);
    } else {
        slot.cv.wait(lock, deadline.Token(), ready);
    }
    // Looked at first, so a reply that arrives just as the deadline ends still counts.
    if (slot.reply) {
        PsyResponse& reply = *slot.reply;
        if (reply.Error) {
            return Fail(reply.Error->ToError());
        }
        // Only a missing "Result" key fails here; a null one is a value and is passed on.
        if (!reply.Result) {
            return Fail(Error::Wrap("failed to unmarshal response: ", Error("unexpected end of JSON input")));
        }
        return std::move(*reply.Result);
    }
    // The clean-up task also closes the slot when the deadline ends, so the deadline is asked
    // before the lost connection is given as the cause.
    if (auto err = deadline.Err()) {
        return Fail(*err);
    }
    return Fail("websocket connection closed before the response arrived");
}

void PsyNetRPC::startCleanup(std::string id, Deadline deadline)
{
    // Finished tasks are joined at the next one, so their number stays near the number of requests in
    // flight.
    tasks.Spawn([this, id = std::move(id), deadline = std::move(deadline)](std::stop_token stop) {
        // Returns when the deadline ends, which includes the Cancel on leaving sendRequestSync, or
        // when the task group is stopped.
        deadline.Wait(stop);
        forget(id);
    });
}

// Runs until a read fails, whether through a fault or through Close; a message that cannot be
// parsed does not end it.
void PsyNetRPC::readMessages()
{
    for (;;) {
        auto message = wsConn->Read();
        if (!message) {
            bool closedHere = false;
            {
                std::lock_guard lock(mu);
                // Read before the Close below, which clears `connected` itself and would make
                // every end look intended.
                closedHere = !connected;
            }
            // The read ends with every close this side makes (after each conversation, at quit): that is
            // no fault, and an ERROR in every user's log would hide the real ones.
            if (closedHere) {
                logger.Log(log::Level::Debug, "websocket closed", {{"err", message.error()}});
            } else {
                logger.Log(log::Level::Error, "failed to read websocket message", {{"err", message.error()}});
            }
            (void)Close();
            return;
        }
        const std::string& text = *message;
        if (IsPong(text)) {
            {
                std::lock_guard lock(pongMu);
                // A flag and not a count: several pongs before the next wait are worth one.
                pongPending = true;
            }
            pongCv.notify_all();
            continue;
        }
        if (logger.Enabled(log::Level::Debug)) {
            logger.Log(log::Level::Debug, "received websocket response", {{"message", log::CutOutsideText(text)}});
        }
        auto response = ParseMessage(text);
        if (!response) {
            logger.Log(
                log::Level::Error,
                "failed to parse psynet message",
                {{"err", response.error()}, {"message", log::CutOutsideText(text)}});
            sendEvent(EventMessage, std::move(*message));
            continue;
        }
        // `mu` is held from the lookup through Offer, so the entry cannot be removed in between.
        // The entry stays until forget, and a repeated reply before then goes to Offer, not to the
        // events.
        if (!response->ResponseID.empty()) {
            std::lock_guard lock(mu);
            if (auto it = pendingReqs.find(response->ResponseID); it != pendingReqs.end()) {
                it->second->Offer(std::move(*response));
                continue;
            }
        }
        sendEvent(EventMessage, std::move(*message));
    }
}

void PsyNetRPC::schedulePing()
{
    {
        std::lock_guard lock(mu);
        // After a close no new ping may be scheduled, even if a pong was received just before.
        if (!connected || wsConn == nullptr || keepAliveStopped) {
            return;
        }
        // Counted from now: with the default 20000 ms, a pong handled at second 60 puts the next
        // ping at second 80.
        pingDue = std::chrono::steady_clock::now() + options.pingInterval;
    }
    pingCv.notify_all();
}

void PsyNetRPC::keepAlive()
{
    std::unique_lock lock(mu);
    for (;;) {
        pingCv.wait(lock, [this] { return keepAliveStopped || pingDue.has_value(); });
        if (keepAliveStopped) {
            return;
        }
        const auto due = *pingDue;
        // True means a stop or a new due time, so the loop looks again; false means the time came
        // with the schedule unchanged.
        const bool changed = pingCv.wait_until(lock, due, [this, due] { return keepAliveStopped || pingDue != due; });
        if (changed) {
            continue;
        }
        // Cleared before sending, so one due time gives one ping; sendPing sets the next after a
        // pong.
        pingDue.reset();
        // sendPing locks `mu` itself, and std::mutex cannot be locked twice by one thread.
        // Requests can also go out while the pong is awaited.
        lock.unlock();
        sendPing();
        lock.lock();
    }
}

void PsyNetRPC::sendPing()
{
    auto frame = BuildMessage({{"PsyPing", ""}}, std::nullopt, signingKey);
    if (!frame) {
        logger.Log(log::Level::Error, "failed to build ping message", {{"err", frame.error()}});
        return;
    }
    {
        std::lock_guard lock(mu);
        // Checked and written under one lock, so Close cannot mark the channel closed between the
        // two.
        if (!connected) {
            logger.Log(log::Level::Error, "connection lost while preparing to ping");
            return;
        }
        if (auto st = wsConn->WriteText(std::move(*frame)); !st) {
            logger.Log(log::Level::Error, "failed to send ping", {{"err", st.error()}});
            return;
        }
    }
    logger.Log(log::Level::Debug, "sent ping");

    bool gotPong = false;
    {
        std::unique_lock lock(pongMu);
        // A pong that came right after the write has already set the flag, and the wait then
        // returns at once.
        pongCv.wait_for(lock, options.pongTimeout, [this] { return pongPending || pongWaitStopped; });
        if (!pongPending && pongWaitStopped) {
            // Closed while waiting: there is nothing left to keep alive.
            return;
        }
        // Takes the pong and clears the flag in one step under the lock, so it is not counted
        // again for the next ping.
        gotPong = std::exchange(pongPending, false);
    }
    if (gotPong) {
        logger.Log(log::Level::Debug, "received pong");
        // Scheduling only after a pong keeps at most one ping unanswered.
        schedulePing();
        return;
    }
    // The Close that follows runs on the keep-alive task itself; it joins no task of the group,
    // which is left to the destructor.
    logger.Log(log::Level::Error, "pong timeout reached");
    (void)Close();
}

Status PsyNetRPC::Close()
{
    {
        std::lock_guard lock(mu);
        // The first caller to find `connected` true does the closing. Others return success at
        // once, possibly before the handshake has ended.
        if (wsConn == nullptr || !connected) {
            return {};
        }
        connected = false;
        pingDue.reset();
        keepAliveStopped = true;
        for (auto& [id, slot] : pendingReqs) {
            slot->Close();
        }
        pendingReqs.clear();
    }
    pingCv.notify_all();
    {
        // Set under the mutex of the wait, so sendPing cannot miss it between its check and its
        // sleep. `mu` is already released; the two are never held together.
        std::lock_guard lock(pongMu);
        pongWaitStopped = true;
    }
    pongCv.notify_all();
    // Waiting requests are released before the close handshake, which may take until its time limit
    // when the peer has stopped answering. Nobody else writes once `connected` is false.
    Status closed = wsConn->Close();
    sendEvent(EventClosed, "");
    return closed;
}

void PsyNetRPC::sendEvent(EventType type, std::string content)
{
    {
        std::lock_guard lock(eventsMu);
        // When the queue is full the new event is dropped and the older ones stay.
        if (events.size() < kEventQueueCapacity) {
            events.push_back(Event{type, std::move(content)});
            eventsCv.notify_all();
            return;
        }
    }
    // Logged after the lock is released. `content` is still whole, because it is moved only on the
    // path that returns above.
    logger.Log(log::Level::Warn,
               "event channel is full, dropping event",
               {{"type", static_cast<int>(type)}, {"content", log::CutOutsideText(content)}});
}

std::optional<Event> PsyNetRPC::NextEvent(std::chrono::milliseconds wait)
{
    std::unique_lock lock(eventsMu);
    // With the default wait of 0 this only looks at what is queued now.
    eventsCv.wait_for(lock, wait, [this] { return !events.empty(); });
    if (events.empty()) {
        return std::nullopt;
    }
    Event e = std::move(events.front());
    events.pop_front();
    return e;
}

} // namespace orbisend::psyclient
