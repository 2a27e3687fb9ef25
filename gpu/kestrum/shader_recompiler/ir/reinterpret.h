#pragma once

// Number conversions applied to values read from or written to typed
// memory, by the format's NumberConversion, where a host format stands in
// for the guest one.

#include "shader_recompiler/ir/ir_emitter.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR {

// sRGB to linear, single precision.
F32 ApplyGammaToLinear(IREmitter& ir, const F32& value);

// The value as the shader sees it after a read. Integer cases take an F32
// holding the raw bits.
F32 ApplyReadNumberConversion(IREmitter& ir, const F32& value,
                              AmdGpu::NumberConversion conversion);
// The value to store; integer results are F32s carrying the integer's bits.
F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value,
                               AmdGpu::NumberConversion conversion);

// The same for each of four components.
Value ApplyReadNumberConversionVec4(IREmitter& ir, const Value& value,
                                    AmdGpu::NumberConversion conversion);
Value ApplyWriteNumberConversionVec4(IREmitter& ir, const Value& value,
                                     AmdGpu::NumberConversion conversion);

} // namespace Shader::IR
