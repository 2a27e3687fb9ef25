/*
 * Interprets shader IR on the CPU for a single lane, so that tests can compare register, attribute
 * and memory results with expected numbers. Every value is kept as raw 64-bit patterns, one per
 * component; RunBlock stores what Eval returns for each instruction in a map, and Get reads
 * operands back from it, so an instruction has to run before its users. Registers, flags, seeded
 * attributes and outputs live in the lane, which the caller fills beforehand and inspects
 * afterwards. RunBlocks, RunGraph and RunSyntaxList walk three forms of control flow over the same
 * RunBlock, which also remembers the block run last so that phis can pick their operand.
 */
#include "ir_eval.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Test {

namespace {

using IR::Opcode;

f32 F(u64 bits) {
    return std::bit_cast<f32>(static_cast<u32>(bits));
}
// The conversion to u64 zero-extends, leaving the upper half clear. Cases that share code between
// 32-bit and 64-bit opcodes depend on that for 32-bit values.
u64 B(f32 value) {
    return std::bit_cast<u32>(value);
}
f64 D(u64 bits) {
    return std::bit_cast<f64>(bits);
}
u64 B64(f64 value) {
    return std::bit_cast<u64>(value);
}
u32 U(u64 bits) {
    return static_cast<u32>(bits);
}
// Cutting to 32 bits before the signed cast makes bit 31 the sign. Signed results are passed
// through U again on the way out, since widening a negative s32 directly would fill the upper half
// with ones.
s32 S(u64 bits) {
    return static_cast<s32>(static_cast<u32>(bits));
}

// Extraction of count bits from offset; fields running past bit 31 stop
// there.
u32 Extract(u32 base, u32 offset, u32 count, bool is_signed) {
    if (count == 0 || offset >= 32) {
        return 0;
    }
    count = std::min(count, 32 - offset);
    u32 field = base >> offset;
    // A full 32-bit field needs neither mask nor sign extension, and shifting 1u by 32 would be
    // undefined.
    if (count < 32) {
        field &= (1u << count) - 1;
        if (is_signed && ((field >> (count - 1)) & 1)) {
            field |= ~((1u << count) - 1);
        }
    }
    return field;
}

// Replaces count bits of base, starting at offset, with the low bits of insert. Base 0xFFFFFFFF,
// insert 0x12, offset 8 and count 8 use mask 0xFF00 and give 0xFFFF12FF. An empty field or an
// offset past the type leaves base as it is.
template <typename T>
T Insert(T base, T insert, u32 offset, u32 count) {
    constexpr u32 bits = sizeof(T) * 8;
    if (count == 0 || offset >= bits) {
        return base;
    }
    count = std::min(count, bits - offset);
    // A count equal to the full width is possible only at offset 0, and it takes the all-ones mask
    // because shifting by the width would be undefined.
    const T mask = count == bits ? ~T{0} : ((T{1} << count) - 1) << offset;
    return (base & ~mask) | ((insert << offset) & mask);
}

// Counts the bit index from the least significant end, so 0x10 gives 63 - 59 = 4. Zero has no set
// bit and gives all ones; the 32-bit opcodes can share this because their upper half is clear.
u32 FindMsb(u64 value) {
    return value == 0 ? 0xFFFFFFFFu : static_cast<u32>(63 - std::countl_zero(value));
}
u32 FindLsb(u64 value) {
    return value == 0 ? 0xFFFFFFFFu : static_cast<u32>(std::countr_zero(value));
}

constexpr f32 kTwoPi = 6.2831855f;

// Clamps before casting, because casting an out-of-range float to an integer is undefined in C++.
// NaN has to be handled first, as it fails both range comparisons.
template <typename Int, typename Float>
Int Saturate(Float value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value <= static_cast<Float>(std::numeric_limits<Int>::min())) {
        return std::numeric_limits<Int>::min();
    }
    // The comparison must include equality: the s32 maximum 2147483647 rounds up to 2147483648.0f
    // as a float, and that value no longer fits the integer.
    if (value >= static_cast<Float>(std::numeric_limits<Int>::max())) {
        return std::numeric_limits<Int>::max();
    }
    return static_cast<Int>(value);
}

// The class bit V_CMP_CLASS_F32 tests: signalling NaN 1, quiet NaN 2,
// then -inf 4, -normal 8, -denormal 16, -0 32, +0 64, +denormal 128,
// +normal 256, +inf 512.
u32 FloatClass(u32 bits) {
    const u32 magnitude = bits & 0x7FFFFFFF;
    // Magnitudes above the infinity pattern are NaNs, and bit 22 tells a quiet one from a
    // signalling one.
    if (magnitude > 0x7F800000) {
        return (bits & 0x00400000) != 0 ? 2 : 1;
    }
    // Kind counts 0 for infinity, 1 for normal, 2 for denormal and 3 for zero. Negative classes
    // rise from 4 and positive ones fall from 512, so 1.0f has kind 1 and gives 512 >> 1 = 256,
    // while -0 gives 4 << 3 = 32.
    const u32 kind = magnitude == 0 ? 3 : magnitude < 0x00800000 ? 2 : magnitude < 0x7F800000 ? 1 : 0;
    return (bits >> 31) != 0 ? 4u << kind : 512u >> kind;
}

// The cast to _Float16 does the rounding and the bit cast keeps the pattern, so 1.0f becomes
// 0x3C00.
u64 HalfBits(f32 value) {
    return std::bit_cast<u16>(static_cast<_Float16>(value));
}
f32 FromHalf(u64 bits) {
    return static_cast<f32>(std::bit_cast<_Float16>(static_cast<u16>(bits)));
}

} // namespace

// Reads one component of an instruction result, or the bits of an immediate. The element index
// matters for instruction results alone; immediates ignore it.
u64 Evaluator::Get(const IR::Value& value, size_t element) const {
    if (const IR::Inst* inst = value.TryInst()) {
        const auto it = values.find(inst);
        // A missing entry means the instruction has not run on this path, so the error exposes a
        // use that its definition does not dominate.
        if (it == values.end()) {
            throw std::runtime_error(fmt::format("value of {} read before it was computed",
                                                 inst->GetOpcode()));
        }
        return it->second[element];
    }
    switch (value.Type()) {
    case IR::Type::U1:
        return value.U1();
    case IR::Type::U8:
        return value.U8();
    case IR::Type::U16:
        return value.U16();
    case IR::Type::U32:
        return value.U32();
    case IR::Type::F32:
        return B(value.F32());
    case IR::Type::U64:
        return value.U64();
    case IR::Type::F64:
        return B64(value.F64());
    case IR::Type::ScalarReg:
        return static_cast<u64>(value.ScalarReg());
    case IR::Type::VectorReg:
        return static_cast<u64>(value.VectorReg());
    case IR::Type::Attribute:
        return static_cast<u64>(value.Attribute());
    default:
        throw std::runtime_error(fmt::format("no value of type {}", value.Type()));
    }
}

// Evaluates one instruction to its component bits and applies its side effects to the lane. The
// helper a(i) reads component 0 of argument i when called, so vector operands go through Get with
// an explicit element instead.
Evaluator::Vec Evaluator::Eval(const IR::Inst& inst) {
    const auto a = [&](size_t i) { return Get(inst.Arg(i)); };
    // Builds the mask over all lanes: the other lanes' bits come from the seeded mask and this
    // lane's bit from the argument. For lane 2 with other_lanes 0b1001, a true bit gives 0b1101
    // and a false one 0b1001.
    const auto ballot = [&](bool bit) {
        const u64 own = u64{1} << lane.lane_id;
        return (lane.other_lanes & ~own) | (bit ? own : 0);
    };
    switch (inst.GetOpcode()) {
    case Opcode::UndefU1:
    case Opcode::UndefU8:
    case Opcode::UndefU16:
    case Opcode::UndefU32:
    case Opcode::UndefU32x2:
    case Opcode::UndefU32x3:
    case Opcode::UndefU32x4:
    case Opcode::UndefF32:
    case Opcode::UndefU64:
    case Opcode::Void:
    case Opcode::Prologue:
    case Opcode::Epilogue:
        return {};
    case Opcode::Barrier:
    case Opcode::EmitVertex:
    case Opcode::EmitPrimitive:
        // Events are appended in execution order, so a test can check the sequence as well as the
        // number.
        lane.events.push_back(inst.GetOpcode());
        return {};
    case Opcode::ConditionRef:
        return {a(0)};
    case Opcode::GetUserData:
        // Indices past the seeded user data read as zero instead of failing.
        return {a(0) < lane.user_data.size() ? lane.user_data[a(0)] : 0u};
    case Opcode::GetScalarRegister:
        return {lane.sgpr.at(a(0))};
    case Opcode::SetScalarRegister:
        lane.sgpr.at(a(0)) = U(a(1));
        return {};
    case Opcode::GetVectorRegister:
        return {lane.vgpr.at(a(0))};
    case Opcode::SetVectorRegister:
        lane.vgpr.at(a(0)) = U(a(1));
        return {};
    // A virtual register read before any write gives a value-initialised Vec, not an error.
    case Opcode::GetVirtualRegister: {
        const auto it = virtual_regs.find(inst.Arg(0).VirtualReg().index);
        return it == virtual_regs.end() ? Vec{} : it->second;
    }
    case Opcode::SetVirtualRegister:
        // An instruction result is copied with all its components, so a vector survives the round
        // trip; an immediate fills just the first component.
        virtual_regs[inst.Arg(0).VirtualReg().index] = inst.Arg(1).IsImmediate()
                                                           ? Vec{a(1)}
                                                           : values.at(inst.Arg(1).Inst());
        return {};
    case Opcode::SetAttribute:
        // The argument order is attribute, value, component, while the output key is attribute and
        // component. A later write to the same key replaces the earlier one.
        lane.outputs[{U(a(0)), U(a(2))}] = U(a(1));
        return {};
    case Opcode::GetGotoVariable:
        return {lane.goto_vars[U(a(0))]};
    case Opcode::SetGotoVariable:
        lane.goto_vars[U(a(0))] = a(1) != 0;
        return {};
    case Opcode::GetPcLo:
        return {a(0)};
    case Opcode::GetScc:
        return {lane.scc};
    case Opcode::GetExec:
        return {lane.exec};
    case Opcode::GetVccLo:
        return {lane.vcc_lo};
    case Opcode::GetVccHi:
        return {lane.vcc_hi};
    case Opcode::GetM0:
        return {lane.m0};
    case Opcode::SetScc:
        lane.scc = a(0) != 0;
        return {};
    case Opcode::SetExec:
        lane.exec = a(0) != 0;
        return {};
    case Opcode::SetVccLo:
        lane.vcc_lo = U(a(0));
        return {};
    case Opcode::SetVccHi:
        lane.vcc_hi = U(a(0));
        return {};
    case Opcode::SetM0:
        lane.m0 = U(a(0));
        return {};
    case Opcode::GetAttribute:
    case Opcode::GetAttributeU32:
    case Opcode::GetAttributeU1: {
        // Per-vertex reads of vertex v are seeded at component 4v + c.
        const u32 vertex = inst.GetOpcode() == Opcode::GetAttribute ? U(a(2)) : 0;
        const auto it = lane.attributes.find({U(a(0)), U(a(1)) + 4 * vertex});
        // An unseeded component throws instead of reading as zero, so a test has to seed each
        // component the shader reads.
        if (it == lane.attributes.end()) {
            throw std::runtime_error(fmt::format("attribute {} component {} not seeded", a(0),
                                                 a(1)));
        }
        return {it->second};
    }
    case Opcode::ReadConst:
        // The base address is a pair of 32-bit words, low word first, joined into 64 bits before
        // the memory callback is asked.
        return {lane.read_const(Get(inst.Arg(0), 0) | Get(inst.Arg(0), 1) << 32, U(a(1)))};
    case Opcode::ReadConstBuffer: {
        // The four components of the first argument are passed on as the buffer's descriptor
        // words.
        const std::array<u32, 4> sharp{U(Get(inst.Arg(0), 0)), U(Get(inst.Arg(0), 1)),
                                       U(Get(inst.Arg(0), 2)), U(Get(inst.Arg(0), 3))};
        return {lane.read_const_buffer(sharp, U(a(1)))};
    }
    case Opcode::Memtime:
        return {lane.clock};
    case Opcode::Ballot:
        return {ballot(a(0) != 0)};
    case Opcode::InverseBallot:
        // The counterpart of Ballot: it picks this lane's own bit out of a mask.
        return {(a(0) >> lane.lane_id) & 1};
    case Opcode::BallotFindLsb:
        return {FindLsb(a(0))};
    case Opcode::LogicalOr:
        // The final mask with 1 keeps logical results to a single bit.
        return {(a(0) | a(1)) & 1};
    case Opcode::LogicalAnd:
        return {a(0) & a(1) & 1};
    case Opcode::LogicalXor:
        return {(a(0) ^ a(1)) & 1};
    case Opcode::LogicalNot:
        return {a(0) == 0};
    case Opcode::SelectU1:
    case Opcode::SelectU32:
    case Opcode::SelectU64:
    case Opcode::SelectF32:
        // The conditional evaluates just the chosen operand, and only its first component is
        // returned.
        return {a(0) ? a(1) : a(2)};
    case Opcode::CompositeConstructU32x2:
    case Opcode::CompositeConstructF32x2:
        return {a(0), a(1)};
    case Opcode::CompositeConstructU32x3:
    case Opcode::CompositeConstructF32x3:
        return {a(0), a(1), a(2)};
    case Opcode::CompositeConstructU32x4:
    case Opcode::CompositeConstructF32x4:
        return {a(0), a(1), a(2), a(3)};
    case Opcode::CompositeExtractU32x2:
    case Opcode::CompositeExtractU32x3:
    case Opcode::CompositeExtractU32x4:
    case Opcode::CompositeExtractF32x2:
    case Opcode::CompositeExtractF32x3:
    case Opcode::CompositeExtractF32x4:
        return {Get(inst.Arg(0), a(1))};
    case Opcode::CompositeShuffleF32x4:
    case Opcode::CompositeShuffleU32x4: {
        Vec result{};
        for (size_t i = 0; i < 4; ++i) {
            // Indices 0 to 3 select from the first vector and 4 to 7 from the second; index 6
            // takes element 2 of the second.
            const u64 index = a(2 + i);
            result[i] = Get(inst.Arg(index < 4 ? 0 : 1), index % 4);
        }
        return result;
    }
    case Opcode::PackUint2x32:
    case Opcode::PackDouble2x32:
        // The first component becomes the low word. It is masked so that stray upper bits cannot
        // reach the high word, while the shift itself drops those of the second component.
        return {(Get(inst.Arg(0), 0) & 0xFFFFFFFF) | Get(inst.Arg(0), 1) << 32};
    case Opcode::UnpackUint2x32:
    case Opcode::UnpackDouble2x32:
        return {a(0) & 0xFFFFFFFF, a(0) >> 32};
    case Opcode::UnpackUint2x16:
        return {a(0) & 0xFFFF, (a(0) >> 16) & 0xFFFF};
    case Opcode::UnpackHalf2x16:
        // The low half-float becomes component 0 and the high one component 1, both widened to
        // 32-bit floats.
        return {B(FromHalf(a(0) & 0xFFFF)), B(FromHalf((a(0) >> 16) & 0xFFFF))};
    case Opcode::PackUint2x16:
        return {(Get(inst.Arg(0), 0) & 0xFFFF) | (Get(inst.Arg(0), 1) & 0xFFFF) << 16};
    case Opcode::PackHalf2x16:
        return {HalfBits(F(Get(inst.Arg(0), 0))) | HalfBits(F(Get(inst.Arg(0), 1))) << 16};
    case Opcode::BitCastU32F32:
    case Opcode::BitCastF32U32:
    case Opcode::BitCastU16F16:
    case Opcode::BitCastF16U16:
        // Values are already held as bit patterns, so a bit cast has nothing to change.
        return {a(0)};
    case Opcode::ConvertF16F32:
        return {HalfBits(F(a(0)))};
    case Opcode::ConvertF32F16:
        return {B(FromHalf(a(0)))};
    case Opcode::ConvertU32U16:
        return {a(0) & 0xFFFF};
    case Opcode::ConvertU16U32:
        return {a(0) & 0xFFFF};
    case Opcode::ConvertU64U32:
        return {a(0) & 0xFFFFFFFF};
    case Opcode::MaskedBitCount32: {
        // Bits of a also set in the mask of the lanes below this one.
        const u64 below = (u64{1} << lane.lane_id) - 1;
        // The third argument picks the upper or lower half of the mask. Lane 5 has 0b11111 in the
        // lower half and nothing in the upper; lane 40 has all ones below and 0xFF above. The
        // second argument is added to the count, which lets two calls be chained over 64 lanes.
        const u32 mask = a(2) ? static_cast<u32>(below >> 32) : static_cast<u32>(below);
        return {static_cast<u64>(std::popcount(U(a(0)) & mask)) + U(a(1))};
    }
    case Opcode::FPAdd32:
        return {B(F(a(0)) + F(a(1)))};
    case Opcode::FPAdd64:
        return {B64(D(a(0)) + D(a(1)))};
    case Opcode::FPSub32:
        return {B(F(a(0)) - F(a(1)))};
    case Opcode::FPFma32:
        return {B(std::fma(F(a(0)), F(a(1)), F(a(2))))};
    case Opcode::FPFma64:
        return {B64(std::fma(D(a(0)), D(a(1)), D(a(2))))};
    case Opcode::FPMin32:
        // With one NaN operand std::fmin and std::fmax return the other operand, which std::min
        // and std::max do not guarantee.
        return {B(std::fmin(F(a(0)), F(a(1))))};
    case Opcode::FPMax32:
        return {B(std::fmax(F(a(0)), F(a(1))))};
    case Opcode::FPMax64:
        return {B64(std::fmax(D(a(0)), D(a(1))))};
    // The trinary forms as the back end builds them without the AMD
    // instructions.
    case Opcode::FPMinTri32:
        return {B(std::fmin(F(a(0)), std::fmin(F(a(1)), F(a(2)))))};
    case Opcode::FPMaxTri32:
        return {B(std::fmax(F(a(0)), std::fmax(F(a(1)), F(a(2)))))};
    case Opcode::FPMedTri32: {
        const f32 x = F(a(0)), y = F(a(1)), z = F(a(2));
        // The median is the larger of min(x, y) and min(max(x, y), z). For 3, 1, 2 that is max(1,
        // min(3, 2)) = 2.
        return {B(std::fmax(std::fmin(x, y), std::fmin(std::fmax(x, y), z)))};
    }
    case Opcode::FPClamp32:
        // The lower bound is applied first, so a NaN input becomes the lower bound, and the upper
        // bound wins if the two are crossed.
        return {B(std::fmin(std::fmax(F(a(0)), F(a(1))), F(a(2))))};
    case Opcode::FPRecipSqrt32:
        return {B(1.0f / std::sqrt(F(a(0))))};
    case Opcode::FPSqrt:
        return {B(std::sqrt(F(a(0))))};
    // Sine and cosine take whole turns.
    case Opcode::FPSin:
        return {B(std::sin(F(a(0)) * kTwoPi))};
    case Opcode::FPCos:
        return {B(std::cos(F(a(0)) * kTwoPi))};
    case Opcode::FPExp2:
        return {B(std::exp2(F(a(0))))};
    case Opcode::FPLog2:
        return {B(std::log2(F(a(0))))};
    case Opcode::FPFloor32:
        return {B(std::floor(F(a(0))))};
    case Opcode::FPFloor64:
        return {B64(std::floor(D(a(0))))};
    case Opcode::FPCeil32:
        return {B(std::ceil(F(a(0))))};
    case Opcode::FPTrunc32:
        return {B(std::trunc(F(a(0))))};
    case Opcode::FPRoundEven32:
        // Under the default rounding mode nearbyint sends ties to the even neighbour: 2.5 gives 2
        // and 3.5 gives 4.
        return {B(std::nearbyint(F(a(0))))};
    case Opcode::FPFract32:
        // Subtracting the floor keeps the fraction positive for negative inputs: -0.25 gives -0.25
        // - (-1) = 0.75.
        return {B(F(a(0)) - std::floor(F(a(0))))};
    case Opcode::FPFract64:
        return {B64(D(a(0)) - std::floor(D(a(0))))};
    case Opcode::FPRecip64:
        return {B64(1.0 / D(a(0)))};
    // The significand of a finite nonzero input has a magnitude from 0.5 up to but excluding 1.
    // For example, 8.0 splits into 0.5 here and exponent 4 in FPFrexpExp32.
    case Opcode::FPFrexpSig32: {
        int exponent;
        return {B(std::frexp(F(a(0)), &exponent))};
    }
    case Opcode::FPFrexpSig64: {
        int exponent;
        return {B64(std::frexp(D(a(0)), &exponent))};
    }
    case Opcode::FPFrexpExp32: {
        int exponent;
        std::frexp(F(a(0)), &exponent);
        // Exponents can be negative, so they are stored as a 32-bit two's complement pattern with
        // the upper half clear.
        return {static_cast<u32>(exponent)};
    }
    case Opcode::FPFrexpExp64: {
        int exponent;
        std::frexp(D(a(0)), &exponent);
        return {static_cast<u32>(exponent)};
    }
    case Opcode::FPLdexp:
        return {B(std::ldexp(F(a(0)), S(a(1))))};
    case Opcode::FPIsNan32:
        return {std::isnan(F(a(0)))};
    case Opcode::FPIsNan64:
        return {std::isnan(D(a(0)))};
    case Opcode::FPCmpClass32:
        // The second argument is a set of class bits, and the result is true if the value's one
        // class bit is among them.
        return {(FloatClass(U(a(0))) & U(a(1))) != 0};
    case Opcode::FPIsInf32:
        return {std::isinf(F(a(0)))};
    case Opcode::FPOrdEqual32:
        return {F(a(0)) == F(a(1))};
    case Opcode::FPOrdNotEqual32:
        // An ordered compare must be false for NaN. The != operator would be true there, hence
        // islessgreater.
        return {std::islessgreater(F(a(0)), F(a(1)))};
    case Opcode::FPOrdLessThan32:
        return {F(a(0)) < F(a(1))};
    case Opcode::FPOrdGreaterThan32:
        return {F(a(0)) > F(a(1))};
    case Opcode::FPOrdLessThanEqual32:
        return {F(a(0)) <= F(a(1))};
    case Opcode::FPOrdGreaterThanEqual32:
        return {F(a(0)) >= F(a(1))};
    case Opcode::FPOrdEqual64:
        return {D(a(0)) == D(a(1))};
    case Opcode::FPOrdNotEqual64:
        return {std::islessgreater(D(a(0)), D(a(1)))};
    case Opcode::FPOrdLessThan64:
        return {D(a(0)) < D(a(1))};
    case Opcode::FPOrdGreaterThan64:
        return {D(a(0)) > D(a(1))};
    case Opcode::FPOrdLessThanEqual64:
        return {D(a(0)) <= D(a(1))};
    case Opcode::FPOrdGreaterThanEqual64:
        return {D(a(0)) >= D(a(1))};
    // Unordered compares: true where either operand is NaN.
    case Opcode::FPUnordEqual32:
        // Each unordered compare negates the ordered opposite. A NaN makes the inner test false
        // and so the result true; without NaN, !(x >= y) is the same as x < y.
        return {!std::islessgreater(F(a(0)), F(a(1)))};
    case Opcode::FPUnordNotEqual32:
        return {!(F(a(0)) == F(a(1)))};
    case Opcode::FPUnordLessThan32:
        return {!(F(a(0)) >= F(a(1)))};
    case Opcode::FPUnordGreaterThan32:
        return {!(F(a(0)) <= F(a(1)))};
    case Opcode::FPUnordLessThanEqual32:
        return {!(F(a(0)) > F(a(1)))};
    case Opcode::FPUnordGreaterThanEqual32:
        return {!(F(a(0)) < F(a(1)))};
    case Opcode::FPUnordEqual64:
        return {!std::islessgreater(D(a(0)), D(a(1)))};
    case Opcode::FPUnordNotEqual64:
        return {!(D(a(0)) == D(a(1)))};
    case Opcode::FPUnordLessThan64:
        return {!(D(a(0)) >= D(a(1)))};
    case Opcode::FPUnordGreaterThan64:
        return {!(D(a(0)) <= D(a(1)))};
    case Opcode::FPUnordLessThanEqual64:
        return {!(D(a(0)) > D(a(1)))};
    case Opcode::FPUnordGreaterThanEqual64:
        return {!(D(a(0)) < D(a(1)))};
    // Float to integer conversions clamp to the integer range and give 0
    // for NaN, as the GPU does and the back end emits them.
    case Opcode::ConvertS32F32:
        // The signed result is sign-extended by the cast to u64, and U then removes the upper
        // ones, so -1.5 becomes 0xFFFFFFFF.
        return {U(static_cast<u64>(Saturate<s32>(F(a(0)))))};
    case Opcode::ConvertU32F32:
        return {static_cast<u64>(Saturate<u32>(F(a(0))))};
    case Opcode::ConvertS32F64:
        return {U(static_cast<u64>(Saturate<s32>(D(a(0)))))};
    case Opcode::ConvertF32S32:
        return {B(static_cast<f32>(S(a(0))))};
    case Opcode::ConvertF32U32:
        return {B(static_cast<f32>(U(a(0))))};
    case Opcode::ConvertF64S32:
        return {B64(static_cast<f64>(S(a(0))))};
    case Opcode::ConvertF64U32:
        return {B64(static_cast<f64>(U(a(0))))};
    case Opcode::ConvertF64F32:
        return {B64(static_cast<f64>(F(a(0))))};
    case Opcode::ConvertF32F64:
        return {B(static_cast<f32>(D(a(0))))};
    case Opcode::FindSMsb32: {
        const u32 value = U(a(0));
        // A negative value is inverted first, so the search finds the highest bit that differs
        // from the sign. 0xFFFFFFF0 becomes 0xF and gives 3; both 0 and -1 give all ones.
        return {FindMsb(S(value) < 0 ? ~value : value)};
    }
    case Opcode::UMulHi:
        // The product is formed in 64 bits before the shift, so 0x80000000 * 4 gives 2 in the
        // upper word.
        return {static_cast<u64>(U(a(0))) * U(a(1)) >> 32};
    case Opcode::SMulHi:
        // Both factors are sign-extended to 64 bits, so the upper word carries the sign: -1 * 1
        // gives 0xFFFFFFFF.
        return {U(static_cast<u64>(static_cast<s64>(S(a(0))) * S(a(1))) >> 32)};
    case Opcode::SMinTri32:
        return {U(std::min({S(a(0)), S(a(1)), S(a(2))}))};
    case Opcode::UMinTri32:
        return {std::min({U(a(0)), U(a(1)), U(a(2))})};
    case Opcode::SMaxTri32:
        return {U(std::max({S(a(0)), S(a(1)), S(a(2))}))};
    case Opcode::UMaxTri32:
        return {std::max({U(a(0)), U(a(1)), U(a(2))})};
    case Opcode::SMedTri32: {
        const s32 x = S(a(0)), y = S(a(1)), z = S(a(2));
        return {U(std::max(std::min(x, y), std::min(std::max(x, y), z)))};
    }
    case Opcode::UMedTri32: {
        const u32 x = U(a(0)), y = U(a(1)), z = U(a(2));
        return {std::max(std::min(x, y), std::min(std::max(x, y), z))};
    }
    case Opcode::PackSnorm2x16: {
        // The step through s16 and u16 keeps a negative component to 16 bits, so its sign bits
        // cannot overwrite the other half. The input -1.0 becomes -32767, stored as 0x8001.
        const auto snorm = [](f32 v) {
            return static_cast<u64>(static_cast<u16>(
                static_cast<s16>(std::nearbyint(std::clamp(v, -1.0f, 1.0f) * 32767.0f))));
        };
        return {snorm(F(Get(inst.Arg(0), 0))) | snorm(F(Get(inst.Arg(0), 1))) << 16};
    }
    case Opcode::PackUnorm2x16: {
        const auto unorm = [](f32 v) {
            // Ties round to even under the default mode: 0.5 * 65535 = 32767.5 becomes 32768.
            return static_cast<u64>(std::nearbyint(std::clamp(v, 0.0f, 1.0f) * 65535.0f));
        };
        return {unorm(F(Get(inst.Arg(0), 0))) | unorm(F(Get(inst.Arg(0), 1))) << 16};
    }
    case Opcode::PackSint2x16:
        return {(Get(inst.Arg(0), 0) & 0xFFFF) | (Get(inst.Arg(0), 1) & 0xFFFF) << 16};
    case Opcode::CubeFaceIndex: {
        const f32 x = F(Get(inst.Arg(0), 0)), y = F(Get(inst.Arg(0), 1)),
                  z = F(Get(inst.Arg(0), 2));
        f32 face;
        // The axis with the largest magnitude decides the face; z wins ties against x and y, and y
        // wins ties against x. So (1, 1, 1) gives face 4, and (1, -2, 1) gives face 3 because y is
        // negative.
        if (std::fabs(z) >= std::fabs(x) && std::fabs(z) >= std::fabs(y)) {
            face = z < 0 ? 5.0f : 4.0f;
        } else if (std::fabs(y) >= std::fabs(x)) {
            face = y < 0 ? 3.0f : 2.0f;
        } else {
            face = x < 0 ? 1.0f : 0.0f;
        }
        return {B(face)};
    }
    case Opcode::FPAbs32:
        // Absolute value and negation work on the sign bit alone, so they leave the rest of the
        // pattern intact even for NaN.
        return {a(0) & 0x7FFFFFFF};
    case Opcode::FPNeg32:
        return {(a(0) ^ 0x80000000) & 0xFFFFFFFF};
    case Opcode::FPAbs64:
        return {a(0) & ~(u64{1} << 63)};
    case Opcode::FPNeg64:
        return {a(0) ^ (u64{1} << 63)};
    case Opcode::FPMul32:
        return {B(F(a(0)) * F(a(1)))};
    case Opcode::FPMul64:
        return {B64(D(a(0)) * D(a(1)))};
    case Opcode::FPRecip32:
        return {B(1.0f / F(a(0)))};
    case Opcode::FPSaturate32:
        // NaN is turned into 0 up front, as std::clamp would pass it through.
        return {B(std::isnan(F(a(0))) ? 0.0f : std::clamp(F(a(0)), 0.0f, 1.0f))};
    case Opcode::FPSaturate64:
        return {B64(std::isnan(D(a(0))) ? 0.0 : std::clamp(D(a(0)), 0.0, 1.0))};
    case Opcode::IAdd32:
        // The sum is formed in 64 bits and cut to 32, which gives wrap-around: 0xFFFFFFFF + 1 is
        // 0.
        return {U(a(0) + a(1))};
    case Opcode::IAdd64:
        return {a(0) + a(1)};
    case Opcode::ISub32:
        return {U(a(0) - a(1))};
    case Opcode::ISub64:
        return {a(0) - a(1)};
    case Opcode::IMul32:
        return {U(a(0) * a(1))};
    case Opcode::IMul64:
        return {a(0) * a(1)};
    case Opcode::UDiv32:
        // Division and remainder by zero both give all ones here; the test comes first because the
        // host operation would be undefined.
        return {U(a(1)) == 0 ? 0xFFFFFFFFu : U(a(0)) / U(a(1))};
    case Opcode::UMod32:
        return {U(a(1)) == 0 ? 0xFFFFFFFFu : U(a(0)) % U(a(1))};
    case Opcode::INeg32:
        return {U(0 - a(0))};
    case Opcode::INeg64:
        return {0 - a(0)};
    case Opcode::IAbs32:
        // Negating in unsigned arithmetic avoids signed overflow, so 0x80000000 maps to itself.
        return {S(a(0)) < 0 ? U(0 - a(0)) : U(a(0))};
    case Opcode::ShiftLeftLogical32:
        // Shift amounts are used as they come: they must be below 32 for the 32-bit opcodes and
        // below 64 for the 64-bit ones, since larger shifts are undefined in C++.
        return {U(U(a(0)) << U(a(1)))};
    case Opcode::ShiftLeftLogical64:
        return {a(0) << U(a(1))};
    case Opcode::ShiftRightLogical32:
        return {U(a(0)) >> U(a(1))};
    case Opcode::ShiftRightLogical64:
        return {a(0) >> U(a(1))};
    case Opcode::ShiftRightArithmetic32:
        return {U(S(a(0)) >> U(a(1)))};
    case Opcode::ShiftRightArithmetic64:
        return {static_cast<u64>(static_cast<s64>(a(0)) >> U(a(1)))};
    case Opcode::BitwiseAnd32:
    case Opcode::BitwiseAnd64:
        return {a(0) & a(1)};
    case Opcode::BitwiseOr32:
    case Opcode::BitwiseOr64:
        return {a(0) | a(1)};
    case Opcode::BitwiseXor32:
    case Opcode::BitwiseXor64:
        return {a(0) ^ a(1)};
    case Opcode::BitwiseNot32:
        // Inverting the 64-bit container also sets its upper half, which U has to remove again for
        // a 32-bit result.
        return {U(~a(0))};
    case Opcode::BitwiseNot64:
        return {~a(0)};
    case Opcode::BitFieldInsert32:
        return {Insert<u32>(U(a(0)), U(a(1)), U(a(2)), U(a(3)))};
    case Opcode::BitFieldInsert64:
        return {Insert<u64>(a(0), a(1), U(a(2)), U(a(3)))};
    case Opcode::BitFieldUExtract:
        return {Extract(U(a(0)), U(a(1)), U(a(2)), false)};
    case Opcode::BitFieldSExtract:
        return {Extract(U(a(0)), U(a(1)), U(a(2)), true)};
    case Opcode::BitReverse32: {
        u32 value = U(a(0)), reversed = 0;
        for (int i = 0; i < 32; ++i) {
            // Bit i moves to position 31 - i, so 1 becomes 0x80000000.
            reversed |= ((value >> i) & 1) << (31 - i);
        }
        return {reversed};
    }
    case Opcode::BitCount32:
    case Opcode::BitCount64:
        // One 64-bit count serves both widths as long as 32-bit values arrive with a clear upper
        // half.
        return {static_cast<u64>(std::popcount(a(0)))};
    case Opcode::FindUMsb32:
    case Opcode::FindUMsb64:
        return {FindMsb(a(0))};
    case Opcode::FindILsb32:
    case Opcode::FindILsb64:
        return {FindLsb(a(0))};
    case Opcode::SMin32:
        return {U(std::min(S(a(0)), S(a(1))))};
    case Opcode::UMin32:
        return {std::min(U(a(0)), U(a(1)))};
    case Opcode::SMax32:
        return {U(std::max(S(a(0)), S(a(1))))};
    case Opcode::UMax32:
        return {std::max(U(a(0)), U(a(1)))};
    case Opcode::SClamp32:
        // std::clamp requires the lower bound, argument 1, not to exceed the upper bound, argument
        // 2.
        return {U(std::clamp(S(a(0)), S(a(1)), S(a(2))))};
    case Opcode::SLessThan32:
        return {S(a(0)) < S(a(1))};
    case Opcode::ULessThan32:
    case Opcode::ULessThan64:
        // Unsigned compares can share the 64-bit form, while signed ones need a cast of their own
        // width to see the sign bit.
        return {a(0) < a(1)};
    case Opcode::SLessThan64:
        return {static_cast<s64>(a(0)) < static_cast<s64>(a(1))};
    case Opcode::SLessThanEqual64:
        return {static_cast<s64>(a(0)) <= static_cast<s64>(a(1))};
    case Opcode::SGreaterThan64:
        return {static_cast<s64>(a(0)) > static_cast<s64>(a(1))};
    case Opcode::SGreaterThanEqual64:
        return {static_cast<s64>(a(0)) >= static_cast<s64>(a(1))};
    case Opcode::IEqual32:
    case Opcode::IEqual64:
        return {a(0) == a(1)};
    case Opcode::INotEqual32:
    case Opcode::INotEqual64:
        return {a(0) != a(1)};
    case Opcode::SLessThanEqual32:
        return {S(a(0)) <= S(a(1))};
    case Opcode::ULessThanEqual32:
    case Opcode::ULessThanEqual64:
        return {a(0) <= a(1)};
    case Opcode::SGreaterThan32:
        return {S(a(0)) > S(a(1))};
    case Opcode::UGreaterThan32:
    case Opcode::UGreaterThan64:
        return {a(0) > a(1)};
    case Opcode::SGreaterThanEqual32:
        return {S(a(0)) >= S(a(1))};
    case Opcode::UGreaterThanEqual32:
    case Opcode::UGreaterThanEqual64:
        return {a(0) >= a(1)};
    default:
        // Opcodes without a case above are offered to the memory evaluator and then to the packing
        // one; an empty result means not handled. If both decline, the throw keeps a test from
        // going on with a made-up value.
        if (const auto result = EvalMemory(inst)) {
            return *result;
        }
        if (const auto result = EvalPack(inst)) {
            return *result;
        }
        throw std::runtime_error(fmt::format("no evaluation of {}", inst.GetOpcode()));
    }
}

// Runs the leading phis, then the remaining instructions in order, and records each result under
// its instruction. Running a block again overwrites the earlier results, which is how loops carry
// on.
void Evaluator::RunBlock(const IR::Block& block) {
    // The phis read their operands together, before any of them changes.
    std::vector<std::pair<const IR::Inst*, Vec>> phis;
    auto it = block.begin();
    for (; it != block.end() && (it->GetOpcode() == Opcode::Phi || it->GetOpcode() == Opcode::Void);
         ++it) {
        if (it->GetOpcode() == Opcode::Void) {
            continue;
        }
        size_t i = 0;
        // Finds the operand that belongs to the block run last. A phi with no such operand, as
        // when its block is entered directly, ends in the error below.
        while (i < it->NumArgs() && it->PhiBlock(i) != previous) {
            ++i;
        }
        if (i == it->NumArgs()) {
            throw std::runtime_error("phi without an operand for the block run before");
        }
        const IR::Value operand = it->Arg(i);
        phis.emplace_back(&*it, operand.IsImmediate() ? Vec{Get(operand)}
                                                      : values.at(operand.Inst()));
    }
    // Storing happens in a second pass. If two phis swap values, as in x = phi(y) and y = phi(x),
    // storing x at once would make y read the new x.
    for (const auto& [phi, value] : phis) {
        values[phi] = value;
    }
    for (; it != block.end(); ++it) {
        values[&*it] = Eval(*it);
    }
    // Set after the block has finished, so that this block's own phis still see their predecessor
    // and the next block's phis see this one.
    previous = &block;
}

// Follows the IR block successors from entry. Returns true once a block without successors has
// run, and false if max_steps blocks ran without reaching one.
bool Evaluator::RunBlocks(const IR::Block& entry, size_t max_steps) {
    const IR::Block* block = &entry;
    for (size_t step = 0; step < max_steps; ++step) {
        RunBlock(*block);
        const auto successors = block->ImmSuccessors();
        if (successors.empty()) {
            return true;
        }
        // A sole successor is taken without reading branch_cond. With two, a true condition leads
        // to the first and a false one to the second.
        block = successors.size() == 1 || GetU1(block->branch_cond) ? successors[0]
                                                                     : successors[1];
    }
    return false;
}

// Does the same walk over the control flow graph's own edges, starting at its first block. An Exit
// block ends it with true, even when that is the last step allowed.
bool Evaluator::RunGraph(const Gcn::CFG& cfg, size_t max_steps) {
    const Gcn::Block* block = &*cfg.blocks.begin();
    for (size_t step = 0; step < max_steps; ++step) {
        RunBlock(*block->ir_block);
        if (block->end_class == Gcn::EndClass::Exit) {
            return true;
        }
        // An unconditional edge goes straight to branch_true; otherwise the condition is read from
        // the IR block that has just run.
        if (block->cond == IR::Condition::True) {
            block = block->branch_true;
        } else {
            block = GetU1(block->ir_block->branch_cond) ? block->branch_true : block->branch_false;
        }
    }
    return false;
}

// Pairs every opening node with its end node before running, then executes the whole list. Returns
// false only when the step budget runs out; unbalanced nesting throws before anything is run.
bool Evaluator::RunSyntaxList(const IR::AbstractSyntaxList& list, size_t max_steps) {
    using Type = IR::AbstractSyntaxNode::Type;
    match.assign(list.size(), 0);
    std::vector<size_t> open;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].type == Type::If || list[i].type == Type::Loop) {
            open.push_back(i);
        } else if (list[i].type == Type::EndIf || list[i].type == Type::Repeat) {
            if (open.empty()) {
                throw std::runtime_error("unbalanced syntax list");
            }
            // The innermost open node is closed first, as nesting demands. For If, Block, EndIf
            // this sets match[0] to 2; entries of other nodes stay 0.
            match[open.back()] = i;
            open.pop_back();
        }
    }
    if (!open.empty()) {
        throw std::runtime_error("unbalanced syntax list");
    }
    // One budget is shared by all nested RunRange calls, so it limits the run as a whole and not
    // each loop.
    steps_left = max_steps;
    return RunRange(list, 0, list.size()) != Flow::OutOfSteps;
}

// Executes the nodes from begin up to but excluding end, and recurses for the bodies of If and
// Loop. The returned Flow tells the enclosing call whether to carry on, leave a loop or stop
// altogether.
Evaluator::Flow Evaluator::RunRange(const IR::AbstractSyntaxList& list, size_t begin,
                                    size_t end) {
    using Type = IR::AbstractSyntaxNode::Type;
    for (size_t i = begin; i < end; ++i) {
        // Each node visited costs one step. The test looks at the count before the decrement, so a
        // budget of 0 stops at the first node.
        if (steps_left-- == 0) {
            return Flow::OutOfSteps;
        }
        const IR::AbstractSyntaxNode& node = list[i];
        switch (node.type) {
        case Type::Block:
            RunBlock(*node.data.block);
            break;
        case Type::If: {
            const size_t endif = match[i];
            if (GetU1(node.data.if_node.cond)) {
                const Flow flow = RunRange(list, i + 1, endif);
                // Anything but Next is handed outwards, so a Break inside an If reaches the loop
                // around it.
                if (flow != Flow::Next) {
                    return flow;
                }
            }
            // Moves to the end node, and the loop's own increment steps past it, whether or not
            // the body ran.
            i = endif;
            break;
        }
        case Type::Loop: {
            // The header's Block node comes right before the loop.
            const size_t repeat = match[i];
            while (true) {
                const Flow flow = RunRange(list, i + 1, repeat);
                // A Break stops here and affects the innermost loop alone, while Return and
                // OutOfSteps travel on to the outer calls.
                if (flow == Flow::Break) {
                    break;
                }
                if (flow != Flow::Next) {
                    return flow;
                }
                // The repeat condition is read after the body, so the body is entered at least
                // once.
                if (!GetU1(list[repeat].data.repeat.cond)) {
                    break;
                }
                // The header runs again before the next pass, now with the last body block as its
                // predecessor, so its phis pick the values carried round the loop.
                RunBlock(*list[repeat].data.repeat.loop_header);
            }
            i = repeat;
            break;
        }
        case Type::Break:
            if (GetU1(node.data.break_node.cond)) {
                return Flow::Break;
            }
            break;
        case Type::Return:
            return Flow::Return;
        case Type::Unreachable:
            throw std::runtime_error("reached an Unreachable node");
        // If and Loop jump over their own end nodes, so meeting one here means the range was not
        // entered through its opening node.
        case Type::EndIf:
        case Type::Repeat:
            throw std::runtime_error("stray end node");
        }
    }
    return Flow::Next;
}

} // namespace Shader::Test
