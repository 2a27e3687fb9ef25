/*
 * Gives each patch value a printable name, for logs and the fmt formatter.
 */
#include "shader_recompiler/ir/patch.h"

namespace Shader::IR {

std::string NameOf(Patch patch) {
    switch (patch) {
    case Patch::TessellationLodLeft:
        return "TessellationLodLeft";
    case Patch::TessellationLodTop:
        return "TessellationLodTop";
    case Patch::TessellationLodRight:
        return "TessellationLodRight";
    case Patch::TessellationLodBottom:
        return "TessellationLodBottom";
    case Patch::TessellationLodInteriorU:
        return "TessellationLodInteriorU";
    case Patch::TessellationLodInteriorV:
        return "TessellationLodInteriorV";
    default:
        // The six levels took values 0 to 5, so 6 prints as "Component0" and 125 as
        // "Component119"; larger values are not rejected.
        return fmt::format("Component{}", static_cast<u64>(patch) - 6);
    }
}

} // namespace Shader::IR
