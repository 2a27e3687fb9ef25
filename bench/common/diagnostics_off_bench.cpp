// What the always-present instruments cost when they are off: a suppressed
// log line, a switch test and an unrecorded write should each be a cached
// test of a flag.

#include <benchmark/benchmark.h>

#include "common/logging/log.h"
#include "zov_toggles.h"
#include "zov_write_log.h"

namespace {

void SuppressedLogLine(benchmark::State& state) {
    int value = 42;
    for (auto _ : state) {
        LOG_DEBUG("Render.Vulkan", "suppressed {} {}", value, "text");
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(SuppressedLogLine);

void SwitchTest(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(ZovToggle::Disabled(ZovToggle::DrawPipeline));
    }
}
BENCHMARK(SwitchTest);

void WriteLogOff(benchmark::State& state) {
    const u64 value = 7;
    for (auto _ : state) {
        ZovWriteLog::Note(0x1000, &value, sizeof(value), ZovWriteLog::Source::Fence);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(WriteLogOff);

} // namespace
