// What the always-present instruments cost when they are off: a suppressed
// log line, a switch test and an unrecorded write should each be a cached
// test of a flag, measured beside one.

#include <atomic>

#include <benchmark/benchmark.h>

#include "common/logging/log.h"
#include "zov_toggles.h"
#include "zov_write_log.h"
#include "bench_report.h"

namespace {

std::atomic<bool> g_flag{false};

// The baseline: a cached test of a flag, in a call as the instruments' tests are.
[[gnu::noinline]] bool FlagIsSet() {
    return g_flag.load(std::memory_order_relaxed);
}

void FlagTest(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(FlagIsSet());
    }
}
BENCHMARK(FlagTest);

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

int main(int argc, char** argv) {
    const auto results = BenchReport::RunRegistered(argc, argv);
    const double flag = BenchReport::Get(results, "FlagTest").cpu_ns;
    double worst = 0;
    const char* worst_name = "";
    for (const char* name : {"SuppressedLogLine", "SwitchTest", "WriteLogOff"}) {
        const double ns = BenchReport::Get(results, name).cpu_ns;
        if (ns >= worst) {
            worst = ns;
            worst_name = name;
        }
    }
    BenchReport::PrintLastLine(
        BenchReport::Text("instruments off: slowest %s %.2f ns, a called flag test %.2f ns",
                          worst_name, worst, flag),
        worst / flag, "at most 2");
    return 0;
}
