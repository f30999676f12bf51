#include "sandbox_internal.h"

namespace orbisend::sandbox {

void Sandbox::Impl::setUpReplays()
{
    replays = std::make_unique<FakeHttpServer>(FakeHttpServer::Tls{tls.serverCert, tls.serverKey});
    replays->SetFallback([this](const RecordedRequest& r) {
        if (r.method != "GET") {
            return violation("replays", r.method + " " + r.path, textReply(405, "only GET"));
        }
        for (const WorldMatch& m : world) {
            if (r.path == "/replays/" + m.guid + ".replay") {
                {
                    std::lock_guard lock(mu);
                    downloads.push_back(m.guid);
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
