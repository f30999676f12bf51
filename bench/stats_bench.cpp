// A player with 10,000 matches over three ranked playlists and a casual one, in a history database on
// disk: storing them all (one fetch after another, 25 matches each, as the upload runs keep them, and all
// at once), and summarising them as the Progress view (one player's records and summaries) and
// `orbisend --stats` (every player, read-only opening) do. The goal is at most 50 ms for each summary.
//
//   stats_bench [--benchmark_filter=...]
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/upload/match_records.h"
#include "support/match_fixture.h"
#include "support/test_support.h"

namespace {

using namespace orbisend;
using orbisend::testing::RatedMatch;

constexpr int kMatches = 10'000;
constexpr const char* kPlayer = "Epic|bench|0";
constexpr std::int64_t kNow = 1'800'000'000;

std::vector<psyclient::MatchEntry> Matches()
{
    static constexpr std::int64_t kPlaylists[] = {10, 11, 13, 2};
    std::vector<psyclient::MatchEntry> out;
    out.reserve(kMatches);
    for (int i = 0; i < kMatches; ++i) {
        const double mu = 40 + (i % 50) * 0.1;
        out.push_back(RatedMatch{.guid = "BENCH" + std::to_string(i),
                                 .at = kNow - (kMatches - i) * 1800,
                                 .playlist = kPlaylists[i % 4],
                                 .mu = mu,
                                 .tier = 16,
                                 .division = i % 4,
                                 .prevMu = mu - 0.1,
                                 .winningTeam = i % 3 == 0}
                          .Entry(kPlayer));
    }
    return out;
}

// A history holding the player's 10,000 matches, made once for the reading benchmarks.
const std::filesystem::path& FilledHistory()
{
    static orbisend::testing::TempDir dir;
    static const std::filesystem::path path = [] {
        const auto file = dir.Path() / "history.db";
        auto history = upload::UploadHistory::Open(file);
        if (!history || !upload::KeepMatchRecords(*history, kPlayer, "Bench", Matches())) {
            std::abort();
        }
        return file;
    }();
    return path;
}

// All 10,000 at once (argument 0), or fetch by fetch as the upload runs keep them: the newest 25 each
// time, overlapping the last fetch by 15.
void BM_Keep(benchmark::State& state)
{
    const auto matches = Matches();
    const auto fetchSize = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        orbisend::testing::TempDir dir;
        auto history = upload::UploadHistory::Open(dir.Path() / "history.db");
        state.ResumeTiming();
        if (fetchSize == 0) {
            benchmark::DoNotOptimize(upload::KeepMatchRecords(*history, kPlayer, "Bench", matches));
            continue;
        }
        for (size_t end = fetchSize; end <= matches.size(); end += 10) {
            const std::vector<psyclient::MatchEntry> fetch(matches.begin() + static_cast<long>(end - fetchSize),
                                                           matches.begin() + static_cast<long>(end));
            benchmark::DoNotOptimize(upload::KeepMatchRecords(*history, kPlayer, "Bench", fetch));
        }
    }
    state.SetItemsProcessed(state.iterations() * kMatches);
}
BENCHMARK(BM_Keep)->Arg(0)->Arg(25)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ProgressViewQuery(benchmark::State& state)
{
    auto history = upload::UploadHistory::Open(FilledHistory());
    for (auto _ : state) {
        const auto summaries = upload::SummarisePlaylists(upload::MatchRecordsOf(*history, kPlayer), kNow);
        benchmark::DoNotOptimize(summaries.data());
    }
    state.SetItemsProcessed(state.iterations() * kMatches);
}
BENCHMARK(BM_ProgressViewQuery)->Unit(benchmark::kMillisecond);

void BM_StatsCommand(benchmark::State& state)
{
    FilledHistory();
    for (auto _ : state) {
        auto history = upload::UploadHistory::OpenForReading(FilledHistory());
        const auto players = upload::SummariseAll(**history, kNow);
        benchmark::DoNotOptimize(players.data());
    }
    state.SetItemsProcessed(state.iterations() * kMatches);
}
BENCHMARK(BM_StatsCommand)->Unit(benchmark::kMillisecond);

} // namespace
