#pragma once

// The guest program a shader record is made for: its code, its user-data
// registers and its hash.

#include <array>
#include <span>

#include "common/types.h"

namespace Shader {

struct ShaderParams {
    std::array<u32, 16> user_data;
    std::span<const u32> code;
    u64 hash;

    VAddr Base() const {
        return reinterpret_cast<VAddr>(code.data());
    }
};

} // namespace Shader
