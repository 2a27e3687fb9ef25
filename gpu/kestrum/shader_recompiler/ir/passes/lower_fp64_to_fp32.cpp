// Without 64-bit floats on the host, a double is carried as a float: the
// operations take their 32-bit forms, precision conversions vanish, and
// where the program joins or splits a double's halves the encodings are
// converted bit by bit (the dropped mantissa bits are truncated).

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/prefetch_ahead.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// Double exponents from this one up are beyond the float range; below the
// first, the value is below the smallest normal float.
constexpr u32 ExponentRebase = 1023 - 127;
constexpr u32 FirstNormalExponent = ExponentRebase + 1;
constexpr u32 FirstOverflowExponent = ExponentRebase + 255;

constexpr Opcode Narrowed(Opcode op) {
    switch (op) {
    case Opcode::FPAbs64: return Opcode::FPAbs32;
    case Opcode::FPAdd64: return Opcode::FPAdd32;
    case Opcode::FPFma64: return Opcode::FPFma32;
    case Opcode::FPMax64: return Opcode::FPMax32;
    case Opcode::FPMin64: return Opcode::FPMin32;
    case Opcode::FPMul64: return Opcode::FPMul32;
    case Opcode::FPDiv64: return Opcode::FPDiv32;
    case Opcode::FPNeg64: return Opcode::FPNeg32;
    case Opcode::FPRecip64: return Opcode::FPRecip32;
    case Opcode::FPRecipSqrt64: return Opcode::FPRecipSqrt32;
    case Opcode::FPSaturate64: return Opcode::FPSaturate32;
    case Opcode::FPClamp64: return Opcode::FPClamp32;
    case Opcode::FPRoundEven64: return Opcode::FPRoundEven32;
    case Opcode::FPFloor64: return Opcode::FPFloor32;
    case Opcode::FPCeil64: return Opcode::FPCeil32;
    case Opcode::FPTrunc64: return Opcode::FPTrunc32;
    case Opcode::FPFract64: return Opcode::FPFract32;
    case Opcode::FPFrexpSig64: return Opcode::FPFrexpSig32;
    case Opcode::FPFrexpExp64: return Opcode::FPFrexpExp32;
    case Opcode::FPOrdEqual64: return Opcode::FPOrdEqual32;
    case Opcode::FPUnordEqual64: return Opcode::FPUnordEqual32;
    case Opcode::FPOrdNotEqual64: return Opcode::FPOrdNotEqual32;
    case Opcode::FPUnordNotEqual64: return Opcode::FPUnordNotEqual32;
    case Opcode::FPOrdLessThan64: return Opcode::FPOrdLessThan32;
    case Opcode::FPUnordLessThan64: return Opcode::FPUnordLessThan32;
    case Opcode::FPOrdGreaterThan64: return Opcode::FPOrdGreaterThan32;
    case Opcode::FPUnordGreaterThan64: return Opcode::FPUnordGreaterThan32;
    case Opcode::FPOrdLessThanEqual64: return Opcode::FPOrdLessThanEqual32;
    case Opcode::FPUnordLessThanEqual64: return Opcode::FPUnordLessThanEqual32;
    case Opcode::FPOrdGreaterThanEqual64: return Opcode::FPOrdGreaterThanEqual32;
    case Opcode::FPUnordGreaterThanEqual64: return Opcode::FPUnordGreaterThanEqual32;
    case Opcode::FPIsNan64: return Opcode::FPIsNan32;
    case Opcode::FPIsInf64: return Opcode::FPIsInf32;
    case Opcode::ConvertS32F64: return Opcode::ConvertS32F32;
    case Opcode::ConvertF64S32: return Opcode::ConvertF32S32;
    case Opcode::ConvertF64U32: return Opcode::ConvertF32U32;
    default: return Opcode::Void;
    }
}

// Every opcode the lowering rewrites: a program without any of them is
// left as it is.
constexpr IR::OpcodeCensus Lowered = IR::OpcodeCensus::Where([](Opcode op) {
    return Narrowed(op) != Opcode::Void || op == Opcode::ConvertF32F64 ||
           op == Opcode::ConvertF64F32 || op == Opcode::PackDouble2x32 ||
           op == Opcode::UnpackDouble2x32;
});

IR::U32 Field(IR::IREmitter& ir, const IR::U32& value, u32 offset, u32 count) {
    return ir.BitFieldExtract(value, ir.Imm32(offset), ir.Imm32(count));
}

IR::U32 Shl(IR::IREmitter& ir, const IR::U32& value, u32 shift) {
    return IR::U32{ir.ShiftLeftLogical(value, ir.Imm32(shift))};
}

IR::U32 Or(IR::IREmitter& ir, const IR::U32& a, const IR::U32& b) {
    return IR::U32{ir.BitwiseOr(a, b)};
}

IR::U32 Pick(IR::IREmitter& ir, const IR::U1& cond, const IR::U32& a, const IR::U32& b) {
    return IR::U32{ir.Select(cond, a, b)};
}

// A double's halves to the float that stands for it. Doubles below the
// float range become a signed zero and those above it a signed infinity,
// rather than letting the rebased exponent run into the sign bit.
IR::F32 PackedF64ToF32(IR::IREmitter& ir, const IR::Value& packed) {
    const IR::U32 lo{ir.CompositeExtract(packed, 0)};
    const IR::U32 hi{ir.CompositeExtract(packed, 1)};
    const IR::U32 sign = Field(ir, hi, 31, 1);
    const IR::U32 exp = Field(ir, hi, 20, 11);
    const IR::U32 mantissa_hi = Field(ir, hi, 0, 20);
    const IR::U32 mantissa_lo = Field(ir, lo, 29, 3);
    const IR::U32 mantissa = Or(ir, Shl(ir, mantissa_hi, 3), mantissa_lo);
    const IR::U1 underflow = ir.ILessThan(exp, ir.Imm32(FirstNormalExponent), false);
    const IR::U1 infnan = ir.IEqual(exp, ir.Imm32(2047u));
    const IR::U1 overflow = ir.IGreaterThanEqual(exp, ir.Imm32(FirstOverflowExponent), false);
    const IR::U32 rebased{ir.ISub(exp, ir.Imm32(ExponentRebase))};
    const IR::U32 exp32 =
        Pick(ir, underflow, ir.Imm32(0u), Pick(ir, overflow, ir.Imm32(255u), rebased));
    const IR::U1 no_mantissa =
        ir.LogicalOr(underflow, ir.LogicalAnd(overflow, ir.LogicalNot(infnan)));
    const IR::U32 mantissa32 = Pick(ir, no_mantissa, ir.Imm32(0u), mantissa);
    const IR::U32 bits = Or(ir, Or(ir, Shl(ir, sign, 31), Shl(ir, exp32, 23)), mantissa32);
    return ir.BitCast<IR::F32, IR::U32>(bits);
}

// The float that stands for a double to the double's halves.
// The argument may still be typed as a double when its producer is lowered
// later in block order, so the bit cast is made without the type check.
IR::Value F32ToPackedF64(IR::IREmitter& ir, const IR::Value& value) {
    const IR::U32 bits{
        IR::Value{&*ir.block->PrependNewInst(ir.insertion_point, Opcode::BitCastU32F32, {value})}};
    const IR::U32 sign = Field(ir, bits, 31, 1);
    const IR::U32 exp = Field(ir, bits, 23, 8);
    const IR::U32 mantissa = Field(ir, bits, 0, 23);
    const IR::U32 mantissa_hi = Field(ir, mantissa, 3, 20);
    const IR::U32 mantissa_lo = Field(ir, mantissa, 0, 3);
    const IR::U32 rebased{ir.IAdd(exp, ir.Imm32(ExponentRebase))};
    const IR::U32 exp_if_subnorm = Pick(ir, ir.IEqual(exp, ir.Imm32(0u)), ir.Imm32(0u), rebased);
    const IR::U32 exp_if_infnan =
        Pick(ir, ir.IEqual(exp, ir.Imm32(255u)), ir.Imm32(2047u), exp_if_subnorm);
    const IR::U32 lo = Shl(ir, mantissa_lo, 29);
    const IR::U32 hi =
        Or(ir, Or(ir, Shl(ir, sign, 31), Shl(ir, exp_if_infnan, 20)), mantissa_hi);
    return ir.CompositeConstruct(lo, hi);
}

} // namespace

void LowerFp64ToFp32(IR::Program& program) {
    if (!IR::CensusOf(program).HoldsAnyOf(Lowered)) {
        return;
    }
    for (IR::Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            IR::Inst& inst = *it;
            IR::PrefetchAhead(inst);
            const Opcode op = inst.GetOpcode();
            if (const Opcode narrowed = Narrowed(op); narrowed != Opcode::Void) {
                inst.ReplaceOpcode(narrowed);
                continue;
            }
            IR::IREmitter ir{*block, it};
            switch (op) {
            case Opcode::ConvertF32F64:
            case Opcode::ConvertF64F32:
                inst.ReplaceUsesWithAndRemove(inst.Arg(0));
                break;
            case Opcode::PackDouble2x32:
                inst.ReplaceUsesWithAndRemove(PackedF64ToF32(ir, inst.Arg(0)));
                break;
            case Opcode::UnpackDouble2x32:
                inst.ReplaceUsesWithAndRemove(F32ToPackedF64(ir, inst.Arg(0)));
                break;
            default:
                break;
            }
        }
    }
}

} // namespace Shader::Optimization
