// The lane's bit of a mask built from lane bits is that lane bit itself:
// an InverseBallot whose mask comes from ballots, constant masks, undefined
// masks or trees of 64-bit selects, phis and bitwise operations over them
// becomes the equivalent U1 computation.

#include <unordered_map>
#include <vector>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/folds.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/prefetch_ahead.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;
using IR::Value;

// Each construct or pack is handed to the fold helper with the opcode that undoes it, so a mask
// split into halves and put back together can be traced to the original 64-bit value.
void TrySimplifyInst(IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::CompositeConstructU32x2:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x2);
    case Opcode::CompositeConstructU32x3:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x3);
    case Opcode::CompositeConstructU32x4:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x4);
    case Opcode::PackUint2x32:
        return FoldInverseFunc(inst, Opcode::UnpackUint2x32);
    default:
        return;
    }
}

// What the local value numbering merges, what TrySimplifyInst folds and
// what is rewritten: a block holding none of them is left as it is.
constexpr IR::OpcodeCensus Acted{Opcode::BitCastU32F32,
                                 Opcode::BitCastF32U32,
                                 Opcode::UnpackUint2x32,
                                 Opcode::Ballot,
                                 Opcode::CompositeConstructU32x2,
                                 Opcode::CompositeConstructU32x3,
                                 Opcode::CompositeConstructU32x4,
                                 Opcode::PackUint2x32,
                                 Opcode::InverseBallot};

// Pushes InverseBallot from a mask up to the operands it was built from. For And(Ballot(a),
// Not(Ballot(b))) the first step gives LogicalAnd of two new InverseBallots, the next ones turn
// the right side into LogicalNot, and the Ballot leaves end it as a && !b.
class Pass {
public:
    void Collect(IR::Program& program) {
        for (IR::Block* const block : program.blocks) {
            if (!block->census.HoldsAnyOf(Acted)) {
                continue;
            }
            // One walk over the block: the merging and the folds only
            // invalidate instructions and never add one, so the rest of
            // the work is on the instructions listed here.
            acted.clear();
            for (IR::Inst& inst : *block) {
                IR::PrefetchAhead(inst);
                if (Acted.Holds(inst.GetOpcode())) {
                    acted.push_back(&inst);
                }
            }
            // Merging comes before folding, so that halves taken from duplicate unpacks have one
            // source by the time their construct is examined. The list is in block order, as
            // RunLocalCSE requires, and a construct is therefore folded before the pack that
            // consumes it.
            RunLocalCSE(acted);
            for (IR::Inst* const inst : acted) {
                TrySimplifyInst(*inst);
                if (inst->GetOpcode() == Opcode::InverseBallot) {
                    worklist.push_back(inst);
                }
            }
        }
    }

    void Rewrite() {
        while (!worklist.empty()) {
            IR::Inst* const inst = worklist.back();
            worklist.pop_back();
            // An entry may have been dealt with while it waited, since RewriteOne replaces the
            // InverseBallots of a shared mask together.
            if (inst->GetOpcode() != Opcode::Void) {
                RewriteOne(*inst);
            }
        }
    }

private:
    // Queues the new InverseBallot instead of resolving it at once, so deep mask trees grow the
    // worklist and not the call stack. The caller can use the returned bit right away; a later
    // rewrite redirects its uses.
    IR::U1 Inverse(IR::IREmitter& ir, const Value& mask) {
        const IR::U1 bit = ir.InverseBallot(IR::U64{mask});
        worklist.push_back(bit.Inst());
        return bit;
    }

    // The U1 counterpart of a mask producer, built right before it.
    Value Counterpart(IR::Inst& producer) {
        // Building at the producer, not at the InverseBallot being rewritten, makes the result
        // available wherever the mask is, so one counterpart serves users in different blocks.
        IR::Block* const block = producer.GetParent();
        const auto position = block->Instructions().iterator_to(producer);
        IR::IREmitter ir{*block, position};
        switch (producer.GetOpcode()) {
        case Opcode::Phi: {
            IR::Inst* const phi = &*block->PrependNewInst(position, Opcode::Phi);
            phi->SetFlags(IR::Type::U1);
            inst_map.emplace(&producer, Value{phi});
            for (size_t i = 0; i < producer.NumArgs(); ++i) {
                IR::Block* const predecessor = producer.PhiBlock(i);
                // An operand of a phi need only be available at the end of its predecessor, so its
                // bit is computed there and not beside the phi.
                IR::IREmitter at_end{*predecessor};
                phi->AddPhiOperand(predecessor, Inverse(at_end, producer.Arg(i)));
            }
            return Value{phi};
        }
        // The condition is already a U1 for the lane and is reused; only the two masks need
        // converting.
        case Opcode::SelectU64: {
            const IR::U1 a = Inverse(ir, producer.Arg(1));
            const IR::U1 b = Inverse(ir, producer.Arg(2));
            return ir.Select(IR::U1{producer.Arg(0)}, a, b);
        }
        case Opcode::BitwiseAnd64:
            return ir.LogicalAnd(Inverse(ir, producer.Arg(0)), Inverse(ir, producer.Arg(1)));
        case Opcode::BitwiseOr64:
            return ir.LogicalOr(Inverse(ir, producer.Arg(0)), Inverse(ir, producer.Arg(1)));
        case Opcode::BitwiseXor64:
            return ir.LogicalXor(Inverse(ir, producer.Arg(0)), Inverse(ir, producer.Arg(1)));
        // RewriteOne lets through just the opcodes handled here, so BitwiseNot64 is what remains.
        // An opcode added to its list needs a case above.
        default: // BitwiseNot64
            return ir.LogicalNot(Inverse(ir, producer.Arg(0)));
        }
    }

    void RewriteOne(IR::Inst& inst) {
        const Value mask = inst.Arg(0);
        // Only all ones and zero give the same answer for each lane. A mask such as 0x5 is true
        // for lanes 0 and 2 alone, so its InverseBallot stays.
        if (mask.IsImmediate()) {
            if (mask.U64() == ~u64{0}) {
                inst.ReplaceUsesWith(Value{true});
            } else if (mask.U64() == 0) {
                inst.ReplaceUsesWith(Value{false});
            }
            return;
        }
        IR::Inst& producer = *mask.Inst();
        switch (producer.GetOpcode()) {
        case Opcode::Ballot:
            inst.ReplaceUsesWith(producer.Arg(0));
            return;
        // Placed beside the undefined mask, so it is defined wherever that mask could be used.
        case Opcode::UndefU64: {
            IR::Block* const block = producer.GetParent();
            IR::Inst* const undef = &*block->PrependNewInst(
                block->Instructions().iterator_to(producer), Opcode::UndefU1);
            inst.ReplaceUsesWith(Value{undef});
            return;
        }
        case Opcode::Phi:
        case Opcode::SelectU64:
        case Opcode::BitwiseAnd64:
        case Opcode::BitwiseOr64:
        case Opcode::BitwiseXor64:
        case Opcode::BitwiseNot64:
            break;
        // Masks from other producers are leaves: their InverseBallot stays in the program.
        default:
            return;
        }
        Value counterpart;
        // A loop comes back to a producer already converted: a phi whose operand is an Or over
        // that same phi asks for the phi's bit again. Finding it here closes the cycle on the
        // existing U1 phi instead of building another.
        if (const auto it = inst_map.find(&producer); it != inst_map.end()) {
            counterpart = it->second;
        } else {
            counterpart = Counterpart(producer);
            inst_map[&producer] = counterpart;
        }
        // Copied because replacing an InverseBallot can change the producer's use list during the
        // loop.
        const std::vector<IR::Use> uses(producer.Uses().begin(), producer.Uses().end());
        for (const IR::Use& use : uses) {
            if (use.user->GetOpcode() == Opcode::InverseBallot) {
                use.user->ReplaceUsesWith(counterpart);
            }
        }
    }

    std::vector<IR::Inst*> worklist;
    std::vector<IR::Inst*> acted;
    // Counterparts by mask producer, kept for the whole program, as uses of one mask may lie in
    // several blocks.
    std::unordered_map<IR::Inst*, Value> inst_map;
};

} // namespace

// Collecting finishes for the whole program before rewriting starts, as a rewrite can add
// instructions to other blocks. The 64-bit producers are not removed here, even when no use is
// left.
void InverseBallotEliminationPass(IR::Program& program) {
    Pass pass;
    pass.Collect(program);
    pass.Rewrite();
}

} // namespace Shader::Optimization
