#pragma once

// Removal of phis that merge one value only (besides themselves), shared by
// the SSA construction and the readlane elimination.

#include <functional>
#include <vector>

#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Optimization {

// Takes phis off the end of the worklist until it is empty. A trivial phi's
// uses go to its one value, its phi users are examined again, and it is
// invalidated and unlinked. A phi with no operand but itself gets the value
// of `undefined`.
void RemoveTrivialPhis(std::vector<IR::Inst*>& worklist,
                       const std::function<IR::Value(IR::Inst& phi)>& undefined);

} // namespace Shader::Optimization
