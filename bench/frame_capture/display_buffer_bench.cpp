// The display-buffer lookup the rasterizer makes on every draw, over 4
// registered addresses with hits and misses mixed; beside it the same lookups
// as a plain scan of a std::array<u64, 16> holding the same addresses.

#include <array>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"

namespace {

constexpr std::array<u64, 4> kRegistered = {0x7F0010000000, 0x7F0010800000, 0x7F0011000000,
                                            0x7F0011800000};
// Hits and misses alternate; the misses lie between and beside the registered ones.
constexpr std::array<u64, 8> kLookups = {0x7F0010000000, 0x7F0010400000, 0x7F0011800000,
                                         0x7F0020000000, 0x7F0010800000, 0x7F0011000001,
                                         0x7F0011000000, 0};

void IsDisplayBuffer(benchmark::State& state) {
    u64 hits = 0;
    for (auto _ : state) {
        for (const u64 address : kLookups) {
            hits += Vulkan::FrameCapture::IsDisplayBuffer(address) ? 1 : 0;
        }
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations() * kLookups.size());
}
BENCHMARK(IsDisplayBuffer);

std::array<u64, 16> plain{};
u32 plain_count = 0;

bool PlainContains(u64 address) {
    for (u32 i = 0; i < plain_count; ++i) {
        if (plain[i] == address) {
            return true;
        }
    }
    return false;
}

void PlainScan(benchmark::State& state) {
    u64 hits = 0;
    for (auto _ : state) {
        for (const u64 address : kLookups) {
            benchmark::DoNotOptimize(plain_count);
            hits += PlainContains(address) ? 1 : 0;
        }
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations() * kLookups.size());
}
BENCHMARK(PlainScan);

} // namespace

int main(int argc, char** argv) {
    for (const u64 address : kRegistered) {
        Vulkan::FrameCapture::AddDisplayBuffer(address);
        plain[plain_count++] = address;
    }
    const auto results = BenchReport::RunRegistered(argc, argv);
    const double ours = BenchReport::Get(results, "IsDisplayBuffer").cpu_ns;
    const double scan = BenchReport::Get(results, "PlainScan").cpu_ns;
    // Lookups per second relative to the scan's: the inverse of the time ratio.
    BenchReport::PrintLastLine("IsDisplayBuffer lookups per second vs plain array scan",
                               scan / ours, "at least 0.8");
    return 0;
}
