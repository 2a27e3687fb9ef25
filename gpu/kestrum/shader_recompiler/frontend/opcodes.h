#pragma once

// The GCN instruction vocabulary: the flat opcode space over all encodings and
// the format rows (class, category, operand counts and types) that the
// decoder attaches to each instruction. The data lives once, in opcodes.inc.

#include <string_view>

#include "common/types.h"

namespace Shader::Gcn {

// Each encoding's first flat opcode: the previous base plus one more than the
// previous encoding's largest opcode number (VOP3 opcodes have 10 bits).
enum OpcodeMap : u32 {
#define GCN_ENCODING32(name, value, mask, flat_base, format_rows) OP_MAP_##name = flat_base,
#define GCN_ENCODING64(name, value, mask, flat_base, format_rows) OP_MAP_##name = flat_base,
#include "shader_recompiler/frontend/encodings.inc"
};

// The flat opcode: an encoding's base plus its own opcode number. VOPC, VOP2
// and VOP1 instructions written in VOP3 form keep their 32-bit values.
enum class Opcode : u32 {
#define GCN_OP(encoding, opcode, name, ...) name = OP_MAP_##encoding + (opcode),
#define GCN_NAME(encoding, opcode, name) name = OP_MAP_##encoding + (opcode),
#define GCN_ALIAS(encoding, opcode, name) name = OP_MAP_##encoding + (opcode),
#include "shader_recompiler/frontend/opcodes.inc"
};

// One past the largest flat opcode, VOP3P opcode 34: the end of the format
// table that ends last in the flat space.
inline constexpr u32 OpcodeCount = [] {
    u32 count = 0;
    const auto see = [&](u32 end) { count = end > count ? end : count; };
#define GCN_ENCODING32(name, value, mask, flat_base, format_rows) see(flat_base + format_rows);
#define GCN_ENCODING64(name, value, mask, flat_base, format_rows) see(flat_base + format_rows);
#include "shader_recompiler/frontend/encodings.inc"
    return count;
}();

// An encoding's value is the fixed high bits of its first word.
enum class InstEncoding : u32 {
#define GCN_ENCODING32(name, value, mask, flat_base, format_rows) name = value,
#define GCN_ENCODING64(name, value, mask, flat_base, format_rows) name = value,
#include "shader_recompiler/frontend/encodings.inc"
    ILLEGAL = 1,
};

enum class ScalarType : u8 {
    Undefined,
    Any,
    Uint16,
    Uint32,
    Uint64,
    Sint16,
    Sint32,
    Sint64,
    Float16,
    Float32,
    Float64,
    Bool,
};

enum class InstCategory : u32 {
    Undefined,
    ScalarALU,
    ScalarMemory,
    VectorALU,
    VectorMemory,
    FlowControl,
    DataShare,
    VectorInterpolation,
    Export,
    DebugProfile,
};

enum class InstClass : u32 {
    Undefined,
    ScalarArith,
    ScalarAbs,
    ScalarMov,
    ScalarMovRel,
    ScalarCmp,
    ScalarSelect,
    ScalarBitLogic,
    ScalarBitManip,
    ScalarBitField,
    ScalarConv,
    ScalarExecMask,
    ScalarQuadMask,
    VectorRegMov,
    VectorMovRel,
    VectorLane,
    VectorBitLogic,
    VectorBitField32,
    VectorThreadMask,
    VectorBitField64,
    VectorFpArith16,
    VectorFpArith32,
    VectorFpRound32,
    VectorFpField32,
    VectorFpTran16,
    VectorFpTran32,
    VectorFpCmp16,
    VectorFpCmp32,
    VectorFpArith64,
    VectorFpRound64,
    VectorFpField64,
    VectorFpTran64,
    VectorFpCmp64,
    VectorIntArith16,
    VectorIntArith32,
    VectorIntArith64,
    VectorIntCmp16,
    VectorIntCmp32,
    VectorIntCmp64,
    VectorConv,
    VectorFpGraph32,
    VectorIntGraph,
    VectorMisc,
    ScalarProgFlow,
    ScalarSync,
    ScalarWait,
    ScalarCache,
    ScalarPrior,
    ScalarRegAccess,
    ScalarMsg,
    ScalarMemRd,
    ScalarMemUt,
    VectorMemBufNoFmt,
    VectorMemBufFmt,
    VectorMemBufAtomic,
    VectorMemImgNoSmp,
    VectorMemImgSmp,
    VectorMemImgUt,
    VectorMemL1Cache,
    DsIdxRd,
    DsIdxWr,
    DsIdxWrXchg,
    DsIdxCondXchg,
    DsIdxWrap,
    DsAtomicArith32,
    DsAtomicArith64,
    DsAtomicMinMax32,
    DsAtomicMinMax64,
    DsAtomicCmpSt32,
    DsAtomicCmpSt64,
    DsAtomicLogic32,
    DsAtomicLogic64,
    DsAppendCon,
    DsDataShareUt,
    DsDataShareMisc,
    GdsSync,
    GdsOrdCnt,
    VectorInterpFpCache,
    Exp,
    DbgProf,
};

// One format row. A row whose src_type or dst_type is Undefined describes no
// instruction the system accepts.
struct InstFormat {
    InstClass inst_class = InstClass::Undefined;
    InstCategory inst_category = InstCategory::Undefined;
    u32 src_count = 0;
    u32 dst_count = 0;
    ScalarType src_type = ScalarType::Undefined;
    ScalarType dst_type = ScalarType::Undefined;
};

// The opcode's mnemonic (the first name of a value with two); empty for a
// value that names no instruction.
std::string_view NameOf(Opcode opcode);

} // namespace Shader::Gcn
