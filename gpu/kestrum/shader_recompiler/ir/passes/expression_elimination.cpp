// Local value numbering over a few cheap opcodes whose duplicates stand in
// the way of the phi and ballot rewrites.

#include <bit>
#include <cstddef>
#include <vector>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/prefetch_ahead.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

bool IsAllowedInst(const IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::BitCastU32F32:
    case Opcode::BitCastF32U32:
    case Opcode::UnpackUint2x32:
    case Opcode::Ballot:
        return true;
    default:
        return false;
    }
}

// Each of the allowed opcodes takes one argument: the opcode and that
// argument identify the result. Kept in one flat open-addressing table with
// linear probing, as long straight-line blocks hold thousands of bit casts
// and a node-based map spent most of this pass allocating and chasing nodes.
class SeenTable {
public:
    // Returns the earlier instruction with the same key, or records `inst`
    // and returns null.
    IR::Inst* FindOrInsert(Opcode op, const IR::Value& arg, IR::Inst* inst) {
        if ((count + 1) * 2 > slots.size()) {
            Grow();
        }
        Slot& slot = Probe(op, arg);
        if (slot.inst != nullptr) {
            return slot.inst;
        }
        slot = Slot{arg, op, inst};
        ++count;
        return nullptr;
    }

private:
    struct Slot {
        IR::Value arg;
        Opcode op{};
        IR::Inst* inst{};
    };

    // Instruction references hash to their address, whose low bits are all
    // zero: multiplying spreads them into the high bits taken as the index.
    size_t Home(Opcode op, const IR::Value& arg) const {
        const u64 hash = (arg.Hash() * 31 + static_cast<u64>(op)) * 0x9e3779b97f4a7c15ULL;
        return static_cast<size_t>(hash >> shift);
    }

    Slot& Probe(Opcode op, const IR::Value& arg) {
        const size_t mask = slots.size() - 1;
        for (size_t index = Home(op, arg);; index = (index + 1) & mask) {
            Slot& slot = slots[index];
            if (slot.inst == nullptr || (slot.op == op && slot.arg == arg)) {
                return slot;
            }
        }
    }

    void Grow() {
        std::vector<Slot> old(slots.size() * 2);
        old.swap(slots);
        --shift;
        for (const Slot& slot : old) {
            if (slot.inst != nullptr) {
                Probe(slot.op, slot.arg) = slot;
            }
        }
    }

    static constexpr size_t InitialSlots = 64;
    std::vector<Slot> slots = std::vector<Slot>(InitialSlots);
    u32 shift = 64 - std::countr_zero(InitialSlots);
    size_t count = 0;
};

// Merges `inst` into an earlier identical instruction, or records it.
void Merge(SeenTable& seen, IR::Inst& inst) {
    if (!IsAllowedInst(inst)) {
        return;
    }
    if (IR::Inst* const earlier = seen.FindOrInsert(inst.GetOpcode(), inst.Arg(0), &inst)) {
        inst.ReplaceUsesWith(IR::Value{earlier});
    }
}

} // namespace

void RunLocalCSE(IR::Block& block) {
    // Phis are not among the allowed opcodes, so starting at the first
    // allowed instruction skips them too. Most blocks hold none: they need
    // no table.
    auto it = block.begin();
    while (it != block.end() && !IsAllowedInst(*it)) {
        IR::PrefetchAhead(*it);
        ++it;
    }
    if (it == block.end()) {
        return;
    }
    SeenTable seen;
    for (; it != block.end(); ++it) {
        IR::PrefetchAhead(*it);
        Merge(seen, *it);
    }
}

void RunLocalCSE(std::span<IR::Inst* const> insts) {
    SeenTable seen;
    for (IR::Inst* const inst : insts) {
        Merge(seen, *inst);
    }
}

} // namespace Shader::Optimization
