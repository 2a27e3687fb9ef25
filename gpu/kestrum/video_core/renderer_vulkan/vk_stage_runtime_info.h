#pragma once

// A stage's runtime info from the GPU registers: what a translation bakes in
// beside the guest code. Register fields are read at the bit positions of
// AMD's gfx7 register masks.

#include "common/types.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace AmdGpu {
struct ComputeProgram;
struct Regs;
struct ShaderProgram;
} // namespace AmdGpu

namespace Shader {
struct Info;
}

namespace Vulkan {

struct PipelineSelection;

// The field `count` bits wide from bit `first` of a register word.
constexpr u32 Bits(u32 word, u32 first, u32 count) {
    return (word >> first) & ((1u << count) - 1);
}
constexpr bool Bit(u32 word, u32 bit) {
    return ((word >> bit) & 1) != 0;
}

// The program record of a hardware stage (Compute gives the local stage's:
// the compute record lives with its queue).
const AmdGpu::ShaderProgram& ProgramForStage(const AmdGpu::Regs& regs, Shader::HwStage hw);
// The code address of a program record: 40 bits in 256-byte units.
constexpr VAddr ProgramAddress(u32 address_lo, u32 address_hi) {
    return (VAddr{address_lo} | VAddr{address_hi & 0xFF} << 32) << 8;
}

// Fills up to three rows from PA_CL_VS_OUT_CNTL (misc, then clip/cull 0-3,
// then 4-7), enabled rows only, in that order; returns the rows used.
u32 MapOutputs(Shader::OutputMap& outputs, u32 vs_output_control);

// Whether the fragment stage drops clipped fragments itself.
bool ClipDistanceEmulation(const AmdGpu::Regs& regs, const Shader::Profile& profile);

// ZOV_EARLY_Z, read once: a first character '0' keeps depth tests after
// the fragment shader.
bool IsEarlyZAllowed();

// What the registers alone do not give.
struct RuntimeInfoFacts {
    const Shader::Profile* profile = nullptr;
    bool depth_clip_control = false; // the device maps [-w, w] depth itself
    bool early_z = true;
    // The TessellationControl stage's Info, whose constants give the local
    // stage its stride.
    const Shader::Info* hull_info = nullptr;
};

// Everything of the stage's runtime info except the geometry stage's copy
// shader (vs_copy, vs_copy_hash). Compute reads `compute`, the current
// queue's record; other stages read sel.regs.
void FillRuntimeInfo(Shader::RuntimeInfo& info, Shader::HwStage hw, Shader::SwStage sw,
                     const PipelineSelection& sel, const AmdGpu::ComputeProgram* compute,
                     const RuntimeInfoFacts& facts);

} // namespace Vulkan
