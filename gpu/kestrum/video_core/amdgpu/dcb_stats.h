#pragma once

// Statistics of the draw command buffers (ZOV_DCB_STATS): how many buffers
// arrive, how many draws and dispatches they hold, and what precedes their
// first draw; submitted buffers and indirect buffers apart.

#include <array>
#include <chrono>
#include <span>
#include <string>

#include "common/types.h"

namespace AmdGpu {

struct DcbStats {
    using Pair = std::array<u64, 2>; // [0] submitted, [1] indirect

    Pair buffers{};
    Pair with_draws{};
    Pair draws{};
    Pair dispatches{};
    Pair max_draws{};
    Pair clear_first{};
    Pair ctx_before{};
    Pair sh_before{};
    Pair ibs{};
    Pair dwords{};
    std::array<std::array<u64, 6>, 2> hist{};
    std::chrono::steady_clock::time_point window = std::chrono::steady_clock::now();
};

extern DcbStats g_dcb_stats;

// Accounts one buffer at its nesting depth; a submitted buffer prints the
// two class lines once 5 seconds have passed since the window began.
void AccountDcb(std::span<const u32> dcb, s32 depth);

// The line of one class.
std::string DcbStatsLine(const DcbStats& stats, u32 k, double seconds);

} // namespace AmdGpu
