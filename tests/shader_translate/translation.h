#pragma once

// One translation's records for tests, and the steps of the driver that
// tests take one at a time.

#include <memory>
#include <span>
#include <vector>

#include "programs.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Test {

struct Translation {
    explicit Translation(HwStage hw_stage = HwStage::Compute, SwStage sw_stage = SwStage::Compute) {
        runtime_info.Initialize(hw_stage, sw_stage);
        info.hw_stage = hw_stage;
        info.sw_stage = sw_stage;
    }

    // Decodes and builds the graph.
    Gcn::CFG& Graph(std::span<const u32> words) {
        insts = Decode(words);
        cfg = std::make_unique<Gcn::CFG>(pools.cfg_block_pool, insts);
        return *cfg;
    }

    // Graph, then every block translated into its IR block.
    Gcn::CFG& Translate(std::span<const u32> words) {
        Graph(words);
        translator = std::make_unique<Gcn::Translator>(info, runtime_info, profile);
        for (Gcn::Block& block : cfg->blocks) {
            IR::Block* ir_block = pools.block_pool.Create(pools.inst_pool);
            ir_block->cfg_block = &block;
            block.ir_block = ir_block;
            translator->Translate(ir_block, block.begin, block.cond,
                                  std::span{insts}.subspan(block.begin_index,
                                                           block.end_index - block.begin_index + 1));
        }
        return *cfg;
    }

    // All instructions of the words into one block, as one graph block's.
    IR::Block& Straight(std::span<const u32> words) {
        return Straight(Decode(words));
    }
    // The same for instructions a test has decoded and changed.
    IR::Block& Straight(std::vector<Gcn::GcnInst> decoded) {
        insts = std::move(decoded);
        translator = std::make_unique<Gcn::Translator>(info, runtime_info, profile);
        IR::Block* block = pools.block_pool.Create(pools.inst_pool);
        translator->Translate(block, 0, IR::Condition::True, insts);
        return *block;
    }

    Pools pools;
    Info info;
    RuntimeInfo runtime_info;
    Profile profile{};
    std::vector<Gcn::GcnInst> insts;
    std::unique_ptr<Gcn::CFG> cfg;
    std::unique_ptr<Gcn::Translator> translator;
};

// The opcodes of a block, in order, without Void.
inline std::vector<IR::Opcode> Opcodes(const IR::Block& block) {
    std::vector<IR::Opcode> opcodes;
    for (const IR::Inst& inst : block) {
        if (inst.GetOpcode() != IR::Opcode::Void) {
            opcodes.push_back(inst.GetOpcode());
        }
    }
    return opcodes;
}

} // namespace Shader::Test
