#pragma once

// What the rasterizer benchmarks share: the processor time one draw takes on
// this thread, best of several rounds, and the pairing of two such figures.

#include <algorithm>

#include "bench_report.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace DrawTiming {

constexpr int kRounds = 15;
constexpr int kDraws = 400;

// Nanoseconds of this thread's processor time per draw: the best round.
// Each round starts untimed with prepare and ends untimed with finish.
template <typename Prepare, typename Draw, typename Finish>
double NsPerDraw(Prepare prepare, Draw draw, Finish finish) {
    double best = 1e30;
    for (int r = 0; r < kRounds; ++r) {
        prepare();
        const double start = BenchReport::ThreadSeconds();
        for (int d = 0; d < kDraws; ++d) {
            draw();
        }
        best = std::min(best, (BenchReport::ThreadSeconds() - start) * 1e9 / kDraws);
        finish();
    }
    return best;
}

template <typename Prepare, typename Draw>
double NsPerDraw(Vulkan::Scheduler& scheduler, Prepare prepare, Draw draw) {
    return NsPerDraw(prepare, draw, [&] { scheduler.Finish(); });
}

// Best figures of two measurements taken in turns, each turn starting with
// the other one, so neither always runs on a warmer machine.
template <typename First, typename Second>
void BestOfAlternating(double& first_best, double& second_best, First first, Second second) {
    for (int turn = 0; turn < 4; ++turn) {
        BenchReport::InTurns(
            turn, [&] { first_best = std::min(first_best, first()); },
            [&] { second_best = std::min(second_best, second()); });
    }
}

} // namespace DrawTiming
