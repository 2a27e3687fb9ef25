// The barrier tracker against the std::map interval model it is tested with:
// the same seeded mix of inserts, finds and clears (a clear every ~500
// operations, as between two barrier flushes), in operations per second. The
// sequence is short enough to stay in cache and is replayed, so the two sets,
// not the reading of the sequence, are measured. Time is the thread's processor
// time, so other work on a loaded machine does not count against either side.

#include <ctime>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_report.h"
#include "barrier_tracker_model.h"
#include "video_core/renderer_vulkan/vk_barrier_tracker.h"

namespace {

struct Operation {
    Vulkan::AddressRange range;
    Vulkan::Access access;
    u32 action; // 0 clear, 1 insert, 2 find
};

std::vector<Operation> MakeOperations(std::size_t count) {
    std::mt19937_64 random{7};
    std::vector<Operation> operations(count);
    for (Operation& op : operations) {
        // Buffer handles as a driver hands them out: spaced, 64 resources in use.
        const u64 resource = 0x55550000ULL + (random() % 64) * 0x40;
        const u64 start = (random() % 1024) * 256;
        op.range = {resource, start, start + 64 + random() % 4096};
        op.access = (random() & 1) != 0 ? Vulkan::Access::Write : Vulkan::Access::Read;
        const u64 pick = random() % 1000;
        op.action = pick < 2 ? 0 : pick < 400 ? 1 : 2;
    }
    return operations;
}

constexpr int Replays = 64;


template <typename Set, typename Insert, typename Find>
double Run(const std::vector<Operation>& operations, Set& set, Insert insert, Find find,
           std::size_t& found) {
    const double start = BenchReport::ThreadSeconds();
    for (int replay = 0; replay < Replays; ++replay) {
        for (const Operation& op : operations) {
            if (op.action == 0) {
                set.Clear();
            } else if (op.action == 1) {
                insert(set, op);
            } else {
                found += find(set, op) ? 1 : 0;
            }
        }
    }
    return BenchReport::ThreadSeconds() - start;
}

} // namespace

int main() {
    const std::vector<Operation> operations = MakeOperations(65536);
    double best_tracker = 1e9;
    double best_model = 1e9;
    std::size_t tracker_found = 0;
    std::size_t model_found = 0;
    for (int round = 0; round < 3; ++round) {
        Vulkan::BarrierTracker tracker;
        VulkanTest::BarrierTrackerModel model;
        best_tracker = std::min(
            best_tracker,
            Run(
                operations, tracker,
                [](Vulkan::BarrierTracker& t, const Operation& op) {
                    t.InsertRange(op.range, op.access);
                },
                [](Vulkan::BarrierTracker& t, const Operation& op) {
                    return t.FindRange(op.range, op.access);
                },
                tracker_found));
        best_model = std::min(
            best_model,
            Run(
                operations, model,
                [](VulkanTest::BarrierTrackerModel& m, const Operation& op) {
                    m.Insert(op.range, op.access);
                },
                [](VulkanTest::BarrierTrackerModel& m, const Operation& op) {
                    return m.Find(op.range, op.access);
                },
                model_found));
    }
    if (tracker_found != model_found) {
        std::fprintf(stderr, "tracker and model disagree: %zu vs %zu found\n", tracker_found,
                     model_found);
        return 1;
    }
    const double count = static_cast<double>(operations.size()) * Replays;
    std::printf("barrier tracker %.1f M ops/s, std::map model %.1f M ops/s\n",
                count / best_tracker / 1e6, count / best_model / 1e6);
    std::printf("barrier tracker operations ratio %.2f (goal at least 3)\n",
                best_model / best_tracker);
    return 0;
}
