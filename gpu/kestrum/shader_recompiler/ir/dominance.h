#pragma once

#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

constexpr u32 NoDominator = ~u32{0};

// The immediate dominator of every block of a post order (entry last, its
// po_index fields current), as post-order indices; the entry is its own,
// and a block no listed predecessor reaches has NoDominator. The blocks'
// own fields are left alone.
std::vector<u32> ImmediateDominators(const BlockList& post_order);

// Sets the immediate dominator of every block of a post order (entry last).
void ComputeDominators(const BlockList& post_order);

// Appends each join block to the frontiers it belongs to; existing entries
// are kept and no duplicate check is made.
void ComputeDominanceFrontiers(const BlockList& post_order);

} // namespace Shader::IR
