// Decoding a draw command buffer on the GPU command thread against memcpy of
// the same bytes: register groups, a draw every 8 packets and an
// end-of-pipe fence every 64 draws, into a rasterizer that does nothing
// (goal: at least 1/15 of memcpy's rate).

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "decode_timing.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "null_rasterizer.h"

namespace {

using AmdGpu::PM4ItOpcode;

constexpr size_t kStreamDwords = (32u << 20) / 4;

u32 Header(PM4ItOpcode opcode, u32 count) {
    return (3u << 30) | (count << 16) | (static_cast<u32>(opcode) << 8);
}

std::vector<u32> DrawStream(const u64* fence) {
    std::mt19937 rng{11};
    std::vector<u32> stream;
    stream.reserve(kStreamDwords);
    const auto address = reinterpret_cast<u64>(fence);
    u64 packets = 0;
    u64 draws = 0;
    while (stream.size() + 32 <= kStreamDwords) {
        ++packets;
        if (packets % 8 == 0) {
            stream.insert(stream.end(), {Header(PM4ItOpcode::DrawIndexAuto, 1), 3, 2});
            if (++draws % 64 == 0) {
                stream.insert(stream.end(),
                              {Header(PM4ItOpcode::EventWriteEop, 4), 0x28,
                               static_cast<u32>(address),
                               static_cast<u32>(address >> 32) | (2u << 29), static_cast<u32>(draws), 0});
            }
            continue;
        }
        // Context registers clear of the target setups, persistent registers
        // clear of the compute window.
        const bool context = rng() % 2 == 0;
        const u32 count = rng() % 12 + 1;
        stream.push_back(Header(context ? PM4ItOpcode::SetContextReg : PM4ItOpcode::SetShReg,
                                count));
        stream.push_back(context ? 0x200 + rng() % 0x80 : 0x40 + rng() % 0x100);
        for (u32 i = 0; i < count; ++i) {
            stream.push_back(static_cast<u32>(rng()));
        }
    }
    return stream;
}

} // namespace

int main() {
    static u64 fence = 0;
    const std::vector<u32> stream = DrawStream(&fence);
    const AmdGpu::GuestMemory::ScopedHostRange guest_stream{stream.data(), stream.size() * 4};
    const AmdGpu::GuestMemory::ScopedHostRange guest_fence{&fence, sizeof(fence)};
    TestSupport::NullRasterizer rasterizer;
    auto liverpool = std::make_unique<AmdGpu::Liverpool>();
    liverpool->AttachRasterizer(&rasterizer);

    const DecodeBench::Timing timing = DecodeBench::TimeAgainstMemcpy(*liverpool, stream);
    const double best_decode = timing.decode_seconds;
    const double best_copy = timing.copy_seconds;
    const double dwords = static_cast<double>(stream.size());
    std::printf("draw buffer: %.0f dwords/s; memcpy: %.0f dwords/s; last fence %llu\n",
                dwords / best_decode, dwords / best_copy,
                static_cast<unsigned long long>(fence));
    std::printf("draw buffer decoding against memcpy ratio %.3f (goal at least 0.067)\n",
                best_copy / best_decode);
    return 0;
}
