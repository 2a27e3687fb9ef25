#pragma once

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

// Sets the immediate dominator of every block of a post order (entry last).
void ComputeDominators(const BlockList& post_order);

// Appends each join block to the frontiers it belongs to; existing entries
// are kept and no duplicate check is made.
void ComputeDominanceFrontiers(const BlockList& post_order);

} // namespace Shader::IR
