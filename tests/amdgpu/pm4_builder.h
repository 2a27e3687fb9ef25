#pragma once

// Builds PM4 type-3 packets for tests, following the public PACKET3 header
// layout: type 3 in bits 30-31, count (payload dwords - 1) in bits 16-29,
// opcode in bits 8-15.

#include <initializer_list>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace AmdGpu::TestSupport {

constexpr u32 Packet3Header(PM4ItOpcode opcode, u32 count) {
    return (3u << 30) | ((count & 0x3FFF) << 16) | ((static_cast<u32>(opcode) & 0xFF) << 8);
}

// Header with count = payload size - 1, then the payload.
inline std::vector<u32> Packet3(PM4ItOpcode opcode, std::initializer_list<u32> payload) {
    std::vector<u32> packet{Packet3Header(opcode, static_cast<u32>(payload.size()) - 1)};
    packet.insert(packet.end(), payload);
    return packet;
}

// A register packet: reg_offset, then the values.
inline std::vector<u32> SetRegs(PM4ItOpcode opcode, u32 reg_offset,
                                const std::vector<u32>& values) {
    std::vector<u32> packet{Packet3Header(opcode, static_cast<u32>(values.size())), reg_offset};
    packet.insert(packet.end(), values.begin(), values.end());
    return packet;
}

inline void Append(std::vector<u32>& stream, const std::vector<u32>& packet) {
    stream.insert(stream.end(), packet.begin(), packet.end());
}

} // namespace AmdGpu::TestSupport
