#pragma once

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

// The blocks reachable from `first` in post order (entry last); stores each
// listed block's position in its po_index.
BlockList PostOrder(Block* first);

} // namespace Shader::IR
