// The three barriers, with the scopes and memory semantics the guest's
// barrier and wait instructions need.

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

Id Scope(EmitContext& ctx, spv::Scope scope) {
    return ctx.Constant(ctx.U32[1], static_cast<u32>(scope));
}

// AcquireRelease with uniform, workgroup, atomic-counter and image memory.
Id MemoryBarrierSemantics(EmitContext& ctx) {
    const auto mask =
        spv::MemorySemanticsMask::AcquireRelease | spv::MemorySemanticsMask::UniformMemory |
        spv::MemorySemanticsMask::WorkgroupMemory | spv::MemorySemanticsMask::AtomicCounterMemory |
        spv::MemorySemanticsMask::ImageMemory;
    return ctx.Constant(ctx.U32[1], static_cast<u32>(mask));
}

} // namespace

void EmitBarrier(EmitContext& ctx) {
    // Tessellation control invocations share no workgroup memory here.
    const bool is_tcs = ctx.sw_stage == SwStage::TessellationControl;
    const Id memory = Scope(ctx, is_tcs ? spv::Scope::Invocation : spv::Scope::Workgroup);
    const auto semantics = is_tcs ? spv::MemorySemanticsMask::MaskNone
                                  : spv::MemorySemanticsMask::AcquireRelease |
                                        spv::MemorySemanticsMask::WorkgroupMemory;
    ctx.OpControlBarrier(Scope(ctx, spv::Scope::Workgroup), memory,
                         ctx.Constant(ctx.U32[1], static_cast<u32>(semantics)));
}

void EmitWorkgroupMemoryBarrier(EmitContext& ctx) {
    ctx.OpMemoryBarrier(Scope(ctx, spv::Scope::Workgroup), MemoryBarrierSemantics(ctx));
}

void EmitDeviceMemoryBarrier(EmitContext& ctx) {
    ctx.OpMemoryBarrier(Scope(ctx, spv::Scope::Device), MemoryBarrierSemantics(ctx));
}

} // namespace Shader::Backend::SPIRV
