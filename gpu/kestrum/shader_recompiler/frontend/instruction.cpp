/*
 * Answers control-flow and DPP questions about a decoded instruction, using only the record's own
 * fields and changing none of them. The block-ending test falls back on the conditional-branch
 * test, so a stop on a debugger branch reaches callers of either. DPP decoding splits one packed
 * control value into an operation and its amount.
 */
#include "shader_recompiler/frontend/instruction.h"
#include "common/assert.h"

namespace Shader::Gcn {

// Constant initialization lets records built during another file's static initialization copy a
// finished operand.
constinit const InstOperand kFreshOperand{};

std::string_view NameOf(DppCtrl op) {
    switch (op) {
    case DppCtrl::DppQuadPerm:
        return "DppQuadPerm";
    case DppCtrl::DppRowShl:
        return "DppRowShl";
    case DppCtrl::DppRowShr:
        return "DppRowShr";
    case DppCtrl::DppRowRor:
        return "DppRowRor";
    case DppCtrl::DppRowMirror:
        return "DppRowMirror";
    case DppCtrl::DppRowHalfMirror:
        return "DppRowHalfMirror";
    }
    return {};
}

DppOperation Dpp::GetOperation() const {
    DppOperation operation;
    const u32 ctrl = dpp_ctrl;
    // Each row base ends in hex digit 1, so the range covers amounts 1 to 15 and the low four bits
    // are the amount: 0x113 lies in 0x111..0x11F and gives DppRowShr by 3. An amount of 0, such as
    // 0x110, matches no range and reaches the stop below.
    const auto in_row_range = [ctrl](DppCtrl base) {
        const u32 first = static_cast<u32>(base);
        return ctrl >= first && ctrl <= first + 0xE;
    };
    if (ctrl <= 0xFF) {
        operation.op = DppCtrl::DppQuadPerm;
        operation.value = static_cast<u16>(ctrl);
    } else if (in_row_range(DppCtrl::DppRowShl)) {
        operation.op = DppCtrl::DppRowShl;
        operation.value = static_cast<u16>(ctrl & 0xF);
    } else if (in_row_range(DppCtrl::DppRowShr)) {
        operation.op = DppCtrl::DppRowShr;
        operation.value = static_cast<u16>(ctrl & 0xF);
    } else if (in_row_range(DppCtrl::DppRowRor)) {
        operation.op = DppCtrl::DppRowRor;
        operation.value = static_cast<u16>(ctrl & 0xF);
    } else if (ctrl == static_cast<u32>(DppCtrl::DppRowMirror)) {
        operation.op = DppCtrl::DppRowMirror;
    } else if (ctrl == static_cast<u32>(DppCtrl::DppRowHalfMirror)) {
        operation.op = DppCtrl::DppRowHalfMirror;
    } else {
        UNREACHABLE_MSG("malformed dpp_ctrl");
    }
    operation.bc = bc != 0;
    operation.row_mask = static_cast<u8>(row_mask);
    operation.bank_mask = static_cast<u8>(bank_mask);
    return operation;
}

u32 GcnInst::BranchTarget(u32 pc) const {
    // SOPP offsets count words from the end of the 4-byte branch.
    const s32 simm = static_cast<s16>(control.sopp.simm);
    // A negative offset wraps in u32 and so subtracts: at pc 0x20 a simm of 0xFFFE is -2, giving
    // 0x20 + 4 - 8 = 0x1C.
    return pc + 4 + static_cast<u32>(simm * 4);
}

// S_SETPC_B64 takes its target from a register pair, so BranchTarget does not apply to it.
bool GcnInst::IsUnconditionalBranch() const {
    return opcode == Opcode::S_BRANCH || opcode == Opcode::S_SETPC_B64;
}

bool GcnInst::IsConditionalBranch() const {
    switch (opcode) {
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
        return true;
    case Opcode::S_CBRANCH_CDBGSYS:
    case Opcode::S_CBRANCH_CDBGUSER:
    case Opcode::S_CBRANCH_CDBGSYS_OR_USER:
    case Opcode::S_CBRANCH_CDBGSYS_AND_USER:
        ASSERT_MSG(false, "Unimplemented code!");
        return false;
    default:
        return false;
    }
}

// The fork and join opcodes count here although neither branch predicate reports them.
bool GcnInst::IsTerminateInstruction() const {
    switch (opcode) {
    case Opcode::S_SETPC_B64:
    case Opcode::S_BRANCH:
    case Opcode::S_CBRANCH_G_FORK:
    case Opcode::S_CBRANCH_I_FORK:
    case Opcode::S_CBRANCH_JOIN:
    case Opcode::S_ENDPGM:
        return true;
    default:
        return IsConditionalBranch();
    }
}

// Tests ranges of flat opcodes, so each pair must bound an unbroken run of EXEC-writing compares;
// VOP3 forms keep the same values and match too.
bool GcnInst::IsCmpx() const {
    const auto in = [this](Opcode first, Opcode last) {
        return opcode >= first && opcode <= last;
    };
    return in(Opcode::V_CMPX_F_F32, Opcode::V_CMPX_TRU_F32) ||
           in(Opcode::V_CMPX_F_F64, Opcode::V_CMPX_TRU_F64) ||
           in(Opcode::V_CMPSX_F_F32, Opcode::V_CMPSX_TRU_F32) ||
           in(Opcode::V_CMPSX_F_F64, Opcode::V_CMPSX_TRU_F64) ||
           in(Opcode::V_CMPX_F_I32, Opcode::V_CMPX_CLASS_F32) ||
           in(Opcode::V_CMPX_F_I64, Opcode::V_CMPX_CLASS_F64) ||
           in(Opcode::V_CMPX_F_U32, Opcode::V_CMPX_TRU_U32) ||
           in(Opcode::V_CMPX_F_U64, Opcode::V_CMPX_TRU_U64);
}

} // namespace Shader::Gcn
