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
    OP_MAP_SOP2 = 0,
    OP_MAP_SOPK = 45,
    OP_MAP_SOP1 = 67,
    OP_MAP_SOPC = 121,
    OP_MAP_SOPP = 138,
    OP_MAP_VOPC = 165,
    OP_MAP_VOP2 = 413,
    OP_MAP_VOP1 = 473,
    OP_MAP_VOP3 = 559,
    OP_MAP_VINTRP = 1583,
    OP_MAP_SMRD = 1586,
    OP_MAP_DS = 1618,
    OP_MAP_MUBUF = 1874,
    OP_MAP_MTBUF = 1988,
    OP_MAP_MIMG = 1996,
    OP_MAP_EXP = 2108,
    OP_MAP_VOP3P = 2109,
};

// The flat opcode: an encoding's base plus its own opcode number. VOPC, VOP2
// and VOP1 instructions written in VOP3 form keep their 32-bit values.
enum class Opcode : u32 {
#define GCN_OP(encoding, opcode, name, ...) name = OP_MAP_##encoding + (opcode),
#define GCN_NAME(encoding, opcode, name) name = OP_MAP_##encoding + (opcode),
#define GCN_ALIAS(encoding, opcode, name) name = OP_MAP_##encoding + (opcode),
#include "shader_recompiler/frontend/opcodes.inc"
};

// One past the largest flat opcode (VOP3P opcode 34).
inline constexpr u32 OpcodeCount = OP_MAP_VOP3P + 35;

// An encoding's value is the fixed high bits of its first word.
enum class InstEncoding : u32 {
    VOP2 = 0x00000000,
    VOPC = 0x7C000000,
    VOP1 = 0x7E000000,
    SOP2 = 0x80000000,
    SOPK = 0xB0000000,
    SOP1 = 0xBE800000,
    SOPC = 0xBF000000,
    SOPP = 0xBF800000,
    SMRD = 0xC0000000,
    VINTRP = 0xC8000000,
    VOP3P = 0xCC000000,
    VOP3 = 0xD0000000,
    DS = 0xD8000000,
    MUBUF = 0xE0000000,
    MTBUF = 0xE8000000,
    MIMG = 0xF0000000,
    EXP = 0xF8000000,
    ILLEGAL = 1,
};

enum class ScalarType : u32 {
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
