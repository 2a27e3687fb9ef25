/*
 * Applies the register effects of type-3 packets to a Regs image and folds the packets that carry
 * them into a running checksum. Packets must come one at a time in stream order, because later
 * writes replace earlier ones and each hash starts from the checksum left by the packet before. An
 * optional RegDirty collects the register blocks touched along the way.
 */
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/register_packet.h"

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

// Marks the block even when the stored value does not change. The index is not checked, so callers
// pass word numbers known to lie inside reg_array.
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

} // namespace

// Seeds the hash with the previous checksum, so the result depends on the whole chain of packets
// and not just on this one. An empty packet has no header dword to read and leaves the chain as it
// was.
u64 Liverpool::HashRegisterPacket(u64 checksum, std::span<const u32> packet) {
    if (packet.empty()) {
        return checksum;
    }
    RegisterPacketHash hash{checksum, packet[0]};
    for (const u32 dword : packet.subspan(1)) {
        hash.Add(dword);
    }
    return hash.Value();
}

void Liverpool::NoteDirectRegisterWrite() {
    // A type-2 header, which no register packet starts with; not zero, as
    // the hash of zero over a zero checksum is zero.
    const u32 marker = 0x80000000;
    gfx_reg_checksum = HashRegisterPacket(gfx_reg_checksum, {&marker, 1});
}

bool Liverpool::ApplyGraphicsRegisterPacket(Regs& regs, const PM4Header* header, u64& checksum,
                                            RegDirty* dirty) {
    const u32 size = header->type3.NumWords();
    const u32* packet = &header->raw;
    // A packet too short for the fields of its opcode writes nothing.
    const auto has = [size](u32 dwords) { return size >= dwords; };

    switch (header->type3.Opcode()) {
    case PM4ItOpcode::ClearState:
        regs.SetDefaults();
        // The reset flag covers every register, so earlier block marks are dropped; marks set
        // afterwards tell of writes made on top of the defaults.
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
            // packet[2], the index offset, goes to no register here, but it still counts in the
            // checksum because the whole packet is hashed.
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
        // Other events change no register, so they return before the hash and leave the checksum
        // alone.
        if (event->event_type != static_cast<u32>(EventType::SoVgtStreamoutFlush)) {
            return true;
        }
        regs.cp_strmout_cntl.offset_update_done = 1;
        if (dirty != nullptr) {
            // The field above is set without Write, so its block has to be marked by hand.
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
        // Two dwords, the header and the register offset, are not values: a size of 5 leaves 3.
        // The has(2) test keeps this unsigned subtraction from wrapping.
        return ApplySetPacket(regs, dirty, *SetPacketSpace(header->type3.Opcode()), packet,
                              size - 2, checksum);
    }
    default:
        return true;
    }
    // Packets too short to write anything also arrive here through their break and are hashed in
    // full.
    checksum = HashRegisterPacket(checksum, {packet, size});
    return true;
}

} // namespace AmdGpu
