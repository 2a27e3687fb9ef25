/*
 * Turns the decoded instructions of one basic block at a time into IR, appending to that block.
 * Translate walks the list, keeps pc in step and passes each instruction to the emitter for its
 * category. The constructor prepares state that outlives a block: the attributes held by a
 * fragment shader's input registers, and the first register free for scratch use. An opcode that
 * can't be handled sets a flag in info, and translation carries on.
 */
#include "shader_recompiler/frontend/translate/translate.h"

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {

namespace {

std::string_view NameOf(InstCategory category) {
    switch (category) {
    case InstCategory::Undefined:
        return "Undefined";
    case InstCategory::ScalarALU:
        return "ScalarALU";
    case InstCategory::ScalarMemory:
        return "ScalarMemory";
    case InstCategory::VectorALU:
        return "VectorALU";
    case InstCategory::VectorMemory:
        return "VectorMemory";
    case InstCategory::FlowControl:
        return "FlowControl";
    case InstCategory::DataShare:
        return "DataShare";
    case InstCategory::VectorInterpolation:
        return "VectorInterpolation";
    case InstCategory::Export:
        return "Export";
    case InstCategory::DebugProfile:
        return "DebugProfile";
    }
    // A value outside the listed categories yields an empty view, so it can still be logged.
    return {};
}

} // namespace

// The fragment inputs that occupy input VGPRs, in register order, and the
// barycentric attribute each carries.
const std::array<BarycentricInput, 7> kBarycentricInputs{{
    {0, 2, IR::Attribute::BaryCoordSmoothSample},    // persp_sample_ena
    {1, 2, IR::Attribute::BaryCoordSmooth},          // persp_center_ena
    {2, 2, IR::Attribute::BaryCoordSmoothCentroid},  // persp_centroid_ena
    {3, 3, IR::Attribute::BaryCoordPullModel},       // persp_pull_model_ena
    {4, 2, IR::Attribute::BaryCoordNoPerspSample},   // linear_sample_ena
    {5, 2, IR::Attribute::BaryCoordNoPersp},         // linear_center_ena
    {6, 2, IR::Attribute::BaryCoordNoPerspCentroid}, // linear_centroid_ena
}};

bool BarycentricInput::IsSet(const AmdGpu::PsInput& flags) const {
    return (flags.raw >> bit) & 1;
}

// The first scratch register is the one after those the shader has allocated, so GetScratchVgpr
// can't hand out a register the program uses.
Translator::Translator(Info& info_, const RuntimeInfo& runtime_info_, const Profile& profile_)
    : info{info_}, runtime_info{runtime_info_}, profile{profile_},
      next_vgpr_num{runtime_info_.props.num_allocated_vgprs} {
    if (runtime_info.hw_stage != HwStage::Fragment) {
        return;
    }
    // Enabled inputs are packed without gaps, so a register's meaning depends on all the flags
    // before it. With just bits 1 and 5 set, registers 0 and 1 carry BaryCoordSmooth and 2 and 3
    // carry BaryCoordNoPersp.
    u32 reg = 0;
    for (const BarycentricInput& input : kBarycentricInputs) {
        if (!input.IsSet(runtime_info.hw.fs.addr_flags)) {
            continue;
        }
        for (u32 i = 0; i < input.num_regs; ++i) {
            vgpr_to_interp[reg++] = input.attribute;
        }
    }
}

void Translator::Translate(IR::Block* block, u32 start_pc, IR::Condition cond,
                           std::span<const GcnInst> inst_list) {
    // An empty list leaves the block, its branch condition, ir and pc untouched.
    if (inst_list.empty()) {
        return;
    }
    ir = IR::IREmitter{*block, block->end()};
    pc = start_pc;
    for (const GcnInst& inst : inst_list) {
        // Advancing first makes pc the address of the next instruction, which S_GETPC_B64 relies
        // on.
        pc += inst.length;
        // The call is replaced by the fetch code itself and skips the category dispatch, so it is
        // accepted just in the stages asserted here.
        if (inst.opcode == Opcode::S_SWAPPC_B64) {
            ASSERT(info.hw_stage == HwStage::Vertex || info.hw_stage == HwStage::Export ||
                   info.hw_stage == HwStage::Local);
            EmitFetch(inst);
            continue;
        }
        TranslateInstruction(inst);
    }
    // The condition is read after the last instruction, so it sees the SCC, VCC or EXEC the block
    // leaves behind. Constant conditions need no reference.
    if (cond != IR::Condition::False && cond != IR::Condition::True) {
        block->branch_cond = ir.ConditionRef(ir.Condition(cond));
    }
}

// DebugProfile instructions are dropped without a log entry, while an Undefined category counts as
// a broken precondition.
void Translator::TranslateInstruction(const GcnInst& inst) {
    switch (inst.category) {
    case InstCategory::ScalarALU:
        EmitScalarAlu(inst);
        break;
    case InstCategory::ScalarMemory:
        EmitScalarMemory(inst);
        break;
    case InstCategory::VectorALU:
        EmitVectorAlu(inst);
        break;
    case InstCategory::VectorMemory:
        EmitVectorMemory(inst);
        break;
    case InstCategory::FlowControl:
        EmitFlowControl(inst);
        break;
    case InstCategory::DataShare:
        EmitDataShare(inst);
        break;
    case InstCategory::VectorInterpolation:
        EmitVectorInterpolation(inst);
        break;
    case InstCategory::Export:
        EmitExport(inst);
        break;
    case InstCategory::DebugProfile:
        break;
    case InstCategory::Undefined:
        UNREACHABLE();
    }
}

void Translator::LogMissingOpcode(const GcnInst& inst) {
    LOG_ERROR("Render.Recompiler", "Unknown opcode {} ({}, category = {})", NameOf(inst.opcode),
              static_cast<u32>(inst.opcode), NameOf(inst.category));
    info.translation_failed = true;
}

// Gives each scratch offset a register of its own and returns the same one whenever that offset
// comes up again, so a value stored at an offset can be found later. Registers are handed out in
// order of first use and are not given back.
IR::VectorReg Translator::GetScratchVgpr(u32 offset) {
    const auto it = vgpr_map.find(offset);
    if (it != vgpr_map.end()) {
        return it->second;
    }
    ASSERT_MSG(next_vgpr_num < static_cast<u32>(IR::VectorReg::Max), "Out of VGPRs");
    const auto reg = static_cast<IR::VectorReg>(next_vgpr_num++);
    vgpr_map.emplace(offset, reg);
    return reg;
}

} // namespace Shader::Gcn
