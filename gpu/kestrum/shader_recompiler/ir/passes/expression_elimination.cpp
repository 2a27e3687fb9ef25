// Local value numbering over a few cheap opcodes whose duplicates stand in
// the way of the phi and ballot rewrites.

#include <array>
#include <cstddef>
#include <memory_resource>
#include <unordered_map>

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
// argument identify the result. Hashed, as long straight-line blocks hold
// thousands of bit casts.
struct Key {
    Opcode op;
    IR::Value arg;

    bool operator==(const Key&) const = default;
};

struct KeyHash {
    size_t operator()(const Key& key) const {
        return key.arg.Hash() * 31 + static_cast<size_t>(key.op);
    }
};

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
    // The entries come from one arena, most blocks' from the stack: a block
    // of ALU code holds many bit casts.
    std::array<std::byte, 2048> initial;
    std::pmr::monotonic_buffer_resource arena{initial.data(), initial.size()};
    std::pmr::unordered_map<Key, IR::Inst*, KeyHash> seen{&arena};
    for (; it != block.end(); ++it) {
        IR::Inst& inst = *it;
        IR::PrefetchAhead(inst);
        if (!IsAllowedInst(inst)) {
            continue;
        }
        const auto [earlier, inserted] = seen.try_emplace(Key{inst.GetOpcode(), inst.Arg(0)}, &inst);
        if (!inserted) {
            inst.ReplaceUsesWith(IR::Value{earlier->second});
        }
    }
}

} // namespace Shader::Optimization
