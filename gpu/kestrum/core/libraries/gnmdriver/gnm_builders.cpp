// Draw, dispatch and wait builders: one command packet plus filler NOPs that
// end exactly at cmdbuf + size. Every check comes before the first write.

#include <array>

#include "common/assert.h"
#include "core/libraries/gnmdriver/gnm_packets.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "video_core/amdgpu/pm4_packets.h"

namespace Libraries::GnmDriver {

using AmdGpu::PM4ItOpcode;
using AmdGpu::PM4ShaderType;

namespace {

// SH offset of user-data register 0 of the stage that receives the draw's
// base vertex and start instance (VS, ES and LS programs).
constexpr std::array<u32, 7> indirect_sgpr_offsets = {0, 0, 0x4C, 0, 0xCC, 0, 0x14C};

// Has to pass before UserDataLocation is called, which indexes its table by stage without a bound
// of its own.
bool ValidStage(u32 shader_stage) {
    return shader_stage < static_cast<u32>(ShaderStages::Max);
}

// The indexed multi-draws feed only the stages that fetch vertices.
bool VertexStage(u32 shader_stage) {
    const auto stage = static_cast<ShaderStages>(shader_stage);
    return stage == ShaderStages::Vs || stage == ShaderStages::Es || stage == ShaderStages::Ls;
}

// One comparison checks both values: 16 is a power of two, so the OR reaches 16 exactly when one
// of them does. 3 and 12 give 15 and pass, 16 and 0 fail.
bool ValidSgprOffsets(u32 vertex_sgpr_offset, u32 instance_sgpr_offset) {
    return (vertex_sgpr_offset | instance_sgpr_offset) < 16;
}

// An offset of 0 yields location 0, not the stage's base, so user-data register 0 cannot be named
// this way. For the Vs stage an offset of 2 gives 0x4C + 2 = 0x4E.
u32 UserDataLocation(u32 shader_stage, u32 sgpr_offset) {
    return sgpr_offset == 0 ? 0 : indirect_sgpr_offsets[shader_stage] + sgpr_offset;
}

// Lets only bits 3 and 4 of the caller's flags through and sets bit 0 in every case, so flags of
// 0xFF become 0x19 and flags of 0 become 1.
u32 DispatchInitiator(u32 flags) {
    return (flags & 0x18) | 1;
}

// Bytes from one argument record to the next in the multi-draws: five dwords per indexed draw,
// four per draw without indices.
constexpr u32 kIndexedStride = 20;
constexpr u32 kStride = 16;

// DrawIndirect and DrawIndexIndirect share one layout.
s32 WriteDrawIndirect(const char* entry, u32* cmdbuf, u32 size, PM4ItOpcode opcode,
                      u32 draw_initiator, u32 data_offset, u32 shader_stage,
                      u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags) {
    // The null test stands first so that RegionWritable is not reached with a null buffer. entry
    // carries the public function's name, because __func__ in here would name this helper. The
    // size of 9 is the 5-dword packet plus 4 dwords of filler.
    if (cmdbuf == nullptr || size != 9 || !ValidStage(shader_stage) ||
        !ValidSgprOffsets(vertex_sgpr_offset, instance_sgpr_offset) ||
        !RegionWritable(entry, cmdbuf, size)) {
        return -1;
    }
    // Value-initialised, so a field that is not assigned below goes out as zero instead of stack
    // contents.
    AmdGpu::PM4CmdDrawIndirect packet{};
    packet.header = HeaderOf(Type3Header(opcode, 5, flags));
    packet.data_offset = data_offset;
    packet.base_vtx_loc = UserDataLocation(shader_stage, vertex_sgpr_offset);
    packet.start_inst_loc = UserDataLocation(shader_stage, instance_sgpr_offset);
    packet.draw_initiator = draw_initiator;
    WriteTrailingNop<3>(Store(cmdbuf, packet));
    return 0;
}

// Checks nothing itself: the callers must have tested buffer, size, stage and offsets, since the
// indexed one accepts fewer stages than the other. It fills 11 dwords, 7 of packet and 4 of
// filler.
s32 WriteDrawIndirectMulti(u32* cmdbuf, PM4ItOpcode opcode, u32 stride,
                           u32 draw_initiator, u32 data_offset, u32 max_count, u32 shader_stage,
                           u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags) {
    AmdGpu::PM4CmdDrawIndirectMulti packet{};
    packet.header = HeaderOf(Type3Header(opcode, 7, flags));
    packet.data_offset = data_offset;
    packet.base_vtx_loc = UserDataLocation(shader_stage, vertex_sgpr_offset);
    packet.start_inst_loc = UserDataLocation(shader_stage, instance_sgpr_offset);
    packet.count = max_count;
    packet.stride = stride;
    packet.draw_initiator = draw_initiator;
    WriteTrailingNop<3>(Store(cmdbuf, packet));
    return 0;
}

} // namespace

// Fills 10 dwords, a 6-dword packet and 4 of filler, or returns -1 with the buffer untouched. An
// index count of 0 is accepted and written as it is.
s32 sceGnmDrawIndex(u32* cmdbuf, u32 size, u32 index_count, uintptr_t index_addr, u32 flags,
                    u32 /*type*/) {
    LOG_TRACE(kLogClass, "called");
    // The index address must be non-zero and even, as indices are at least two bytes wide. In
    // flags only bit 0 and bits 29 to 31 may be set; 0x1FFFFFFE covers the 28 bits between them.
    if (cmdbuf == nullptr || size != 10 || index_addr == 0 || (index_addr & 1) != 0 ||
        (flags & 0x1FFFFFFE) != 0 || !RegionWritable(__func__, cmdbuf, size)) {
        return -1;
    }
    AmdGpu::PM4CmdDrawIndex2 packet{};
    packet.header = HeaderOf(Type3Header(PM4ItOpcode::DrawIndex2, 6));
    // The size limit equals the number of indices drawn, so the fetch may not run past the range
    // the caller asked for.
    packet.max_size = index_count;
    packet.index_base_lo = static_cast<u32>(index_addr);
    // Widening to 64 bits first keeps the shift by 32 defined even where uintptr_t has only 32
    // bits. An address of 0x123456780 splits into 0x23456780 and 1.
    packet.index_base_hi = static_cast<u32>(u64{index_addr} >> 32);
    packet.index_count = index_count;
    packet.draw_initiator = 0;
    WriteTrailingNop<3>(Store(cmdbuf, packet));
    return 0;
}

s32 sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags) {
    LOG_TRACE(kLogClass, "called");
    // Built ahead of the checks because RegionWritable is given the header here along with the
    // region.
    constexpr u32 header = Type3Header(PM4ItOpcode::DrawIndexAuto, 3);
    if (cmdbuf == nullptr || size != 7 || (flags & 0x1FFFFFFE) != 0 ||
        !RegionWritable(__func__, cmdbuf, size, header)) {
        return -1;
    }
    AmdGpu::PM4CmdDrawIndexAuto packet{};
    packet.header = HeaderOf(header);
    packet.index_count = index_count;
    // The builders without an index buffer put 2 here, the indexed ones 0.
    packet.draw_initiator = 2;
    WriteTrailingNop<3>(Store(cmdbuf, packet));
    return 0;
}

// The packet holds an offset and a count but no index address, so the index buffer has to be set
// by an earlier packet. Fills 9 dwords, 5 of packet and 4 of filler.
s32 sceGnmDrawIndexOffset(u32* cmdbuf, u32 size, u32 index_offset, u32 index_count, u32 flags) {
    LOG_TRACE(kLogClass, "called");
    if (cmdbuf == nullptr || size != 9 || !RegionWritable(__func__, cmdbuf, size)) {
        return -1;
    }
    AmdGpu::PM4CmdDrawIndexOffset2 packet{};
    packet.header = HeaderOf(Type3Header(PM4ItOpcode::DrawIndexOffset2, 5, flags));
    packet.max_size = index_count;
    packet.index_offset = index_offset;
    packet.index_count = index_count;
    packet.draw_initiator = 0;
    WriteTrailingNop<3>(Store(cmdbuf, packet));
    return 0;
}

// Differs from sceGnmDrawIndirect only in the opcode and the draw initiator, 0 instead of 2;
// checks and layout are shared. data_offset is written without a check.
s32 sceGnmDrawIndexIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage,
                            u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags) {
    LOG_TRACE(kLogClass, "called");
    return WriteDrawIndirect(__func__, cmdbuf, size, PM4ItOpcode::DrawIndexIndirect, 0, data_offset,
                             shader_stage, vertex_sgpr_offset, instance_sgpr_offset, flags);
}

s32 sceGnmDrawIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage,
                       u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags) {
    LOG_TRACE(kLogClass, "called");
    return WriteDrawIndirect(__func__, cmdbuf, size, PM4ItOpcode::DrawIndirect, 2, data_offset,
                             shader_stage, vertex_sgpr_offset, instance_sgpr_offset, flags);
}

s32 sceGnmDrawIndexIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                 u32 shader_stage, u32 vertex_sgpr_offset,
                                 u32 instance_sgpr_offset, u32 flags) {
    LOG_TRACE(kLogClass, "called");
    // Stricter than the variant without indices: a stage that is in range but is not Vs, Es or Ls
    // is refused too.
    if (cmdbuf == nullptr || size != 11 || !VertexStage(shader_stage) ||
        !ValidSgprOffsets(vertex_sgpr_offset, instance_sgpr_offset) ||
        !RegionWritable(__func__, cmdbuf, size)) {
        return -1;
    }
    return WriteDrawIndirectMulti(cmdbuf, PM4ItOpcode::DrawIndexIndirectMulti,
                                  kIndexedStride, 0, data_offset, max_count, shader_stage,
                                  vertex_sgpr_offset, instance_sgpr_offset, flags);
}

s32 sceGnmDrawIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                            u32 shader_stage, u32 vertex_sgpr_offset, u32 instance_sgpr_offset,
                            u32 flags) {
    LOG_TRACE(kLogClass, "called");
    if (cmdbuf == nullptr || size != 11 || !ValidStage(shader_stage) ||
        !ValidSgprOffsets(vertex_sgpr_offset, instance_sgpr_offset) ||
        !RegionWritable(__func__, cmdbuf, size)) {
        return -1;
    }
    return WriteDrawIndirectMulti(cmdbuf, PM4ItOpcode::DrawIndirectMulti, kStride, 2,
                                  data_offset, max_count, shader_stage, vertex_sgpr_offset,
                                  instance_sgpr_offset, flags);
}

// Lays out 16 dwords as 3 of filler, the 10-dword packet and 3 of filler again. The number of
// draws can come from memory at count_addr, with max_count as its upper limit.
s32 sceGnmDrawIndexIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                      u64 count_addr, u32 shader_stage, u32 vertex_sgpr_offset,
                                      u32 instance_sgpr_offset, u32 flags) {
    LOG_TRACE(kLogClass, "called");
    if (cmdbuf == nullptr || size != 16 || !VertexStage(shader_stage) ||
        !ValidSgprOffsets(vertex_sgpr_offset, instance_sgpr_offset) ||
        !RegionWritable(__func__, cmdbuf, size)) {
        return -1;
    }
    // This write already changes the buffer, so a new check belongs above it; otherwise a refused
    // call would leave a half-filled region.
    WriteTrailingNop<2>(cmdbuf);
    AmdGpu::PM4CmdDrawIndexIndirectCountMulti packet{};
    packet.header = HeaderOf(Type3Header(PM4ItOpcode::DrawIndexIndirectCountMulti, 10, flags));
    packet.data_offset = data_offset;
    packet.base_vtx_loc = UserDataLocation(shader_stage, vertex_sgpr_offset);
    packet.start_inst_loc = UserDataLocation(shader_stage, instance_sgpr_offset);
    packet.draw_index_loc = 0;
    // A zero count_addr means there is no count in memory: the enable bit stays 0 and max_count
    // itself is the number of draws.
    packet.count_indirect_enable = count_addr != 0 ? 1 : 0;
    packet.draw_index_enable = 0;
    packet.count = max_count;
    packet.count_addr_lo = static_cast<u32>(count_addr);
    packet.count_addr_hi = static_cast<u32>(count_addr >> 32);
    packet.stride = kIndexedStride;
    packet.draw_initiator = 0;
    // The packet starts at dword 3, right behind the leading filler, and ends at 13; the last 3
    // dwords complete the 16.
    WriteTrailingNop<2>(Store(cmdbuf + 3, packet));
    return 0;
}

s32 sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 threads_x, u32 threads_y, u32 threads_z,
                         u32 flags) {
    LOG_TRACE(kLogClass, "called");
    // Testing the OR of the three sizes refuses the call if bit 31 is set in any of them, so each
    // may be at most 0x7FFFFFFF. Zero passes.
    if (cmdbuf == nullptr || size != 9 || ((threads_x | threads_y | threads_z) & 0x80000000) != 0 ||
        !RegionWritable(__func__, cmdbuf, size)) {
        return -1;
    }
    AmdGpu::PM4CmdDispatchDirect packet{};
    // Marks the packet as compute work, which the draw builders do not do. flags is used twice,
    // for the header and, cut down to two bits, for the initiator.
    packet.header = HeaderOf(
        Type3Header(PM4ItOpcode::DispatchDirect, 5, flags, PM4ShaderType::ShaderCompute));
    packet.dim_x = threads_x;
    packet.dim_y = threads_y;
    packet.dim_z = threads_z;
    packet.dispatch_initiator = DispatchInitiator(flags);
    WriteTrailingNop<3>(Store(cmdbuf, packet));
    return 0;
}

// Takes an offset to the arguments, not an address, so the packet needs 3 dwords and the call 7
// with the filler.
s32 sceGnmDispatchIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 flags) {
    LOG_TRACE(kLogClass, "called");
    if (cmdbuf == nullptr || size != 7 || !RegionWritable(__func__, cmdbuf, size)) {
        return -1;
    }
    AmdGpu::PM4CmdDispatchIndirect packet{};
    packet.header = HeaderOf(
        Type3Header(PM4ItOpcode::DispatchIndirect, 3, flags, PM4ShaderType::ShaderCompute));
    packet.data_offset = data_offset;
    packet.dispatch_initiator = DispatchInitiator(flags);
    WriteTrailingNop<3>(Store(cmdbuf, packet));
    return 0;
}

// Unlike sceGnmDispatchIndirect this takes the full address of the arguments, which must be
// non-zero and a multiple of 4. The second address word makes the packet 4 dwords long and the
// size 8.
s32 sceGnmDispatchIndirectOnMec(u32* cmdbuf, u32 size, VAddr args, u32 modifier) {
    if (cmdbuf == nullptr || size != 8 || args == 0 || (args & 3) != 0 ||
        !RegionWritable(__func__, cmdbuf, size)) {
        return -1;
    }
    AmdGpu::PM4CmdDispatchIndirectMec packet{};
    packet.header = HeaderOf(
        Type3Header(PM4ItOpcode::DispatchIndirect, 4, modifier, PM4ShaderType::ShaderCompute));
    packet.address0 = static_cast<u32>(args);
    packet.address1 = static_cast<u32>(u64{args} >> 32);
    packet.dispatch_initiator = DispatchInitiator(modifier);
    WriteTrailingNop<3>(Store(cmdbuf, packet));
    return 0;
}

// Makes the GPU poll a register or a memory dword until its value under mask compares with ref as
// cmp_func asks. The 14 dwords are 4 of filler, the 7-dword packet and 3 of filler.
s32 sceGnmComputeWaitOnAddress(u32* cmdbuf, u32 size, uintptr_t addr, u32 mask, u32 cmp_func,
                               u32 ref) {
    LOG_TRACE(kLogClass, "called");
    if (cmdbuf == nullptr || size != 14 || !RegionWritable(__func__, cmdbuf, size)) {
        return -1;
    }
    // Below 0x10000 the address names a register.
    const bool memory = addr >= 0x10000;
    WriteTrailingNop<3>(cmdbuf);
    AmdGpu::PM4CmdWaitRegMem packet{};
    packet.header = HeaderOf(Type3Header(PM4ItOpcode::WaitRegMem, 7));
    // Keeps the low three bits only, so an out-of-range function is not refused but folded: 9 acts
    // as 1.
    packet.function = cmp_func & 7;
    packet.mem_space = memory ? 1 : 0;
    packet.engine = 0;
    // Memory is polled as whole dwords, so the two low bits are cleared and 0x12347 becomes
    // 0x12344. A register number keeps its low 16 bits, which is all of it below 0x10000, and its
    // high word is then 0.
    packet.poll_addr_lo_raw = memory ? static_cast<u32>(addr) & 0xFFFFFFFCu
                                     : static_cast<u32>(addr) & 0xFFFFu;
    packet.poll_addr_hi = static_cast<u32>(u64{addr} >> 32);
    packet.ref = ref;
    packet.mask = mask;
    packet.poll_interval = 10;
    WriteTrailingNop<2>(Store(cmdbuf + 4, packet));
    return 0;
}

s32 sceGnmDrawIndexMultiInstanced() {
    LOG_ERROR(kLogClass, "(STUBBED) called");
    UNREACHABLE();
}

s32 sceGnmDrawIndirectCountMulti() {
    LOG_ERROR(kLogClass, "(STUBBED) called");
    UNREACHABLE();
}

} // namespace Libraries::GnmDriver
