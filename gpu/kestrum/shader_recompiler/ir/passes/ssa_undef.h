#pragma once

// Undefined values for the SSA passes: what a read of a register that
// nothing wrote produces.

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/reg.h"

namespace Shader::Optimization {

// The type of the values a register tag holds.
IR::Type TypeOfTag(const IR::RegTag& tag);

// Emits an undefined value of the tag's type before `position`. Types
// without an undefined opcode of their own (F16, F64, F32 vectors) are built
// from the undefined value of their bits.
IR::Value MakeUndef(IR::Block& block, IR::Block::iterator position, const IR::RegTag& tag);

} // namespace Shader::Optimization
