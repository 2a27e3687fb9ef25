// The round trip of a watched guest page (the upload walk adds the watcher,
// the write faults, the crash handler dispatches to the page manager, the
// tracker opens the page, the write resumes) against the least any host can
// do on the same page: mprotect, the write, and a SIGSEGV handler that opens
// the page and returns (goal: within 1.5x of it).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "bench_report.h"
#include "runtime_memory.h"
#include "tracking_rasterizer.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/page_manager.h"
#include "win32_crash.h"
#include "zovgpu.h"

namespace {

constexpr VAddr kPage = 0x10'0000'0000;
constexpr u64 kPageSize = 4096;

void MapPage() {
    static bool mapped = false;
    if (mapped) {
        return;
    }
    int64_t physical = -1;
    uint64_t at = kPage;
    if (direct_allocate(0, static_cast<int64_t>(direct_size()), 0x4000, 0, 0, &physical) != 0 ||
        direct_map(&at, 0x4000, 0x33, 0x10, physical, 0) != 0) {
        std::fprintf(stderr, "could not map the guest page\n");
        std::exit(1);
    }
    mapped = true;
}

void OpenPage(int, siginfo_t*, void*) {
    mprotect(reinterpret_cast<void*>(kPage), kPageSize, PROT_READ | PROT_WRITE);
}

void RawProtectAndFault(benchmark::State& state) {
    MapPage();
    struct sigaction action{};
    struct sigaction previous{};
    action.sa_sigaction = OpenPage;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, &previous);
    u32 value = 0;
    for (auto _ : state) {
        mprotect(reinterpret_cast<void*>(kPage), kPageSize, PROT_READ);
        *reinterpret_cast<volatile u32*>(kPage) = ++value;
    }
    sigaction(SIGSEGV, &previous, nullptr);
}

void WatchedPageRoundTrip(benchmark::State& state) {
    MapPage();
    static TrackingRasterizer rasterizer;
    static VideoCore::PageManager manager{&rasterizer};
    static VideoCore::MemoryTracker tracker{manager};
    static const bool installed = [] {
        rasterizer.tracker = &tracker;
        rasterizer.MapMemory(kPage, 0x4000);
        crash_win_install();
        crash_win_set_fault_dispatch(zovgpu_handle_fault);
        return true;
    }();
    benchmark::DoNotOptimize(installed);
    u32 value = 0;
    for (auto _ : state) {
        tracker.ForEachUploadRange(kPage, kPageSize, false, [](VAddr, u64) {}, [] {});
        *reinterpret_cast<volatile u32*>(kPage) = ++value;
    }
    if (rasterizer.write_faults.load() < static_cast<int>(state.iterations())) {
        state.SkipWithError("a write did not fault");
    }
}

BENCHMARK(RawProtectAndFault);
BENCHMARK(WatchedPageRoundTrip);

} // namespace

int main(int argc, char** argv) {
    const auto results = BenchReport::RunRegistered(argc, argv);
    const double ratio = BenchReport::Get(results, "WatchedPageRoundTrip").cpu_ns /
                         BenchReport::Get(results, "RawProtectAndFault").cpu_ns;
    BenchReport::PrintLastLine(
        "watched page round trip against raw mprotect and a SIGSEGV handler", ratio,
        "at most 1.5");
    return 0;
}
