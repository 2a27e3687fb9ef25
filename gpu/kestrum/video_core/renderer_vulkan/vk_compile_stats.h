#pragma once

// Shader and pipeline compiles and their total time, read per flip by the
// frame statistics and reset once per window. The pipeline cache counts them.

#include <atomic>
#include <chrono>

#include "common/types.h"

namespace Vulkan {

inline std::atomic<u32> g_zov_compiles{0};
inline std::atomic<u64> g_zov_compile_ns{0};

// Adds the time of its scope and one operation to the compile totals.
class CompileTimer {
public:
    CompileTimer() : start{std::chrono::steady_clock::now()} {}
    ~CompileTimer() {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        g_zov_compile_ns.fetch_add(static_cast<u64>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
        g_zov_compiles.fetch_add(1);
    }

private:
    std::chrono::steady_clock::time_point start;
};

} // namespace Vulkan
