// Suballocation alone: allocate and free of 4 KiB to 1 MiB from a warm block,
// beside vkAllocateMemory + vkFreeMemory of the same sizes, on lavapipe in one
// run; then eight threads allocating at once beside one. Goals: suballocation at
// most 0.5x of the driver pair at every size; eight threads at most 2x of one
// thread per operation.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <thread>
#include <time.h>
#include <vector>

#include "bench_report.h"
#include "bench_window.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

constexpr VkDeviceSize kSizes[] = {4 << 10, 16 << 10, 64 << 10, 256 << 10, 1 << 20};
constexpr int kRounds = 50;
constexpr int kPairs = 2000;
constexpr int kThreadPairs = 20000;
constexpr int kThreads = 8;

Vulkan::Instance& Device() {
    static Vulkan::Instance instance{BenchReport::X11WithoutWindow(), -1, false, false};
    return instance;
}


// Nanoseconds of processor time per call of `pair`: the best of many short rounds.
template <typename Pair>
double NsPerPair(int pairs, Pair pair) {
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const double start = (BenchReport::ThreadSeconds() * 1e9);
        for (int i = 0; i < pairs; ++i) {
            pair(i);
        }
        best = std::min(best, ((BenchReport::ThreadSeconds() * 1e9) - start) / pairs);
    }
    return best;
}

struct Setup {
    VmaAllocator allocator;
    VkDevice device;
    u32 type;
    VmaAllocation keep_warm; // holds the block, so it is never released in between
};

bool Suballocate(const Setup& s, VkDeviceSize size) {
    const VkMemoryRequirements requirements{size, 256, 1u << s.type};
    const VmaAllocationCreateInfo info{0, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0, 0};
    VmaAllocation allocation;
    if (vmaAllocateMemory(s.allocator, &requirements, &info, &allocation, nullptr) != VK_SUCCESS) {
        return false;
    }
    vmaFreeMemory(s.allocator, allocation);
    return true;
}

bool DriverPair(const Setup& s, VkDeviceSize size) {
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, size, s.type};
    VkDeviceMemory memory;
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    if (d.vkAllocateMemory(s.device, &info, nullptr, &memory) != VK_SUCCESS) {
        return false;
    }
    d.vkFreeMemory(s.device, memory, nullptr);
    return true;
}

// Processor time per operation across all sizes in turn, with `threads` threads
// at once: the slowest thread's of the best round.
double NsPerSuballocationWithThreads(const Setup& s, int threads) {
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<double> per_thread(static_cast<std::size_t>(threads));
        std::vector<std::thread> workers;
        std::atomic<int> ready{0};
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                // All threads start together, so that they really allocate at once.
                ready++;
                while (ready.load() < threads) {
                }
                const double start = (BenchReport::ThreadSeconds() * 1e9);
                for (int i = 0; i < kThreadPairs; ++i) {
                    Suballocate(s, kSizes[static_cast<std::size_t>(i) % std::size(kSizes)]);
                }
                per_thread[static_cast<std::size_t>(t)] = ((BenchReport::ThreadSeconds() * 1e9) - start) / kThreadPairs;
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        best = std::min(best, *std::max_element(per_thread.begin(), per_thread.end()));
    }
    return best;
}

} // namespace

int main() {
    Vulkan::Instance& instance = Device();
    Setup s{instance.GetAllocator(), instance.GetDevice(), 0, VK_NULL_HANDLE};
    const VmaAllocationCreateInfo warm_info{0, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0, 0};
    const VkMemoryRequirements warm{4096, 256, ~0u};
    VmaAllocationInfo warm_details;
    if (vmaAllocateMemory(s.allocator, &warm, &warm_info, &s.keep_warm, &warm_details) !=
        VK_SUCCESS) {
        std::fprintf(stderr, "cannot allocate device memory\n");
        return 1;
    }
    s.type = warm_details.memoryType;
    if (!DriverPair(s, 4096) || !Suballocate(s, 4096)) {
        std::fprintf(stderr, "cannot allocate device memory\n");
        return 1;
    }

    double worst = 0;
    for (const VkDeviceSize size : kSizes) {
        const double ours = NsPerPair(kPairs, [&](int) { Suballocate(s, size); });
        const double driver = NsPerPair(kPairs / 20, [&](int) { DriverPair(s, size); });
        std::printf("%5llu KiB: suballocation %.1f ns, vkAllocateMemory + vkFreeMemory %.1f ns, "
                    "ratio %.3f\n",
                    static_cast<unsigned long long>(size >> 10), ours, driver, ours / driver);
        worst = std::max(worst, ours / driver);
    }
    const double one = NsPerSuballocationWithThreads(s, 1);
    const double eight = NsPerSuballocationWithThreads(s, kThreads);
    std::printf("per operation: one thread %.1f ns, %d threads at once %.1f ns\n", one, kThreads,
                eight);
    vmaFreeMemory(s.allocator, s.keep_warm);
    std::printf("allocator: %d threads at once against one, per operation, ratio %.2f (goal at "
                "most 2); suballocation of 4 KiB..1 MiB against the driver pair, worst size, "
                "ratio %.3f (goal at most 0.5)\n",
                kThreads, eight / one, worst);
    return 0;
}
