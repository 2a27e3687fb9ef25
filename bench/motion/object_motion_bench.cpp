// 600 frames of 8,000 motion-vector draws through the object motion as the
// rasterizer drives it: the gate on the vertex-stage constants, the index
// range of indexed draws, then PrepareDraw (the history's allocation and the
// parameter record). Half the draws repeat an earlier one of the frame. The
// baseline puts the same keys into a reserved tsl::robin_map cleared each
// frame and copies the same 32-byte record. Frame starts are timed with the
// draws; the submission that lets the GPU pass the frame is not. Rounds of
// both alternate; the median of the rounds' ratios of thread time is
// reported.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include <tsl/robin_map.h>

#include "bench_report.h"
#include "bench_window.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "zov_settings.h"

std::atomic<u64> runtime_disabled_optimizations{0};

namespace {

using Vulkan::ObjectMotion;
using Vulkan::Motion::Draw;
using Vulkan::Motion::Gate;
using Vulkan::Motion::History;
using Vulkan::Motion::IndexRangeCache;

constexpr u32 kFrames = 600;
constexpr u32 kDistinct = 4000; // each drawn twice a frame
constexpr u32 kDraws = 2 * kDistinct;
constexpr u32 kVertices = 96;
constexpr int kRounds = 7;

struct BenchDraw {
    Draw draw;
    Gate gate;
    IndexRangeCache::Key index_key; // address 0: not indexed
    History::Key key;               // what the history keys the draw by
};

// Distinct draws first, then the same draws again (occurrence 1); every
// other one indexed.
std::vector<BenchDraw> MakeDraws() {
    std::vector<BenchDraw> draws(kDraws);
    for (u32 i = 0; i < kDraws; ++i) {
        const u32 id = i % kDistinct;
        BenchDraw& d = draws[i];
        d.draw.shader = 0x5000'0000'0000ull + id / 16;
        d.draw.geometry = 0x7100'0000ull + u64{id} * 0x40;
        d.draw.index_count = kVertices * 3;
        d.draw.instances = 1;
        d.draw.vertices = {0, kVertices};
        if (id % 2 == 0) {
            d.index_key = {0x2'0000'0000ull + u64{id} * 0x1000, kVertices * 3, 2, 0, false};
            d.draw.indices = d.index_key.address;
        }
        d.gate = {d.draw.shader, d.draw.geometry, d.draw.indices, d.draw.index_count,
                  d.draw.instances, d.draw.first_instance};
        d.key = {d.draw, i / kDistinct};
    }
    return draws;
}

// One round of our path; returns the thread seconds spent in it.
double RunObjectMotion(ObjectMotion& motion, Vulkan::Scheduler& scheduler,
                       const std::vector<BenchDraw>& draws, u64& sink) {
    double seconds = 0.0;
    for (u32 frame = 0; frame < kFrames; ++frame) {
        const double start = BenchReport::ThreadSeconds();
        motion.OnFrameStart();
        for (const BenchDraw& d : draws) {
            // The constants change every frame: every draw moves.
            if (!motion.history.Moving(d.gate, motion.frame)) {
                continue;
            }
            Draw draw = d.draw;
            if (draw.indices != 0) {
                const IndexRangeCache::Result range = motion.IndexRange(d.index_key, [&d] {
                    return IndexRangeCache::Result{{0, kVertices}, d.index_key.address * 31};
                });
                draw.vertices = range.range;
                draw.topology = range.topology;
            }
            sink += motion.PrepareDraw(draw);
        }
        seconds += BenchReport::ThreadSeconds() - start;
        scheduler.Flush(); // the GPU passes the frame, as presentation would make it
    }
    return seconds;
}

// One round of the baseline over the same keys and the same mapped records.
double RunBaseline(tsl::robin_map<History::Key, u32, History::Hash>& map, u32* records,
                   const std::vector<BenchDraw>& draws, u64& sink) {
    double seconds = 0.0;
    for (u32 frame = 0; frame < kFrames; ++frame) {
        const double start = BenchReport::ThreadSeconds();
        map.clear();
        const u32 slot = frame & 3;
        u32 used = 0;
        for (const BenchDraw& d : draws) {
            const u32 index = slot * ObjectMotion::kSlotRecords + used + 1;
            map[d.key] = used * kVertices + 1;
            const ObjectMotion::Record record{used * kVertices + 1, 1, kVertices, 3, 0, 0, 1, 0};
            std::memcpy(records + std::size_t{index} * 8, &record, sizeof(record));
            ++used;
        }
        sink += map.size();
        seconds += BenchReport::ThreadSeconds() - start;
    }
    return seconds;
}

} // namespace

int main() {
    const Vulkan::Instance instance{BenchReport::X11WithoutWindow(), -1, false, false};
    Vulkan::Scheduler scheduler{instance};
    ZovSettings::Get().object_motion = true;
    ZovSettings::Get().upscaler = 4;
    ObjectMotion motion{instance, scheduler};
    if (!motion.enabled) {
        std::printf("object motion is off on this device\n");
        return 1;
    }
    const std::vector<BenchDraw> draws = MakeDraws();
    tsl::robin_map<History::Key, u32, History::Hash> map;
    map.reserve(kDraws);
    u64 sink = 0;
    // A first round of each warms the maps and caches up.
    RunObjectMotion(motion, scheduler, draws, sink);
    RunBaseline(map, motion.params_mapped, draws, sink);
    std::vector<double> ratios;
    std::vector<double> ours_ns;
    std::vector<double> base_ns;
    for (int round = 0; round < kRounds; ++round) {
        const double ours = RunObjectMotion(motion, scheduler, draws, sink);
        const double base = RunBaseline(map, motion.params_mapped, draws, sink);
        ours_ns.push_back(ours * 1e9 / (kFrames * kDraws));
        base_ns.push_back(base * 1e9 / (kFrames * kDraws));
        ratios.push_back(ours / base);
    }
    scheduler.Finish();
    std::printf("object motion %.1f ns per draw, robin_map and record copy %.1f ns per draw "
                "(medians of %d rounds of %u frames x %u draws; %llu)\n",
                BenchReport::Median(ours_ns), BenchReport::Median(base_ns), kRounds, kFrames,
                kDraws, static_cast<unsigned long long>(sink % 10));
    BenchReport::PrintLastLine("object motion per draw", BenchReport::Median(ratios),
                               "at most 1.0");
    return 0;
}
