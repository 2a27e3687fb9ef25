// Program-flow instructions. Branches emit nothing here: the graph turns them
// into block edges and Translate appends the block's branch condition.

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// The S_SENDMSG immediate.
struct SendMsgSimm {
    enum class Message : u32 {
        Interrupt = 1,
        Gs = 2,
        GsDone = 3,
        System = 15,
    };
    enum class GsOp : u32 {
        Nop = 0,
        Cut = 1,
        Emit = 2,
        EmitCut = 3,
    };

    // The low four bits name the message and bits 4 and 5 the geometry operation. For 0x22 that is
    // Gs with Emit, for 0x12 Gs with Cut. The operation is decoded for every message but means
    // something only for Gs.
    explicit SendMsgSimm(u16 simm)
        : msg{static_cast<Message>(simm & 0xF)}, op{static_cast<GsOp>((simm >> 4) & 3)} {}

    Message msg;
    GsOp op;
};

} // namespace

void Translator::EmitFlowControl(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_GETPC_B64:
        return S_GETPC_B64(inst);
    // These must stay listed although they emit nothing: in the default case they would mark the
    // translation as failed.
    case Opcode::S_SETPC_B64:
    case Opcode::S_NOP:
    case Opcode::S_ENDPGM:
    case Opcode::S_BRANCH:
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
    case Opcode::S_WAITCNT:
        return;
    case Opcode::S_BARRIER:
        return ir.Barrier();
    // Priority changes and traps are logged and dropped without failing the translation.
    case Opcode::S_SETPRIO:
        LOG_WARNING("Render.Vulkan", "S_SETPRIO instruction!");
        return;
    case Opcode::S_TRAP:
        LOG_WARNING("Render.Vulkan", "S_TRAP instruction!");
        return;
    case Opcode::S_SENDMSG:
        return S_SENDMSG(inst);
    default:
        LogMissingOpcode(inst);
    }
}

void Translator::S_GETPC_B64(const GcnInst& inst) {
    const auto reg = static_cast<IR::ScalarReg>(inst.dst[0].code);
    // Translate advances pc past an instruction before translating it, so this is the address of
    // the following instruction. The high register is written as zero, which leaves the pair
    // holding a 32-bit offset passed through GetPcLo.
    ir.SetScalarReg(reg, ir.GetPcLo(ir.Imm32(pc)));
    ir.SetScalarReg(reg + 1, ir.Imm32(0u));
}

void Translator::S_SENDMSG(const GcnInst& inst) {
    const SendMsgSimm simm{static_cast<u16>(inst.control.sopp.simm)};
    // GsDone is accepted before its operation bits are looked at and emits nothing.
    if (simm.msg == SendMsgSimm::Message::GsDone) {
        return;
    }
    if (simm.msg != SendMsgSimm::Message::Gs) {
        UNREACHABLE_MSG("Unhandled S_SENDMSG message {}", static_cast<u32>(simm.msg));
    }
    switch (simm.op) {
    case SendMsgSimm::GsOp::Nop:
        return;
    case SendMsgSimm::GsOp::Cut:
        // Cut ends the current primitive, while Emit outputs a vertex to it.
        return ir.EmitPrimitive();
    case SendMsgSimm::GsOp::Emit:
        return ir.EmitVertex();
    case SendMsgSimm::GsOp::EmitCut:
        UNREACHABLE_MSG("Unhandled S_SENDMSG geometry operation {}", static_cast<u32>(simm.op));
    }
}

} // namespace Shader::Gcn
