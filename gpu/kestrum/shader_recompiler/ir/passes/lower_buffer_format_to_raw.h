#pragma once

// Typed buffer loads and stores lowered to raw accesses; runs after
// resource patching, when each holds its buffer slot and element address.

#include "shader_recompiler/ir/ir_emitter.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR {
struct Program;
}

namespace Shader::Optimization {

void LowerBufferFormatToRaw(IR::Program& program);

// The vector with each component chosen by the swizzle: Zero and One give
// 0.0 and 1.0.
IR::Value ApplySwizzle(IR::IREmitter& ir, const IR::Value& vector, AmdGpu::CompMapping swizzle);

} // namespace Shader::Optimization
