#pragma once

// Payload layouts of the type-3 packets the decoders read. Dword 0 of each
// is the header; every layout is little-endian with bit 0 least significant.

#include <cstddef>

#include "common/types.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace AmdGpu {

struct PM4CmdSetBase {
    enum class BaseIndex : u32 {
        DisplayListPatchTable = 0,
        DrawIndexIndirPatchTable = 1,
        GdsPartition = 2,
        CePartition = 3,
    };
    PM4Type3Header header;
    u32 base_index : 4;
    u32 : 28;
    u32 address0;
    u32 address1;

    u64 Address() const {
        return u64{address0} | (u64{address1 & 0xFFFF} << 32);
    }
};
static_assert(sizeof(PM4CmdSetBase) == 16);

struct PM4CmdDrawIndex2 {
    PM4Type3Header header;
    u32 max_size;
    u32 index_base_lo;
    u32 index_base_hi;
    u32 index_count;
    u32 draw_initiator;
};
static_assert(sizeof(PM4CmdDrawIndex2) == 24);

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
    u32 count_indirect_enable : 1;
    u32 draw_index_enable : 1;
    u32 count;
    u32 count_addr_lo;
    u32 count_addr_hi;
    u32 stride;
    u32 draw_initiator;

    u64 CountAddress() const {
        return u64{count_addr_lo} | (u64{count_addr_hi} << 32);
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

struct PM4CmdIndirectBuffer {
    PM4Type3Header header;
    u32 ibase_lo;
    u32 ibase_hi : 16;
    u32 : 16;
    u32 ib_size : 20;
    u32 chain : 1;
    u32 : 3;
    u32 vmid : 8;

    u64 Address() const {
        return u64{ibase_lo} | (u64{ibase_hi} << 32);
    }
};
static_assert(sizeof(PM4CmdIndirectBuffer) == 16);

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

} // namespace AmdGpu
