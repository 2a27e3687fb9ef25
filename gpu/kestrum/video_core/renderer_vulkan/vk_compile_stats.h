#pragma once

// Shader and pipeline compiles and their total time, read per flip by the
// frame statistics and reset once per window. The pipeline cache counts them.

#include <atomic>

#include "common/types.h"

namespace Vulkan {

inline std::atomic<u32> g_zov_compiles{0};
inline std::atomic<u64> g_zov_compile_ns{0};

} // namespace Vulkan
