#pragma once

// The flat user-data slot a constant load was given by SRT flattening; 0 when
// it was not flattened (real slots start after the 16 user-data words).

#include "common/assert.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Optimization {

inline u16 GetFlatbufOffset(const IR::Inst* inst) {
    switch (inst->GetOpcode()) {
    case IR::Opcode::ReadConst:
        return static_cast<u16>(inst->Flags<u64>());
    case IR::Opcode::ReadConstBuffer:
        return static_cast<u16>(inst->Flags<IR::BufferInstInfo>().flatbuf_off_dw);
    default:
        UNREACHABLE_MSG("Instruction not supported");
    }
}

inline void SetFlatbufOffset(IR::Inst* inst, u16 offset) {
    switch (inst->GetOpcode()) {
    case IR::Opcode::ReadConst:
        inst->SetFlags((inst->Flags<u64>() & ~u64{0xFFFF}) | offset);
        break;
    case IR::Opcode::ReadConstBuffer: {
        auto flags = inst->Flags<IR::BufferInstInfo>();
        flags.flatbuf_off_dw = offset;
        inst->SetFlags(flags);
        break;
    }
    default:
        UNREACHABLE_MSG("Instruction not supported");
    }
}

} // namespace Shader::Optimization
