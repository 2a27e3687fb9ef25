#pragma once

// A compute shader built with the module builder: each of 4 invocations sums
// 0..id in a loop carried by phis and writes UMax(sum, 1) to data[id] of the
// storage buffer at set 0, binding 0 (expected 1, 1, 3, 6).

#include <cstdint>
#include <vector>

namespace SiritTest {

constexpr std::uint32_t kLoopShaderInvocations = 4;

std::vector<std::uint32_t> BuildLoopComputeShader();

} // namespace SiritTest
