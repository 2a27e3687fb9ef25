// Decoding register packets on the GPU command thread against memcpy of the
// same bytes: a 64 MiB stream of SetContextReg, SetShReg and SetUconfigReg
// packets of 1-16 values each goes through the packet loop and the register
// application (goal: at least 1/10 of memcpy's rate).

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "decode_timing.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

using AmdGpu::PM4ItOpcode;

constexpr size_t kStreamDwords = (64u << 20) / 4;

// Depth and colour-target setup packets must be followed by an extent hint;
// the stream measures plain register writes, so it leaves those registers out.
bool NeedsExtentHint(u32 context_offset) {
    const u32 reg = AmdGpu::kContextSpace.base + context_offset;
    using AmdGpu::ContextRegs;
    return reg == ContextRegs::DbZInfo ||
           (reg >= ContextRegs::CbColor0Base &&
            reg < ContextRegs::CbColor0Base +
                      AmdGpu::Liverpool::NumColorBuffers * ContextRegs::kColorBufferStride);
}

std::vector<u32> RegisterStream() {
    std::mt19937 rng{7};
    std::vector<u32> stream;
    stream.reserve(kStreamDwords);
    const PM4ItOpcode opcodes[] = {PM4ItOpcode::SetContextReg, PM4ItOpcode::SetShReg,
                                   PM4ItOpcode::SetUconfigReg};
    const u32 offset_ranges[] = {0x2F00, 0x1F0, 0xF00}; // inside each space, clear of the
                                                        // compute window
    while (stream.size() + 18 <= kStreamDwords) {
        const u32 kind = rng() % 3;
        const u32 count = 1 + rng() % 16;
        stream.push_back((3u << 30) | (count << 16) | (static_cast<u32>(opcodes[kind]) << 8));
        u32 offset = rng() % offset_ranges[kind];
        while (opcodes[kind] == PM4ItOpcode::SetContextReg && NeedsExtentHint(offset)) {
            offset = rng() % offset_ranges[kind];
        }
        stream.push_back(offset);
        for (u32 i = 0; i < count; ++i) {
            stream.push_back(rng());
        }
    }
    while (stream.size() < kStreamDwords) {
        stream.push_back(2u << 30); // type-2 filler
    }
    return stream;
}

} // namespace

int main() {
    const std::vector<u32> stream = RegisterStream();
    const AmdGpu::GuestMemory::ScopedHostRange guest{stream.data(), stream.size() * 4};
    auto liverpool = std::make_unique<AmdGpu::Liverpool>();

    const DecodeBench::Timing timing = DecodeBench::TimeAgainstMemcpy(*liverpool, stream);
    const double best_decode = timing.decode_seconds;
    const double best_copy = timing.copy_seconds;
    const double dwords = static_cast<double>(stream.size());
    std::printf("register packets: %.0f dwords/s; memcpy: %.0f dwords/s\n", dwords / best_decode,
                dwords / best_copy);
    std::printf("register packet decoding against memcpy ratio %.3f (goal at least 0.1)\n",
                best_copy / best_decode);
    return 0;
}
