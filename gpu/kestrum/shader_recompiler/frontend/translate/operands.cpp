// The operand readers and writers: where GCN operand encodings become IR.
// Inline constants are bit patterns in every reader, never converted numbers.

#include <bit>
#include <optional>
#include <type_traits>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

using AmdGpu::NumberFormat;

} // namespace

// Maps an inline constant or literal to the 32 bits it stands for, and returns nullopt for
// registers and other fields, so callers use the empty result to tell a constant from a register.
// The 32-bit, 16-bit, packed and mixed readers share it; GetSrc64 uses Pattern64 instead.
std::optional<u32> Pattern32(const InstOperand& operand) {
    switch (operand.field) {
    case OperandField::ConstZero:
        return 0u;
    // Positive integers are encoded from 129 up, so code 129 gives 1 and code 192 gives 64.
    case OperandField::SignedConstIntPos:
        return operand.code - 128;
    // Negative integers continue after 192: code 193 gives 192 - 193 = -1, which wraps to
    // 0xFFFFFFFF, the two's complement pattern the readers want.
    case OperandField::SignedConstIntNeg:
        return 192 - operand.code;
    case OperandField::ConstFloatPos_0_5:
        return 0x3F000000u;
    case OperandField::ConstFloatNeg_0_5:
        return 0xBF000000u;
    case OperandField::ConstFloatPos_1_0:
        return 0x3F800000u;
    case OperandField::ConstFloatNeg_1_0:
        return 0xBF800000u;
    case OperandField::ConstFloatPos_2_0:
        return 0x40000000u;
    case OperandField::ConstFloatNeg_2_0:
        return 0xC0000000u;
    case OperandField::ConstFloatPos_4_0:
        return 0x40800000u;
    case OperandField::ConstFloatNeg_4_0:
        return 0xC0800000u;
    case OperandField::Inv2Pi:
        return 0x3E22F983u;
    case OperandField::LiteralConst:
        return operand.code;
    default:
        return std::nullopt;
    }
}

namespace {

// The 64-bit pattern; a float reader takes a literal as the high half.
std::optional<u64> Pattern64(const InstOperand& operand, bool is_float) {
    switch (operand.field) {
    case OperandField::ConstZero:
        return 0ull;
    // The code is widened before the subtraction so that the result is a full 64-bit value: code
    // 130 gives 2.
    case OperandField::SignedConstIntPos:
        return static_cast<u64>(operand.code) - 128;
    // The subtraction is done in signed 64-bit arithmetic to carry the sign through the upper
    // half. Code 193 gives 0xFFFFFFFFFFFFFFFF; a 32-bit subtraction widened afterwards would give
    // 0x00000000FFFFFFFF.
    case OperandField::SignedConstIntNeg:
        return static_cast<u64>(static_cast<s64>(192) - static_cast<s64>(operand.code));
    case OperandField::ConstFloatPos_0_5:
        return 0x3FE0000000000000ull;
    case OperandField::ConstFloatNeg_0_5:
        return 0xBFE0000000000000ull;
    case OperandField::ConstFloatPos_1_0:
        return 0x3FF0000000000000ull;
    case OperandField::ConstFloatNeg_1_0:
        return 0xBFF0000000000000ull;
    case OperandField::ConstFloatPos_2_0:
        return 0x4000000000000000ull;
    case OperandField::ConstFloatNeg_2_0:
        return 0xC000000000000000ull;
    case OperandField::ConstFloatPos_4_0:
        return 0x4010000000000000ull;
    case OperandField::ConstFloatNeg_4_0:
        return 0xC010000000000000ull;
    // A literal has just 32 bits. For a double it supplies sign, exponent and top mantissa bits,
    // so 0x3FF00000 becomes 0x3FF0000000000000, which is 1.0; for an integer it is zero-extended.
    case OperandField::LiteralConst:
        return is_float ? static_cast<u64>(operand.code) << 32 : static_cast<u64>(operand.code);
    default:
        return std::nullopt;
    }
}

// Being noreturn, it lets a reader end a branch here without giving its result a value.
[[noreturn]] void UnexpectedOperand(const InstOperand& operand) {
    UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.field));
}

// The fields whose 16-bit halves can be selected with op_sel. It must list the same fields as the
// switch in ReadHalfRegister, since callers test it first and then rely on that read succeeding.
bool IsHalfRegister(OperandField field) {
    return field == OperandField::ScalarGPR || field == OperandField::VectorGPR ||
           field == OperandField::VccLo;
}

// The full 32-bit register a half or packed read takes apart.
IR::U32 ReadHalfRegister(IR::IREmitter& ir, const InstOperand& operand) {
    switch (operand.field) {
    case OperandField::ScalarGPR:
        return ir.GetScalarReg(static_cast<IR::ScalarReg>(operand.code));
    case OperandField::VectorGPR:
        return ir.GetVectorReg(static_cast<IR::VectorReg>(operand.code));
    case OperandField::VccLo:
        return ir.GetVccLo();
    default:
        UnexpectedOperand(operand);
    }
}

// Bits 0-15 of an unpacked Uint half, zero- or sign-extended.
IR::U32 ExtendHalf(IR::IREmitter& ir, const IR::Value& half, bool is_signed) {
    const IR::U32 bits{ir.BitCast<IR::U32>(IR::F32{half})};
    return ir.BitFieldExtract(bits, ir.Imm32(0u), ir.Imm32(16u), is_signed);
}

} // namespace

// Reads any 32-bit source as raw bits. Registers and special registers are handled by the switch,
// constants come from Pattern32 in the default branch, and a field that is neither ends in
// UnexpectedOperand. The modifiers are applied last, to whichever value was read.
template <>
IR::U32 Translator::GetSrc<IR::U32>(const InstOperand& operand) {
    IR::U32 value;
    switch (operand.field) {
    case OperandField::ScalarGPR:
        value = ir.GetScalarReg(static_cast<IR::ScalarReg>(operand.code));
        break;
    case OperandField::VectorGPR:
        value = ir.GetVectorReg(static_cast<IR::VectorReg>(operand.code));
        break;
    case OperandField::VccLo:
        value = ir.GetVccLo();
        break;
    case OperandField::VccHi:
        value = ir.GetVccHi();
        break;
    case OperandField::M0:
        value = ir.GetM0();
        break;
    case OperandField::ExecLo:
    case OperandField::ExecHi:
        // EXEC is held in the IR as one boolean per invocation, so the mask has to be gathered
        // with a ballot first; the 64-bit result is then split, with component 0 as the low word
        // and 1 as the high word.
        value = IR::U32{ir.CompositeExtract(ir.UnpackUint2x32(ir.Ballot(ir.GetExec())),
                                            operand.field == OperandField::ExecHi ? 1 : 0)};
        break;
    case OperandField::Scc:
        // SCC is a boolean in the IR, and as an operand it reads as the integer 1 or 0.
        value = IR::U32{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
        break;
    case OperandField::Sdwa:
        UNREACHABLE_MSG("unhandled SDWA");
    case OperandField::Dpp:
        UNREACHABLE_MSG("unhandled DPP");
    default:
        if (const auto pattern = Pattern32(operand)) {
            value = ir.Imm32(*pattern);
            break;
        }
        UnexpectedOperand(operand);
    }
    // Both modifiers act on bit 31 as a float sign, even though the value is typed U32: abs clears
    // it and neg flips it. With neg, 0x3F800000 (1.0) becomes 0xBF800000 (-1.0), while the integer
    // constant 1 becomes 0x80000001, not -1. Abs comes before neg, so that both together give
    // -|x|.
    if (operand.input_modifier.abs) {
        value = IR::U32{ir.BitwiseAnd(value, ir.Imm32(0x7FFFFFFFu))};
    }
    if (operand.input_modifier.neg) {
        value = IR::U32{ir.BitwiseXor(value, ir.Imm32(0x80000000u))};
    }
    return value;
}

// Reads a 32-bit source as a float. GPRs are fetched directly as F32 and constants are
// reinterpreted, so the integer constant 1 becomes the denormal with bit pattern 1, not 1.0.
// Whatever is left goes through the U32 reader, which also rejects unsupported fields.
template <>
IR::F32 Translator::GetSrc<IR::F32>(const InstOperand& operand) {
    IR::F32 value;
    switch (operand.field) {
    case OperandField::Scc:
        UNREACHABLE();
    case OperandField::ScalarGPR:
        value = ir.GetScalarReg<IR::F32>(static_cast<IR::ScalarReg>(operand.code));
        break;
    case OperandField::VectorGPR:
        value = ir.GetVectorReg<IR::F32>(static_cast<IR::VectorReg>(operand.code));
        break;
    default:
        if (const auto pattern = Pattern32(operand)) {
            value = ir.Imm32(std::bit_cast<f32>(*pattern));
        } else {
            // The special registers, bit-cast from their 32-bit reads.
            InstOperand plain = operand;
            // The modifiers are removed from the copy because they are applied to the float below.
            // Left in, neg would flip the sign in the U32 reader and again here, giving back the
            // unmodified value.
            plain.input_modifier = {};
            value = ir.BitCast<IR::F32>(GetSrc<IR::U32>(plain));
        }
        break;
    }
    if (operand.input_modifier.abs) {
        value = IR::F32{ir.FPAbs(value)};
    }
    if (operand.input_modifier.neg) {
        value = IR::F32{ir.FPNeg(value)};
    }
    return value;
}

// Reads a 16-bit source into a 32-bit IR value. For F32 the unpack converts the chosen half to
// single precision; for U32 the half is zero- or sign-extended according to is_signed, which the
// float form ignores. Op_sel chooses bits 16-31 when set and bits 0-15 otherwise, and has no
// effect on constants.
template <typename T, bool is_signed>
T Translator::GetSrc16(const InstOperand& operand) {
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    T value;
    if (IsHalfRegister(operand.field)) {
        const IR::Value halves{ir.Unpack2x16(is_float ? NumberFormat::Float : NumberFormat::Uint,
                                             ReadHalfRegister(ir, operand))};
        const IR::Value half{ir.CompositeExtract(halves, operand.op_sel.op_sel ? 1 : 0)};
        if constexpr (is_float) {
            value = IR::F32{half};
        } else {
            value = ExtendHalf(ir, half, is_signed);
        }
    } else if (operand.field == OperandField::Sdwa || operand.field == OperandField::Dpp) {
        // Unlike GetSrc, which stops on these two fields, this reader logs the operand and carries
        // on with zero. It returns at once, so no modifier touches that zero.
        LOG_ERROR("Render.Recompiler", "unhandled {}",
                  operand.field == OperandField::Sdwa ? "SDWA" : "DPP");
        if constexpr (is_float) {
            return ir.Imm32(0.0f);
        } else {
            return ir.Imm32(0u);
        }
    } else if (const auto pattern = Pattern32(operand)) {
        if constexpr (is_float) {
            // Pattern32 holds a single-precision pattern, which matches the F32 that the register
            // path yields after its conversion, so no half conversion is needed.
            value = ir.Imm32(std::bit_cast<f32>(*pattern));
        } else {
            value = ir.Imm32(*pattern);
        }
    } else {
        UnexpectedOperand(operand);
    }
    if constexpr (is_float) {
        if (operand.input_modifier.abs) {
            value = IR::F32{ir.FPAbs(value)};
        }
        if (operand.input_modifier.neg) {
            value = IR::F32{ir.FPNeg(value)};
        }
    } else {
        if (operand.input_modifier.abs) {
            value = IR::U32{ir.BitwiseAnd(value, ir.Imm32(0x7FFFFFFFu))};
        }
        if (operand.input_modifier.neg) {
            value = IR::U32{ir.BitwiseXor(value, ir.Imm32(0x80000000u))};
        }
    }
    return value;
}

// The template bodies live in this source file, so each combination used from another one must be
// instantiated here; a missing one shows up as a link error. F32 needs just the false form because
// is_signed is not read for floats.
template IR::U32 Translator::GetSrc16<IR::U32, false>(const InstOperand&);
template IR::U32 Translator::GetSrc16<IR::U32, true>(const InstOperand&);
template IR::F32 Translator::GetSrc16<IR::F32, false>(const InstOperand&);

// Reads a 64-bit source. A register operand is first gathered as a pair of 32-bit words, low word
// first, and then packed into T; a constant leaves the pair empty and is looked up in Pattern64.
// Adding a register field therefore means filling the pair in the switch.
template <typename T>
T Translator::GetSrc64(const InstOperand& operand) {
    constexpr bool is_float = std::is_same_v<T, IR::F64>;
    IR::Value pair;
    switch (operand.field) {
    case OperandField::ScalarGPR: {
        const auto reg = static_cast<IR::ScalarReg>(operand.code);
        // The operand names the lower register: a code of 4 takes bits 0-31 from register 4 and
        // bits 32-63 from register 5.
        pair = ir.CompositeConstruct(ir.GetScalarReg(reg), ir.GetScalarReg(reg + 1));
        break;
    }
    case OperandField::VectorGPR: {
        const auto reg = static_cast<IR::VectorReg>(operand.code);
        pair = ir.CompositeConstruct(ir.GetVectorReg(reg), ir.GetVectorReg(reg + 1));
        break;
    }
    // In a 64-bit operand the Lo field stands for the whole of VCC, and likewise for EXEC below.
    // VccHi and ExecHi have no case and end in UnexpectedOperand.
    case OperandField::VccLo:
        pair = ir.CompositeConstruct(ir.GetVccLo(), ir.GetVccHi());
        break;
    case OperandField::ExecLo:
        if constexpr (is_float) {
            UNREACHABLE();
        } else {
            // The ballot already yields the 64-bit mask; it is unpacked just so that it can follow
            // the same packing path as the other registers.
            pair = ir.UnpackUint2x32(ir.Ballot(ir.GetExec()));
        }
        break;
    default:
        break;
    }
    T value;
    // An empty pair means that the switch met no register, which leaves a constant or an
    // unsupported field.
    if (!pair.IsEmpty()) {
        if constexpr (is_float) {
            value = ir.PackDouble2x32(pair);
        } else {
            value = ir.PackUint2x32(pair);
        }
    } else if (const auto pattern = Pattern64(operand, is_float)) {
        if constexpr (is_float) {
            value = ir.Imm64(std::bit_cast<f64>(*pattern));
        } else {
            value = ir.Imm64(*pattern);
        }
    } else {
        UnexpectedOperand(operand);
    }
    if constexpr (is_float) {
        if (operand.input_modifier.abs) {
            value = IR::F64{ir.FPAbs(value)};
        }
        if (operand.input_modifier.neg) {
            value = IR::F64{ir.FPNeg(value)};
        }
    } else if (operand.input_modifier.abs || operand.input_modifier.neg) {
        const IR::Value halves{ir.UnpackUint2x32(value)};
        IR::U32 high{ir.CompositeExtract(halves, 1)};
        if (operand.input_modifier.abs) {
            high = IR::U32{ir.BitwiseAnd(high, ir.Imm32(0x7FFFFFFFu))};
        }
        if (operand.input_modifier.neg) {
            high = IR::U32{ir.BitwiseXor(high, ir.Imm32(0x80000000u))};
        }
        value = ir.PackUint2x32(ir.CompositeConstruct(ir.CompositeExtract(halves, 0), high));
    }
    return value;
}

template IR::U64 Translator::GetSrc64<IR::U64>(const InstOperand&);
template IR::F64 Translator::GetSrc64<IR::F64>(const InstOperand&);

// Reads the two 16-bit lanes of a packed operand. Op_sel picks the half for the low lane and
// op_sel_hi the half for the high lane, independently: 0 and 1 keep the register's order, 1 and 0
// swap the halves, and 1 and 1 put bits 16-31 in both lanes.
template <typename T, bool is_signed>
std::pair<T, T> Translator::GetSrcPk(const InstOperand& operand) {
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    T low, high;
    if (IsHalfRegister(operand.field)) {
        const IR::Value halves{ir.Unpack2x16(is_float ? NumberFormat::Float : NumberFormat::Uint,
                                             ReadHalfRegister(ir, operand))};
        const IR::Value lo{ir.CompositeExtract(halves, operand.op_sel.op_sel ? 1 : 0)};
        const IR::Value hi{ir.CompositeExtract(halves, operand.op_sel.op_sel_hi ? 1 : 0)};
        if constexpr (is_float) {
            low = IR::F32{lo};
            high = IR::F32{hi};
        } else {
            low = ExtendHalf(ir, lo, is_signed);
            high = ExtendHalf(ir, hi, is_signed);
        }
    } else if (const auto pattern = Pattern32(operand)) {
        // A lane that selects the upper half of a constant reads zero, and one that selects the
        // lower half gets the whole pattern. For 1.0 with op_sel 0 and op_sel_hi 1 the lanes are
        // 1.0 and 0.0.
        const auto make = [&](bool zero) -> T {
            const u32 bits = zero ? 0u : *pattern;
            if constexpr (is_float) {
                return ir.Imm32(std::bit_cast<f32>(bits));
            } else {
                return ir.Imm32(bits);
            }
        };
        low = make(operand.op_sel.op_sel);
        high = make(operand.op_sel.op_sel_hi);
    } else {
        UnexpectedOperand(operand);
    }
    // Integer lanes are negated arithmetically, so 1 becomes -1, unlike the sign-bit flip in
    // GetSrc.
    const auto negate = [&](const T& value) -> T {
        if constexpr (is_float) {
            return IR::F32{ir.FPNeg(value)};
        } else {
            return IR::U32{ir.INeg(value)};
        }
    };
    // Here neg belongs to the low lane alone and neg_hi to the high lane.
    if (operand.input_modifier.neg) {
        low = negate(low);
    }
    if (operand.input_modifier.neg_hi) {
        high = negate(high);
    }
    return {low, high};
}

template std::pair<IR::U32, IR::U32> Translator::GetSrcPk<IR::U32, true>(const InstOperand&);
template std::pair<IR::U32, IR::U32> Translator::GetSrcPk<IR::U32, false>(const InstOperand&);
template std::pair<IR::F32, IR::F32> Translator::GetSrcPk<IR::F32, false>(const InstOperand&);

// Reads a source that may be half or single precision, always returning F32. The modifier bits
// take on other meanings here: op_sel_hi says that a register holds a half, op_sel then picks
// which one, and neg_hi means absolute value. Constants are read as single precision whatever
// op_sel_hi says.
IR::F32 Translator::GetSrcMix(const InstOperand& operand) {
    IR::F32 value;
    if (IsHalfRegister(operand.field)) {
        const IR::U32 reg{ReadHalfRegister(ir, operand)};
        if (operand.op_sel.op_sel_hi) {
            value = IR::F32{ir.CompositeExtract(ir.Unpack2x16(NumberFormat::Float, reg),
                                                operand.op_sel.op_sel ? 1 : 0)};
        } else {
            value = ir.BitCast<IR::F32>(reg);
        }
    } else if (operand.field == OperandField::VccHi || operand.field == OperandField::M0 ||
               operand.field == OperandField::Scc) {
        UNREACHABLE();
    } else if (const auto pattern = Pattern32(operand)) {
        value = ir.Imm32(std::bit_cast<f32>(*pattern));
    } else {
        UnexpectedOperand(operand);
    }
    // Absolute value is taken before negation, so both bits together turn 3.0 or -3.0 into -3.0.
    if (operand.input_modifier.neg_hi) {
        value = IR::F32{ir.FPAbs(value)};
    }
    if (operand.input_modifier.neg) {
        value = IR::F32{ir.FPNeg(value)};
    }
    return value;
}

// Writes a 32-bit result. Output modifiers are applied to F32 values alone; a U32 passes through
// unchanged even if clamp is set, and SetDstPk relies on that when it hands over its packed word.
void Translator::SetDst(const InstOperand& operand, const IR::U32F32& value) {
    IR::U32F32 result = value;
    if (value.Type() == IR::Type::F32) {
        const f32 multiplier = operand.output_modifier.multiplier;
        // A multiplier of 0 means that there is none, not a multiplication by zero.
        if (multiplier != 0.0f) {
            result = IR::U32F32{ir.FPMul(IR::F32{result}, ir.Imm32(multiplier))};
        }
        // Clamping to 0..1 must follow the multiplication: 0.75 times 2 is 1.5 and clamps to 1.0,
        // whereas clamping first would store 1.5.
        if (operand.output_modifier.clamp) {
            result = IR::U32F32{ir.FPSaturate(IR::F32{result})};
        }
    }
    switch (operand.field) {
    case OperandField::ScalarGPR:
        ir.SetScalarReg(static_cast<IR::ScalarReg>(operand.code), result);
        break;
    case OperandField::VectorGPR:
        ir.SetVectorReg(static_cast<IR::VectorReg>(operand.code), result);
        break;
    case OperandField::VccLo:
        ir.SetVccLo(IR::U32{result});
        break;
    case OperandField::VccHi:
        ir.SetVccHi(IR::U32{result});
        break;
    case OperandField::M0:
        ir.SetM0(IR::U32{result});
        break;
    default:
        UNREACHABLE_MSG("Unknown field {}", static_cast<u32>(operand.field));
    }
}

// Writes a 16-bit result into one half of a GPR and keeps the other half. The input is a 32-bit
// value: an F32 is modified in single precision and then converted to a half, while a U32 supplies
// its low 16 bits. Is_signed matters just for the integer clamp.
template <bool is_signed>
void Translator::SetDst16(const InstOperand& operand, const IR::U32F32& value) {
    IR::U32 half;
    if (value.Type() == IR::Type::F32) {
        IR::F32 result{value};
        const f32 multiplier = operand.output_modifier.multiplier;
        if (multiplier != 0.0f) {
            result = IR::F32{ir.FPMul(result, ir.Imm32(multiplier))};
        }
        if (operand.output_modifier.clamp) {
            result = IR::F32{ir.FPSaturate(result)};
        }
        half = IR::U32{ir.UConvert(32, ir.BitCast<IR::U16>(IR::F16{ir.FPConvert(16, result)}))};
    } else if (value.Type() == IR::Type::U32) {
        half = IR::U32{value};
        // The insert below takes 16 bits and drops the rest, so without clamp 70000 is stored as
        // 4464; with the unsigned clamp it is stored as 65535.
        if (operand.output_modifier.clamp) {
            half = is_signed ? ir.SClamp(half, ir.Imm32(-32768), ir.Imm32(32767))
                             : ir.UMin(half, ir.Imm32(0xFFFFu));
        }
    } else {
        UNREACHABLE();
    }
    // This has to come before the write, because the else branch below treats any field that is
    // not VectorGPR as a scalar register.
    if (operand.field != OperandField::VectorGPR && operand.field != OperandField::ScalarGPR) {
        UnexpectedOperand(operand);
    }
    const IR::U32 offset = ir.Imm32(operand.op_sel.op_sel ? 16u : 0u);
    if (operand.field == OperandField::VectorGPR) {
        const auto reg = static_cast<IR::VectorReg>(operand.code);
        // The old value is read so that the half not selected survives: with 0xAAAABBBB in the
        // register, writing 0x1234 with op_sel set leaves 0x1234BBBB.
        const IR::U32 old = ir.GetVectorReg(reg);
        ir.SetVectorReg(reg, IR::U32{ir.BitFieldInsert(old, half, offset, ir.Imm32(16u))});
    } else {
        const auto reg = static_cast<IR::ScalarReg>(operand.code);
        const IR::U32 old = ir.GetScalarReg(reg);
        ir.SetScalarReg(reg, IR::U32{ir.BitFieldInsert(old, half, offset, ir.Imm32(16u))});
    }
}

template void Translator::SetDst16<false>(const InstOperand&, const IR::U32F32&);
template void Translator::SetDst16<true>(const InstOperand&, const IR::U32F32&);

// Clamps each lane on its own, packs the pair with low in bits 0-15, and writes the word through
// SetDst. The lanes arrive as 32-bit values, as GetSrcPk returns them.
template <typename T, bool is_signed>
void Translator::SetDstPk(const InstOperand& operand, const std::pair<T, T>& value) {
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    auto [low, high] = value;
    if (operand.output_modifier.clamp) {
        const auto clamp = [&](const T& lane) -> T {
            if constexpr (is_float) {
                return IR::F32{ir.FPSaturate(lane)};
            } else if constexpr (is_signed) {
                return ir.SClamp(lane, ir.Imm32(-32768), ir.Imm32(32767));
            } else {
                return ir.UMin(lane, ir.Imm32(0xFFFFu));
            }
        };
        low = clamp(low);
        high = clamp(high);
    }
    IR::U32 packed;
    if constexpr (is_float) {
        packed = ir.Pack2x16(NumberFormat::Float, ir.CompositeConstruct(low, high));
    } else {
        // The Uint pack takes its lanes typed as F32 but holding integer bits, the mirror of what
        // ExtendHalf undoes. The bit casts change the type, not the bits.
        packed = ir.Pack2x16(NumberFormat::Uint,
                             ir.CompositeConstruct(ir.BitCast<IR::F32>(low),
                                                   ir.BitCast<IR::F32>(high)));
    }
    // The word is U32, so SetDst skips its float modifiers; otherwise it would saturate two packed
    // lanes as though they were one number.
    SetDst(operand, packed);
}

template void Translator::SetDstPk<IR::U32, false>(const InstOperand&,
                                                   const std::pair<IR::U32, IR::U32>&);
template void Translator::SetDstPk<IR::U32, true>(const InstOperand&,
                                                  const std::pair<IR::U32, IR::U32>&);
template void Translator::SetDstPk<IR::F32, false>(const InstOperand&,
                                                   const std::pair<IR::F32, IR::F32>&);

// Writes a 64-bit result. Float modifiers are applied to the whole F64 first; then EXEC takes the
// value as a mask, and other destinations get it as two 32-bit words, the low one in the named
// register.
void Translator::SetDst64(const InstOperand& operand, const IR::U64F64& value) {
    IR::U64F64 result = value;
    const bool is_float = value.Type() == IR::Type::F64;
    if (is_float) {
        const f32 multiplier = operand.output_modifier.multiplier;
        if (multiplier != 0.0f) {
            result = IR::U64F64{
                ir.FPMul(IR::F64{result}, ir.Imm64(static_cast<f64>(multiplier)))};
        }
        if (operand.output_modifier.clamp) {
            result = IR::U64F64{ir.FPSaturate(IR::F64{result})};
        }
    }
    // EXEC is a boolean per invocation in the IR, so each invocation picks its own bit out of the
    // mask, reversing the ballot in GetSrc64. It is handled before the split since it needs the
    // value whole.
    if (operand.field == OperandField::ExecLo) {
        ir.SetExec(ir.InverseBallot(IR::U64{result}));
        return;
    }
    const IR::Value halves = is_float ? ir.UnpackDouble2x32(IR::F64{result})
                                      : ir.UnpackUint2x32(IR::U64{result});
    const IR::U32 low{ir.CompositeExtract(halves, 0)};
    const IR::U32 high{ir.CompositeExtract(halves, 1)};
    switch (operand.field) {
    case OperandField::ScalarGPR: {
        const auto reg = static_cast<IR::ScalarReg>(operand.code);
        ir.SetScalarReg(reg + 1, high);
        ir.SetScalarReg(reg, low);
        break;
    }
    case OperandField::VectorGPR: {
        const auto reg = static_cast<IR::VectorReg>(operand.code);
        ir.SetVectorReg(reg + 1, high);
        ir.SetVectorReg(reg, low);
        break;
    }
    case OperandField::VccLo:
        ir.SetVccLo(low);
        ir.SetVccHi(high);
        break;
    default:
        UnexpectedOperand(operand);
    }
}

} // namespace Shader::Gcn
