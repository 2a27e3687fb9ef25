#pragma once

// The tessellation stages that draw the guest's rectangle and quad lists,
// which Vulkan lacks, as patches of one quad each: built directly as SPIR-V.

#include <vector>

#include "common/types.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

enum class AuxShaderType : u32 {
    RectListTCS = 0,
    QuadListTCS = 1,
    PassthroughTES = 2,
};

// The module's words (SPIR-V 1.5). The stages carry the position and every
// fragment input of `fs_info` except the non-flat defaults.
std::vector<u32> EmitAuxilaryTessShader(AuxShaderType type, const HwFragmentRuntimeInfo& fs_info);

} // namespace Shader::Backend::SPIRV
