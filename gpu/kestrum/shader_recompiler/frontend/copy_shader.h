#pragma once

// The geometry copy shader read symbolically: which ring offset holds which
// output attribute and component.

#include <span>

#include "common/types.h"
#include "shader_recompiler/info.h"

namespace Shader::Gcn {

CopyShaderData ParseCopyShader(std::span<const u32> code);

} // namespace Shader::Gcn
