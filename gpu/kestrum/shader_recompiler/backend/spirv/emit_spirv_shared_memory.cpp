// Loads and stores of workgroup shared memory, addressed in bytes by the IR.
// An element past the declared size reads 0 and takes no write, as the
// guest's LDS range check does.

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

Id Load(EmitContext& ctx, u32 width, Id type, Id zero, Id offset) {
    const EmitContext::SharedElement element = ctx.SharedMemoryElement(width, offset);
    return ctx.OpSelect(type, element.in_range, ctx.OpLoad(type, element.pointer), zero);
}

void Write(EmitContext& ctx, u32 width, Id offset, Id value) {
    const EmitContext::SharedElement element = ctx.SharedMemoryElement(width, offset);
    ctx.Selection(element.in_range, [&] {
        ctx.OpStore(element.pointer, value);
        return Id{};
    });
}

} // namespace

Id EmitLoadSharedU16(EmitContext& ctx, Id offset) {
    return Load(ctx, 2, ctx.U16, ctx.u16_zero_value, offset);
}

Id EmitLoadSharedU32(EmitContext& ctx, Id offset) {
    return Load(ctx, 4, ctx.U32[1], ctx.u32_zero_value, offset);
}

Id EmitLoadSharedU64(EmitContext& ctx, Id offset) {
    return Load(ctx, 8, ctx.U64, ctx.u64_zero_value, offset);
}

void EmitWriteSharedU16(EmitContext& ctx, Id offset, Id value) {
    Write(ctx, 2, offset, value);
}

void EmitWriteSharedU32(EmitContext& ctx, Id offset, Id value) {
    Write(ctx, 4, offset, value);
}

void EmitWriteSharedU64(EmitContext& ctx, Id offset, Id value) {
    Write(ctx, 8, offset, value);
}

} // namespace Shader::Backend::SPIRV
