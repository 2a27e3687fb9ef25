#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/assert.h"
#include "common/singleton.h"
#include "video_core/amdgpu/irq_controller.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_packets.h"
#include "video_core/rasterizer_interface.h"
#include "zov_stats.h"
#include "zov_toggles.h"
#include "zov_platform.h"

namespace AmdGpu {

namespace {

constexpr u32 kComputeWindowFirst = 0x200;
constexpr u32 kComputeWindowLast = 0x250;
constexpr u32 kComputeWords = sizeof(ComputeProgram) / 4;

// The opcodes that drain the draw pipe before they act: they touch guest
// memory on this thread or are not implemented.
bool DrainsFirst(PM4ItOpcode opcode) {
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

void SignalFlip(VideoCore::RasterizerInterface& rasterizer, const void*) {
    rasterizer.WaitDeferredSignals();
    Irq().Signal(Platform::InterruptId::GfxFlip);
}

// Bytes each packet's layout spans: a shorter packet is bad.
u32 LayoutBytes(PM4ItOpcode opcode) {
    switch (opcode) {
    case PM4ItOpcode::SetBase:
        return sizeof(PM4CmdSetBase);
    case PM4ItOpcode::DrawIndex2:
        return sizeof(PM4CmdDrawIndex2);
    case PM4ItOpcode::DrawIndexOffset2:
        return sizeof(PM4CmdDrawIndexOffset2);
    case PM4ItOpcode::DrawIndexAuto:
        return sizeof(PM4CmdDrawIndexAuto);
    case PM4ItOpcode::DrawIndirect:
    case PM4ItOpcode::DrawIndexIndirect:
        return sizeof(PM4CmdDrawIndirect);
    case PM4ItOpcode::DrawIndirectMulti:
    case PM4ItOpcode::DrawIndexIndirectMulti:
        return sizeof(PM4CmdDrawIndirectMulti);
    case PM4ItOpcode::DrawIndexIndirectCountMulti:
        return sizeof(PM4CmdDrawIndexIndirectCountMulti);
    case PM4ItOpcode::DispatchDirect:
        return sizeof(PM4CmdDispatchDirect);
    case PM4ItOpcode::DispatchIndirect:
        return sizeof(PM4CmdDispatchIndirect);
    case PM4ItOpcode::IndirectBuffer:
        return sizeof(PM4CmdIndirectBuffer);
    case PM4ItOpcode::CopyData:
        return sizeof(PM4CmdCopyData);
    case PM4ItOpcode::StrmoutBufferUpdate:
        return sizeof(PM4CmdStrmoutBufferUpdate);
    default:
        return 4;
    }
}

template <typename T>
const T& As(const u32* at) {
    return *reinterpret_cast<const T*>(at);
}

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

} // namespace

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
        if (count != 8) {
            last_db_extent.raw = 0;
            return;
        }
        const u32* extent = hint(22);
        ASSERT_MSG(extent != nullptr, "NOP hint is missing in DB setup sequence");
        last_db_extent.raw = *extent;
        return;
    }
    if (reg < ContextRegs::CbColor0Base ||
        reg >= ContextRegs::CbColor0Base + NumColorBuffers * ContextRegs::kColorBufferStride) {
        return;
    }
    const u32 target = (reg - ContextRegs::CbColor0Base) / ContextRegs::kColorBufferStride;
    const u32 word = (reg - ContextRegs::CbColor0Base) % ContextRegs::kColorBufferStride;
    const u32 cmask_word = ContextRegs::CbColor0Cmask - ContextRegs::CbColor0Base;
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
    const u32* extent = hint(size);
    ASSERT_MSG(extent != nullptr, "NOP hint is missing in CB setup sequence");
    last_cb_extent[target].raw = *extent;
}

void Liverpool::SetComputeRegisters(ComputeProgram& cs_state, const PM4CmdSetData& packet,
                                    u32 count) {
    ASSERT(count <= kComputeWords);
    const u32 first = packet.reg_offset - kComputeWindowFirst;
    // Values past the end of the record are dropped.
    const u32 inside = first < kComputeWords ? std::min(count, kComputeWords - first) : 0;
    auto* words = reinterpret_cast<u32*>(&cs_state);
    std::copy_n(packet.Values(), inside, words + first);
}

void Liverpool::HostMarker(const u32* at, u32 size) {
    const u32 count = reinterpret_cast<const PM4Type3Header*>(at)->count;
    if (count == 0) {
        return; // never a marker
    }
    const auto payload = static_cast<PM4CmdNop::PayloadType>(at[1]);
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
        if (guest_markers_enabled && rasterizer != nullptr && colour_at + 4 <= u64{size} * 4) {
            u32 colour;
            std::memcpy(&colour, reinterpret_cast<const u8*>(at) + colour_at, 4);
            rasterizer->ScopedMarkerInsertColor(label, colour, true);
        }
        break;
    }
    case PM4CmdNop::PayloadType::PatchedFlip:
        if (rasterizer != nullptr) {
            rasterizer->RunInOrder(SignalFlip, at, 4, ZovToggle::PipelinedMemoryWrites, false);
        } else {
            Irq().Signal(Platform::InterruptId::GfxFlip);
        }
        break;
    default:
        break;
    }
}

void Liverpool::DrawPacket(PM4ItOpcode opcode, const u32* at) {
    if (rasterizer == nullptr) {
        return;
    }
    const bool marker = rasterizer->HostMarkersEnabled();
    if (marker) {
        rasterizer->ScopeMarkerBegin(fmt::format("gfx:{}:{}", fmt::ptr(at), NameOf(opcode)),
                                     false);
    }
    switch (opcode) {
    case PM4ItOpcode::DrawIndex2:
        rasterizer->Draw(true, 0, nullptr);
        break;
    case PM4ItOpcode::DrawIndexOffset2:
        rasterizer->Draw(true, As<PM4CmdDrawIndexOffset2>(at).index_offset,
                         nullptr);
        break;
    case PM4ItOpcode::DrawIndexAuto:
        rasterizer->Draw(false, 0, nullptr);
        break;
    case PM4ItOpcode::DrawIndirect:
    case PM4ItOpcode::DrawIndexIndirect: {
        const auto& draw = As<PM4CmdDrawIndirect>(at);
        const bool indexed = opcode == PM4ItOpcode::DrawIndexIndirect;
        rasterizer->DrawIndirect(indexed, indirect_args_addr, draw.data_offset, indexed ? 20 : 16,
                                 1, 0, static_cast<u16>(draw.base_vtx_loc),
                                 static_cast<u16>(draw.start_inst_loc));
        break;
    }
    case PM4ItOpcode::DrawIndirectMulti:
    case PM4ItOpcode::DrawIndexIndirectMulti: {
        const auto& draw = As<PM4CmdDrawIndirectMulti>(at);
        rasterizer->DrawIndirect(opcode == PM4ItOpcode::DrawIndexIndirectMulti,
                                 indirect_args_addr, draw.data_offset, draw.stride, draw.count, 0,
                                 static_cast<u16>(draw.base_vtx_loc),
                                 static_cast<u16>(draw.start_inst_loc));
        break;
    }
    case PM4ItOpcode::DrawIndexIndirectCountMulti: {
        const auto& draw = As<PM4CmdDrawIndexIndirectCountMulti>(at);
        rasterizer->DrawIndirect(true, indirect_args_addr, draw.data_offset, draw.stride,
                                 draw.count, draw.count_indirect_enable ? draw.CountAddress() : 0,
                                 static_cast<u16>(draw.base_vtx_loc),
                                 static_cast<u16>(draw.start_inst_loc));
        break;
    }
    default:
        break;
    }
    if (marker) {
        rasterizer->ScopeMarkerEnd(false);
    }
}

void Liverpool::DispatchPacket(PM4ItOpcode opcode, const u32* at) {
    ComputeProgram& cs_state = mapped_queues[std::max(curr_qid, 0)].cs_state;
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
    const bool marker = rasterizer->HostMarkersEnabled();
    if (marker) {
        rasterizer->ScopeMarkerBegin(fmt::format("gfx:{}:{}", fmt::ptr(at), NameOf(opcode)),
                                     false);
    }
    if (opcode == PM4ItOpcode::DispatchDirect) {
        rasterizer->DispatchDirect();
    } else {
        const auto& packet = As<PM4CmdDispatchIndirect>(at);
        rasterizer->DispatchIndirect(indirect_args_addr, packet.data_offset, 12);
    }
    if (marker) {
        rasterizer->ScopeMarkerEnd(false);
    }
}

Task Liverpool::ProcessGraphics(std::span<const u32> dcb, std::span<const u32> ccb, u64 seq,
                                std::shared_ptr<SubmittedCopy> copy) {
    (void)ccb;
    (void)copy;
    const s32 depth = g_dcb_depth;
    cblock = {};
    bool warned_clipped = false;

    std::span<const u32> remaining = dcb;
    while (!remaining.empty()) {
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
        if (rasterizer != nullptr && DrainsFirst(opcode)) {
            rasterizer->DrainDrawPipe(static_cast<u32>(opcode), 1062, "ProcessGraphics");
            rasterizer->WaitDeferredSignals();
        }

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
            ASSERT(packet.base_index ==
                   static_cast<u32>(PM4CmdSetBase::BaseIndex::DrawIndexIndirPatchTable));
            indirect_args_addr = packet.Address();
            break;
        }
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
                SetComputeRegisters(mapped_queues[0].cs_state, packet, size - 2);
            }
            break;
        }
        case PM4ItOpcode::DrawIndex2:
        case PM4ItOpcode::DrawIndexOffset2:
        case PM4ItOpcode::DrawIndexAuto:
        case PM4ItOpcode::DrawIndirect:
        case PM4ItOpcode::DrawIndexIndirect:
        case PM4ItOpcode::DrawIndirectMulti:
        case PM4ItOpcode::DrawIndexIndirectMulti:
        case PM4ItOpcode::DrawIndexIndirectCountMulti:
            DrawPacket(opcode, at);
            break;
        case PM4ItOpcode::DispatchDirect:
        case PM4ItOpcode::DispatchIndirect:
            DispatchPacket(opcode, at);
            break;
        case PM4ItOpcode::IndirectBuffer: {
            const auto& packet = As<PM4CmdIndirectBuffer>(at);
            const std::span<const u32> buffer{reinterpret_cast<const u32*>(packet.Address()),
                                              packet.ib_size};
            Task child = ProcessGraphics(buffer, {}, ~u64{0}, {});
            g_dcb_depth = depth + 1;
            child.handle.resume();
            g_dcb_depth = depth;
            while (!child.handle.done()) {
                co_yield Task::promise_type::empty;
                child.handle.resume();
            }
            child.handle.destroy();
            break;
        }
        case PM4ItOpcode::IncrementDeCounter:
            ++cblock.de_count;
            break;
        case PM4ItOpcode::WaitOnCeCounter:
            // No constant-engine stream runs yet: nothing to wait for.
            break;
        case PM4ItOpcode::EventWrite:
            break;
        case PM4ItOpcode::SetPredication:
            LOG_WARNING("Render", "Unimplemented IT_SET_PREDICATION");
            break;
        case PM4ItOpcode::StrmoutBufferUpdate: {
            const auto& packet = As<PM4CmdStrmoutBufferUpdate>(at);
            LOG_WARNING("Render.Vulkan",
                        "Unimplemented IT_STRMOUT_BUFFER_UPDATE, update_memory = {}, "
                        "source_select = {}, buffer_select = {}",
                        packet.update_memory, NameOf(static_cast<SourceSelect>(packet.source_select)),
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
        case PM4ItOpcode::CondExec:
        case PM4ItOpcode::MemSemaphore:
        case PM4ItOpcode::Rewind:
        case PM4ItOpcode::WaitRegMem:
        case PM4ItOpcode::WriteData:
        case PM4ItOpcode::DmaData:
        case PM4ItOpcode::EventWriteEop:
        case PM4ItOpcode::EventWriteEos:
            // Guest-memory packets: their decoding is still to come.
            LOG_WARNING("Render", "PM4 {} at {} is not decoded yet; skipped", NameOf(opcode),
                        fmt::ptr(at));
            break;
        default:
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}",
                            static_cast<u32>(opcode), count + 1);
        }
        remaining = NextPacket(remaining, size);
    }

    if (seq != ~u64{0} && rasterizer != nullptr) {
        rasterizer->RetireSubmission();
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

} // namespace AmdGpu
