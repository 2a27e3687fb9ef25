// Mapping and unmapping direct memory against the raw system calls of the same
// sizes: the table, its lock and the view bookkeeping should cost well under
// the two system calls each side makes (goal: within 2x of raw mmap/munmap).
// Direct memory comes in 16 KiB pages, so the sizes start there.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include "bench_report.h"
#include "runtime_memory.h"
#include "win32_crash.h"

namespace {

constexpr uint64_t kLargest = 2 << 20;

void DirectMapUnmap(benchmark::State& state) {
    static int64_t phys = -1;
    if (phys < 0 &&
        direct_allocate(0, static_cast<int64_t>(direct_size()), kLargest, 0, 0, &phys) != 0) {
        state.SkipWithError("direct allocation failed");
        return;
    }
    const uint64_t size = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        uint64_t address = 0;
        if (direct_map(&address, size, 0x33, 0, phys, 0) != 0 ||
            direct_unmap(address, size) != 0) {
            state.SkipWithError("map or unmap failed");
            return;
        }
        benchmark::DoNotOptimize(address);
    }
    state.SetItemsProcessed(state.iterations());
}

void RawMmapMunmap(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED || munmap(at, size) != 0) {
            state.SkipWithError("mmap or munmap failed");
            return;
        }
        benchmark::DoNotOptimize(at);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(DirectMapUnmap)->RangeMultiplier(2)->Range(16 << 10, kLargest);
BENCHMARK(RawMmapMunmap)->RangeMultiplier(2)->Range(16 << 10, kLargest);

}  // namespace

int main(int argc, char** argv) {
    // As in the game's process: with the fault dispatcher installed, the
    // check of the game's address pointer touches it instead of asking the
    // kernel.
    crash_win_install();
    const auto results = BenchReport::RunRegistered(argc, argv);
    double worst = 0;
    uint64_t worst_size = 0;
    for (uint64_t size = 16 << 10; size <= kLargest; size *= 2) {
        std::string arg = "/";
        arg += std::to_string(size);
        const double ratio = BenchReport::Get(results, "DirectMapUnmap" + arg).cpu_ns /
                             BenchReport::Get(results, "RawMmapMunmap" + arg).cpu_ns;
        if (ratio > worst) {
            worst = ratio;
            worst_size = size;
        }
    }
    BenchReport::PrintLastLine(
        BenchReport::Text("direct memory map and unmap against raw mmap and munmap, worst size "
                          "%llu KiB",
                          static_cast<unsigned long long>(worst_size >> 10)),
        worst, "at most 2");
    return 0;
}
