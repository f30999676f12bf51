/*
 * Serves the sandbox's control endpoint, through which a tester or a test reads what the fakes saw
 * and changes how they behave. One fallback handler compares the method and path with each known
 * call and answers in JSON, with 404 for the rest. State that the handler changes directly is
 * touched under the sandbox lock, while logging and the quit callback run after that lock is
 * released. record() gathers counters, violations and the log into one snapshot.
 */
#include "sandbox_internal.h"

namespace orbisend::sandbox {

json Sandbox::Impl::record() const
{
    // Takes no lock itself although it reads live maps and counters, so it may only be called once
    // the lock below is held.
    auto web = [](const WebService& s) {
        json titles = json::object();
        for (const auto& [id, title] : s.titleById) {
            titles[id] = title;
        }
        json stored = json::object();
        for (const auto& [guid, id] : s.idByGuid) {
            stored[guid] = id;
        }
        return json{{"down", s.down},
                    {"pings", s.pings},
                    {"uploads", s.uploads},
                    {"stored", stored},
                    {"titles", titles},
                    {"refused_while_down", s.refused},
                    {"rate_limited", s.rateLimited},
                    {"mode", AccountModeName(s.mode)},
                    {"blocked", s.blocked},
                    {"quota", s.Quota()},
                    {"quota_refused", s.quotaRefused},
                    {"replay_pages", s.replayPages},
                    {"groups", s.groupList},
                    {"groups_rate_limited", s.groupsRateLimited}};
    };
    // The fakes' own locks are taken before the sandbox's, never inside it: their handlers call in here.
    const auto channel = psynet->ChannelRequests();
    const size_t openChannels = psynet->OpenConnections();
    const size_t epicRequests = epic->Requests().size();
    json services = json::array();
    for (const auto& c : channel) {
        services.push_back(c.service);
    }
    // From here on everything is read under one lock, so the sandbox's own counters agree with
    // each other. The channel and Epic request figures were taken slightly earlier and may lag
    // behind them.
    std::lock_guard lock(mu);
    return {{"epic",
             {{"requests", epicRequests},
              {"code_pages", signIns},
              {"launcher_tokens", issuedLauncherAccess.size()},
              {"eos_tokens", issuedEOSAccess.size()}}},
            {"psynet", {{"auth_calls", authCalls}, {"channel_requests", services}, {"open_channels", openChannels}}},
            {"replays", {{"downloads", downloads}, {"held", heldDownloads}}},
            {"zandor", web(zandor)},
            {"ballchasing", web(ballchasing)},
            {"update", {{"checks", updateChecks}}},
            {"violations", violations},
            {"log", logLines}};
}

void Sandbox::Impl::setUpControl()
{
    control = std::make_unique<FakeHttpServer>();
    control->SetFallback([this](const RecordedRequest& r) -> FakeReply {
        // Matching the joined text makes the method part of the route: a GET to /control/quit
        // falls through to the 404.
        const std::string what = r.method + " " + r.path;
        if (what == "GET /control/record") {
            return jsonReply(200, record());
        }
        if (what == "GET /control/world") {
            json matches = json::array();
            // worldNow() returns a copy, so the loop needs no lock even if another request adds a
            // match meanwhile.
            for (const WorldMatch& m : worldNow()) {
                matches.push_back({{"guid", m.guid},
                                   {"timestamp", m.timestamp},
                                   {"playlist", m.playlist},
                                   {"won", m.won},
                                   {"valid_replay", m.validReplay},
                                   {"rating",
                                    {{"prev_mu", m.rating.prevMu},
                                     {"mu", m.rating.mu},
                                     {"prev_tier", m.rating.prevTier},
                                     {"prev_division", m.rating.prevDivision},
                                     {"tier", m.rating.tier},
                                     {"division", m.rating.division},
                                     {"valid", m.rating.valid}}}});
            }
            return jsonReply(200,
                             {{"player_id", std::string("Epic|") + FakeEpicServer::kAccountId + "|0"},
                              {"player_name", kPlayerName},
                              {"matches", matches},
                              {"ballchasing_token", options.ballchasingToken},
                              {"ballchasing_group_token", "g/" + options.ballchasingToken}});
        }
        if (what == "GET /control/secrets") {
            std::lock_guard lock(mu);
            return jsonReply(200, json(std::vector<std::string>(secrets.begin(), secrets.end())));
        }
        if (what == "POST /control/new-match") {
            // addRankedMatch takes the lock itself, so it is called without it.
            return jsonReply(200, addRankedMatch());
        }
        if (what == "POST /control/new-session") {
            std::lock_guard lock(mu);
            zandor.sessionArmed = ballchasing.sessionArmed = true;
            return jsonReply(200, {{"ok", true}});
        }
        if (what == "POST /control/replays/hold" || what == "POST /control/replays/release") {
            // Only two paths get here, so the suffix is enough to tell hold (true) from release
            // (false).
            holdReplays(what.ends_with("/hold"));
            return jsonReply(200, {{"ok", true}});
        }
        if (what == "POST /control/epic/sign-out-elsewhere") {
            {
                std::lock_guard lock(mu);
                refreshCutOff = true;
                // tokenIssued adds refresh tokens to this set even before any cut-off, so it has
                // to be emptied here. Otherwise refreshRefusal would still find the old tokens and
                // let them through. Tokens issued afterwards fill it again and are accepted.
                refreshIssuedSinceCutOff.clear();
            }
            log("epic", "the account signed in elsewhere (control endpoint): every refresh token so far is refused");
            return jsonReply(200, {{"ok", true}});
        }
        if (what == "POST /control/device/approve") {
            std::lock_guard lock(mu);
            deviceApproved = true;
            return jsonReply(200, {{"ok", true}});
        }
        // The service name is part of the path, so both services share the same mode, new-day,
        // stop and start calls. A path naming neither leaves the loop unmatched.
        for (WebService* s : {&zandor, &ballchasing}) {
            if (what == "POST /control/" + s->name + "/mode") {
                return setMode(*s, r.body);
            }
            if (what == "POST /control/" + s->name + "/new-day") {
                json quota;
                {
                    std::lock_guard lock(mu);
                    // Calls add up: two requests move the service two days on. The quota is read
                    // under the same lock, so the reply shows the state right after the shift.
                    s->passed += kDay;
                    quota = s->Quota();
                }
                log(s->name,
                    "a day passes (control endpoint): " + quota["day"]["used"].dump() + " of "
                        + quota["day"]["max"].dump() + " uploads used today, " + quota["week"]["used"].dump() + " of "
                        + quota["week"]["max"].dump() + " this week");
                return jsonReply(200, {{"ok", true}, {"quota", quota}});
            }
            for (const bool stop : {true, false}) {
                if (what == "POST /control/" + s->name + (stop ? "/stop" : "/start")) {
                    {
                        std::lock_guard lock(mu);
                        // stop is true for /stop and false for /start, so it doubles as the new
                        // value of down.
                        s->down = stop;
                    }
                    log(s->name, stop ? "stopped by the control endpoint" : "started by the control endpoint");
                    return jsonReply(200, {{"ok", true}});
                }
            }
        }
        if (what == "POST /control/quit") {
            std::function<void()> quit;
            {
                std::lock_guard lock(mu);
                // Copied under the lock and called outside it, so the callback is free to use the
                // sandbox itself. It may be empty, and then the call still answers ok.
                quit = onQuit;
            }
            if (quit) {
                quit();
            }
            return jsonReply(200, {{"ok", true}});
        }
        return jsonReply(404, {{"error", "unknown control call " + what}});
    });
}

} // namespace orbisend::sandbox
