#pragma once

// Undefined values for the SSA passes: what a read of a register that
// nothing wrote produces. On the GPU such a register holds some value and
// the program goes on, so the read gets one defined value, zero, which
// every later pass and the back end take like any other.

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/reg.h"

namespace Shader::Optimization {

// The type of the values a register tag holds.
IR::Type TypeOfTag(const IR::RegTag& tag);

// The zero of the tag's type: an immediate, or for vectors a composite of
// immediates emitted before `position`.
IR::Value MakeUndef(IR::Block& block, IR::Block::iterator position, const IR::RegTag& tag);

} // namespace Shader::Optimization
