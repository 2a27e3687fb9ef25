/*
 * Turns guest machine code into an IR program in SSA form. TranslateProgram decodes the words into
 * a flat instruction list, builds the control-flow graph over it, translates each graph block into
 * an IR block, and runs the pass table. Halfway through that table phis become register accesses,
 * the structurizer rebuilds the flow, and SSA is constructed again. The blocks live in the
 * caller's pools, while findings about the shader collect in info, so both must outlive the
 * returned program.
 */
#include "shader_recompiler/recompiler.h"

#include "common/assert.h"
#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/lower_buffer_format_to_raw.h"
#include "shader_recompiler/ir/passes/resource_pass.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

namespace {

// s_mov_b32 vcc_hi, #imm: how the guest compiler starts every program.
constexpr u32 ExpectedFirstWord = 0xBEEB03FF;

} // namespace

// Needs at least one graph block, since the first is taken as the entry; TranslateProgram asserts
// this before the call.
void EmitControlFlowGraph(IR::Program& program, Gcn::CFG& cfg, Pools& pools, Info& info,
                          const RuntimeInfo& runtime_info, const Profile& profile) {
    Gcn::Translator translator{info, runtime_info, profile};
    for (Gcn::Block& cfg_block : cfg.blocks) {
        IR::Block* const block = pools.block_pool.Create(pools.inst_pool);
        // The two blocks point at each other: the edge loop below goes from graph block to IR
        // block, and later code can go back.
        block->cfg_block = &cfg_block;
        cfg_block.ir_block = block;
        // end_index is inclusive, hence the + 1: begin 4 and end 6 give the three instructions 4,
        // 5 and 6.
        const std::span<const Gcn::GcnInst> instructions{
            program.ins_list.data() + cfg_block.begin_index,
            program.ins_list.data() + cfg_block.end_index + 1};
        translator.Translate(block, cfg_block.begin, cfg_block.cond, instructions);
        program.blocks.push_back(block);
    }
    translator.EmitPrologue(program.blocks.front());
    // Tested once, after the blocks and the prologue, so a failure in one block does not keep the
    // others from being translated.
    ASSERT_MSG(!info.translation_failed, "Shader translation has failed");
    // Edges need a second loop: a forward branch names a block whose ir_block is not set until the
    // first loop has passed it. The true target is added before the false one, and a null target
    // adds no edge.
    for (Gcn::Block& cfg_block : cfg.blocks) {
        if (cfg_block.branch_true) {
            cfg_block.ir_block->AddBranch(cfg_block.branch_true->ir_block);
        }
        if (cfg_block.branch_false) {
            cfg_block.ir_block->AddBranch(cfg_block.branch_false->ir_block);
        }
    }
    // Walks the edges just added, so it must come last; blocks the entry cannot reach are left
    // out.
    program.post_order_blocks = IR::PostOrder(program.blocks.front());
}

IR::Program DecodeProgram(std::span<const u32> code, Info& info) {
    // An unexpected opening is only logged, and decoding goes on; empty code gives an empty
    // instruction list.
    if (code.empty() || code.front() != ExpectedFirstWord) {
        LOG_WARNING("Render.Recompiler", "First instruction is not s_mov_b32 vcc_hi, #imm");
    }
    IR::Program program{info};
    // An upper bound, as an instruction takes one word or more.
    program.ins_list.reserve(code.size());
    Gcn::GcnCodeSlice slice(code.data(), code.data() + code.size());
    Gcn::GcnDecodeContext decoder;
    while (!slice.atEnd()) {
        program.ins_list.push_back(decoder.decodeInstruction(slice));
    }
    return program;
}

// Runs the numbered steps in a fixed order. Conditional steps announce themselves inside their
// branch, so an observer sees gaps in the numbers for the steps a shader skips.
void RunPasses(IR::Program& program, Gcn::CFG& cfg, Pools& pools, Info& info,
               RuntimeInfo& runtime_info, const Profile& profile,
               const PassStepObserver& observe_step) {
    const auto step = [&observe_step](u32 number) {
        // Calling an empty std::function throws, and the default observer is empty.
        if (observe_step) {
            observe_step(number);
        }
    };
    step(1);
    Optimization::InjectClipDistanceAttributes(program, runtime_info);
    if (!profile.support_float64) {
        step(2);
        Optimization::LowerFp64ToFp32(program);
    }
    // The first construction takes out the register reads of the blocks it
    // reaches, and no pass before the final one adds any but phi lowering:
    // when it reaches every block (the graph keeps only those the entry
    // reaches), the final construction finds only the lowered phis' reads.
    const bool every_block_reached = program.post_order_blocks.size() == program.blocks.size();
    step(3);
    Optimization::SsaRewritePass(program);
    step(4);
    Optimization::ConstantPropagationPass(program.post_order_blocks);
    if (info.sw_stage == SwStage::TessellationEval) {
        step(5);
        Optimization::TessellationPreprocess(program, runtime_info);
        Optimization::DomainShaderTransform(program, runtime_info);
    } else if (info.sw_stage == SwStage::TessellationControl) {
        step(5);
        Optimization::TessellationPreprocess(program, runtime_info);
        Optimization::HullShaderTransform(program, runtime_info);
    }
    if (info.hw_stage == HwStage::Geometry) {
        info.gs_copy_data = Gcn::ParseCopyShader(runtime_info.hw.gs.vs_copy);
    }
    step(6);
    Optimization::RingAccessElimination(program, runtime_info);
    step(7);
    Optimization::ReadLaneEliminationPass(program);
    step(8);
    IR::DumpProgram(program, info, "pre-res-discover.");
    {
        // The list found in step 9 is used up by the patching in step 12 and ends with this scope.
        step(9);
        const Optimization::ResourceDiscoveryList resources =
            Optimization::ResourceDiscoverPass(program, profile);
        step(10);
        Optimization::FlattenExtendedUserdataPass(program);
        step(11);
        IR::DumpProgram(program, info, "pre-res-patch.");
        step(12);
        Optimization::ResourcePatchingPass(info, resources, profile);
    }
    step(13);
    Optimization::LowerBufferFormatToRaw(program);
    step(14);
    Optimization::SharedMemorySimplifyPass(program, profile);
    step(15);
    Optimization::SharedMemoryToStoragePass(program, runtime_info, profile);
    step(16);
    Optimization::LowerUserClipPlanes(program, runtime_info);
    step(17);
    Optimization::PhiSimplificationPass(program);
    step(18);
    Optimization::InverseBallotEliminationPass(program);
    step(19);
    Optimization::LowerHardwareIntrinsics(program);
    step(20);
    IR::DumpProgram(program, info, "pre-lower-phi.");

    // The structured flow is rebuilt from cleared edges.
    step(21);
    for (IR::Block* block : program.blocks) {
        block->ClearEdges();
    }
    step(22);
    // Phi operands belong to particular predecessors, which the structurizer changes, so phis must
    // become register accesses before BuildASL. The returned slots tell the final construction
    // which registers those are.
    const Optimization::RegSlots lowered_slots = Optimization::LowerPhisToRegsPass(program);
    step(23);
    program.syntax_list = Gcn::BuildASL(pools, cfg, info);
    // The list is refilled in syntax order from the block nodes; nodes of other kinds carry
    // control structure and add no block.
    program.blocks.clear();
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        if (node.type == IR::AbstractSyntaxNode::Type::Block) {
            program.blocks.push_back(node.data.block);
        }
    }
    // The earlier order describes the old edges, so it is computed anew for the passes below.
    program.post_order_blocks = IR::PostOrder(program.blocks.front());
    step(24);
    Optimization::SsaRepairPass(program);
    // With an unreached block, original register reads may remain beside the lowered phis' reads,
    // so the set with every slot on is passed instead.
    step(25);
    Optimization::FinalSsaRewritePass(
        program, every_block_reached ? lowered_slots : Optimization::RegSlots{}.set());
    step(26);
    Optimization::SharedMemoryBarrierPass(program, runtime_info, profile);
    step(27);
    Optimization::DeadCodeEliminationPass(program);
    step(28);
    Optimization::LowerWave64BallotPass(program, runtime_info, profile);
    step(29);
    Optimization::ConstantPropagationPass(program.post_order_blocks);
    // Runs again because folding in step 29 can leave instructions without uses.
    step(30);
    Optimization::DeadCodeEliminationPass(program);
    if (info.sw_stage == SwStage::Fragment && profile.needs_integer_interpolation_fix) {
        step(31);
        Optimization::InterpolatedIntegerPass(program);
    }
    step(32);
    Optimization::CollectShaderInfoPass(program, profile);
    step(33);
    IR::DumpProgram(program, info);
}

// The graph object is needed only until RunPasses returns; what the program keeps pointing to
// comes from the pools.
IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info,
                             RuntimeInfo& runtime_info, const Profile& profile,
                             const PassStepObserver& observe_step) {
    IR::Program program = DecodeProgram(code, info);
    // Ends the life of the program made before with these pools. It must precede the graph, which
    // allocates from them; decoding takes nothing from them.
    pools.ReleaseContents();
    Gcn::CFG cfg{pools.cfg_block_pool, program.ins_list};
    ASSERT_MSG(!cfg.blocks.empty(), "Shader program has no block: it never ends");
    EmitControlFlowGraph(program, cfg, pools, info, runtime_info, profile);
    RunPasses(program, cfg, pools, info, runtime_info, profile, observe_step);
    return program;
}

} // namespace Shader
