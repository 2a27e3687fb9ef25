// One sweep of folding in reverse post order: instructions of immediates are
// evaluated, inverse pairs cancel, and a few identities apply. A fold
// redirects the uses at once, so later instructions of the sweep see it.

#include <bit>
#include <optional>
#include <utility>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/folds.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/prefetch_ahead.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;
using IR::Value;

// Reads an immediate as the host type a fold computes in. The signed types reuse the unsigned
// accessors and reinterpret the bits, so 0xFFFFFFFF read as s32 is -1; this is what separates the
// signed comparisons and shifts from the unsigned ones in the switch below.
template <typename T>
T Read(const Value& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value.U1();
    } else if constexpr (std::is_same_v<T, u32>) {
        return value.U32();
    } else if constexpr (std::is_same_v<T, s32>) {
        return static_cast<s32>(value.U32());
    } else if constexpr (std::is_same_v<T, u64>) {
        return value.U64();
    } else if constexpr (std::is_same_v<T, s64>) {
        return static_cast<s64>(value.U64());
    } else if constexpr (std::is_same_v<T, f32>) {
        return value.F32();
    } else {
        // Depends on T, so asking for a type without a branch above fails to compile instead of
        // being read as f64.
        static_assert(std::is_same_v<T, f64>);
        return value.F64();
    }
}

// Replaces the instruction by f(args...) when every argument is immediate.
template <typename... Args, typename Func>
bool FoldWhenAllImmediates(IR::Inst& inst, Func&& func) {
    if (!inst.AreAllArgsImmediates()) {
        return false;
    }
    // Pairs the n-th type of Args with argument n, so the caller lists one type per argument, in
    // order. Mixed lists work: the 64-bit field insert reads u64, u64, u32, u32.
    const auto result = [&]<size_t... I>(std::index_sequence<I...>) {
        return func(Read<Args>(inst.Arg(I))...);
    }(std::index_sequence_for<Args...>{});
    using Result = std::remove_cvref_t<decltype(result)>;
    // A function returning an optional can decline: on nullopt the instruction stays as it is and
    // is evaluated at run time. Only optionals of u32 and u64 are unwrapped here.
    if constexpr (std::is_same_v<Result, std::optional<u32>> ||
                  std::is_same_v<Result, std::optional<u64>>) {
        if (!result) {
            return false;
        }
        inst.ReplaceUsesWith(Value{*result});
    } else {
        inst.ReplaceUsesWith(Value{result});
    }
    return true;
}

// Folds two immediates, or else moves a lone immediate to argument 1 and merges it with the
// immediate of a nested instruction of the same opcode: (x + 3) + 5 becomes x + 8. The merge
// regroups operands, so func must be associative as well as commutative. Returns false once the
// uses have been replaced, and the caller must then leave the instruction alone; true means its
// arguments are still there to be checked for identities.
template <typename T>
bool FoldCommutative(IR::Inst& inst, T (*func)(T, T)) {
    const Value lhs = inst.Arg(0);
    const Value rhs = inst.Arg(1);
    if (lhs.IsImmediate() && rhs.IsImmediate()) {
        inst.ReplaceUsesWith(Value{func(Read<T>(lhs), Read<T>(rhs))});
        return false;
    }
    // The nested immediate is looked for in argument 1 only. That is enough when the nested
    // instruction was swept earlier, because the swap below has already put its immediate there.
    if (lhs.IsImmediate() && !rhs.IsImmediate()) {
        IR::Inst* const rhs_inst = rhs.Inst();
        if (rhs_inst->GetOpcode() == inst.GetOpcode() && rhs_inst->Arg(1).IsImmediate()) {
            const T combined = func(Read<T>(lhs), Read<T>(rhs_inst->Arg(1)));
            // Only this instruction is rewritten. The nested one keeps its arguments, since other
            // instructions may still use its result.
            inst.SetArg(0, rhs_inst->Arg(0));
            inst.SetArg(1, Value{combined});
        } else {
            inst.SetArg(0, rhs);
            inst.SetArg(1, lhs);
        }
    }
    // Tests the copies taken at the top and not the rewritten arguments, so this branch never runs
    // after the one above.
    if (!lhs.IsImmediate() && rhs.IsImmediate()) {
        IR::Inst* const lhs_inst = lhs.Inst();
        if (lhs_inst->GetOpcode() == inst.GetOpcode() && lhs_inst->Arg(1).IsImmediate()) {
            const T combined = func(Read<T>(rhs), Read<T>(lhs_inst->Arg(1)));
            inst.SetArg(0, lhs_inst->Arg(0));
            inst.SetArg(1, Value{combined});
        }
    }
    return true;
}

// The instruction producing the value when it has the opcode; else null.
IR::Inst* ProducedBy(const Value& value, Opcode op) {
    IR::Inst* const inst = value.TryInst();
    return inst != nullptr && inst->GetOpcode() == op ? inst : nullptr;
}

// Unsigned addition wraps, so regrouping stays exact: (x + 1) + 0xFFFFFFFF first becomes x + 0,
// and the identity check then reduces it to x.
void FoldAdd(IR::Inst& inst) {
    if (!FoldCommutative<u32>(inst, [](u32 a, u32 b) { return a + b; })) {
        return;
    }
    // Argument 1 is read again because FoldCommutative may have swapped or combined the operands.
    // Checking this side alone covers 0 + x too.
    const Value rhs = inst.Arg(1);
    if (rhs.IsImmediate() && rhs.U32() == 0) {
        inst.ReplaceUsesWith(inst.Arg(0));
    }
}

// Works like FoldAdd with two identities, x * 1 and x * 0. The product wraps at 32 bits, so (x *
// 2) * 0x80000000 combines to x * 0 and ends as 0.
void FoldMul(IR::Inst& inst) {
    if (!FoldCommutative<u32>(inst, [](u32 a, u32 b) { return a * b; })) {
        return;
    }
    const Value rhs = inst.Arg(1);
    if (!rhs.IsImmediate()) {
        return;
    }
    if (rhs.U32() == 1) {
        inst.ReplaceUsesWith(inst.Arg(0));
    } else if (rhs.U32() == 0) {
        inst.ReplaceUsesWith(Value{u32{0}});
    }
}

void FoldLogicalAnd(IR::Inst& inst) {
    if (!FoldCommutative<bool>(inst, [](bool a, bool b) { return a && b; })) {
        return;
    }
    // One immediate operand settles the result: true leaves the other operand, false makes the
    // whole expression false, whatever the other operand is.
    const Value rhs = inst.Arg(1);
    if (rhs.IsImmediate()) {
        inst.ReplaceUsesWith(rhs.U1() ? inst.Arg(0) : Value{false});
    }
}

void FoldLogicalOr(IR::Inst& inst) {
    if (!FoldCommutative<bool>(inst, [](bool a, bool b) { return a || b; })) {
        return;
    }
    // The mirror of the AND case: true decides the result, false leaves the other operand.
    const Value rhs = inst.Arg(1);
    if (rhs.IsImmediate()) {
        inst.ReplaceUsesWith(rhs.U1() ? Value{true} : inst.Arg(0));
    }
}

// Negates an immediate, or cancels a double negation by handing the inner operand to the users.
// The inner NOT itself is untouched, as it may have other users.
void FoldLogicalNot(IR::Inst& inst) {
    const IR::U1 value{inst.Arg(0)};
    if (value.IsImmediate()) {
        inst.ReplaceUsesWith(Value{!value.U1()});
    } else if (IR::Inst* const inner = ProducedBy(value, Opcode::LogicalNot)) {
        inst.ReplaceUsesWith(inner->Arg(0));
    }
}

// Handles both directions. For an immediate the instruction's own opcode tells which way to
// convert, and the bits are kept: 1.0f becomes 0x3F800000 and back. Otherwise a cast of the
// opposite cast, named by reverse, gives the original value.
void FoldBitCast(IR::Inst& inst, Opcode reverse) {
    const Value value = inst.Arg(0);
    if (value.IsImmediate()) {
        inst.ReplaceUsesWith(inst.GetOpcode() == Opcode::BitCastF32U32
                                 ? Value{std::bit_cast<f32>(value.U32())}
                                 : Value{std::bit_cast<u32>(value.F32())});
        return;
    }
    FoldInverseFunc(inst, reverse);
}

void FoldSelect(IR::Inst& inst) {
    const Value cond = inst.Arg(0);
    if (cond.IsImmediate()) {
        inst.ReplaceUsesWith(cond.U1() ? inst.Arg(1) : inst.Arg(2));
        return;
    }
    // Selecting true or false by a condition is the condition itself. This holds only for the U1
    // form, where the result has the same type as the condition.
    if (inst.GetOpcode() == Opcode::SelectU1 && inst.Arg(1) == Value{true} &&
        inst.Arg(2) == Value{false}) {
        inst.ReplaceUsesWith(cond);
    }
}

// Looks for the source of one component by walking back through a chain of inserts to the
// construct. Extracting component 0 from Insert(Construct(a, b), c, 1) skips the insert, as it
// writes component 1, and yields a; extracting component 1 yields c. Nothing is changed unless the
// source is found.
void FoldCompositeExtract(IR::Inst& inst, Opcode construct, Opcode insert) {
    const Value vector = inst.Arg(0);
    const Value index = inst.Arg(1);
    if (vector.IsImmediate() || !index.IsImmediate()) {
        return;
    }
    const u32 i = index.U32();
    IR::Inst* producer = vector.Inst();
    while (true) {
        if (producer->GetOpcode() == construct) {
            inst.ReplaceUsesWith(producer->Arg(i));
            return;
        }
        // Any other producer, such as a phi, ends the search, because the component cannot be
        // followed through it.
        if (producer->GetOpcode() != insert) {
            return;
        }
        const Value insert_index = producer->Arg(2);
        // An insert at an index unknown until run time might overwrite component i, so nothing
        // beneath it can be relied on.
        if (!insert_index.IsImmediate()) {
            return;
        }
        // The walk goes from the newest insert to the oldest, so the first match is the write that
        // counts.
        if (insert_index.U32() == i) {
            inst.ReplaceUsesWith(producer->Arg(1));
            return;
        }
        const Value inner = producer->Arg(0);
        if (inner.IsImmediate()) {
            return;
        }
        producer = inner.Inst();
    }
}

// Cancels an unpack of its own pack, or splits an immediate into its low and high halves, low
// first: 0x0000000100000002 gives (2, 1).
void FoldUnpack32x2(IR::Block& block, IR::Inst& inst, Opcode pack) {
    const Value value = inst.Arg(0);
    if (IR::Inst* const producer = ProducedBy(value, pack)) {
        inst.ReplaceUsesWith(producer->Arg(0));
        return;
    }
    if (value.IsImmediate()) {
        const u64 bits = value.U64();
        // The new composite is built at the position of the unpack, so it precedes the uses that
        // are redirected to it. Later extracts in the same sweep can then fold through this
        // construct to the plain immediates.
        IR::IREmitter ir{block, block.Instructions().iterator_to(inst)};
        inst.ReplaceUsesWith(ir.CompositeConstruct(Value{static_cast<u32>(bits)},
                                                   Value{static_cast<u32>(bits >> 32)}));
    }
}

// A condition known to be true makes the discard unconditional. One known to be false removes it:
// the instruction is voided here and unlinked by the loop of the pass.
void FoldDiscardCond(IR::Inst& inst) {
    const IR::U1 cond{inst.Arg(0)};
    if (!cond.IsImmediate()) {
        return;
    }
    if (cond.U1()) {
        inst.ReplaceOpcode(Opcode::Discard);
    } else {
        inst.Invalidate();
    }
}

// Ballot gathers one condition bit per invocation and InverseBallot reads back the current
// invocation's bit, so the pair gives the original condition. An immediate mask folds only if all
// its bits agree; with a mask such as 0b01 the answer differs between invocations and must be left
// to run time.
void FoldInverseBallot(IR::Inst& inst) {
    const Value mask = inst.Arg(0);
    if (IR::Inst* const ballot = ProducedBy(mask, Opcode::Ballot)) {
        inst.ReplaceUsesWith(ballot->Arg(0));
    } else if (mask.IsImmediate() && mask.U64() == ~u64{0}) {
        inst.ReplaceUsesWith(Value{true});
    } else if (mask.IsImmediate() && mask.U64() == 0) {
        inst.ReplaceUsesWith(Value{false});
    }
}

// A mask of the low count bits: 5 gives 0x1F and 0 gives 0. Full width is handled apart because
// shifting a 32-bit value by 32 is undefined in C++.
u32 BitFieldMask32(u32 count) {
    return count >= 32 ? ~0u : (1u << count) - 1;
}

// The 64-bit counterpart; the one being shifted must be a u64 as well, or counts from 32 upwards
// would overflow the shift.
u64 BitFieldMask64(u32 count) {
    return count >= 64 ? ~u64{0} : (u64{1} << count) - 1;
}

// Moves bit i to bit 31 - i, so 1 becomes 0x80000000 and 0x80000000 becomes 1.
u32 Reverse32(u32 value) {
    u32 reversed = 0;
    for (int i = 0; i < 32; ++i) {
        reversed |= ((value >> i) & 1) << (31 - i);
    }
    return reversed;
}

// ConstantPropagation finds the inverse of a pack or unpack by adding or subtracting one from the
// opcode. These checks cover the first and the last pair in its case lists; a pair between them
// that is reordered in the opcode list would not be noticed here.
static_assert(static_cast<int>(Opcode::UnpackUnorm2x16) == static_cast<int>(Opcode::PackUnorm2x16) + 1);
static_assert(static_cast<int>(Opcode::UnpackSint2_10_10_10) ==
              static_cast<int>(Opcode::PackSint2_10_10_10) + 1);

} // namespace

// Recognises a vector taken apart and put back together unchanged, and uses the source vector
// instead. Element k must be an extract of component k, all from one vector; Construct(Extract(v,
// 1), Extract(v, 0)) is a swizzle and stays. The extract opcode has to be of the construct's own
// width, or the replacement would have another type.
void FoldCompositeConstruct(IR::Inst& inst, IR::Opcode extract) {
    const size_t width = inst.NumArgs();
    Value vector;
    for (size_t k = 0; k < width; ++k) {
        IR::Inst* const element = ProducedBy(inst.Arg(k), extract);
        if (element == nullptr || !element->Arg(1).IsImmediate() ||
            element->Arg(1).U32() != k) {
            return;
        }
        // Element 0 chooses the candidate vector, and the later elements are compared with it.
        if (k == 0) {
            vector = element->Arg(0);
        } else if (element->Arg(0) != vector) {
            return;
        }
    }
    inst.ReplaceUsesWith(vector);
}

// Cancels f(g(x)) to x, where reverse is the opcode of g. Immediates are not evaluated here: an
// argument without a producing instruction leaves the instruction as it was.
void FoldInverseFunc(IR::Inst& inst, IR::Opcode reverse) {
    if (IR::Inst* const producer = ProducedBy(inst.Arg(0), reverse)) {
        inst.ReplaceUsesWith(producer->Arg(0));
    }
}

// Tries the folds for a single instruction, chosen by its opcode; an opcode without a case is left
// unchanged. The block is needed only by the 32x2 unpacks, which may insert a new instruction into
// it.
void ConstantPropagation(IR::Block& block, IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::DiscardCond:
        return FoldDiscardCond(inst);
    case Opcode::CompositeConstructU32x2:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x2);
    case Opcode::CompositeConstructU32x3:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x3);
    case Opcode::CompositeConstructU32x4:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x4);
    case Opcode::CompositeExtractU32x2:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x2,
                                    Opcode::CompositeInsertU32x2);
    case Opcode::CompositeExtractU32x3:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x3,
                                    Opcode::CompositeInsertU32x3);
    case Opcode::CompositeExtractU32x4:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x4,
                                    Opcode::CompositeInsertU32x4);
    case Opcode::CompositeExtractF32x2:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x2,
                                    Opcode::CompositeInsertF32x2);
    case Opcode::CompositeExtractF32x3:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x3,
                                    Opcode::CompositeInsertF32x3);
    case Opcode::CompositeExtractF32x4:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x4,
                                    Opcode::CompositeInsertF32x4);
    case Opcode::SelectU1:
    case Opcode::SelectU32:
    case Opcode::SelectF32:
        return FoldSelect(inst);
    case Opcode::BitCastU32F32:
        return FoldBitCast(inst, Opcode::BitCastF32U32);
    case Opcode::BitCastF32U32:
        return FoldBitCast(inst, Opcode::BitCastU32F32);
    case Opcode::UnpackUint2x32:
        return FoldUnpack32x2(block, inst, Opcode::PackUint2x32);
    case Opcode::UnpackDouble2x32:
        return FoldUnpack32x2(block, inst, Opcode::PackDouble2x32);
    case Opcode::PackUint2x32:
        return FoldInverseFunc(inst, Opcode::UnpackUint2x32);
    case Opcode::PackDouble2x32:
        return FoldInverseFunc(inst, Opcode::UnpackDouble2x32);
    case Opcode::PackUnorm2x16:
    case Opcode::PackSnorm2x16:
    case Opcode::PackUint2x16:
    case Opcode::PackSint2x16:
    case Opcode::PackHalf2x16:
    case Opcode::PackUnorm4x8:
    case Opcode::PackSnorm4x8:
    case Opcode::PackUint4x8:
    case Opcode::PackSint4x8:
    case Opcode::PackUfloat10_11_11:
    case Opcode::PackUnorm2_10_10_10:
    case Opcode::PackSnorm2_10_10_10:
    case Opcode::PackUint2_10_10_10:
    case Opcode::PackSint2_10_10_10:
        // Each pack is directly followed by its unpack in the opcode list.
        return FoldInverseFunc(inst, static_cast<Opcode>(static_cast<int>(inst.GetOpcode()) + 1));
    case Opcode::UnpackUnorm2x16:
    case Opcode::UnpackSnorm2x16:
    case Opcode::UnpackUint2x16:
    case Opcode::UnpackSint2x16:
    case Opcode::UnpackHalf2x16:
    case Opcode::UnpackUnorm4x8:
    case Opcode::UnpackSnorm4x8:
    case Opcode::UnpackUint4x8:
    case Opcode::UnpackSint4x8:
    case Opcode::UnpackUfloat10_11_11:
    case Opcode::UnpackUnorm2_10_10_10:
    case Opcode::UnpackSnorm2_10_10_10:
    case Opcode::UnpackUint2_10_10_10:
    case Opcode::UnpackSint2_10_10_10:
        return FoldInverseFunc(inst, static_cast<Opcode>(static_cast<int>(inst.GetOpcode()) - 1));
    case Opcode::FPNeg32:
        // Flips the sign bit on the integer image, so 0.0 becomes -0.0 and a NaN keeps its payload
        // bits.
        FoldWhenAllImmediates<f32>(inst, [](f32 a) {
            return std::bit_cast<f32>(std::bit_cast<u32>(a) ^ 0x80000000u);
        });
        return;
    case Opcode::IAdd32:
        return FoldAdd(inst);
    case Opcode::ISub32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a - b; });
        return;
    case Opcode::IMul32:
        return FoldMul(inst);
    case Opcode::UDiv32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) {
            ASSERT_MSG(b != 0, "Folding UDiv32 with divisor 0");
            return a / b;
        });
        return;
    case Opcode::UMod32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) {
            ASSERT_MSG(b != 0, "Folding UMod32 with modulo 0");
            return a % b;
        });
        return;
    case Opcode::ShiftLeftLogical32:
        // The count is reduced to its low five bits, so a shift by 33 shifts by 1. Without the
        // mask, a count of 32 or more would be undefined in C++.
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a << (b & 31); });
        return;
    case Opcode::ShiftRightLogical32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a >> (b & 31); });
        return;
    case Opcode::ShiftRightArithmetic32:
        // The value is read as s32 so that the shift copies the sign bit: 0x80000000 shifted by 4
        // gives 0xF8000000.
        FoldWhenAllImmediates<s32, u32>(
            inst, [](s32 a, u32 b) { return static_cast<u32>(a >> (b & 31)); });
        return;
    case Opcode::BitwiseAnd32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a & b; });
        return;
    case Opcode::BitwiseOr32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a | b; });
        return;
    case Opcode::BitwiseXor32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a ^ b; });
        return;
    case Opcode::BitwiseAnd64:
        FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a & b; });
        return;
    case Opcode::BitwiseOr64:
        FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a | b; });
        return;
    case Opcode::BitwiseNot32:
        FoldWhenAllImmediates<u32>(inst, [](u32 a) { return ~a; });
        return;
    case Opcode::BitReverse32:
        FoldWhenAllImmediates<u32>(inst, Reverse32);
        return;
    case Opcode::BitCount32:
        FoldWhenAllImmediates<u32>(inst, [](u32 a) { return static_cast<u32>(std::popcount(a)); });
        return;
    case Opcode::BitCount64:
        FoldWhenAllImmediates<u64>(inst, [](u64 a) { return static_cast<u32>(std::popcount(a)); });
        return;
    case Opcode::BitFieldUExtract:
        FoldWhenAllImmediates<u32, u32, u32>(
            inst, [](u32 base, u32 offset, u32 count) -> std::optional<u32> {
                // The sum is formed in 64 bits so that a huge offset cannot wrap round and pass
                // the check. A field reaching beyond bit 31 is not folded.
                if (static_cast<u64>(offset) + count > 32) {
                    return std::nullopt;
                }
                // Offset 32 with count 0 passes the range check, so returning here also avoids a
                // shift by 32.
                if (count == 0) {
                    return 0u;
                }
                // A count of 32 leaves offset 0 as the only possibility, so the field is the whole
                // word. Otherwise base 0xABCD with offset 4 and count 8 gives 0xBC.
                return count == 32 ? base : (base >> offset) & BitFieldMask32(count);
            });
        return;
    case Opcode::BitFieldSExtract:
        FoldWhenAllImmediates<u32, u32, u32>(
            inst, [](u32 base, u32 offset, u32 count) -> std::optional<u32> {
                // Count 0 is declined here, unlike in the unsigned extract, because the right
                // shift below would then be by 32.
                if (count == 0 || count > 32 || static_cast<u64>(offset) + count > 32) {
                    return std::nullopt;
                }
                // Shifts the field up to bit 31 and then arithmetically back down, which extends
                // its top bit. For base 0xF0, offset 4 and count 4, left is 24, the shifted word
                // is 0xF0000000, and shifting right by 28 gives 0xFFFFFFFF.
                const u32 left = 32 - offset - count;
                return static_cast<u32>(static_cast<s32>(base << left) >> (32 - count));
            });
        return;
    case Opcode::BitFieldInsert32:
        // The inserted value is cut to count bits, as the run-time operation does.
        FoldWhenAllImmediates<u32, u32, u32, u32>(
            inst, [](u32 base, u32 insert, u32 offset, u32 count) -> std::optional<u32> {
                // Keeps the offset within the range of a 32-bit shift. A count of 32 is left to
                // run time as well.
                if (offset > 31 || count > 31) {
                    return std::nullopt;
                }
                const u32 mask = BitFieldMask32(count);
                // Clears the field in base, then places the cut value there. Base 0xFFFF, insert
                // 0x1AB, offset 4 and count 8 give 0xF00F | 0xAB0, which is 0xFABF.
                return (base & ~(mask << offset)) | ((insert & mask) << offset);
            });
        return;
    case Opcode::BitFieldInsert64:
        FoldWhenAllImmediates<u64, u64, u32, u32>(
            inst, [](u64 base, u64 insert, u32 offset, u32 count) -> std::optional<u64> {
                if (offset > 63 || count > 63) {
                    return std::nullopt;
                }
                // The mask has to be 64 bits wide so that shifting it by an offset of up to 63
                // stays defined and reaches the upper half.
                const u64 mask = BitFieldMask64(count);
                return (base & ~(mask << offset)) | ((insert & mask) << offset);
            });
        return;
    case Opcode::UMin32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return std::min(a, b); });
        return;
    case Opcode::UMax32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return std::max(a, b); });
        return;
    case Opcode::SLessThan32:
        // Signed and unsigned comparisons differ only in the type read: 0xFFFFFFFF is less than 0
        // here, but not in ULessThan32. The bool result becomes a U1 immediate.
        FoldWhenAllImmediates<s32, s32>(inst, [](s32 a, s32 b) { return a < b; });
        return;
    case Opcode::SLessThan64:
        FoldWhenAllImmediates<s64, s64>(inst, [](s64 a, s64 b) { return a < b; });
        return;
    case Opcode::ULessThan32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a < b; });
        return;
    case Opcode::ULessThan64:
        FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a < b; });
        return;
    case Opcode::SLessThanEqual32:
        FoldWhenAllImmediates<s32, s32>(inst, [](s32 a, s32 b) { return a <= b; });
        return;
    case Opcode::SLessThanEqual64:
        FoldWhenAllImmediates<s64, s64>(inst, [](s64 a, s64 b) { return a <= b; });
        return;
    case Opcode::ULessThanEqual32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a <= b; });
        return;
    case Opcode::ULessThanEqual64:
        FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a <= b; });
        return;
    case Opcode::SGreaterThan32:
        FoldWhenAllImmediates<s32, s32>(inst, [](s32 a, s32 b) { return a > b; });
        return;
    case Opcode::SGreaterThan64:
        FoldWhenAllImmediates<s64, s64>(inst, [](s64 a, s64 b) { return a > b; });
        return;
    case Opcode::UGreaterThan32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a > b; });
        return;
    case Opcode::UGreaterThan64:
        FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a > b; });
        return;
    case Opcode::SGreaterThanEqual32:
        FoldWhenAllImmediates<s32, s32>(inst, [](s32 a, s32 b) { return a >= b; });
        return;
    case Opcode::SGreaterThanEqual64:
        FoldWhenAllImmediates<s64, s64>(inst, [](s64 a, s64 b) { return a >= b; });
        return;
    case Opcode::UGreaterThanEqual32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a >= b; });
        return;
    case Opcode::UGreaterThanEqual64:
        FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a >= b; });
        return;
    case Opcode::IEqual32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a == b; });
        return;
    case Opcode::IEqual64:
        FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a == b; });
        return;
    case Opcode::INotEqual32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a != b; });
        return;
    case Opcode::INotEqual64:
        FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a != b; });
        return;
    case Opcode::LogicalAnd:
        return FoldLogicalAnd(inst);
    case Opcode::LogicalOr:
        return FoldLogicalOr(inst);
    case Opcode::LogicalNot:
        return FoldLogicalNot(inst);
    case Opcode::ConvertF16F32:
        return FoldInverseFunc(inst, Opcode::ConvertF32F16);
    case Opcode::ConvertF32F16:
        return FoldInverseFunc(inst, Opcode::ConvertF16F32);
    case Opcode::ConvertF32U32:
        // Converts the number and not its bits, unlike the bit casts. Above 2^24 not every integer
        // has an exact f32; 16777217 is one that does not.
        FoldWhenAllImmediates<u32>(inst, [](u32 a) { return static_cast<f32>(a); });
        return;
    case Opcode::InverseBallot:
        return FoldInverseBallot(inst);
    default:
        return;
    }
}

// Visits each instruction once, without repeating until nothing changes. A chain of folds still
// completes in one sweep when producers come before their users, since each user already sees the
// replaced arguments.
void ConstantPropagationPass(IR::BlockList& blocks) {
    for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) {
        // The pool holds the blocks in list order and this walk takes them
        // backwards, so fetching ahead at one block's end never reaches
        // the head of the block walked next: ask for that head now.
        if (const auto next = std::next(block); next != blocks.rend() && !(*next)->empty()) {
            IR::PrefetchFrom(*(*next)->begin());
        }
        // A Void, left by a fold or by an earlier pass, is unlinked at once,
        // so that no later walk passes over it; a fold voids only the
        // instruction it folds.
        for (auto it = (*block)->begin(); it != (*block)->end();) {
            // The iterator moves on before the fold, because the instruction may be unlinked below
            // and an iterator to it could not be advanced afterwards. A construct inserted ahead
            // of the current instruction is therefore not visited in this sweep.
            IR::Inst& inst = *it++;
            IR::PrefetchAhead(inst);
            ConstantPropagation(**block, inst);
            if (inst.GetOpcode() == Opcode::Void) {
                (*block)->Instructions().erase((*block)->Instructions().iterator_to(inst));
            }
        }
    }
}

} // namespace Shader::Optimization
