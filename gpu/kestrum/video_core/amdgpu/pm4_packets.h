/*
 * Describes packets as structs to be laid directly over the dwords of a command stream, so field
 * order and bit widths are the wire format and must not be rearranged. Accessors join split
 * addresses and turn raw selector bits into enums, while the size asserts catch a bit field that
 * spills into another dword. A view does not know how long its packet is: LayoutBytes supplies the
 * length for the graphics packets, and NumWords() in the header tells how much is there.
 */
#pragma once

// Payload layouts of the type-3 packets the decoders read. Dword 0 of each
// is the header; every layout is little-endian with bit 0 least significant.

#include <cstddef>

#include "common/types.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace AmdGpu {

// A 64-bit value that a packet gives as two dwords.
constexpr u64 JoinDwords(u32 low, u32 high) {
    // high is widened before the shift, as shifting a 32-bit value by 32 is undefined. Low 0x1000
    // and high 0x2 give 0x200001000.
    return u64{low} | (u64{high} << 32);
}

struct PM4CmdSetBase {
    enum class BaseIndex : u32 {
        DisplayListPatchTable = 0,
        DrawIndexIndirPatchTable = 1,
        GdsPartition = 2,
        CePartition = 3,
    };
    PM4Type3Header header;
    // Four bits can hold more values than BaseIndex names, so a decoder has to expect unnamed
    // ones.
    u32 base_index : 4;
    u32 : 28;
    u32 address0;
    u32 address1;

    u64 Address() const {
        // Keeps a 48-bit address: with address0 0x100 and address1 0xABCD0001 the result is
        // 0x100000100.
        return JoinDwords(address0, address1 & 0xFFFF);
    }
};
static_assert(sizeof(PM4CmdSetBase) == 16);

// Liverpool::ApplyGraphicsRegisterPacket reads the same fields by dword index, 1 to 5 in this
// order, so the two must change together.
struct PM4CmdDrawIndex2 {
    PM4Type3Header header;
    u32 max_size;
    u32 index_base_lo;
    u32 index_base_hi;
    u32 index_count;
    u32 draw_initiator;
};
static_assert(sizeof(PM4CmdDrawIndex2) == 24);

// Carries no index base; the draw depends on the one already held in the registers.
struct PM4CmdDrawIndexOffset2 {
    PM4Type3Header header;
    u32 max_size;
    u32 index_offset;
    u32 index_count;
    u32 draw_initiator;
};
static_assert(sizeof(PM4CmdDrawIndexOffset2) == 20);

struct PM4CmdDrawIndexAuto {
    PM4Type3Header header;
    u32 index_count;
    u32 draw_initiator;
};
static_assert(sizeof(PM4CmdDrawIndexAuto) == 12);

// DrawIndirect and DrawIndexIndirect.
struct PM4CmdDrawIndirect {
    PM4Type3Header header;
    // An offset and not an address; the packet does not say what it is relative to.
    u32 data_offset;
    u32 base_vtx_loc : 16;
    u32 : 16;
    u32 start_inst_loc : 16;
    u32 : 16;
    u32 draw_initiator;
};
static_assert(sizeof(PM4CmdDrawIndirect) == 20);

// DrawIndirectMulti and DrawIndexIndirectMulti.
struct PM4CmdDrawIndirectMulti {
    PM4Type3Header header;
    u32 data_offset;
    u32 base_vtx_loc : 16;
    u32 : 16;
    u32 start_inst_loc : 16;
    u32 : 16;
    // Takes the place that draw_initiator has in PM4CmdDrawIndirect. The two layouts agree only up
    // to this dword, so one cannot be read as the other.
    u32 count;
    u32 stride;
    u32 draw_initiator;
};
static_assert(sizeof(PM4CmdDrawIndirectMulti) == 28);

struct PM4CmdDrawIndexIndirectCountMulti {
    PM4Type3Header header;
    u32 data_offset;
    u32 base_vtx_loc : 16;
    u32 : 16;
    u32 start_inst_loc : 16;
    u32 : 16;
    u32 draw_index_loc : 16;
    u32 : 14;
    // Bit 30 of the dword, with draw_index_enable in bit 31 and draw_index_loc in the low half.
    u32 count_indirect_enable : 1;
    u32 draw_index_enable : 1;
    u32 count;
    u32 count_addr_lo;
    u32 count_addr_hi;
    u32 stride;
    u32 draw_initiator;

    u64 CountAddress() const {
        return JoinDwords(count_addr_lo, count_addr_hi);
    }
};
static_assert(sizeof(PM4CmdDrawIndexIndirectCountMulti) == 40);

struct PM4CmdDispatchDirect {
    PM4Type3Header header;
    u32 dim_x;
    u32 dim_y;
    u32 dim_z;
    u32 dispatch_initiator;
};
static_assert(sizeof(PM4CmdDispatchDirect) == 20);

struct PM4CmdDispatchIndirect {
    PM4Type3Header header;
    u32 data_offset;
    u32 dispatch_initiator;
};
static_assert(sizeof(PM4CmdDispatchIndirect) == 12);

// The compute queue's DISPATCH_INDIRECT: the argument record's own address.
struct PM4CmdDispatchIndirectMec {
    PM4Type3Header header;
    u32 address0;
    u32 address1;
    u32 dispatch_initiator;
};
// One dword more than the 12 bytes LayoutBytes gives for this opcode, so a compute decoder needs
// its own length test.
static_assert(sizeof(PM4CmdDispatchIndirectMec) == 16);

struct PM4CmdIndirectBuffer {
    PM4Type3Header header;
    u32 ibase_lo;
    u32 ibase_hi : 16;
    u32 : 16;
    // Shares its dword with the chain flag and vmid: 0x00100040 means an ib_size of 0x40 with
    // chain set and vmid 0.
    u32 ib_size : 20;
    u32 chain : 1;
    u32 : 3;
    u32 vmid : 8;

    u64 Address() const {
        return JoinDwords(ibase_lo, ibase_hi);
    }
};
static_assert(sizeof(PM4CmdIndirectBuffer) == 16);

// Ends after the selector dword, so LayoutBytes gives 8. Reading any operand behind it calls for a
// separate check against NumWords().
struct PM4CmdCopyData {
    PM4Type3Header header;
    u32 src_sel : 4;
    u32 : 4;
    u32 dst_sel : 4;
    u32 : 4;
    u32 count_sel : 1;
    u32 : 3;
    u32 wr_confirm : 1;
    u32 : 9;
    u32 engine_sel : 2;
};

// Names all four values of the two-bit source_select field below.
enum class SourceSelect : u32 {
    BufferOffset = 0,
    VgtStrmoutBufferFilledSize = 1,
    SrcAddress = 2,
    None = 3,
};

struct PM4CmdStrmoutBufferUpdate {
    PM4Type3Header header;
    u32 update_memory : 1;
    u32 source_select : 2;
    u32 : 5;
    u32 buffer_select : 2;
    u32 : 22;
};

struct PM4CmdCondExec {
    PM4Type3Header header;
    u32 : 2;
    u32 bool_addr_lo : 30;
    u32 bool_addr_hi : 16;
    u32 : 12;
    u32 command : 4;
    u32 exec_count : 14;
    u32 : 18;

    u64 Address() const {
        // The field lacks the two low address bits, which the shift restores as zeros: a stored
        // dword of 0x1004 holds 0x401 here and gives 0x1004 again. The u32 keeps the shift
        // unsigned, since a 30-bit field would promote to int.
        return JoinDwords(u32{bool_addr_lo} << 2, bool_addr_hi);
    }
};
static_assert(sizeof(PM4CmdCondExec) == 16);

// The data_sel fields have three bits, so 6 and 7 can occur without a name here.
enum class DataSelect : u32 {
    None = 0,
    Data32Low = 1,
    Data64 = 2,
    GpuClock64 = 3,
    PerfCounter = 4,
    GdsMemStore = 5,
};

enum class InterruptSelect : u32 {
    None = 0,
    IrqOnly = 1,
    IrqWhenWriteConfirm = 2,
    IrqUndocumented = 3,
};

struct PM4CmdEventWriteEop {
    PM4Type3Header header;
    u32 event_type : 6;
    u32 : 2;
    u32 event_index : 4;
    u32 : 20;
    u32 address_lo;
    // The selectors share this dword. 0x42000001 holds address_hi 1, int_sel 2
    // (IrqWhenWriteConfirm) and data_sel 2 (Data64).
    u32 address_hi : 16;
    u32 : 8;
    u32 int_sel : 2;
    u32 : 3;
    u32 data_sel : 3;
    u32 data_lo;
    u32 data_hi;

    u64 Address() const {
        return JoinDwords(address_lo, address_hi);
    }
    // Joins both halves whatever DataSel() says; for Data32Low the caller has to cut the value
    // down itself.
    u64 Data() const {
        return JoinDwords(data_lo, data_hi);
    }
    DataSelect DataSel() const {
        return static_cast<DataSelect>(data_sel);
    }
    InterruptSelect IntSel() const {
        return static_cast<InterruptSelect>(int_sel);
    }
};
static_assert(sizeof(PM4CmdEventWriteEop) == 24);

struct PM4CmdEventWriteEos {
    enum class Command : u32 {
        GdsStore = 1,
        SignalFence = 2,
    };
    PM4Type3Header header;
    u32 event_type : 6;
    u32 : 2;
    u32 event_index : 4;
    u32 : 20;
    u32 address_lo;
    u32 address_hi : 16;
    u32 : 13;
    u32 command : 3;
    // Two readings of one dword, chosen by command. Seen as a GDS range, 0x00020010 is index 0x10
    // with size 2.
    union {
        u32 data;
        struct {
            u32 gds_index : 16;
            u32 size : 16;
        };
    };

    u64 Address() const {
        return JoinDwords(address_lo, address_hi);
    }
};
static_assert(sizeof(PM4CmdEventWriteEos) == 20);

struct PM4CmdReleaseMem {
    PM4Type3Header header;
    u32 event_type : 6;
    u32 : 2;
    u32 event_index : 4;
    u32 tcl1_vol_action_ena : 1;
    u32 tc_vol_action_ena : 1;
    u32 : 1;
    u32 tc_wb_action_ena : 1;
    u32 tcl1__action_ena : 1;
    u32 tc_action_ena : 1;
    u32 : 7;
    u32 cache_policy : 2;
    u32 : 5;
    u32 : 16;
    u32 dst_sel : 2;
    u32 : 6;
    // One bit wider than in PM4CmdEventWriteEop, so values above those of InterruptSelect are
    // possible.
    u32 int_sel : 3;
    u32 : 2;
    u32 data_sel : 3;
    u32 address_lo;
    // A full dword, because the selectors have a dword of their own here instead of sitting above
    // a 16-bit high half.
    u32 address_hi;
    union {
        u32 data_lo;
        struct {
            u32 gds_index : 16;
            u32 num_dw : 16;
        };
    };
    u32 data_hi;

    u64 Address() const {
        return JoinDwords(address_lo, address_hi);
    }
    u64 Data() const {
        return JoinDwords(data_lo, data_hi);
    }
};
static_assert(sizeof(PM4CmdReleaseMem) == 28);

// The data dwords (header count - 2 of them) follow the layout.
struct PM4CmdWriteData {
    PM4Type3Header header;
    u32 : 8;
    u32 dst_sel : 4;
    u32 : 4;
    u32 wr_one_addr : 1;
    u32 : 3;
    u32 wr_confirm : 1;
    u32 : 9;
    u32 engine_sel : 2;
    u32 dst_addr_lo;
    u32 dst_addr_hi;

    u64 Address() const {
        return JoinDwords(dst_addr_lo, dst_addr_hi);
    }
    const u32* Data() const {
        // Skips the header, the control dword and the two address dwords. A header count of 5
        // makes 7 dwords, 3 of them data; below a count of 2 the subtraction count - 2 would wrap,
        // so the length must be checked first.
        return reinterpret_cast<const u32*>(this) + 4;
    }
};
static_assert(sizeof(PM4CmdWriteData) == 16);

// The two-bit dst_sel can also hold 2, which has no name here and for which DstIsMemory() is
// false.
enum class DmaDataDst : u32 {
    Memory = 0,
    Gds = 1,
    MemoryUsingL2 = 3,
};

enum class DmaDataSrc : u32 {
    Memory = 0,
    Gds = 1,
    Data = 2,
    MemoryUsingL2 = 3,
};

struct PM4DmaData {
    PM4Type3Header header;
    u32 engine : 1;
    u32 : 11;
    u32 src_atc : 1;
    u32 src_cache_policy : 2;
    u32 src_volatile : 1;
    u32 : 4;
    u32 dst_sel : 2;
    u32 : 2;
    u32 dst_atc : 1;
    u32 dst_cache_policy : 2;
    u32 dst_volatile : 1;
    u32 : 1;
    u32 src_sel : 2;
    u32 cp_sync : 1;
    // With a source of DmaDataSrc::Data this dword is the value itself, so SrcAddress() means
    // something only after SrcSel() has been looked at.
    union {
        u32 src_addr_lo;
        u32 data;
    };
    u32 src_addr_hi;
    u32 dst_addr_lo;
    u32 dst_addr_hi;
    // At most 0x1FFFFF, or 2097151 bytes, in one packet.
    u32 num_bytes : 21;
    u32 dis_wc : 1;
    u32 src_swap : 2;
    u32 dst_swap : 2;
    u32 sas : 1;
    u32 das : 1;
    u32 saic : 1;
    u32 daic : 1;
    u32 raw_wait : 1;
    u32 : 1;

    VAddr SrcAddress() const {
        return JoinDwords(src_addr_lo, src_addr_hi);
    }
    VAddr DstAddress() const {
        return JoinDwords(dst_addr_lo, dst_addr_hi);
    }
    DmaDataSrc SrcSel() const {
        return static_cast<DmaDataSrc>(src_sel);
    }
    DmaDataDst DstSel() const {
        return static_cast<DmaDataDst>(dst_sel);
    }
    bool SrcIsMemory() const {
        return SrcSel() == DmaDataSrc::Memory || SrcSel() == DmaDataSrc::MemoryUsingL2;
    }
    bool DstIsMemory() const {
        return DstSel() == DmaDataDst::Memory || DstSel() == DmaDataDst::MemoryUsingL2;
    }
};
static_assert(sizeof(PM4DmaData) == 28);

struct PM4CmdWaitRegMem {
    enum class Function : u32 {
        Always = 0,
        LessThan = 1,
        LessThanEqual = 2,
        Equal = 3,
        NotEqual = 4,
        GreaterThanEqual = 5,
        GreaterThan = 6,
        Reserved = 7,
    };
    enum class MemSpace : u32 { Register = 0, Memory = 1 };
    enum class Engine : u32 { Me = 0, Pfp = 1 };

    PM4Type3Header header;
    u32 function : 3;
    u32 : 1;
    u32 mem_space : 1;
    u32 : 3;
    u32 engine : 1;
    u32 : 23;
    // mem_space decides which member applies: a 16-bit register number or the low half of a memory
    // address.
    union {
        u32 reg : 16;
        u32 poll_addr_lo_raw;
    };
    u32 poll_addr_hi;
    u32 ref;
    u32 mask;
    u32 poll_interval;

    VAddr Address() const {
        // Clears the two low bits to get a dword-aligned address: 0x1007 becomes 0x1004.
        return JoinDwords(poll_addr_lo_raw & ~3u, poll_addr_hi);
    }
    bool IsMemory() const {
        return static_cast<MemSpace>(mem_space) == MemSpace::Memory;
    }
    // Unsigned comparison of the masked value; Reserved is a fatal stop.
    bool TestValue(u32 value) const;
};
static_assert(sizeof(PM4CmdWaitRegMem) == 28);

struct PM4CmdMemSemaphore {
    enum class SignalType : u32 { Increment = 0, Write = 1 };
    enum class Select : u32 { SignalSemaphore = 6, WaitSemaphore = 7 };

    PM4Type3Header header;
    u32 : 3;
    u32 addr_lo : 29;
    u32 addr_hi : 8;
    u32 : 8;
    u32 use_mailbox : 1;
    u32 : 3;
    u32 signal_type : 1;
    u32 : 3;
    u32 client_code : 2;
    u32 : 3;
    u32 sem_sel : 3;

    VAddr Address() const {
        // The stored field leaves out the three low bits, so the address is a multiple of 8: 0x201
        // gives 0x1008. With 8 high bits it spans 40 bits.
        return JoinDwords(u32{addr_lo} << 3, addr_hi);
    }
    bool IsSignaling() const {
        // False covers unnamed selector values as well as WaitSemaphore.
        return static_cast<Select>(sem_sel) == Select::SignalSemaphore;
    }
};
static_assert(sizeof(PM4CmdMemSemaphore) == 12);

struct PM4CmdRewind {
    PM4Type3Header header;
    u32 : 24;
    u32 offload_enable : 1;
    u32 : 6;
    u32 valid : 1;
};
static_assert(sizeof(PM4CmdRewind) == 8);

struct PM4CmdSetQueueReg {
    PM4Type3Header header;
    u32 reg_offset : 8;
    u32 : 8;
    u32 vqid : 10;
    u32 : 6;
};
static_assert(sizeof(PM4CmdSetQueueReg) == 8);

// The data dwords (header count of them) follow the layout.
struct PM4WriteConstRam {
    PM4Type3Header header;
    u32 offset : 16;
    u32 : 16;

    const u32* Data() const {
        // Data starts behind the header and the offset dword; NumWords() is count + 2, which
        // leaves count dwords.
        return reinterpret_cast<const u32*>(this) + 2;
    }
};
static_assert(sizeof(PM4WriteConstRam) == 8);

struct PM4DumpConstRam {
    PM4Type3Header header;
    u32 offset : 16;
    u32 : 16;
    // Counts dwords, up to 32767, or 131068 bytes.
    u32 num_dw : 15;
    u32 : 17;
    u32 addr_lo;
    u32 addr_hi;

    VAddr Address() const {
        return JoinDwords(addr_lo, addr_hi);
    }
};
static_assert(sizeof(PM4DumpConstRam) == 20);

struct PM4CmdWaitOnDeCounterDiff {
    PM4Type3Header header;
    u32 diff;
};
static_assert(sizeof(PM4CmdWaitOnDeCounterDiff) == 8);

// The bytes the layout of a graphics packet spans (the compute
// DISPATCH_INDIRECT is longer); a shorter packet is bad. 4 for an opcode
// whose decoders read only its header.
u32 LayoutBytes(PM4ItOpcode opcode);

} // namespace AmdGpu
