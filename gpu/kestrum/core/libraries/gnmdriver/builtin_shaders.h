#pragma once

// The three shaders built into the driver (a screen-covering quad's vertex
// shader and two pixel shaders that export zero), in the compiled-shader
// layout: code, information footer, register block.

#include <array>

#include "common/types.h"

namespace Libraries::GnmDriver::BuiltinShaders {

extern const std::array<u32, 32> shader_code;
extern const std::array<u32, 32> ps0_code;
extern const std::array<u32, 27> ps1_code;

// The register block of a built-in shader, its address words pointing at
// the code; null for an id without one. Filled once, then only read.
const u32* VsRegs(u32 shader_id);
const u32* PsRegs(u32 shader_id);

} // namespace Libraries::GnmDriver::BuiltinShaders
