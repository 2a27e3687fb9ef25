// A 64 MiB guest copy through the copy pool (CopySparseMemory) beside raw
// memcpy on one thread and split over as many threads as the pool uses (its
// workers and the caller). Goal: at least 0.85x the same-thread-count copy.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/singleton.h"
#include "core/memory.h"
#include "runtime_memory.h"
#include "zov_copy.h"

namespace {

// Times three ways of copying the same 64 MiB from a fixed guest address into one host buffer: the
// memory manager's pooled copy, a single memcpy, and a memcpy divided over threads. Each way is a
// callable given to one timing helper, and main turns the returned times into rates and a ratio.
// Mapping and filling the memory must come before the timing, because the timed copies use those
// addresses directly.
constexpr uint64_t kSize = 64ull << 20;
constexpr uint64_t kGuest = 0x10'4000'0000;
constexpr int kRounds = 15;

template <typename Copy>
double BestSeconds(Copy copy) {
    std::vector<double> times;
    for (int round = 0; round < kRounds; round++) {
        const auto start = std::chrono::steady_clock::now();
        copy();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // This is the median: with 15 rounds it is the eighth smallest time, so a few disturbed rounds
    // do not move it.
    return times[times.size() / 2];
}

// threads must be at least 1, and the caller copies the first part itself. The last helper also
// takes the remainder: 67108864 bytes over 3 threads give 22369621, 22369621 and 22369622.
void SplitMemcpy(u8* to, const u8* from, uint64_t size, unsigned threads) {
    std::vector<std::thread> helpers;
    const uint64_t part = size / threads;
    for (unsigned i = 1; i < threads; i++) {
        const uint64_t offset = i * part;
        const uint64_t length = i + 1 == threads ? size - offset : part;
        helpers.emplace_back([=] { std::memcpy(to + offset, from + offset, length); });
    }
    std::memcpy(to, from, part);
    for (std::thread& helper : helpers) {
        helper.join();
    }
}

} // namespace

int main() {
    uint64_t at = kGuest;
    if (map_flexible(&at, kSize, 0x33, 0x10) != 0) {
        std::fprintf(stderr, "guest mapping failed\n");
        return 1;
    }
    auto* guest = reinterpret_cast<u8*>(kGuest);
    std::memset(guest, 0x5A, kSize);
    std::vector<u8> out(kSize, 0);
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    const unsigned threads =
        ZovCopy::WorkerCount(std::getenv("ZOV_COPY_THREADS"), static_cast<u32>(CPU_COUNT(&set))) + 1;
    auto& memory = *Common::Singleton<Core::MemoryManager>::Instance();

    const double pool = BestSeconds([&] { memory.CopySparseMemory(kGuest, out.data(), kSize); });
    const double one = BestSeconds([&] { std::memcpy(out.data(), guest, kSize); });
    const double split = BestSeconds([&] { SplitMemcpy(out.data(), guest, kSize, threads); });
    const auto rate = [](double seconds) { return kSize / seconds / 1e9; };
    std::printf("64 MiB guest copy: pool %.1f GB/s, memcpy on 1 thread %.1f GB/s, on %u threads "
                "%.1f GB/s\n",
                rate(pool), rate(one), threads, rate(split));
    // Both values are times, so the quotient is the pool's speed relative to the split copy: 10 ms
    // split against 8 ms pooled gives 1.25.
    std::printf("pool copy against same-thread-count memcpy ratio %.2f (goal at least 0.85)\n",
                split / pool);
    return 0;
}
