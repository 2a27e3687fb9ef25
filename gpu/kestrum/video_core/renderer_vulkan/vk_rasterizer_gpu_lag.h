#pragma once

// How far the GPU lags behind the draws at each frame start: the number of
// earlier frames whose recorded work it has not finished, counted in a
// histogram that is printed and restarted every 600 frames.

#include <array>
#include <string>

#include "common/types.h"

namespace Vulkan {

class GpuLagStats {
public:
    static constexpr u32 kRing = 16;
    static constexpr u32 kBuckets = 17;
    static constexpr u64 kReportFrames = 600;

    // The lag of the frame starting now, with the GPU at `gpu_tick`: the
    // distance back to the farthest of the last 15 frame starts it has not
    // passed (0 when it passed them all).
    u32 Lag(u64 gpu_tick) const;
    // Counts the frame starting at `tick` with `lag`; on every 600th frame
    // the report line, the histogram starting again; else empty.
    std::string Record(u32 lag, u64 tick);

private:
    u64 frames = 0;
    std::array<u64, kRing> frame_ticks{};
    std::array<u64, kBuckets> lag_histogram{};
};

} // namespace Vulkan
