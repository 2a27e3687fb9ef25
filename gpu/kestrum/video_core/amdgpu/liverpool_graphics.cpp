/*
 * Runs graphics command buffers as coroutines and turns their packets into register state,
 * rasterizer calls and memory writes. ProcessGraphics first consumes runs of plain register
 * packets in bulk, then handles the packet that ended the run on its own. Writes are posted
 * through RunInOrder to take effect in draw order, and the small ones are also kept in
 * pending_fences, so that a later WAIT_REG_MEM can pass before the value is in memory. The
 * constant engine's task starts before the first packet and is resumed when its counter is needed.
 * Nested buffers run as child tasks, whose yields are passed up.
 */
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/assert.h"
#include "common/singleton.h"
#include "core/emulator_settings.h"
#include "core/libraries/videoout/video_out_port.h"
#include "video_core/amdgpu/dcb_stats.h"
#include "video_core/amdgpu/fences.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/irq_controller.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/marker_scope.h"
#include "video_core/amdgpu/pm4_packets.h"
#include "video_core/amdgpu/register_packet.h"
#include "video_core/rasterizer_interface.h"
#include "zov_ce_stats.h"
#include "zov_platform.h"
#include "zov_stats.h"
#include "zov_toggles.h"
#include "zov_write_log.h"

namespace AmdGpu {

namespace {

// The record's size in registers, the bound SetComputeRegisters clips to.
constexpr u32 kComputeWords = sizeof(ComputeProgram) / 4;

// The opcodes that drain the draw pipe before they act: they touch guest
// memory on this thread or are not implemented.
bool DrainsFirst(PM4ItOpcode opcode) {
    // An opcode not named here drains, so a newly handled one runs behind the queued draws until
    // it is added. WriteData, DmaData and the two end-of-pipe events are named because they are
    // posted through RunInOrder, and WaitRegMem because its case does its own draining.
    switch (opcode) {
    case PM4ItOpcode::Nop:
    case PM4ItOpcode::SetBase:
    case PM4ItOpcode::ClearState:
    case PM4ItOpcode::IndexBufferSize:
    case PM4ItOpcode::IndexBase:
    case PM4ItOpcode::IndexType:
    case PM4ItOpcode::NumInstances:
    case PM4ItOpcode::SetConfigReg:
    case PM4ItOpcode::SetUconfigReg:
    case PM4ItOpcode::SetContextReg:
    case PM4ItOpcode::SetShReg:
    case PM4ItOpcode::DrawIndex2:
    case PM4ItOpcode::DrawIndexOffset2:
    case PM4ItOpcode::DrawIndexAuto:
    case PM4ItOpcode::DrawIndirect:
    case PM4ItOpcode::DrawIndexIndirect:
    case PM4ItOpcode::DrawIndirectMulti:
    case PM4ItOpcode::DrawIndexIndirectMulti:
    case PM4ItOpcode::DrawIndexIndirectCountMulti:
    case PM4ItOpcode::DispatchDirect:
    case PM4ItOpcode::DispatchIndirect:
    case PM4ItOpcode::ContextControl:
    case PM4ItOpcode::PfpSyncMe:
    case PM4ItOpcode::AcquireMem:
    case PM4ItOpcode::IndirectBuffer:
    case PM4ItOpcode::WriteData:
    case PM4ItOpcode::DmaData:
    case PM4ItOpcode::EventWriteEop:
    case PM4ItOpcode::EventWriteEos:
    case PM4ItOpcode::WaitRegMem:
    case PM4ItOpcode::EventWrite:
    case PM4ItOpcode::IncrementDeCounter:
    case PM4ItOpcode::WaitOnCeCounter:
        return false;
    default:
        return true;
    }
}

Platform::IrqController& Irq() {
    return *Common::Singleton<Platform::IrqController>::Instance();
}

template <typename T>
const T& As(const u32* at) {
    return *reinterpret_cast<const T*>(at);
}

// A value outside the enum gives an empty name, so a packet with odd bits can still be logged.
std::string_view NameOf(SourceSelect select) {
    switch (select) {
    case SourceSelect::BufferOffset:
        return "BufferOffset";
    case SourceSelect::VgtStrmoutBufferFilledSize:
        return "VgtStrmoutBufferFilledSize";
    case SourceSelect::SrcAddress:
        return "SrcAddress";
    case SourceSelect::None:
        return "None";
    }
    return {};
}

bool DcbStatsOn() {
    // The setting is read once, at the first call; a change after that has no effect in this run.
    static const bool on = EmulatorSettingsImpl::Flag("ZOV_DCB_STATS", false);
    return on;
}

// A packet names memory that is not guest memory: report it, then stop.
[[noreturn]] void StopBadAddress(std::span<const u32> buffer, u64 seq, s32 depth, const u32* at,
                                 VAddr address, u64 size) {
    ReportBadPacket(buffer.data(), buffer.size(), at, seq, depth);
    ASSERT_MSG(false, "PM4 {} at {} reaches {:#x} ({} bytes), which is not guest memory",
               NameOf(reinterpret_cast<const PM4Header*>(at)->type3.Opcode()), fmt::ptr(at),
               address, size);
    // Keeps the noreturn promise whatever ASSERT_MSG expands to.
    unreachable_impl();
}

bool IsColorTargetWord(u32 reg) {
    // One unsigned compare tests both ends of the range: a register below the base wraps to a huge
    // number, as base - 1 gives 0xFFFFFFFF, and fails.
    return reg - ContextRegs::CbColor0Base <
           Liverpool::NumColorBuffers * ContextRegs::kColorBufferStride;
}

// The context registers whose setup packets may carry extent hints; without
// branches, as the run of plain register packets tests it on every packet.
bool IsTargetSetup(u32 reg) {
    return (reg == ContextRegs::DbZInfo) | IsColorTargetWord(reg);
}

} // namespace

// The fast path for set-register packets: applies them from the front of the stream and returns
// the dwords used, 0 if the first packet is not plain. A packet that needs more than its registers
// written, for the compute window, for extent hints or for clipping, is left to the caller. The
// caller handles whatever ended the run, so its loop moves on even when this returns 0.
size_t Liverpool::ApplyPlainRegisterPackets(std::span<const u32> stream) {
    // Worked on in a local and stored back after the loop, so the loop has to be left by break; a
    // return would lose the checksum of the packets already applied.
    u64 checksum = gfx_reg_checksum;
    size_t used = 0;
    // A host command waiting ends the run: it runs before the next packet.
    while (stream.size() - used >= 2 && num_commands.load(std::memory_order_relaxed) == 0) {
        const u32* at = stream.data() + used;
        const auto* header = reinterpret_cast<const PM4Header*>(at);
        const RegSpace* space = SetPacketSpace(header->type3.Opcode());
        if (header->type != 3 || space == nullptr) {
            break;
        }
        // Count 0x3FFF wraps to a 1-dword packet; values past the space
        // warn. The tests are combined without branches: a stream mixes the
        // spaces at random.
        const u32 count = header->type3.count;
        const u32 offset = reinterpret_cast<const PM4CmdSetData*>(at)->reg_offset;
        // All the tests are evaluated, so the subtraction may wrap for an offset past the space,
        // but the test before it has then failed already. In a space of 0x400 registers, offset
        // 0x3FE with 2 values is plain; with 3 it is left to the slower path, which clips and
        // warns.
        const bool plain = (count != 0x3FFF) & (count + 2 <= stream.size() - used) &
                           (offset < space->size) & (count <= space->size - offset) &
                           !InComputeWindow(*space, offset) &
                           !((space == &kContextSpace) & IsTargetSetup(space->base + offset));
        if (!plain) {
            break;
        }
        ApplySetPacket(regs, &pipe_dirty, *space, at, count, checksum);
        // The header and the offset come on top of the values.
        used += count + 2;
    }
    gfx_reg_checksum = checksum;
    return used;
}

// Picks up the extent of a render target from a NOP that follows the target's setup packets, and
// keeps it in last_db_extent or last_cb_extent. A setup is recognised by the register a packet
// starts at and by its number of values; other packets change nothing. remaining has to start at
// the packet and run on past it, because the hint lies behind it.
void Liverpool::ApplyExtentHints(std::span<const u32> remaining, u32 size) {
    const auto& packet = *reinterpret_cast<const PM4CmdSetData*>(remaining.data());
    const u32 count = packet.header.count;
    const u32 reg = kContextSpace.base + packet.reg_offset;
    // A hint cut off by the end of the buffer counts as missing.
    const auto hint = [&](u32 index) -> const u32* {
        return index + 1 < remaining.size() && remaining[index] == kExtentHintHeader
                   ? &remaining[index + 1]
                   : nullptr;
    };

    if (reg == ContextRegs::DbZInfo) {
        // Another length is not the full depth setup. The old extent is cleared so that it is not
        // taken for the new target's.
        if (count != 8) {
            last_db_extent.raw = 0;
            return;
        }
        // This hint is not directly behind the packet. Count 8 makes a packet of 10 dwords, and
        // the hint is looked for at dword 22 from its header, so 12 dwords of other packets lie
        // between.
        const u32* extent = hint(22);
        ASSERT_MSG(extent != nullptr, "NOP hint is missing in DB setup sequence");
        last_db_extent.raw = *extent;
        return;
    }
    if (!IsColorTargetWord(reg)) {
        return;
    }
    // The registers of the colour targets repeat at a fixed stride, so the quotient is the target
    // and the remainder the register within it. With a stride of 15, base + 32 would be word 2 of
    // target 2.
    const u32 target = (reg - ContextRegs::CbColor0Base) / ContextRegs::kColorBufferStride;
    const u32 word = (reg - ContextRegs::CbColor0Base) % ContextRegs::kColorBufferStride;
    const u32 cmask_word = ContextRegs::CbColor0Cmask - ContextRegs::CbColor0Base;
    // A packet from word 0 sets up the target afresh, so an unexpected length clears the extent.
    // One that starts at the CMASK word touches a part of it, so an unexpected length leaves the
    // extent as it was. Any other start is no setup.
    if (word == 0) {
        if (count != 11 && count != 13 && count != 14) {
            last_cb_extent[target].raw = 0;
            return;
        }
    } else if (word == cmask_word) {
        if (count != 4) {
            return;
        }
    } else {
        return;
    }
    // Unlike the depth hint, this one has to follow the packet directly, at dword size.
    const u32* extent = hint(size);
    ASSERT_MSG(extent != nullptr, "NOP hint is missing in CB setup sequence");
    last_cb_extent[target].raw = *extent;
}

// Serves both kinds of queue, each passing its own state. Callers have checked that the offset
// lies in the compute window, so the subtraction below cannot wrap.
void Liverpool::SetComputeRegisters(ComputeProgram& cs_state, const PM4CmdSetData& packet,
                                    u32 count) {
    ASSERT_MSG(count <= kComputeWords, "SET_SH_REG of {} compute program registers", count);
    const u32 first = packet.reg_offset - kComputeWindowFirst;
    // Values past the end of the record are dropped.
    const u32 inside = first < kComputeWords ? std::min(count, kComputeWords - first) : 0;
    auto* words = reinterpret_cast<u32*>(&cs_state);
    // The record is laid out register by register: offset 0x203 with 3 values fills words 3 to 5.
    std::copy_n(packet.Values(), inside, words + first);
}

// Reads the first payload dword of a NOP as a message to the host: a debug marker or a patched
// flip. A NOP with another payload has no effect. The marker kinds also need
// guest_markers_enabled, the flip does not.
void Liverpool::HostMarker(const u32* at, u32 size) {
    const u32 count = reinterpret_cast<const PM4Type3Header*>(at)->count;
    // Count 0 is never a marker; a label longer than the packet is none either.
    if (count == 0 || 8 + 2 * u64{count} > u64{size} * 4) {
        return;
    }
    const auto payload = static_cast<PM4CmdNop::PayloadType>(at[1]);
    // A view into the packet, with no search for a terminator. The count is taken in units of 2
    // bytes: count 4 gives a packet of 24 bytes with 8 bytes of label, from byte 8 up to 16.
    const std::string_view label{reinterpret_cast<const char*>(at + 2), 2 * u64{count}};
    switch (payload) {
    case PM4CmdNop::PayloadType::DebugMarkerPush:
        if (guest_markers_enabled && rasterizer != nullptr) {
            rasterizer->ScopeMarkerBegin(label, true);
        }
        break;
    case PM4CmdNop::PayloadType::DebugMarkerPop:
        if (guest_markers_enabled && rasterizer != nullptr) {
            rasterizer->ScopeMarkerEnd(true);
        }
        break;
    case PM4CmdNop::PayloadType::DebugColorMarkerPush: {
        // The colour follows the label; a packet too short for it is no marker.
        const u64 colour_at = 8 + 2 * u64{count};
        // Count 4 puts the colour at bytes 16 to 20 of 24, so it fits. Count 1 puts it at 10 to 14
        // of a 12-byte packet, so that marker is dropped.
        if (guest_markers_enabled && rasterizer != nullptr && colour_at + 4 <= u64{size} * 4) {
            u32 colour;
            // Copied by bytes because an odd count leaves the colour off a 4-byte boundary, such
            // as at byte 14 for count 3.
            std::memcpy(&colour, reinterpret_cast<const u8*>(at) + colour_at, 4);
            rasterizer->ScopedMarkerInsertColor(label, colour, true);
        }
        break;
    }
    case PM4CmdNop::PayloadType::PatchedFlip:
        if (rasterizer != nullptr) {
            // Run in order, so that the flip is not signalled ahead of the draws that come before
            // it in the stream. Without a rasterizer there is nothing to wait for, and the
            // interrupt is raised at once.
            rasterizer->RunInOrder(SignalFlip, at, 4, ZovToggle::PipelinedMemoryWrites, false);
        } else {
            Irq().Signal(Platform::InterruptId::GfxFlip);
        }
        break;
    default:
        break;
    }
}

// Turns a draw opcode into the matching rasterizer call, made inside a marker scope that names the
// packet. prepared matters to the three direct draws; the indirect ones leave it unused. They take
// their arguments from the address the last SET_BASE gave plus the packet's offset.
void Liverpool::DrawPacket(PM4ItOpcode opcode, const u32* at,
                           const VideoCore::PreparedDraw* prepared) {
    if (rasterizer == nullptr) {
        return;
    }
    VideoCore::RasterizerInterface& r = *rasterizer;
    const auto draw = [&] {
        switch (opcode) {
        case PM4ItOpcode::DrawIndex2:
            r.Draw(true, 0, prepared);
            break;
        case PM4ItOpcode::DrawIndexOffset2:
            r.Draw(true, As<PM4CmdDrawIndexOffset2>(at).index_offset, prepared);
            break;
        case PM4ItOpcode::DrawIndexAuto:
            r.Draw(false, 0, prepared);
            break;
        case PM4ItOpcode::DrawIndirect:
        case PM4ItOpcode::DrawIndexIndirect: {
            const auto& packet = As<PM4CmdDrawIndirect>(at);
            const bool indexed = opcode == PM4ItOpcode::DrawIndexIndirect;
            // One argument record is 5 dwords for an indexed draw and 4 for a plain one, hence 20
            // and 16 as the stride. A single draw is passed as a count of 1.
            r.DrawIndirect(indexed, indirect_args_addr, packet.data_offset, indexed ? 20 : 16, 1,
                           0, static_cast<u16>(packet.base_vtx_loc),
                           static_cast<u16>(packet.start_inst_loc));
            break;
        }
        case PM4ItOpcode::DrawIndirectMulti:
        case PM4ItOpcode::DrawIndexIndirectMulti: {
            const auto& packet = As<PM4CmdDrawIndirectMulti>(at);
            r.DrawIndirect(opcode == PM4ItOpcode::DrawIndexIndirectMulti, indirect_args_addr,
                           packet.data_offset, packet.stride, packet.count, 0,
                           static_cast<u16>(packet.base_vtx_loc),
                           static_cast<u16>(packet.start_inst_loc));
            break;
        }
        case PM4ItOpcode::DrawIndexIndirectCountMulti: {
            const auto& packet = As<PM4CmdDrawIndexIndirectCountMulti>(at);
            // With the indirect count switched off the count address is 0, as in the other
            // indirect draws, and packet.count stands alone.
            r.DrawIndirect(true, indirect_args_addr, packet.data_offset, packet.stride,
                           packet.count,
                           packet.count_indirect_enable ? packet.CountAddress() : 0,
                           static_cast<u16>(packet.base_vtx_loc),
                           static_cast<u16>(packet.start_inst_loc));
            break;
        }
        default:
            break;
        }
    };
    InMarkerScope(r, draw, "gfx:{}:{}", fmt::ptr(at), NameOf(opcode));
}

// A direct dispatch stores its dimensions and initiator before anything is tested, so later
// packets see them even if bit 0 is clear or no rasterizer is attached. DispatchDirect takes no
// arguments, so the state must be in place before the call.
void Liverpool::DispatchPacket(PM4ItOpcode opcode, const u32* at) {
    ComputeProgram& cs_state = GetCsRegs();
    if (opcode == PM4ItOpcode::DispatchDirect) {
        const auto& packet = As<PM4CmdDispatchDirect>(at);
        cs_state.dispatch_initiator = packet.dispatch_initiator;
        cs_state.dim_x = packet.dim_x;
        cs_state.dim_y = packet.dim_y;
        cs_state.dim_z = packet.dim_z;
    }
    // DispatchIndirect follows the queue's initiator, not its own.
    if (rasterizer == nullptr || (cs_state.dispatch_initiator & 1) == 0) {
        return;
    }
    VideoCore::RasterizerInterface& r = *rasterizer;
    const auto dispatch = [&] {
        if (opcode == PM4ItOpcode::DispatchDirect) {
            r.DispatchDirect();
        } else {
            r.DispatchIndirect(indirect_args_addr, As<PM4CmdDispatchIndirect>(at).data_offset, 12);
        }
    };
    InMarkerScope(r, dispatch, "gfx:{}:{}", fmt::ptr(at), NameOf(opcode));
}

// A posted write is done when the pipe's consumer has passed the position noted for it and the
// signals up to there are published. Both tests are needed: a packet that was consumed may have
// recorded a signal that is not in memory yet. Without a draw pipe nothing counts as pending.
bool Liverpool::FenceRetired(const PendingFence& fence) const {
    return rasterizer == nullptr || !rasterizer->HasDrawPipe() ||
           (rasterizer->DrawPipeConsumed() >= fence.position &&
            rasterizer->SignalsPublished(fence.position));
}

// Stops at the first entry still pending. Entries are added at the back with the pipe's head as
// their position, so those behind it are no further along.
void Liverpool::PrunePendingFences() {
    while (!pending_fences.empty() && FenceRetired(pending_fences.front())) {
        pending_fences.pop_front();
    }
}

// To be called after RunInOrder has queued the write, so that the head read here lies behind it; a
// position taken earlier would let the fence retire before its write has run. The rasterizer is
// not tested, so callers must have one.
void Liverpool::RecordPendingFence(VAddr address, u64 data, u32 num_bytes) {
    const u64 position = rasterizer->HasDrawPipe() ? rasterizer->DrawPipeHead() : 0;
    pending_fences.push_back({address, data, num_bytes, position});
}

// Tells what the dword at address will hold once the writes queued so far have landed. Goes from
// the newest entry to the oldest, so that the last write to an address wins. False means that
// nothing is known and the caller has to read memory.
bool Liverpool::PendingFenceValue(VAddr address, u32& value) {
    for (auto it = pending_fences.rbegin(); it != pending_fences.rend(); ++it) {
        if (FenceRetired(*it)) {
            break; // every older entry has retired too
        }
        // The four bytes must lie wholly inside the fence. For 8 bytes at 0x1000 holding
        // 0x1111111122222222, address 0x1004 shifts by 32 and gives 0x11111111, while 0x1008 fails
        // because 0x100C is past the end at 0x1008.
        if (it->address <= address && address + 4 <= it->address + it->num_bytes) {
            value = static_cast<u32>(it->data >> (8 * (address - it->address)));
            return true;
        }
    }
    if (rasterizer == nullptr || !rasterizer->HonestLabels()) {
        return false;
    }
    u64 published = 0;
    if (rasterizer->PublishedSignalValue(address, published)) {
        value = static_cast<u32>(published);
        return true;
    }
    // A published value is looked up by the address it was written to, so the upper half of an
    // 8-byte value has to be asked for 4 bytes lower: a wait on 0x1004 tries 0x1000 and takes the
    // high dword.
    if (address % 8 == 4 && rasterizer->PublishedSignalValue(address - 4, published)) {
        value = static_cast<u32>(published >> 32);
        return true;
    }
    return false;
}

// Posts the end-of-pipe write to run in draw order, then notes what it will leave in memory. The
// address is checked first, on this thread, while site can still name the packet; by the time the
// task runs, the command buffer may have moved on.
void Liverpool::PostEventWriteEop(const PacketSite& site, const u32* at) {
    const auto& eop = As<PM4CmdEventWriteEop>(at);
    const DataSelect select = eop.DataSel();
    if (select != DataSelect::None && eop.data_sel <= 4) {
        const u32 width = select == DataSelect::Data32Low ? 4 : 8;
        if (!GuestMemory::IsGuestRange(eop.Address(), width)) {
            StopBadAddress(site.buffer, site.seq, site.depth, at, eop.Address(), width);
        }
    }
    if (rasterizer == nullptr) {
        SignalEop(eop, 0);
        return;
    }
    // On false the method ends here, so the notes below are made for writes that are still on
    // their way.
    if (!rasterizer->RunInOrder(RunEventWriteEop, at, sizeof(eop), ZovToggle::PipelinedTasks,
                                false)) {
        return;
    }
    // Retired entries are dropped whenever a new write is posted, which keeps the list short
    // without a pass of its own.
    PrunePendingFences();
    if (eop.data_sel > 4) {
        UNREACHABLE_MSG("EVENT_WRITE_EOP with data select {}", eop.data_sel);
    }
    ASSERT_MSG(eop.IntSel() != InterruptSelect::IrqOnly || select == DataSelect::None,
               "EVENT_WRITE_EOP asks for an interrupt only, with data select {}", eop.data_sel);
    if (eop.IntSel() == InterruptSelect::IrqUndocumented) {
        UNREACHABLE_MSG("EVENT_WRITE_EOP with interrupt select 3");
    }
    if (select == DataSelect::None) {
        return;
    }
    // The clocks the task will write are not known yet: record the value
    // they have now.
    const FenceValue fence = EopFenceValue(select, eop.Data());
    RecordPendingFence(eop.Address(), fence.value, fence.num_bytes);
    ZovWriteLog::NoteIntent(eop.Address(), &fence.value, fence.num_bytes,
                            ZovWriteLog::Source::FenceIntent);
    rasterizer->NotePendingGpuWrite(eop.Address(), fence.num_bytes);
}

// The end-of-shader counterpart of PostEventWriteEop, with 4 bytes to write. A GDS store is posted
// in the same way but leaves no pending fence, as the value it will write is not known here.
// Without a rasterizer nothing is written at all.
void Liverpool::PostEventWriteEos(const PacketSite& site, const u32* at) {
    using Command = PM4CmdEventWriteEos::Command;
    if (rasterizer == nullptr) {
        return;
    }
    const auto& eos = As<PM4CmdEventWriteEos>(at);
    const auto command = static_cast<Command>(eos.command);
    if ((command == Command::SignalFence || command == Command::GdsStore) &&
        !GuestMemory::IsGuestRange(eos.Address(), 4)) {
        StopBadAddress(site.buffer, site.seq, site.depth, at, eos.Address(), 4);
    }
    if (!rasterizer->RunInOrder(RunEventWriteEos, at, sizeof(eos), ZovToggle::PipelinedTasks,
                                false)) {
        return;
    }
    PrunePendingFences();
    switch (command) {
    case Command::GdsStore:
        break;
    case Command::SignalFence: {
        const u32 data = eos.data;
        ZovWriteLog::NoteIntent(eos.Address(), &data, 4, ZovWriteLog::Source::EosIntent);
        // The whole value is in the packet, so unlike a clock written by EVENT_WRITE_EOP it is
        // known exactly before the write runs.
        RecordPendingFence(eos.Address(), data, 4);
        rasterizer->NotePendingGpuWrite(eos.Address(), 4);
        break;
    }
    default:
        UNREACHABLE_MSG("Unknown command {}", eos.command);
    }
}

// Checks the packet and its whole destination, then posts the write in draw order. Without a
// rasterizer there is no order to keep, and the data are written at once.
void Liverpool::PostWriteData(const PacketSite& site, const u32* at, u32 size) {
    const auto& write = As<PM4CmdWriteData>(at);
    ASSERT_MSG((write.dst_sel == 2 || write.dst_sel == 5) && write.wr_one_addr == 0,
               "WRITE_DATA with destination {}{}", static_cast<u32>(write.dst_sel),
               write.wr_one_addr != 0 ? " to one address" : "");
    const u32 count = write.header.count;
    if (count < 2 || count + 2 != size) {
        // Data that would begin before the payload or end past the packet.
        ReportBadPacket(site.buffer.data(), site.buffer.size(), at, site.seq, site.depth);
        ASSERT_MSG(false, "WRITE_DATA of count {} carries no whole data", count);
    }
    const VAddr address = write.Address();
    const u64 bytes = (u64{count} - 2) * 4;
    if (!GuestMemory::IsGuestRange(address, bytes)) {
        StopBadAddress(site.buffer, site.seq, site.depth, at, address, bytes);
    }
    if (rasterizer == nullptr) {
        if (!GuestMemory::Write(address, write.Data(), bytes)) {
            StopBadAddress(site.buffer, site.seq, site.depth, at, address, bytes);
        }
        return;
    }
    if (ZovCeStats::Enabled()) {
        ZovCeStats::NoteWrite(ZovCeStats::Writer::WriteData, address, bytes);
    }
    ZovWriteLog::NoteIntent(address, write.Data(), bytes, ZovWriteLog::Source::WriteDataIntent);
    // Passes size * 4 bytes, the packet with its payload, where the other posted packets pass just
    // their struct: the data to write follow the fixed fields.
    if (!rasterizer->RunInOrder(RunWriteData, at, size * 4, ZovToggle::PipelinedMemoryWrites,
                                false)) {
        return;
    }
    rasterizer->NotePostedMemoryWrite();
    // A fence holds up to 8 bytes, which covers labels; a wait on a larger block has to look at
    // memory. Copying into a zeroed u64 puts the first dword in the low half, as the shift in
    // PendingFenceValue expects.
    if (bytes > 0 && bytes <= 8) {
        u64 data = 0;
        std::memcpy(&data, write.Data(), bytes);
        RecordPendingFence(address, data, static_cast<u32>(bytes));
    }
    // Count 2 gives 0 bytes: such a packet is still posted, but has no range to mark as pending.
    if (bytes > 0) {
        rasterizer->NotePendingGpuWrite(address, bytes);
    }
}

// Posts a copy to run in draw order, noting the ranges it touches on the way. Either end may be
// something other than memory, and then has no range to note.
void Liverpool::PostDmaData(const u32* at) {
    const auto& dma = As<PM4DmaData>(at);
    // Written by the driver's own setup; nothing to move.
    if (dma.dst_addr_lo == 0x3022C || rasterizer == nullptr) {
        return;
    }
    if (ZovCeStats::Enabled() && dma.DstIsMemory()) {
        ZovCeStats::NoteWrite(ZovCeStats::Writer::Dma, dma.DstAddress(), dma.num_bytes);
    }
    // Noted before the copy is queued, so that there is no moment at which the copy is pending but
    // its source unmarked. DUMP_CONST_RAM waits for such reads before it overwrites memory.
    if (dma.SrcIsMemory()) {
        rasterizer->NotePendingRead(dma.SrcAddress(), dma.num_bytes);
    }
    if (!rasterizer->RunInOrder(RunDmaData, at, sizeof(dma), ZovToggle::PipelinedMemoryWrites,
                                false)) {
        return;
    }
    // No pending fence is recorded, since the value the copy will leave at its destination is not
    // known here.
    rasterizer->NotePostedMemoryWrite();
    if (dma.DstIsMemory()) {
        rasterizer->NotePendingGpuWrite(dma.DstAddress(), dma.num_bytes);
    }
}

// Acts on a single kind of event, the dump of the pixel pipe counters with the ZpassDone index,
// and just logs the others. The results are made up from pixel_counter and not measured.
void Liverpool::EventWrite(const PacketSite& site, const u32* at) {
    const auto& packet = As<PM4CmdEventWrite>(at);
    LOG_DEBUG("Render", "Encountered EventWrite: event_type = {}, event_index = {}",
              NameOf(static_cast<EventType>(packet.event_type)),
              NameOf(static_cast<EventIndex>(packet.event_index)));
    if (packet.event_type != static_cast<u32>(EventType::PixelPipeStatDump) ||
        packet.event_index != static_cast<u32>(EventIndex::ZpassDone)) {
        return;
    }
    // The header, the event dword and two address dwords make 4; with fewer, the address would be
    // read from behind the packet.
    if (reinterpret_cast<const PM4Header*>(at)->type3.NumWords() < 4) {
        ReportBadPacket(site.buffer.data(), site.buffer.size(), at, site.seq, site.depth);
        ASSERT_MSG(false, "PixelPipeStatDump without its address");
    }
    // Occlusion results grow by a fixed step per dump and carry the top bit.
    const VAddr address = u64{packet.address_lo} | (u64{packet.address_hi} << 32);
    const u64 value = pixel_counter | (u64{1} << 63);
    for (u32 i = 0; i < num_counter_pairs; ++i) {
        // One dump fills 8 bytes of each 16-byte pair, so address 0x2000 gives stores at 0x2000,
        // 0x2010, 0x2020 and so on. The other half of a pair is left as it is.
        const VAddr pair = address + 16 * u64{i};
        if (!GuestMemory::Store(pair, value)) {
            StopBadAddress(site.buffer, site.seq, site.depth, at, pair, 8);
        }
        if (rasterizer != nullptr) {
            rasterizer->NoteLateCommandWrite(pair, &value, 8);
        }
    }
    // Two dumps differ by at least one step, so a guest that subtracts the first from the second
    // gets a count above zero and takes the tested object as visible.
    pixel_counter += 0x2FFFFFF;
}

// Resumes the constant engine once and tells whether it got anywhere: it ended, a counter moved or
// it began a packet. False means that it waits on the draw engine while the draw engine waits on
// it. Callers must then stop, as their loops resume it without a yield and would spin for ever.
bool Liverpool::ResumeConstantEngine(OwnedTask& ce) {
    // Copies the counters only, because the constant RAM is a static member.
    const ConstantEngine before = cblock;
    const u64 progress = ce_progress;
    ce.Resume();
    if (ce.Done() || cblock.ce_count != before.ce_count || cblock.de_count != before.de_count ||
        ce_progress != progress) {
        return true;
    }
    if (!warned_ce_cycle) {
        warned_ce_cycle = true;
        LOG_WARNING("Render",
                    "Constant engine and draw engine wait on each other (ce_count = {}, "
                    "de_count = {}); the draw engine goes on",
                    cblock.ce_count, cblock.de_count);
    }
    return false;
}

// Runs one command buffer with its constant buffer. A nested buffer gets ~0 as seq, which leaves
// out the steps that belong to a whole submission: preparation, retiring, signal submission and
// statistics. copy is just tested for null, but as a by-value parameter it lives in the coroutine
// and keeps the private copy alive until the task ends, however often it yields.
Task Liverpool::ProcessGraphics(std::span<const u32> dcb, std::span<const u32> ccb, u64 seq,
                                std::shared_ptr<SubmittedCopy> copy) {
    const PacketSite site{dcb, seq, g_dcb_depth};
    const s32 depth = site.depth;
    if (depth == 0 && copy == nullptr) {
        // The guest's own buffers: readable before a packet is read. (A
        // private copy was read by the submitting thread.)
        ASSERT_MSG(GuestMemory::Probe(dcb) && GuestMemory::Probe(ccb),
                   "Submitted command buffers at {} ({} dwords) and {} ({} dwords) are not "
                   "guest memory",
                   fmt::ptr(dcb.data()), dcb.size(), fmt::ptr(ccb.data()), ccb.size());
    }
    // A rasterizer detached meanwhile (between two packets) is not called.
    VideoCore::RasterizerInterface* prepared_source = nullptr;
    const u64 prepared_attachment = attachments;
    if (seq != ~u64{0} && rasterizer != nullptr &&
        rasterizer->BeginPreparedSubmission(seq, regs, gfx_reg_checksum)) {
        prepared_source = rasterizer;
    }
    // To be asked afresh at each use and not stored: host commands run between packets, and the
    // rasterizer may be replaced by one of them.
    const auto prepared_from = [&] {
        return attachments == prepared_attachment ? prepared_source : nullptr;
    };
    if (DcbStatsOn()) {
        AccountDcb(dcb, depth);
    }
    // Cleared before the constant engine's first resume, since that run can already raise
    // ce_count.
    cblock = {};
    std::optional<OwnedTask> ce;
    if (!ccb.empty()) {
        ce.emplace(ProcessCeUpdate(ccb));
        // Runs up to its first counter wait or to its end, so the dumps ahead of that wait are
        // made before the draw engine reads a packet.
        ce->Resume();
    }
    bool warned_clipped = false;

    std::span<const u32> remaining = dcb;
    while (!remaining.empty()) {
        // Whatever ended the run goes through the full steps below, which is why they still handle
        // register packets.
        remaining = remaining.subspan(ApplyPlainRegisterPackets(remaining));
        if (remaining.empty()) {
            break;
        }
        ProcessCommands();
        const u32* at = remaining.data();
        const auto* header = reinterpret_cast<const PM4Header*>(at);
        if (header->type == 0) {
            ReportBadPacket(dcb.data(), dcb.size(), at, seq, depth);
            UNREACHABLE_MSG("Unimplemented PM4 type 0, base reg: {}, size: {}",
                            header->type0.base, header->type0.count + 1);
        }
        if (header->type == 1) {
            ReportBadPacket(dcb.data(), dcb.size(), at, seq, depth);
            UNREACHABLE_MSG("Wrong PM4 type {}", 1);
        }
        if (header->type == 2) {
            remaining = NextPacket(remaining, 1);
            continue;
        }
        const u32 size = header->type3.NumWords();
        if (size > remaining.size()) {
            // Cut off by the end of the buffer: never acted on.
            ReportBadPacket(dcb.data(), dcb.size(), at, seq, depth);
            NextPacket(remaining, size);
            break;
        }
        // Is given each type 3 packet, not just the SET ones. False stands for clipped values, and
        // one warning per buffer is enough, as a guest may repeat the packet many times.
        if (!ApplyGraphicsRegisterPacket(regs, header, gfx_reg_checksum, &pipe_dirty) &&
            !warned_clipped) {
            warned_clipped = true;
            LOG_WARNING("Render",
                        "Register packet at {} writes past its register space; only the values "
                        "inside it were written",
                        fmt::ptr(at));
        }

        const PM4ItOpcode opcode = header->type3.Opcode();
        const u32 count = header->type3.count;
        // The pipe is emptied before the signals are waited for, because the work still in it can
        // add signals of its own.
        if (rasterizer != nullptr && DrainsFirst(opcode)) {
            rasterizer->DrainDrawPipe(static_cast<u32>(opcode), 1062, "ProcessGraphics");
            rasterizer->WaitDeferredSignals();
        }

        // Comes before the switch so that the cases can lay a struct over the words. Payload of
        // varying length, as in WRITE_DATA, is checked where it is used.
        if (u64{size} * 4 < LayoutBytes(opcode)) [[unlikely]] {
            ReportBadPacket(dcb.data(), dcb.size(), at, seq, depth);
            ASSERT_MSG(false, "PM4 packet {} of {} dwords is shorter than its {}-byte layout",
                       NameOf(opcode), size, LayoutBytes(opcode));
        }

        switch (opcode) {
        case PM4ItOpcode::Nop:
            HostMarker(at, size);
            break;
        case PM4ItOpcode::SetBase: {
            const auto& packet = As<PM4CmdSetBase>(at);
            ASSERT_MSG(packet.base_index ==
                           static_cast<u32>(PM4CmdSetBase::BaseIndex::DrawIndexIndirPatchTable),
                       "SET_BASE of base index {}", static_cast<u32>(packet.base_index));
            indirect_args_addr = packet.Address();
            break;
        }
        // Nothing is left to do for these: any register values they carry were dealt with by
        // ApplyGraphicsRegisterPacket above.
        case PM4ItOpcode::ClearState:
        case PM4ItOpcode::IndexBufferSize:
        case PM4ItOpcode::IndexBase:
        case PM4ItOpcode::IndexType:
        case PM4ItOpcode::NumInstances:
        case PM4ItOpcode::SetConfigReg:
        case PM4ItOpcode::SetUconfigReg:
        case PM4ItOpcode::ContextControl:
        case PM4ItOpcode::PfpSyncMe:
        case PM4ItOpcode::AcquireMem:
            break;
        case PM4ItOpcode::SetContextReg:
            ApplyExtentHints(remaining, size);
            break;
        case PM4ItOpcode::SetShReg: {
            const auto& packet = *reinterpret_cast<const PM4CmdSetData*>(at);
            if (packet.reg_offset >= kComputeWindowFirst &&
                packet.reg_offset <= kComputeWindowLast) {
                // On top of the write to the register file, the graphics queue's compute program
                // is kept in entry 0; the size less header and offset is the number of values.
                SetComputeRegisters(mapped_queues[0].cs_state, packet, size - 2);
            }
            break;
        }
        case PM4ItOpcode::DrawIndex2:
        case PM4ItOpcode::DrawIndexOffset2:
        case PM4ItOpcode::DrawIndexAuto: {
            // The prepared draw advances even when preparation is switched off.
            const VideoCore::PreparedDraw* prepared =
                prepared_from() != nullptr ? prepared_from()->NextPreparedDraw() : nullptr;
            // Dropped after it was fetched, not left unfetched: if preparation were switched on
            // again in mid-buffer, each draw would otherwise get the record of an earlier one.
            if (prepared != nullptr && ZovToggle::Disabled(ZovToggle::DrawPreparation)) {
                prepared = nullptr;
            }
            DrawPacket(opcode, at, prepared);
            break;
        }
        case PM4ItOpcode::DrawIndirect:
        case PM4ItOpcode::DrawIndexIndirect:
        case PM4ItOpcode::DrawIndirectMulti:
        case PM4ItOpcode::DrawIndexIndirectMulti:
        case PM4ItOpcode::DrawIndexIndirectCountMulti:
            DrawPacket(opcode, at, nullptr);
            break;
        case PM4ItOpcode::DispatchDirect:
        case PM4ItOpcode::DispatchIndirect:
            DispatchPacket(opcode, at);
            break;
        case PM4ItOpcode::IndirectBuffer: {
            const auto& packet = As<PM4CmdIndirectBuffer>(at);
            const std::span<const u32> buffer{reinterpret_cast<const u32*>(packet.Address()),
                                              packet.ib_size};
            if (!GuestMemory::Probe(buffer)) {
                StopBadAddress(dcb, seq, depth, at, packet.Address(), buffer.size_bytes());
            }
            OwnedTask child{ProcessGraphics(buffer, {}, ~u64{0}, {})};
            // The child reads g_dcb_depth once, at its first resume, so the raised value is needed
            // for that call alone. It is put back at once because other tasks may run while this
            // one is suspended.
            g_dcb_depth = depth + 1;
            child.Resume();
            g_dcb_depth = depth;
            while (!child.Done()) {
                co_yield Task::promise_type::empty;
                child.Resume();
            }
            break;
        }
        case PM4ItOpcode::CondExec: {
            const auto& packet = As<PM4CmdCondExec>(at);
            if (packet.command != 0) {
                LOG_WARNING("Render", "IT_COND_EXEC used a reserved command");
            }
            u8 flag = 0;
            if (!GuestMemory::Load(packet.Address(), flag)) {
                StopBadAddress(dcb, seq, depth, at, packet.Address(), 1);
            }
            if (flag == 0) {
                // A flag of 0 skips the packet and the exec_count dwords behind it: with size 5
                // and exec_count 12 the next packet is 17 dwords on. The continue keeps the step
                // at the loop's end from skipping again.
                remaining = NextPacket(remaining, size + packet.exec_count);
                continue;
            }
            break;
        }
        case PM4ItOpcode::MemSemaphore: {
            const auto packet = As<PM4CmdMemSemaphore>(at);
            SemaphoreResult result;
            // Yields between tries and does not block, so that another queue's task gets a chance
            // to signal the semaphore.
            while ((result = RunMemSemaphore(packet)) == SemaphoreResult::Wait) {
                co_yield Task::promise_type::empty;
            }
            if (result == SemaphoreResult::BadAddress) {
                StopBadAddress(dcb, seq, depth, at, packet.Address(), 8);
            }
            break;
        }
        case PM4ItOpcode::Rewind: {
            if (rasterizer == nullptr) {
                break;
            }
            // The guest sets valid in the packet itself once it may go on.
            PM4CmdRewind packet{};
            while (GuestMemory::Load(reinterpret_cast<VAddr>(at), packet) && !packet.valid) {
                co_yield Task::promise_type::empty;
            }
            // The loop ends with valid still clear only when the load has failed.
            if (!packet.valid) {
                StopBadAddress(dcb, seq, depth, at, reinterpret_cast<VAddr>(at), 8);
            }
            break;
        }
        case PM4ItOpcode::WaitRegMem: {
            // A copy, read once: the retries do not read the packet again.
            const auto packet = As<PM4CmdWaitRegMem>(at);
            if (!packet.IsMemory() && packet.reg >= kNumRegs) {
                ReportBadPacket(dcb.data(), dcb.size(), at, seq, depth);
                ASSERT_MSG(false, "WAIT_REG_MEM polls register {:#x} outside the register file",
                           static_cast<u32>(packet.reg));
            }
            const VAddr address = packet.Address();
            const auto current = [&]() -> u32 {
                if (!packet.IsMemory()) {
                    return regs.reg_array[packet.reg];
                }
                u32 value = 0;
                if (!GuestMemory::Load(address, value)) {
                    StopBadAddress(dcb, seq, depth, at, address, 4);
                }
                return value;
            };
            // A wait on a flip label blocks this thread on the video port and does not yield,
            // which WaitsOnFlipLabel allows just when no other queue has work. The pipe is drained
            // first, since the flip may depend on draws still in it.
            if (vo_port != nullptr && WaitsOnFlipLabel(address)) {
                if (rasterizer != nullptr) {
                    rasterizer->DrainDrawPipe(60, 1570, "ProcessGraphics");
                }
                // The label lives in the port itself, not in guest memory.
                WaitVoLabel([&] {
                    // Called again for each test, with a volatile read, because the label is
                    // changed by another thread.
                    return packet.TestValue(packet.IsMemory()
                                                ? *reinterpret_cast<const volatile u32*>(address)
                                                : regs.reg_array[packet.reg]);
                });
                break;
            }
            // If a write still in the pipe will satisfy the test, the wait can pass without a
            // drain: after an EVENT_WRITE_EOP of 5 to 0x1000, a wait for 5 there goes straight on.
            // What follows is queued behind that write, so the order holds. If the value fails the
            // test, memory is polled below, as some later write may still pass it.
            u32 known = 0;
            if (packet.IsMemory() && !ZovToggle::Disabled(ZovToggle::PendingFenceWaits) &&
                PendingFenceValue(address, known) && packet.TestValue(known)) {
                break;
            }
            // Tries the nearest causes first. Work in the pipe may hold the write, so it is
            // drained and the value tested again at once. Signals that are recorded but not
            // submitted are flushed next, or nothing might ever write the value. Then the task
            // yields, and the next resume starts over with a fresh read.
            while (!packet.TestValue(current())) {
                if (rasterizer != nullptr && rasterizer->DrawPipePending()) {
                    rasterizer->DrainDrawPipe(60, 1588, "ProcessGraphics");
                    continue;
                }
                if (rasterizer != nullptr && rasterizer->HasUnsubmittedSignals()) {
                    rasterizer->Flush();
                }
                co_yield Task::promise_type::empty;
            }
            break;
        }
        case PM4ItOpcode::WriteData:
            PostWriteData(site, at, size);
            break;
        case PM4ItOpcode::DmaData:
            PostDmaData(at);
            break;
        case PM4ItOpcode::EventWriteEop:
            PostEventWriteEop(site, at);
            break;
        case PM4ItOpcode::EventWriteEos:
            PostEventWriteEos(site, at);
            break;
        case PM4ItOpcode::IncrementDeCounter:
            // A constant engine held in WAIT_ON_DE_COUNTER_DIFF sees the new value when it is next
            // resumed, not at this point.
            ++cblock.de_count;
            break;
        case PM4ItOpcode::WaitOnCeCounter:
            // Goes on only when the constant engine is ahead: with both counters at 2, it is
            // resumed until ce_count is 3. The wait also ends when it has finished or makes no
            // progress, and a buffer without a constant engine does not wait at all.
            while (ce.has_value() && !ce->Done() && cblock.ce_count <= cblock.de_count &&
                   ResumeConstantEngine(*ce)) {
            }
            break;
        case PM4ItOpcode::EventWrite:
            EventWrite(site, at);
            break;
        case PM4ItOpcode::SetPredication:
            LOG_WARNING("Render", "Unimplemented IT_SET_PREDICATION");
            break;
        case PM4ItOpcode::StrmoutBufferUpdate: {
            const auto& packet = As<PM4CmdStrmoutBufferUpdate>(at);
            LOG_WARNING("Render.Vulkan",
                        "Unimplemented IT_STRMOUT_BUFFER_UPDATE, update_memory = {}, "
                        "source_select = {}, buffer_select = {}",
                        packet.update_memory,
                        NameOf(static_cast<SourceSelect>(packet.source_select)),
                        packet.buffer_select);
            break;
        }
        case PM4ItOpcode::CopyData: {
            const auto& packet = As<PM4CmdCopyData>(at);
            LOG_WARNING("Render",
                        "unhandled IT_COPY_DATA src_sel = {}, dst_sel = {}, count_sel = {}, "
                        "wr_confirm = {}, engine_sel = {}",
                        packet.src_sel, packet.dst_sel, packet.count_sel, packet.wr_confirm,
                        packet.engine_sel);
            break;
        }
        case PM4ItOpcode::GetLodStats:
            LOG_WARNING("Render.Vulkan", "Unimplemented IT_GET_LOD_STATS");
            break;
        default:
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}",
                            static_cast<u32>(opcode), count + 1);
        }
        // Reached by the cases that end in break; type 2 packets and a failed COND_EXEC have moved
        // on by themselves.
        remaining = NextPacket(remaining, size);
    }

    // The constant engine runs to its end; one stuck on a counter the draw
    // engine will never move is abandoned.
    if (ce.has_value()) {
        while (!ce->Done() && ResumeConstantEngine(*ce)) {
        }
        // Destroys the task even if it is stuck, so that nothing resumes it after its submission
        // has been retired.
        ce.reset();
    }
    if (seq != ~u64{0} && rasterizer != nullptr) {
        rasterizer->RetireSubmission();
    }
    if (prepared_from() != nullptr) {
        prepared_from()->EndPreparedSubmission();
    }
    if (seq != ~u64{0} && rasterizer != nullptr) {
        rasterizer->SubmitForSignals();
    }
    if (seq != ~u64{0} && ZovStats::enabled) {
        ++ZovStats::submissions;
        ZovPlatform::Usage usage;
        if (ZovPlatform::GetUsage(true, usage)) {
            ZovStats::gpu_user_us = usage.user_us;
            ZovStats::gpu_sys_us = usage.sys_us;
            ZovStats::gpu_invol_switches = 0;
            ZovStats::gpu_vol_switches = 0;
            ZovStats::gpu_minor_faults = 0;
        }
    }
}

// True if address falls on one of the port's flip labels and blocking for it would hold up no
// other queue. vo_port must not be null; the caller tests that.
bool Liverpool::WaitsOnFlipLabel(VAddr address) {
    const auto first = reinterpret_cast<VAddr>(&vo_port->buffer_labels.front());
    const auto last = reinterpret_cast<VAddr>(&vo_port->buffer_labels.back());
    // last is the address of the last label and not the end of the array, so it counts as inside.
    if (address < first || address > last) {
        return false;
    }
    // Only while no compute work is pending.
    GpuQueue& queue = mapped_queues[0];
    std::scoped_lock lock{queue.m_access};
    // With 3 submits in all and 3 in queue 0, no other queue has work, and the thread may block.
    // With 4, one belongs elsewhere, and the caller has to poll and yield instead.
    return num_submits == queue.submits.size();
}

// Returns when the label passes, or without that when the thread is asked to stop; the caller goes
// on with the buffer in both cases.
void Liverpool::WaitVoLabel(const std::function<bool()>& passes) {
    // In short slices, so that host commands (a readback the flip itself may
    // need) still run while the command thread waits, and so that a
    // destruction meanwhile ends the wait.
    const std::stop_token stop = process_thread.get_stop_token();
    while (!stop.stop_requested()) {
        {
            // The inner scope ends before ProcessCommands, so the port's mutex is not held while
            // host commands run; one that needed it would otherwise never finish.
            std::unique_lock lock{vo_port->vo_mutex};
            // The predicate runs under the lock and is tested before sleeping, so a label that is
            // already set returns at once.
            if (vo_port->vo_cv.wait_for(lock, std::chrono::milliseconds{1}, passes)) {
                return;
            }
        }
        ProcessCommands();
    }
}

} // namespace AmdGpu
