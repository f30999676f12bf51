// Request round trips over a loopback ws:// channel against the in-process fake PsyNet: how many
// requests per second one channel carries, one caller at a time and with several callers sharing it.
#include <fstream>
#include <sstream>

#include <benchmark/benchmark.h>

#include "core/psyclient/psynet.h"
#include "support/fake_psynet.h"

namespace {

using namespace orbisend;
using namespace std::chrono_literals;

struct Loopback
{
    Loopback()
    {
        std::ifstream in(std::string(ORBISEND_TEST_DATA_DIR) + "/psynet_match_history.json");
        std::stringstream history;
        history << in.rdbuf();
        fake.SetMatchHistoryResult(nlohmann::json::parse(history.str()));
        auto opened = session.AuthPlayer("bench-ticket", "bench", "");
        if (opened) {
            channel = std::move(*opened);
        }
    }

    testing::FakePsyNet fake;
    psyclient::PsyNet session{fake.Settings()};
    std::unique_ptr<psyclient::PsyNetRPC> channel;
};

// One channel for every benchmark, so threads of a concurrent run share it as callers of one player do.
Loopback& loopback()
{
    static Loopback shared;
    return shared;
}

void profileRoundTrips(benchmark::State& state)
{
    auto& channel = loopback().channel;
    if (!channel) {
        state.SkipWithError("channel did not open");
        return;
    }
    const std::vector<psyclient::PlayerID> ids{psyclient::PlayerID("Epic|bench|0")};
    for (auto _ : state) {
        auto profiles = channel->GetProfiles(psyclient::Deadline::After(10s), ids);
        if (!profiles) {
            state.SkipWithError(profiles.error().Text().c_str());
            break;
        }
        benchmark::DoNotOptimize(profiles->size());
    }
    state.SetItemsProcessed(state.iterations());
}

// A small profile reply: the cost of the channel itself.
void BM_ProfileRoundTripSequential(benchmark::State& state) { profileRoundTrips(state); }
BENCHMARK(BM_ProfileRoundTripSequential)->UseRealTime();

void BM_ProfileRoundTripConcurrent(benchmark::State& state) { profileRoundTrips(state); }
BENCHMARK(BM_ProfileRoundTripConcurrent)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// A three-match history: the channel plus decoding a realistic reply.
void BM_MatchHistoryRoundTripSequential(benchmark::State& state)
{
    auto& channel = loopback().channel;
    if (!channel) {
        state.SkipWithError("channel did not open");
        return;
    }
    for (auto _ : state) {
        auto history = channel->GetMatchHistory(psyclient::Deadline::After(10s));
        if (!history) {
            state.SkipWithError(history.error().Text().c_str());
            break;
        }
        benchmark::DoNotOptimize(history->size());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchHistoryRoundTripSequential)->UseRealTime();

} // namespace
