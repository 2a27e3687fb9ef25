#pragma once

// The SPIR-V back end's entry: one translated shader stage in, the module's
// words out.

#include <vector>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR {
struct Program;
class Inst;
} // namespace Shader::IR

namespace Shader::Backend::SPIRV {

class EmitContext;

// Advances binding.user_data by the number of user-data registers the
// shader reads; the context advances the other counters.
std::vector<u32> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info,
                           const IR::Program& program, Bindings& binding);

// Emits one instruction through the emitter of its opcode.
void EmitInst(EmitContext& ctx, IR::Inst* inst);

} // namespace Shader::Backend::SPIRV
