#include <benchmark/benchmark.h>

#include "core/common/logger.h"

namespace {

using namespace orbisend;

// The trace hook sits at the start of nearly every function; with FUNC_DEBUG unset it must be nearly free.
void BM_FuncDebugOff(benchmark::State& state)
{
    ::unsetenv("FUNC_DEBUG");
    for (auto _ : state) {
        FuncDebug();
    }
}
BENCHMARK(BM_FuncDebugOff);

void BM_FormatLogLine(benchmark::State& state)
{
    const std::vector<log::Attr> preset{{"component", "orbisend"}};
    const std::vector<log::Attr> attrs{{"Account", 0}, {"Storage", "Ballchasing"}, {"err", Error("upload failed: 500")}};
    const log::Record record{std::chrono::system_clock::now(), log::Level::Error, "Failed to upload replay:", attrs};
    for (auto _ : state) {
        benchmark::DoNotOptimize(log::FormatLine(record, preset));
    }
}
BENCHMARK(BM_FormatLogLine);

} // namespace
