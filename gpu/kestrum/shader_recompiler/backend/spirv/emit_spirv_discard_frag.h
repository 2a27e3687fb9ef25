#pragma once

// The fragment shader of a pipeline that emulates user clip distances and
// brings no fragment shader of its own: it demotes every fragment whose
// interpolated clip distance is below 0.

#include <array>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

// `outputs` is the vertex stage's output map; the module is SPIR-V 1.5.
std::vector<u32> EmitDiscardFragmentShader(std::array<std::array<Output, 4>, 3> outputs);

} // namespace Shader::Backend::SPIRV
