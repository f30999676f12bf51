/*
 * Serves the replay files of the player's matches over HTTPS and can keep downloads waiting. Each
 * GET is compared with a copy of the match history; a known replay waits while replaysHeld is set,
 * is added to downloads and is then answered. holdReplays changes that flag under mu and wakes the
 * waiting handlers through replaysReleased.
 */
#include "sandbox_internal.h"

namespace orbisend::sandbox {

namespace {

constexpr auto kMaxReplayHold = std::chrono::seconds(55);

} // namespace

void Sandbox::Impl::holdReplays(bool hold)
{
    {
        std::lock_guard lock(mu);
        replaysHeld = hold;
    }
    // mu is free again here because log() locks it itself, and a std::mutex can't be locked twice
    // by one thread.
    replaysReleased.notify_all();
    log("replays", hold ? "downloads held by the control endpoint" : "downloads released by the control endpoint");
}

void Sandbox::Impl::setUpReplays()
{
    replays = std::make_unique<FakeHttpServer>(FakeHttpServer::Tls{tls.serverCert, tls.serverKey});
    replays->SetFallback([this](const RecordedRequest& r) {
        if (r.method != "GET") {
            return violation("replays", r.method + " " + r.path, textReply(405, "only GET"));
        }
        for (const WorldMatch& m : worldNow()) {
            if (r.path == "/replays/" + m.guid + ".replay") {
                bool held = false;
                {
                    // held keeps the state on arrival, since replaysHeld may change during the
                    // wait. The wait gives up mu meanwhile, so holdReplays can get in; with no
                    // hold it returns at once.
                    std::unique_lock lock(mu);
                    held = replaysHeld;
                    heldDownloads += held ? 1 : 0;
                    // Bounded below the program's stall guard (60 s without a byte), so the program
                    // sees a slow download, never a failed one.
                    replaysReleased.wait_for(lock, kMaxReplayHold, [this] { return !replaysHeld; });
                    downloads.push_back(m.guid);
                }
                if (held) {
                    log("replays", "replay " + m.guid + " was held until released");
                }
                log("replays",
                    "replay " + m.guid + " downloaded"
                        + (m.validReplay ? "" : " (not a valid replay: refused on upload)"));
                return FakeReply{.status = 200,
                                 .body = replayBytes(m.guid, m.validReplay ? kReplayMagic : kBrokenReplayMagic),
                                 .contentType = "application/octet-stream"};
            }
        }
        log("replays", "no such replay: " + r.path);
        return textReply(404, "no such replay");
    });
}

} // namespace orbisend::sandbox
