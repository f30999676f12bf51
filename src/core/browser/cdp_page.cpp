#include "core/browser/cdp_page.h"

#include <algorithm>

namespace orbisend::cdp {

namespace {

std::string firstPageTarget(const nlohmann::json& reply)
{
    const auto infos = reply.find("targetInfos");
    if (infos == reply.end() || !infos->is_array()) {
        return {};
    }
    for (const auto& info : *infos) {
        if (TextMember(info, "type") == "page") {
            return TextMember(info, "targetId");
        }
    }
    return {};
}

} // namespace

Result<std::string> AttachToFirstPage(Pipe& pipe, Clock::time_point deadline)
{
    // The start-up tab may not exist yet when the browser first answers.
    constexpr auto kRetry = std::chrono::milliseconds(50);
    for (;;) {
        auto targets = pipe.Call("Target.getTargets", {}, "", deadline);
        if (!targets) {
            return std::unexpected(targets.error());
        }
        if (const std::string targetId = firstPageTarget(*targets); !targetId.empty()) {
            auto attached =
                pipe.Call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, "", deadline);
            if (!attached) {
                return std::unexpected(attached.error());
            }
            std::string sessionId = TextMember(*attached, "sessionId");
            if (sessionId.empty()) {
                return Fail("the browser attached no page session");
            }
            if (auto enabled = pipe.Call("Page.enable", {}, sessionId, deadline); !enabled) {
                return std::unexpected(enabled.error());
            }
            return sessionId;
        }
        if (Clock::now() >= deadline) {
            return Fail(DeadlineError());
        }
        pipe.Idle(std::min(deadline, Clock::now() + kRetry));
    }
}

Status Navigate(Pipe& pipe, const std::string& sessionId, const std::string& url, Clock::time_point deadline)
{
    // Load events of the start-up page must not be taken for this navigation's.
    pipe.DiscardEvents();
    auto reply = pipe.Call("Page.navigate", {{"url", url}}, sessionId, deadline);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (const std::string errorText = TextMember(*reply, "errorText"); !errorText.empty()) {
        return Fail("page load error " + errorText);
    }
    if (TextMember(*reply, "loaderId").empty()) {
        return {}; // same-document navigation: no new document, no load event
    }
    return pipe.WaitForEvent(sessionId, "Page.loadEventFired", deadline);
}

Result<std::string>
EvaluateText(Pipe& pipe, const std::string& sessionId, std::string_view expression, Clock::time_point deadline)
{
    auto reply =
        pipe.Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, sessionId, deadline);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    // The exception's description is page-made text; it stays out of the error.
    if (reply->contains("exceptionDetails")) {
        return Fail("the script raised an exception");
    }
    const auto result = reply->find("result");
    if (result == reply->end() || TextMember(*result, "type") != "string") {
        return Fail("the script gave no text");
    }
    return TextMember(*result, "value");
}

std::string CloseBrowser(Pipe& pipe, BrowserProcess& process, std::chrono::milliseconds grace)
{
    const auto giveUp = Clock::now() + grace;
    if (pipe.IsConnected() && pipe.Call("Browser.close", {}, "", giveUp)) {
        // The browser drops the connection as it exits; reading on also keeps it from blocking on a
        // full socket while it shuts down.
        pipe.Idle(giveUp);
    } else {
        process.Terminate();
    }
    pipe.Disconnect();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now());
    return process.Finish(std::max(left, std::chrono::milliseconds(0)));
}

} // namespace orbisend::cdp
