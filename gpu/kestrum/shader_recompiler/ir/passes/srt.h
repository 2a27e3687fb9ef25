#pragma once

// What a shader keeps of its flattened shader resource table: the generated
// walker that copies the table's words into the flat user-data buffer.

#include <cstddef>

#include "common/types.h"

namespace Shader {

// The user-data words at the front of the flat buffer.
constexpr u32 NumUserDataRegs = 16;

// System V calling convention on every host: the shader's user-data words
// (RDI) and the flat buffer to fill (RSI).
using PFN_SrtWalker = void (*)(const u32* user_data, u32* flat_dst);

struct PersistentSrtInfo {
    PFN_SrtWalker walker_func = nullptr;
    size_t walker_func_size = 0;
    // The user-data words, then one word per flattened slot.
    u32 flattened_bufsize_dw = NumUserDataRegs;
};
static_assert(sizeof(PersistentSrtInfo) == 24);

} // namespace Shader
