#pragma once

// The decoding benchmarks' measurement: the best of five rounds of decoding
// one graphics submission on the command thread, beside the best of five
// memcpy runs of the same bytes in the same process.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "video_core/amdgpu/liverpool.h"

namespace DecodeBench {

struct Timing {
    double decode_seconds = 1e9;
    double copy_seconds = 1e9;
};

inline Timing TimeAgainstMemcpy(AmdGpu::Liverpool& liverpool, const std::vector<u32>& stream) {
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    std::vector<u32> copy(stream.size());
    Timing best;
    for (int round = 0; round < 5; ++round) {
        Clock::time_point start = Clock::now();
        liverpool.SubmitGfx(stream, {});
        while (!liverpool.IsGpuIdle()) {
            std::this_thread::yield();
        }
        best.decode_seconds = std::min(best.decode_seconds, seconds(start));

        start = Clock::now();
        std::memcpy(copy.data(), stream.data(), stream.size() * 4);
        best.copy_seconds = std::min(best.copy_seconds, seconds(start));
        volatile u32 sink = copy[round];
        (void)sink;
    }
    return best;
}

} // namespace DecodeBench
