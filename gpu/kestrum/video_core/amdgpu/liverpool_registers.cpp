#include <algorithm>

#include "video_core/amdgpu/liverpool.h"

namespace AmdGpu {

namespace {

constexpr u32 kNumIndicesWord = 0xC24C;
constexpr u32 kNumInstancesWord = 0xC24D;
constexpr u32 kIndexBaseHiWord = 0xA1F9;
constexpr u32 kIndexBaseLoWord = 0xA1FA;
constexpr u32 kIndexBufferTypeWord = 0xA29F;
constexpr u32 kMaxIndexSizeWord = 0xA29E;
constexpr u32 kDrawInitiatorWord = 0xA1FC;
constexpr u32 kStrmoutCntlWord = 0xC03F;

// The compute window of the SH space: its values go to a queue's compute
// registers, not to the file.
constexpr u32 kComputeWindowFirst = 0x200;
constexpr u32 kComputeWindowLast = 0x250;

void Write(Regs& regs, RegDirty* dirty, u32 word, u32 value) {
    regs.reg_array[word] = value;
    if (dirty != nullptr) {
        dirty->blocks.Set(word / kRegBlockWords);
    }
}

// The index base: low word, then bits 0-7 of the high word.
void WriteIndexBase(Regs& regs, RegDirty* dirty, u32 lo, u32 hi) {
    Write(regs, dirty, kIndexBaseLoWord, lo);
    regs.index_base_address.base_addr_hi = hi & 0xFF;
}

// Writes the values that land inside the space; false when some did not.
bool ApplySetPacket(Regs& regs, RegDirty* dirty, const RegSpace& space, bool sh,
                    const PM4CmdSetData& packet, u32 count) {
    const u32 offset = packet.reg_offset;
    if (sh && offset >= kComputeWindowFirst && offset <= kComputeWindowLast) {
        return true;
    }
    const u32 first = space.base + offset;
    const u32 inside = offset < space.size ? std::min(count, space.size - offset) : 0;
    if (inside > 0) {
        std::copy_n(packet.Values(), inside, regs.reg_array.begin() + first);
    }
    if (dirty != nullptr && count > 0 && offset < space.size) {
        dirty->MarkWords(first, first + count);
    }
    return inside == count;
}

} // namespace

u64 Liverpool::HashRegisterPacket(u64 checksum, std::span<const u32> packet) {
    for (const u32 dword : packet) {
        checksum = (checksum ^ dword) * 0x9E3779B97F4A7C15ull;
        checksum ^= checksum >> 29;
    }
    return checksum;
}

bool Liverpool::ApplyGraphicsRegisterPacket(Regs& regs, const PM4Header* header, u64& checksum,
                                            RegDirty* dirty) {
    const u32 size = header->type3.NumWords();
    const u32* packet = &header->raw;
    // A packet too short for the fields of its opcode writes nothing.
    const auto has = [size](u32 dwords) { return size >= dwords; };
    bool whole = true;

    switch (header->type3.Opcode()) {
    case PM4ItOpcode::ClearState:
        regs.SetDefaults();
        if (dirty != nullptr) {
            dirty->blocks.Clear();
            dirty->reset = true;
        }
        break;
    case PM4ItOpcode::IndexBufferSize:
        if (has(2)) {
            Write(regs, dirty, kNumIndicesWord, packet[1]);
        }
        break;
    case PM4ItOpcode::IndexBase:
        if (has(3)) {
            WriteIndexBase(regs, dirty, packet[1], packet[2]);
        }
        break;
    case PM4ItOpcode::IndexType:
        if (has(2)) {
            Write(regs, dirty, kIndexBufferTypeWord, packet[1]);
        }
        break;
    case PM4ItOpcode::NumInstances:
        if (has(2)) {
            Write(regs, dirty, kNumInstancesWord, packet[1]);
        }
        break;
    case PM4ItOpcode::DrawIndex2:
        if (has(6)) {
            Write(regs, dirty, kMaxIndexSizeWord, packet[1]);
            WriteIndexBase(regs, dirty, packet[2], packet[3]);
            Write(regs, dirty, kNumIndicesWord, packet[4]);
            Write(regs, dirty, kDrawInitiatorWord, packet[5]);
        }
        break;
    case PM4ItOpcode::DrawIndexOffset2:
        if (has(5)) {
            Write(regs, dirty, kMaxIndexSizeWord, packet[1]);
            Write(regs, dirty, kNumIndicesWord, packet[3]);
            Write(regs, dirty, kDrawInitiatorWord, packet[4]);
        }
        break;
    case PM4ItOpcode::DrawIndexAuto:
        if (has(3)) {
            Write(regs, dirty, kNumIndicesWord, packet[1]);
            Write(regs, dirty, kDrawInitiatorWord, packet[2]);
        }
        break;
    case PM4ItOpcode::EventWrite: {
        if (!has(2)) {
            return true;
        }
        const auto* event = reinterpret_cast<const PM4CmdEventWrite*>(packet);
        if (event->event_type != static_cast<u32>(EventType::SoVgtStreamoutFlush)) {
            return true;
        }
        regs.cp_strmout_cntl.offset_update_done = 1;
        if (dirty != nullptr) {
            dirty->blocks.Set(kStrmoutCntlWord / kRegBlockWords);
        }
        break;
    }
    case PM4ItOpcode::SetConfigReg:
    case PM4ItOpcode::SetShReg:
    case PM4ItOpcode::SetContextReg:
    case PM4ItOpcode::SetUconfigReg: {
        if (!has(2)) {
            break;
        }
        const PM4ItOpcode opcode = header->type3.Opcode();
        const RegSpace& space = opcode == PM4ItOpcode::SetConfigReg    ? kConfigSpace
                                : opcode == PM4ItOpcode::SetShReg      ? kShSpace
                                : opcode == PM4ItOpcode::SetContextReg ? kContextSpace
                                                                       : kUconfigSpace;
        whole = ApplySetPacket(regs, dirty, space, opcode == PM4ItOpcode::SetShReg,
                               *reinterpret_cast<const PM4CmdSetData*>(packet), size - 2);
        break;
    }
    default:
        return true;
    }
    checksum = HashRegisterPacket(checksum, {packet, size});
    return whole;
}

} // namespace AmdGpu
