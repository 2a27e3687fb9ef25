#pragma once

// Folds that other passes share with the constant propagation.

#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Optimization {

// A construct that re-assembles the components of one vector, each taken
// by `extract` in its own order, becomes that vector.
void FoldCompositeConstruct(IR::Inst& inst, IR::Opcode extract);

// An operation applied to the result of its inverse `reverse` becomes the
// inverse's argument.
void FoldInverseFunc(IR::Inst& inst, IR::Opcode reverse);

} // namespace Shader::Optimization
