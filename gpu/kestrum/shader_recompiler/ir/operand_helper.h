#pragma once

// The address operand of a buffer instruction: the front end packs its index,
// vector offset and scalar offset into one three-component composite.

#include "common/assert.h"
#include "shader_recompiler/ir/microinstruction.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

inline U32 GetBufferAddressComponent(const Inst* inst, u32 comp) {
    const Inst* const address = inst->Arg(1).TryInst();
    ASSERT(address != nullptr && address->GetOpcode() == Opcode::CompositeConstructU32x3);
    return U32{address->Arg(comp)};
}

inline U32 GetBufferIndexArg(const Inst* inst) {
    return GetBufferAddressComponent(inst, 0);
}
inline U32 GetBufferVOffsetArg(const Inst* inst) {
    return GetBufferAddressComponent(inst, 1);
}
inline U32 GetBufferSOffsetArg(const Inst* inst) {
    return GetBufferAddressComponent(inst, 2);
}

} // namespace Shader::IR
