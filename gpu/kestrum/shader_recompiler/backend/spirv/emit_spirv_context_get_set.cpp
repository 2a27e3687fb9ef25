// Raw buffer loads and stores through the typed views of each binding. The
// address is an element index of the access width; a binding's offset of
// that width is added when the context derived one.

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

using PointerType = EmitContext::PointerType;
using PointerSize = EmitContext::PointerSize;

Id ElementIndex(EmitContext& ctx, const EmitContext::BufferDefinition& buffer, PointerSize size,
                Id address) {
    const Id offset = buffer.Offset(size);
    return Sirit::ValidId(offset) ? ctx.OpIAdd(ctx.U32[1], address, offset) : address;
}

Id LoadScalar(EmitContext& ctx, u32 handle, Id address, PointerType alias, PointerSize size,
              Id member_index, Id element_type) {
    const auto& buffer = ctx.buffers[handle];
    const auto& view = buffer[alias];
    const Id index = ElementIndex(ctx, buffer, size, address);
    const Id pointer = ctx.OpAccessChain(view.pointer_type, view.id, member_index, index);
    return ctx.OpLoad(element_type, pointer);
}

void StoreScalar(EmitContext& ctx, u32 handle, Id address, Id value, PointerType alias,
                 PointerSize size, Id member_index) {
    const auto& buffer = ctx.buffers[handle];
    const auto& view = buffer[alias];
    const Id index = ElementIndex(ctx, buffer, size, address);
    ctx.OpStore(ctx.OpAccessChain(view.pointer_type, view.id, member_index, index), value);
}

template <u32 N, PointerType alias>
Id LoadDwords(EmitContext& ctx, u32 handle, Id address) {
    const VectorIds& types = alias == PointerType::U32 ? ctx.U32 : ctx.F32;
    const auto& buffer = ctx.buffers[handle];
    const auto& view = buffer[alias];
    const Id index = ElementIndex(ctx, buffer, PointerSize::B32, address);
    std::array<Id, N> elements;
    for (u32 i = 0; i < N; ++i) {
        const Id element_index =
            i == 0 ? index : ctx.OpIAdd(ctx.U32[1], index, ctx.Constant(ctx.U32[1], i));
        const Id pointer =
            ctx.OpAccessChain(view.pointer_type, view.id, ctx.u32_zero_value, element_index);
        elements[i] = ctx.OpLoad(types[1], pointer);
    }
    if constexpr (N == 1) {
        return elements[0];
    } else {
        return ctx.OpCompositeConstruct(types[N], std::span<const Id>(elements));
    }
}

template <u32 N, PointerType alias>
void StoreDwords(EmitContext& ctx, u32 handle, Id address, Id value) {
    const VectorIds& types = alias == PointerType::U32 ? ctx.U32 : ctx.F32;
    const auto& buffer = ctx.buffers[handle];
    const auto& view = buffer[alias];
    const Id index = ElementIndex(ctx, buffer, PointerSize::B32, address);
    for (u32 i = 0; i < N; ++i) {
        const Id element_index =
            i == 0 ? index : ctx.OpIAdd(ctx.U32[1], index, ctx.Constant(ctx.U32[1], i));
        const Id pointer =
            ctx.OpAccessChain(view.pointer_type, view.id, ctx.u32_zero_value, element_index);
        const Id element = N == 1 ? value : ctx.OpCompositeExtract(types[1], value, i);
        ctx.OpStore(pointer, element);
    }
}

} // namespace

Id EmitLoadBufferU8(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadScalar(ctx, handle, address, PointerType::U8, PointerSize::B8, ctx.u32_zero_value,
                      ctx.U8);
}

Id EmitLoadBufferU16(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadScalar(ctx, handle, address, PointerType::U16, PointerSize::B16,
                      ctx.u32_zero_value, ctx.U16);
}

Id EmitLoadBufferU32(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadDwords<1, PointerType::U32>(ctx, handle, address);
}

Id EmitLoadBufferU32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadDwords<2, PointerType::U32>(ctx, handle, address);
}

Id EmitLoadBufferU32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadDwords<3, PointerType::U32>(ctx, handle, address);
}

Id EmitLoadBufferU32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadDwords<4, PointerType::U32>(ctx, handle, address);
}

Id EmitLoadBufferU64(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadScalar(ctx, handle, address, PointerType::U64, PointerSize::B64,
                      ctx.u64_zero_value, ctx.U64);
}

Id EmitLoadBufferF32(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadDwords<1, PointerType::F32>(ctx, handle, address);
}

Id EmitLoadBufferF32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadDwords<2, PointerType::F32>(ctx, handle, address);
}

Id EmitLoadBufferF32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadDwords<3, PointerType::F32>(ctx, handle, address);
}

Id EmitLoadBufferF32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadDwords<4, PointerType::F32>(ctx, handle, address);
}

void EmitLoadBufferFormatF32(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V instruction");
}

void EmitStoreBufferU8(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreScalar(ctx, handle, address, value, PointerType::U8, PointerSize::B8,
                ctx.u32_zero_value);
}

void EmitStoreBufferU16(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreScalar(ctx, handle, address, value, PointerType::U16, PointerSize::B16,
                ctx.u32_zero_value);
}

void EmitStoreBufferU32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreDwords<1, PointerType::U32>(ctx, handle, address, value);
}

void EmitStoreBufferU32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreDwords<2, PointerType::U32>(ctx, handle, address, value);
}

void EmitStoreBufferU32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreDwords<3, PointerType::U32>(ctx, handle, address, value);
}

void EmitStoreBufferU32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreDwords<4, PointerType::U32>(ctx, handle, address, value);
}

void EmitStoreBufferU64(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreScalar(ctx, handle, address, value, PointerType::U64, PointerSize::B64,
                ctx.u64_zero_value);
}

void EmitStoreBufferF32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreDwords<1, PointerType::F32>(ctx, handle, address, value);
}

void EmitStoreBufferF32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreDwords<2, PointerType::F32>(ctx, handle, address, value);
}

void EmitStoreBufferF32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreDwords<3, PointerType::F32>(ctx, handle, address, value);
}

void EmitStoreBufferF32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreDwords<4, PointerType::F32>(ctx, handle, address, value);
}

void EmitStoreBufferFormatF32(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V instruction");
}

} // namespace Shader::Backend::SPIRV
