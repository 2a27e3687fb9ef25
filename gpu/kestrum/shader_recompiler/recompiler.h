#pragma once

// The allocation arena of translations: every IR block and instruction of a
// program comes from here, and each translation releases both pools first.

#include "common/object_pool.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader {

struct Pools {
    static constexpr size_t InstPoolSize = 8192;
    static constexpr size_t BlockPoolSize = 32;

    // Declared in this order so that the blocks, whose lists link
    // instructions, are destroyed before the instructions.
    Common::ObjectPool<IR::Inst> inst_pool{InstPoolSize};
    Common::ObjectPool<IR::Block> block_pool{BlockPoolSize};
};

} // namespace Shader
