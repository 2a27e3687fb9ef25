// Clipping by clip distances done in the fragment shader: the vertex stage's
// distances arrive as one extra interpolated input, and a negative one
// discards the fragment.

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

void InjectClipDistanceAttributes(IR::Program& program, RuntimeInfo& runtime_info) {
    auto& fs = runtime_info.hw.fs;
    if (program.info.sw_stage != SwStage::Fragment || !fs.clip_distance_emulation) {
        return;
    }
    IR::Block& block = *program.blocks.front();
    auto it = std::find_if(block.begin(), block.end(), [](const IR::Inst& inst) {
        return inst.GetOpcode() == IR::Opcode::Prologue;
    });
    ASSERT(it != block.end());
    ++it;
    ASSERT(it != block.end());
    // After the instruction that follows the prologue.
    IR::IREmitter ir{block, std::next(it)};
    const IR::Attribute attribute = IR::Attribute::Param0 + static_cast<int>(fs.num_inputs);
    for (u32 comp = 0; comp < 4; ++comp) {
        const IR::F32 distance = ir.GetAttribute(attribute, comp);
        ir.Discard(ir.FPLessThan(distance, ir.Imm32(0.0f)));
    }
    ++fs.num_inputs;
}

} // namespace Shader::Optimization
