#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/error.h"
#include "core/common/logger.h"
#include "core/common/task_group.h"
#include "core/psyclient/deadline.h"
#include "core/psyclient/matches.h"
#include "core/psyclient/playerid.h"
#include "core/psyclient/players.h"
#include "core/psyclient/psynet_frame.h"
#include "core/psyclient/request_id.h"
#include "core/psyclient/ws_connection.h"

namespace orbisend::psyclient {

// Kinds of channel events (not the event bus's names).
enum EventType : int
{
    EventClosed = 0,  // the channel was closed; no content
    EventMessage = 1, // a message that answers no waiting request, or cannot be parsed; the whole text
};

struct Event
{
    EventType Type = EventMessage;
    std::string Content;

    bool operator==(const Event&) const = default;
};

inline constexpr std::string_view kServiceMatchHistory = "Matches/GetMatchHistory v1";
inline constexpr std::string_view kServiceProfile = "Players/GetProfile v1";
inline constexpr size_t kEventQueueCapacity = 32;

// Durations of the channel, with the service's values as defaults; tests shorten them.
struct ChannelOptions
{
    std::chrono::milliseconds pingInterval{20000};
    std::chrono::milliseconds pongTimeout{10000};
    std::chrono::milliseconds dialTimeout{30000};
    std::chrono::milliseconds closeTimeout{5000};
};

struct GetMatchHistoryRequest
{
    psyclient::PlayerID PlayerID;
};

struct GetMatchHistoryResponse
{
    std::vector<MatchEntry> Matches;
};

struct GetProfileRequest
{
    std::vector<psyclient::PlayerID> PlayerIDs;
};

struct GetProfileResponse
{
    std::vector<psyclient::PlayerData> PlayerData;
};

void to_json(nlohmann::ordered_json& j, const GetMatchHistoryRequest& request);
void to_json(nlohmann::ordered_json& j, const GetProfileRequest& request);
[[nodiscard]] Status FromJSON(const nlohmann::json& j, GetMatchHistoryResponse& out);
[[nodiscard]] Status FromJSON(const nlohmann::json& j, GetProfileResponse& out);

// The open WebSocket channel to PsyNet of one authenticated player. Requests are matched to replies by
// request id; a ping goes out pingInterval after the previous pong and the channel closes itself when a
// pong is missing for pongTimeout or the connection fails. Any thread may make requests; the channel
// owns its reader, keep-alive and per-request clean-up threads and joins them when destroyed (which
// closes it first if needed).
class PsyNetRPC final
{
public:
    PsyNetRPC(std::unique_ptr<WsConnection> connection,
              PlayerID localPlayer,
              std::shared_ptr<RequestIDCounter> counter,
              std::string signingKey,
              log::Logger channelLogger,
              ChannelOptions channelOptions = {});
    ~PsyNetRPC();
    PsyNetRPC(const PsyNetRPC&) = delete;
    PsyNetRPC& operator=(const PsyNetRPC&) = delete;

    // Starts the reader task and schedules the first ping. Called once, by whoever opened the channel.
    void Start();

    // The match history of the authenticated player.
    [[nodiscard]] Result<std::vector<MatchEntry>> GetMatchHistory(const Deadline& deadline);
    // Profiles of the given players, asked for in the given order.
    [[nodiscard]] Result<std::vector<PlayerData>> GetProfiles(const Deadline& deadline,
                                                              const std::vector<PlayerID>& playerIDs);

    bool IsConnected() const;
    // Closes once: a 1000 close frame, the connection closed, every waiting request released at once,
    // then an EventClosed. Later calls do nothing.
    Status Close();

    const PlayerID& LocalPlayerID() const { return localPlayerID; }

    // Takes the oldest queued event, waiting up to `wait` for one. Nothing in the program reads events
    // yet, so the queue keeps the first 32 of the channel's life.
    std::optional<Event> NextEvent(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

private:
    // Room for exactly one reply; once closed it takes nothing more.
    struct ReplySlot
    {
        std::mutex m;
        std::condition_variable_any cv;
        std::optional<PsyResponse> reply;
        bool closed = false;

        void Offer(PsyResponse response);
        void Close();
    };

    struct PendingRequest
    {
        std::string id;
        std::shared_ptr<ReplySlot> slot;
    };

    // Sends one request and waits for its reply; gives the reply's raw "Result".
    [[nodiscard]] Result<nlohmann::json>
    sendRequestSync(const Deadline& deadline, std::string_view service, const nlohmann::ordered_json& body);
    [[nodiscard]] Result<PendingRequest>
    sendRequestAsync(const Deadline& deadline, std::string_view service, const nlohmann::ordered_json& body);
    [[nodiscard]] Result<nlohmann::json> awaitResponse(const Deadline& deadline, ReplySlot& slot);

    void readMessages();
    void keepAlive();
    void schedulePing();
    void sendPing();
    void sendEvent(EventType type, std::string content);
    void startCleanup(std::string requestID, Deadline deadline);
    // Unregisters a request and closes its slot, if it is still registered.
    void forget(const std::string& requestID);

    const PlayerID localPlayerID;
    const std::shared_ptr<RequestIDCounter> requestID;
    const std::string signingKey;
    const log::Logger logger;
    const ChannelOptions options;
    const std::unique_ptr<WsConnection> wsConn;

    // Guards connected, writes to wsConn, the ping schedule and pendingReqs.
    mutable std::mutex mu;
    bool connected = true;
    std::map<std::string, std::shared_ptr<ReplySlot>> pendingReqs;
    std::optional<std::chrono::steady_clock::time_point> pingDue;
    bool keepAliveStopped = false;
    std::condition_variable pingCv;

    // The pong queue: capacity one, items carry nothing.
    std::mutex pongMu;
    std::condition_variable pongCv;
    bool pongPending = false;
    bool pongWaitStopped = false;

    std::mutex eventsMu;
    std::condition_variable eventsCv;
    std::deque<Event> events;

    // The reader, the keep-alive and one clean-up task per request in flight.
    TaskGroup tasks;
};

} // namespace orbisend::psyclient
