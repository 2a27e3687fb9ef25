#pragma once

// The PM4 command stream: header views, the type-3 opcodes, the host NOP
// payloads the driver places into command buffers, the register packet, and
// stepping from one packet to the next.

#include <span>
#include <string>
#include <string_view>

#include "common/types.h"

namespace AmdGpu {

enum class PM4ItOpcode : u32 {
#define ZOV_PM4_OPCODE(name, value, graphics, compute, ce) name = value,
#include "video_core/amdgpu/pm4_opcodes.inc"
#undef ZOV_PM4_OPCODE
};

// The enumerator's name (IndirectBuffer for the shared 0x3F); empty for a
// value without one.
std::string_view NameOf(PM4ItOpcode opcode);

enum class PM4Predicate : u32 {
    PredDisable = 0,
    PredEnable = 1,
};

enum class PM4ShaderType : u32 {
    ShaderGraphics = 0,
    ShaderCompute = 1,
};

struct PM4Type0Header {
    u32 base : 16; // first register
    u32 count : 14;
    u32 type : 2;
};

struct PM4Type3Header {
    u32 predicate : 1;
    u32 shader_type : 1;
    u32 : 6;
    u32 opcode : 8;
    u32 count : 14;
    u32 type : 2;

    // The packet's size with its header; every decoder steps by this. A
    // count of 0x3FFF wraps to 1.
    u32 NumWords() const {
        return ((count + 1) & 0x3FFF) + 1;
    }
    PM4ItOpcode Opcode() const {
        return static_cast<PM4ItOpcode>(opcode);
    }
};

union PM4Header {
    u32 raw;
    PM4Type0Header type0;
    PM4Type3Header type3;
    struct {
        u32 : 30;
        u32 type : 2;
    };
};
static_assert(sizeof(PM4Header) == 4);

// The extent-hint Nop after a colour or depth target setup: type 3, Nop,
// count 0, then one CbDbExtent word.
inline constexpr u32 kExtentHintHeader = 0xC0001000;

struct PM4CmdNop {
    enum class PayloadType : u32 {
#define ZOV_PM4_NOP_PAYLOAD(name, value) name = value,
#include "video_core/amdgpu/pm4_nop_payloads.inc"
#undef ZOV_PM4_NOP_PAYLOAD
    };

    PM4Type3Header header;
    u32 data_block[1];
};

// SetConfigReg, SetShReg, SetContextReg, SetUconfigReg: count values for
// consecutive registers from reg_offset inside the packet's space.
struct PM4CmdSetData {
    PM4Type3Header header;
    u32 reg_offset : 16;
    u32 : 12;
    u32 index : 4;
    // count values follow

    const u32* Values() const {
        return reinterpret_cast<const u32*>(this) + 2;
    }
};

enum class EventType : u32 {
#define ZOV_PM4_EVENT(name, value) name = value,
#include "video_core/amdgpu/pm4_events.inc"
#undef ZOV_PM4_EVENT
};

enum class EventIndex : u32 {
    Other = 0,
    ZpassDone = 1,
    SamplePipelineStat = 2,
    SampleStreamoutStatSx = 3,
    CsVsPsPartialFlush = 4,
    AnyEopTimestamp = 5,
    CsPsEos = 6,
};

// Enumerator names; the number in text for a value without one.
std::string NameOf(EventType type);
std::string NameOf(EventIndex index);

struct PM4CmdEventWrite {
    PM4Type3Header header;
    u32 event_type : 6;
    u32 : 2;
    u32 event_index : 4;
    u32 : 8;
    u32 inv_l2 : 1;
    u32 : 11;
    u32 address_lo;
    u32 address_hi;
};

// The stream behind a packet of `dwords` dwords at the front of `remaining`;
// empty when it ended exactly there. A packet longer than the rest of the
// stream logs an error and gives the empty span, which ends the stream.
std::span<const u32> NextPacket(std::span<const u32> remaining, u32 dwords);

// The diagnostic for a malformed packet at `at` inside the `dwords`-long
// command buffer at `base`, on standard error. seq is all ones for an
// indirect buffer.
void ReportBadPacket(const u32* base, u64 dwords, const u32* at, u64 seq, s32 depth);

} // namespace AmdGpu
