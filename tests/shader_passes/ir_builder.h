#pragma once

// Hand-built IR programs for the pass tests: blocks from the test's pools,
// edges in the order given, the post order computed on Finish.

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/recompiler.h"

namespace Shader::Test {

struct HandProgram {
    HandProgram() {
        info.hw_stage = HwStage::Compute;
        info.sw_stage = SwStage::Compute;
    }

    IR::Block* NewBlock() {
        IR::Block* const block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        return block;
    }
    void Finish() {
        program.post_order_blocks = IR::PostOrder(program.blocks.front());
    }
    static IR::IREmitter At(IR::Block* block) {
        return IR::IREmitter{*block};
    }

    Pools pools;
    Info info;
    IR::Program program{info};
};

// A user of `value` at the end of the block: its argument 1 shows what a
// pass made of the value.
inline IR::Inst* Use(IR::Block* block, const IR::Value& value) {
    return &*block->AppendNewInst(IR::Opcode::SetVirtualRegister,
                                  {IR::Value{IR::VirtualReg{0, value.Type()}}, value});
}

// The instructions of a block that are not Void.
inline size_t Count(const IR::Block& block, IR::Opcode op) {
    size_t count = 0;
    for (const IR::Inst& inst : block) {
        count += inst.GetOpcode() == op;
    }
    return count;
}

} // namespace Shader::Test
