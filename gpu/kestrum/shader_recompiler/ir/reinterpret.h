#pragma once

// Number conversions applied to values read from or written to typed
// memory, by the buffer format's NumberConversion.

#include "shader_recompiler/ir/ir_emitter.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR {

// The read conversion of each of the four components. Stand-in until the
// conversions are built: every conversion leaves the value as it is.
inline Value ApplyReadNumberConversionVec4(IREmitter&, const Value& value,
                                           AmdGpu::NumberConversion) {
    return value;
}

} // namespace Shader::IR
