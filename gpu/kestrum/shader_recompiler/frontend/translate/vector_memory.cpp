#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

// No instruction of this family is translated yet.
void Translator::EmitVectorMemory(const GcnInst& inst) {
    LogMissingOpcode(inst);
}

} // namespace Shader::Gcn
