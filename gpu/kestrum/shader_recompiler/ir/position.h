#pragma once

// Routing of a vertex or geometry stage's position exports: Position0 is
// the position itself; the components of Position1 to Position3 go where
// the stage's output map says.

#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR {

template <typename StageRuntimeInfo>
void ExportPosition(IREmitter& ir, const StageRuntimeInfo& stage, bool tess_emulated_primitive,
                    Attribute attribute, u32 comp, const F32& value);

} // namespace Shader::IR
