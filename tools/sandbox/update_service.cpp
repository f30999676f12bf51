/*
 * Runs the fake update server: a check is answered with version, download URL and checksum, and
 * the download then serves the executable that the checksum describes. Both steps depend on
 * options.offerUpdate, the path of the file on offer; calls the server does not know are reported
 * as violations.
 */
#include <iterator>

#include "sandbox_internal.h"

namespace orbisend::sandbox {

void Sandbox::Impl::setUpUpdate()
{
    update = std::make_unique<FakeHttpServer>(FakeHttpServer::Tls{tls.serverCert, tls.serverKey});
    update->SetFallback([this](const RecordedRequest& r) {
        if (r.method == "GET" && r.path == "/zandor/api/orbisend") {
            // The single program file asks for os=linux, the portable bundle for os=linux-bundle.
            if (r.target != "/zandor/api/orbisend?os=linux" && r.target != "/zandor/api/orbisend?os=linux-bundle") {
                // r.target holds the query as well, so an extra parameter is refused here although
                // r.path matched.
                return violation("update",
                                 "check asked as " + r.target,
                                 jsonReply(400, {{"error", "os=linux or os=linux-bundle expected"}}));
            }
            {
                std::lock_guard lock(mu);
                ++updateChecks;
            }
            if (!options.offerUpdate) {
                log("update", "check: no update");
                // With no file on offer the reply still has status 200 and all three keys, each
                // left empty.
                return jsonReply(200, {{"version", ""}, {"url", ""}, {"checksum", ""}});
            }
            // Read anew for each check, so the checksum follows the file as it is now. The
            // download reads it again, so the file must not change between the two requests.
            std::ifstream in(*options.offerUpdate, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            log("update", "check: offering " + options.updateVersion);
            return jsonReply(200,
                             {{"version", options.updateVersion},
                              {"url", update->BaseURL() + "/download/orbisend"},
                              {"checksum", sha256Hex(bytes)}});
        }
        if (r.method == "GET" && r.path == "/download/orbisend" && options.offerUpdate) {
            std::ifstream in(*options.offerUpdate, std::ios::binary);
            log("update", "executable downloaded");
            return FakeReply{.status = 200,
                             .body =
                                 std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                             .contentType = "application/octet-stream"};
        }
        return violation("update", "unknown call " + r.method + " " + r.target, textReply(404, "not found"));
    });
}

} // namespace orbisend::sandbox
