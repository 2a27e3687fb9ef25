#pragma once

// The guest program a shader record is made for: its code, its user-data
// registers and its hash.

#include <span>

#include "common/types.h"

namespace Shader {

struct ShaderParams {
    // The stage's 16 user-data registers, where they stay for the draw: the
    // register file, or a worker's copy of it. Infos keep this span.
    std::span<const u32> user_data;
    std::span<const u32> code;
    u64 hash;

    VAddr Base() const {
        return reinterpret_cast<VAddr>(code.data());
    }
};

} // namespace Shader
