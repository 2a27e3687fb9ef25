// The host has no global data share: each shader gets one storage buffer in
// its place. Every GDS access becomes a buffer access on it, and the append
// and consume counters, which the hardware advances once per wave, become one
// atomic per invocation without the game's per-lane arithmetic.

#include "common/assert.h"
#include "shader_recompiler/ir/passes/resource_patching.h"
#include "shader_recompiler/ir/passes/shared_memory_access.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// Checks that the value is immediate before U32() reads it, so a value computed at run time gives
// false.
bool IsImmU32(const IR::Value& value, u32 imm) {
    return value.IsImmediate() && value.U32() == imm;
}

// mbcnt(low or high word of ballot(exec), accumulator).
bool IsMbcntWithExec(const IR::Value& value, bool is_hi, const IR::Value& exec) {
    const IR::Inst* const mbcnt = value.TryInst();
    if (mbcnt == nullptr || mbcnt->GetOpcode() != Opcode::MaskedBitCount32 ||
        !mbcnt->Arg(2).IsImmediate() || mbcnt->Arg(2).U1() != is_hi) {
        return false;
    }
    const IR::Inst* const extract = mbcnt->Arg(0).TryInst();
    if (extract == nullptr || extract->GetOpcode() != Opcode::CompositeExtractU32x2 ||
        !IsImmU32(extract->Arg(1), is_hi ? 1 : 0)) {
        return false;
    }
    const IR::Inst* const unpack = extract->Arg(0).TryInst();
    if (unpack == nullptr || unpack->GetOpcode() != Opcode::UnpackUint2x32) {
        return false;
    }
    const IR::Inst* const ballot = unpack->Arg(0).TryInst();
    return ballot != nullptr && ballot->GetOpcode() == Opcode::Ballot && ballot->Arg(0) == exec;
}

// Exactly one user has to satisfy the predicate; none or a second one trips an assertion, because
// rewriting a guessed candidate would change unrelated arithmetic.
template <typename Predicate>
IR::Inst* FindUniqueUser(const IR::Inst& inst, Predicate predicate) {
    IR::Inst* found = nullptr;
    for (const IR::Use& use : inst.Uses()) {
        if (predicate(*use.user)) {
            ASSERT(found == nullptr);
            found = use.user;
        }
    }
    ASSERT(found != nullptr);
    return found;
}

bool IsAddOrSub(const IR::Inst& inst) {
    return inst.GetOpcode() == Opcode::IAdd32 || inst.GetOpcode() == Opcode::ISub32;
}

// Matches the two shapes in which a lane count meets the counter, added or subtracted after it or
// chained through mbcnt with the counter as accumulator, and takes the count out. Uses of the
// counter that are neither an add, a subtract nor an mbcnt stay as they are.
void RemoveAppendBufferLaneOffset(IR::Inst& inst) {
    const IR::Value exec = inst.Arg(1);
    const bool is_consume = inst.GetOpcode() == Opcode::DataConsume;
    // Works on a copy because ReplaceUsesWith below can give inst new uses while the loop runs.
    std::vector<IR::Use> uses(inst.Uses().begin(), inst.Uses().end());
    for (const IR::Use& use : uses) {
        IR::Inst* const user = use.user;
        if (IsAddOrSub(*user)) {
            const IR::Value other = user->Arg(use.operand == 0 ? 1 : 0);
            IR::Value lo = other;
            // A constant sits between counter and lane count, as in (result - 1) - count. The
            // count is then the other operand of the next add or subtract, and the constant itself
            // stays in the expression.
            if (other.IsImmediate()) {
                const u32 k = other.U32();
                ASSERT_MSG(k == 1 || (is_consume && k == 0xFFFFFFFF),
                           "Unexpected constant offset {} to DataConsume result", k);
                const IR::Inst* const next = FindUniqueUser(*user, IsAddOrSub);
                const bool user_first = next->Arg(0).TryInst() == user;
                lo = next->Arg(user_first ? 1 : 0);
            }
            ASSERT(IsMbcntWithExec(lo, false, exec));
            const IR::Value hi = lo.TryInst()->Arg(1);
            ASSERT(IsMbcntWithExec(hi, true, exec) && IsImmU32(hi.TryInst()->Arg(1), 0));
            // Counting zero lanes neutralises the term: with a counter value of 7, 7 + count
            // becomes 7 + 0, and the per-invocation atomic already makes each 7 distinct.
            lo.TryInst()->ReplaceUsesWith(IR::Value{0u});
        } else if (user->GetOpcode() == Opcode::MaskedBitCount32) {
            // An accumulator can only have the count added to it, which suits append but not the
            // downward count of a consume.
            ASSERT(!is_consume);
            const IR::Value hi{user};
            ASSERT(IsMbcntWithExec(hi, true, exec) && user->Arg(1).TryInst() == &inst);
            IR::Inst* const lo = FindUniqueUser(*user, [](const IR::Inst& candidate) {
                return candidate.GetOpcode() == Opcode::MaskedBitCount32;
            });
            ASSERT(IsMbcntWithExec(IR::Value{lo}, false, exec) && lo->Arg(1).TryInst() == user);
            // The whole chain low(high(result)) collapses to the bare result.
            lo->ReplaceUsesWith(IR::Value{&inst});
        }
    }
}

} // namespace

// Equal GDS descriptors merge in Descriptors::Add, so each access after the first gets the same
// slot back.
void PatchGlobalDataShareAccess(IR::Inst& inst, Info& info, Descriptors& descriptors) {
    BufferResource gds{};
    gds.used_types = IR::Type::U32;
    gds.buffer_type = BufferType::GdsBuffer;
    gds.is_written = true;
    const u32 binding = descriptors.Add(gds);
    const IR::Value handle{binding};
    IR::IREmitter ir = EmitterBefore(inst);
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::DataAppend || op == Opcode::DataConsume) {
        // Has to run while inst still owns its uses; once they move to the atomic's result there
        // is nothing left to match.
        RemoveAppendBufferLaneOffset(inst);
        const IR::Value result =
            op == Opcode::DataAppend
                ? ir.BufferAtomicIAdd(handle, inst.Arg(0), ir.Imm32(1u), {})
                : ir.BufferAtomicISub(handle, inst.Arg(0), ir.Imm32(1u), {});
        inst.ReplaceUsesWith(result);
        return;
    }
    const IR::Type type = SharedElementType(op);
    // Relies on the declaration order of the shared atomic opcodes. Of the 64-bit ones only the
    // add is accepted.
    const bool is_atomic = op >= Opcode::SharedAtomicIAdd32 && op <= Opcode::SharedAtomicCmpSwap64;
    if (type == IR::Type::U64 && is_atomic && op != Opcode::SharedAtomicIAdd64) {
        UNREACHABLE_MSG("Unexpected opcode {}", op);
    }
    // Turns the byte address into an element index: byte 24 is element 12 for U16, 6 for U32 and 3
    // for U64.
    const u32 shift = type == IR::Type::U16 ? 1 : type == IR::Type::U64 ? 3 : 2;
    const IR::U32 address{ir.ShiftRightLogical(IR::U32{inst.Arg(0)}, ir.Imm32(shift))};
    if (type != IR::Type::U32) {
        // The descriptor was added with U32 alone, so another element width has to be recorded on
        // the shared entry.
        info.buffers[binding].used_types |= type;
    }
    const IR::Value result = EmitSharedAsBufferAccess(ir, inst, handle, address);
    // An empty result means there is no value to hand on, so the old instruction is dropped rather
    // than replaced.
    if (result.IsEmpty()) {
        inst.Invalidate();
    } else {
        inst.ReplaceUsesWith(result);
    }
}

} // namespace Shader::Optimization
