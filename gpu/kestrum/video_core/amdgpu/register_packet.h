#pragma once

// The application of the four SET packets to a register file and the
// running checksum of register packets, inline so that the graphics decoder
// can keep the checksum in a register across a run of packets. The other
// register packets and the public entry are in liverpool_registers.cpp.

#include <algorithm>
#include <array>

#include "common/types.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/regs.h"

namespace AmdGpu {

// The compute window of the SH space: its values go to a queue's compute
// registers, not to the file.
inline constexpr u32 kComputeWindowFirst = 0x200;
inline constexpr u32 kComputeWindowLast = 0x250;

// The register checksum: for each dword d, c = (c ^ d) * K, then
// c ^= c >> 29. It is carried as the product before its shift, so that the
// shift of one step and the xor of the next dword run side by side: five
// cycles a dword on the chain of dependent steps instead of six, the same
// value.
class RegisterPacketHash {
public:
    RegisterPacketHash(u64 checksum, u32 first) : product{(checksum ^ first) * kMultiplier} {}

    void Add(u32 dword) {
        u64 mixed = product ^ dword;
        // An empty barrier: without it the compiler regroups the xors and
        // puts the dword's back on the chain.
        asm("" : "+r"(mixed));
        product = (mixed ^ (product >> 29)) * kMultiplier;
    }
    u64 Value() const {
        return product ^ (product >> 29);
    }

private:
    static constexpr u64 kMultiplier = 0x9E3779B97F4A7C15ull;
    u64 product;
};

// The space a SET opcode writes; null for every other opcode. A table, so
// that a stream mixing the four opcodes costs no mispredicted branch.
inline const RegSpace* SetPacketSpace(PM4ItOpcode opcode) {
    static constexpr auto kSpaces = [] {
        std::array<const RegSpace*, 256> spaces{};
        spaces[static_cast<u32>(PM4ItOpcode::SetConfigReg)] = &kConfigSpace;
        spaces[static_cast<u32>(PM4ItOpcode::SetShReg)] = &kShSpace;
        spaces[static_cast<u32>(PM4ItOpcode::SetContextReg)] = &kContextSpace;
        spaces[static_cast<u32>(PM4ItOpcode::SetUconfigReg)] = &kUconfigSpace;
        return spaces;
    }();
    return kSpaces[static_cast<u32>(opcode) & 0xFF];
}

// Whether offset is in the SH space's compute window; the operands are
// combined without branches for the same reason.
inline bool InComputeWindow(const RegSpace& space, u32 offset) {
    return (&space == &kShSpace) &
           (offset - kComputeWindowFirst <= kComputeWindowLast - kComputeWindowFirst);
}

// Applies a SET packet of count values (count + 2 readable dwords) to the
// space: writes the values that land inside it, marks their blocks and folds
// the whole packet into checksum in the same pass. False when some values
// fell outside the space.
inline bool ApplySetPacket(Regs& regs, RegDirty* dirty, const RegSpace& space, const u32* packet,
                           u32 count, u64& checksum) {
    const u32 offset = reinterpret_cast<const PM4CmdSetData*>(packet)->reg_offset;
    const bool compute_window = InComputeWindow(space, offset);
    const u32 first = space.base + offset;
    const u32 inside =
        compute_window || offset >= space.size ? 0 : std::min(count, space.size - offset);
    const u32* values = packet + 2;

    RegisterPacketHash hash{checksum, packet[0]};
    hash.Add(packet[1]);
    u32 i = 0;
    for (; i < inside; ++i) {
        regs.reg_array[first + i] = values[i];
        hash.Add(values[i]);
    }
    for (; i < count; ++i) {
        hash.Add(values[i]);
    }
    checksum = hash.Value();

    if (compute_window) {
        return true;
    }
    if (dirty != nullptr && count > 0 && offset < space.size) {
        dirty->MarkWords(first, first + count);
    }
    return inside == count;
}

} // namespace AmdGpu
