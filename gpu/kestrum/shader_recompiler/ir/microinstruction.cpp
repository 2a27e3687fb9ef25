#include "shader_recompiler/ir/microinstruction.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "common/assert.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

Inst::Inst(Opcode op_, u32 flags_) noexcept : op{op_}, flags{flags_} {
    if (op == Opcode::Phi) {
        std::construct_at(&phi_args);
    } else {
        std::construct_at(&args);
    }
}

Inst::~Inst() {
    if (op == Opcode::Phi) {
        std::destroy_at(&phi_args);
    }
}

void Inst::CheckParent() const {
    ASSERT(parent != nullptr);
}

IR::Type Inst::Type() const {
    switch (op) {
    case Opcode::Phi:
        return static_cast<IR::Type>(flags);
    case Opcode::GetVirtualRegister:
        return args[0].VirtualReg().type;
    default:
        return TypeOf(op);
    }
}

void Inst::ArgIndexOutOfBounds(size_t index) const {
    UNREACHABLE_MSG("Out of bounds argument index {} in opcode {}", index, op);
}

void Inst::SetArg(size_t index, Value value) {
    if (index >= NumArgs()) {
        ArgIndexOutOfBounds(index);
    }
    Value& slot = ArgSlot(index);
    RemoveUse(slot, static_cast<u32>(index));
    AddUse(value, static_cast<u32>(index));
    slot = value;
}

void Inst::AddPhiOperand(Block* predecessor, const Value& value) {
    if (op != Opcode::Phi) {
        UNREACHABLE_MSG("{} is not a Phi instruction", op);
    }
    AddUse(value, static_cast<u32>(phi_args.size()));
    phi_args.emplace_back(predecessor, value);
}

Block* Inst::PhiBlock(size_t index) const {
    if (op != Opcode::Phi) {
        UNREACHABLE_MSG("{} is not a Phi instruction", op);
    }
    if (index >= phi_args.size()) {
        UNREACHABLE_MSG("Out of bounds argument index {} in phi instruction", index);
    }
    return phi_args[index].first;
}

bool Inst::AreAllArgsImmediates() const {
    if (op == Opcode::Phi) {
        UNREACHABLE_MSG("Testing for all arguments are immediates on phi instruction");
    }
    return std::all_of(args.begin(), args.begin() + NumArgs(),
                       [](const Value& value) { return value.IsImmediate(); });
}

void Inst::ClearArgs() {
    if (op == Opcode::Phi) {
        for (size_t i = 0; i < phi_args.size(); ++i) {
            RemoveUse(phi_args[i].second, static_cast<u32>(i));
        }
        phi_args.clear();
        return;
    }
    // The opcode's slots only: ReplaceOpcode leaves no reference beyond them.
    for (size_t i = 0; i < NumArgsOf(op); ++i) {
        if (!args[i].IsEmpty()) {
            RemoveUse(args[i], static_cast<u32>(i));
            args[i] = Value{};
        }
    }
}

void Inst::Invalidate() {
    // A Void holds no reference (ClearArgs or ReplaceOpcode saw to that), and
    // dead-code elimination removes hundreds per shader: no call for those.
    if (op == Opcode::Void) {
        return;
    }
    ClearArgs();
    // Only a phi has operand storage to give back; ClearArgs has emptied
    // the arguments of anything else.
    if (op == Opcode::Phi) {
        DiscardPhiOperands();
    }
    op = Opcode::Void;
}

void Inst::ReplaceUsesWith(Value replacement) {
    Inst* const target = replacement.TryInst();
    if (target == this) {
        // Work on a copy, newest first: the uses come back to this list as
        // they move.
        const std::vector<Use> pending(Uses().begin(), Uses().end());
        for (const Use& use : pending) {
            use.user->SetArg(use.operand, replacement);
        }
    } else {
        // What one SetArg per use, newest first, would do, without searching
        // this list for each: every slot takes the replacement, and the
        // replacement's list takes the uses as its newest, the oldest of
        // this list last.
        for (const Use& use : uses.OldestFirst()) {
            use.user->ArgSlot(use.operand) = replacement;
        }
        if (target != nullptr) {
            target->uses.AppendReversed(uses);
        }
        uses.Clear();
    }
    Invalidate();
}

void Inst::ReplaceUsesWithAndRemove(Value replacement) {
    ReplaceUsesWith(replacement);
}

void Inst::ReplaceOpcode(Opcode opcode) {
    if (opcode == Opcode::Phi) {
        UNREACHABLE_MSG("Cannot transition into Phi");
    }
    if (op == Opcode::Phi) {
        DiscardPhiOperands();
    } else {
        // Dropped slots may keep immediates, never a use that ClearArgs
        // would then miss.
        for (size_t i = NumArgsOf(opcode); i < NumArgsOf(op); ++i) {
            if (args[i].TryInst() != nullptr) {
                UNREACHABLE_MSG("{} cannot drop argument {} of {}", opcode, i, op);
            }
        }
    }
    if (parent != nullptr) {
        parent->census.Add(opcode);
    }
    op = opcode;
}

void Inst::DiscardPhiOperands() noexcept {
    // The room becomes empty arguments; grown storage goes back to the heap.
    std::destroy_at(&phi_args);
    std::construct_at(&args);
}

} // namespace Shader::IR
