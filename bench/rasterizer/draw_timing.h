#pragma once

// What the rasterizer benchmarks share: a device without a window, and the
// processor time one draw takes on this thread, best of several rounds.

#include <algorithm>
#include <time.h>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace DrawTiming {

constexpr int kRounds = 15;
constexpr int kDraws = 400;

inline Frontend::WindowSystemInfo X11WithoutWindow() {
    Frontend::WindowSystemInfo info;
    info.type = Frontend::WindowSystemType::X11;
    return info;
}

inline double ThreadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Nanoseconds of this thread's processor time per draw: the best round.
// Each round starts untimed with prepare.
template <typename Prepare, typename Draw>
double NsPerDraw(Vulkan::Scheduler& scheduler, Prepare prepare, Draw draw) {
    double best = 1e30;
    for (int r = 0; r < kRounds; ++r) {
        prepare();
        const double start = ThreadCpuNs();
        for (int d = 0; d < kDraws; ++d) {
            draw();
        }
        best = std::min(best, (ThreadCpuNs() - start) / kDraws);
        scheduler.Finish();
    }
    return best;
}

} // namespace DrawTiming
