// Context access: user data from the push block, constant reads through the
// flat user-data buffer or guest memory, stage inputs and outputs, the
// generic tessellation arrays and the patch constants; and raw buffer loads
// and stores through the typed views of each binding, whose address is an
// element index of the access width (a binding's offset of that width is
// added when the context derived one). Reading or writing an interface the
// context did not declare stops with the attribute's name instead of
// emitting an instruction on id 0.

#include <bit>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/emulator_settings.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

namespace {

using PointerType = EmitContext::PointerType;
using PointerSize = EmitContext::PointerSize;

// Emits the addition only when Offset returns a valid id, so a binding without a derived offset
// uses the address unchanged. The size must match the view the caller then indexes. With an offset
// of 16 bytes, held as 4 for dword access, address 3 gives dword 7; the byte-width offset would
// give 19.
Id ElementIndex(EmitContext& ctx, const EmitContext::BufferDefinition& buffer, PointerSize size,
                Id address) {
    const Id offset = buffer.Offset(size);
    return Sirit::ValidId(offset) ? ctx.OpIAdd(ctx.U32[1], address, offset) : address;
}

// Loads one element through a single access chain. The alias picks the typed view and the size
// picks the offset, and nothing here checks that they agree, so callers pass matching pairs such
// as U16 with B16. element_type must be the type view.pointer_type points to, or the load is
// invalid SPIR-V.
Id LoadScalar(EmitContext& ctx, u32 handle, Id address, PointerType alias, PointerSize size,
              Id member_index, Id element_type) {
    const auto& buffer = ctx.buffers[handle];
    const auto& view = buffer[alias];
    const Id index = ElementIndex(ctx, buffer, size, address);
    const Id pointer = ctx.OpAccessChain(view.pointer_type, view.id, member_index, index);
    return ctx.OpLoad(element_type, pointer);
}

// Store counterpart of LoadScalar, with the same pairing of alias and size. No conversion is made,
// so the value must already have the view's element type, for example a real 16-bit id for U16.
void StoreScalar(EmitContext& ctx, u32 handle, Id address, Id value, PointerType alias,
                 PointerSize size, Id member_index) {
    const auto& buffer = ctx.buffers[handle];
    const auto& view = buffer[alias];
    const Id index = ElementIndex(ctx, buffer, size, address);
    ctx.OpStore(ctx.OpAccessChain(view.pointer_type, view.id, member_index, index), value);
}

// Reads N consecutive dwords with one load each and joins them into a vector. The binding offset
// is added once, before the loop: for N = 3 and a final index of 8, elements 8, 9 and 10 are
// loaded. An alias other than U32 takes the F32 types, so only these two aliases fit.
template <u32 N, PointerType alias>
Id LoadDwords(EmitContext& ctx, u32 handle, Id address) {
    const VectorIds& types = alias == PointerType::U32 ? ctx.U32 : ctx.F32;
    const auto& buffer = ctx.buffers[handle];
    const auto& view = buffer[alias];
    const Id index = ElementIndex(ctx, buffer, PointerSize::B32, address);
    std::array<Id, N> elements;
    for (u32 i = 0; i < N; ++i) {
        // The first element reuses the index as it is, which avoids emitting an addition of zero.
        const Id element_index =
            i == 0 ? index : ctx.OpIAdd(ctx.U32[1], index, ctx.Constant(ctx.U32[1], i));
        const Id pointer =
            ctx.OpAccessChain(view.pointer_type, view.id, ctx.u32_zero_value, element_index);
        elements[i] = ctx.OpLoad(types[1], pointer);
    }
    // SPIR-V has no one-component vector, so a single dword is returned as a plain scalar instead
    // of being wrapped.
    if constexpr (N == 1) {
        return elements[0];
    } else {
        return ctx.OpCompositeConstruct(types[N], std::span<const Id>(elements));
    }
}

// Mirror of LoadDwords: splits the value into N components and stores each at the next dword. The
// value must be of the alias's type, a scalar for N = 1 and an N-component vector otherwise.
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
        // A scalar has no components to extract, so for N = 1 the value itself is stored.
        const Id element = N == 1 ? value : ctx.OpCompositeExtract(types[1], value, i);
        ctx.OpStore(pointer, element);
    }
}

} // namespace

// The result stays 8 bits wide. Widening to 32 bits is a separate step, done by conversions such
// as EmitConvertU32U8 or, with sign extension, EmitConvertS32S8.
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

// The address counts 8-byte elements, so address 3 covers bytes 24 to 31 before any offset. The
// member index is the 64-bit zero constant, which selects member 0 just as the 32-bit zero does
// for the other widths.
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

// Formatted access has no SPIR-V emission here, so a formatted load or store must be replaced by
// other instructions before it gets to this backend.
void EmitLoadBufferFormatF32(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V instruction");
}

// The value must already be an 8-bit id, as EmitConvertU8U32 produces; a 32-bit id would not match
// the pointer's element type.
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

namespace {

using IR::Attribute;

// Sixteen dwords fill four 4-component vectors of the push block, which is why EmitGetUserData
// splits a slot with / 4 and % 4.
constexpr u32 NumUserDataSlots = 16;

// Hands the variable back unchanged, so the check can be wrapped around an operand in place. It
// runs while the module is being built and adds nothing to the emitted shader; attr serves only
// the message.
Id Declared(Id variable, Attribute attr) {
    ASSERT_MSG(Sirit::ValidId(variable), "Attribute {} is not declared by this shader", attr);
    return variable;
}

// pointer_type must match both the variable's storage class and the component's type. The index is
// a constant, so it can also select a struct member, which is how ScaleToSceneGrid reads the push
// block.
Id LoadComponent(EmitContext& ctx, Id pointer_type, Id type, Id variable, u32 comp) {
    return ctx.OpLoad(type,
                      ctx.OpAccessChain(pointer_type, variable, ctx.Constant(ctx.U32[1], comp)));
}

// FragCoord x and y on the 1920 by 1080 grid the guest's shaders assume,
// whatever the scene target's size (0 in a half: that size).
Id ScaleToSceneGrid(EmitContext& ctx, Id coord, u32 comp) {
    const Id push_u32 = ctx.TypePointer(spv::StorageClass::PushConstant, ctx.U32[1]);
    const Id scene_size =
        LoadComponent(ctx, push_u32, ctx.U32[1], ctx.push_data_block, PushSceneSize);
    // The width sits in the low 16 bits and the height in the high 16. A value of 0x08700F00 gives
    // 0x0F00 = 3840 for x and 0x0870 = 2160 for y.
    const Id half =
        comp == 0 ? ctx.OpBitwiseAnd(ctx.U32[1], scene_size, ctx.Constant(ctx.U32[1], 0xFFFFU))
                  : ctx.OpShiftRightLogical(ctx.U32[1], scene_size, ctx.Constant(ctx.U32[1], 16U));
    const Id nominal = ctx.Constant(ctx.U32[1], comp == 0 ? 1920U : 1080U);
    // Replacing a zero half with the nominal size makes the factor exactly 1 and keeps the
    // division below from dividing by zero.
    const Id size =
        ctx.OpSelect(ctx.U32[1], ctx.OpIEqual(ctx.U1[1], half, ctx.u32_zero_value), nominal, half);
    // For a target 3840 wide the factor is 1920 / 3840 = 0.5, so x = 100.5 is reported to the
    // shader as 50.25.
    const Id factor = ctx.OpFDiv(ctx.F32[1], ctx.OpConvertUToF(ctx.F32[1], nominal),
                                 ctx.OpConvertUToF(ctx.F32[1], size));
    return ctx.OpFMul(ctx.F32[1], coord, factor);
}

// Returns one component of a stage input as F32, whatever the input's declared type. The index
// names the vertex and matters only for arrayed inputs; for the others it is ignored.
Id GetParam(EmitContext& ctx, Attribute attr, u32 comp, const IR::Value& index) {
    const u32 n = static_cast<u32>(attr) - static_cast<u32>(Attribute::Param0);
    const EmitContext::SpirvAttribute& param = ctx.input_params[n];
    Id value;
    if (param.is_array) {
        // A per-vertex input of a geometry or tessellation stage.
        ASSERT(param.num_components >= 2);
        if (param.is_loaded) {
            // Loaded inputs are kept as one composite id per vertex in an array on the compiler's
            // side, so the vertex must be an immediate known now. An emitted id could not choose
            // an array entry here.
            const u32 vertex = index.U32();
            ASSERT_MSG(vertex < param.id_array.size(), "Vertex {} of a triangle", vertex);
            value = ctx.OpCompositeExtract(param.component_type, param.id_array[vertex], comp);
        } else {
            // Here the vertex may be computed at run time, since the index becomes an operand of
            // the access chain. The vertex dimension comes first and the component second.
            value = ctx.OpLoad(param.component_type,
                               ctx.OpAccessChain(param.pointer_type, Declared(param.id, attr),
                                                 ctx.Def(index), ctx.Constant(ctx.U32[1], comp)));
        }
    } else {
        ASSERT(!param.is_loaded);
        Declared(param.id, attr);
        // An access chain cannot index into a scalar variable, so a one-component input is loaded
        // whole and comp is not used.
        value = param.num_components >= 2
                    ? LoadComponent(ctx, param.pointer_type, param.component_type, param.id, comp)
                    : ctx.OpLoad(param.component_type, param.id);
    }
    // The bits are kept, not the numeric value: an integer 1 becomes the float with bit pattern
    // 0x00000001, not 1.0. Code that wants the integer has to cast it back.
    return param.is_integer ? ctx.OpBitcast(ctx.F32[1], value) : value;
}

} // namespace

// User data is packed: only registers in ud_mask take a slot, in ascending order, starting at this
// stage's binding.user_data. With mask 0b1101 and register 3, the registers below it are 0b101, so
// two slots precede it. From a base of 4 that is slot 6, found in the second vector, component 2.
// The register must itself be in the mask, or the slot belongs to another one.
Id EmitGetUserData(EmitContext& ctx, IR::ScalarReg reg) {
    const u32 number = static_cast<u32>(reg);
    // Also keeps the shift below defined, as shifting a 32-bit value by 32 or more is undefined in
    // C++.
    ASSERT_MSG(number < 32, "User-data register {} out of range", number);
    const u32 below = ctx.info.ud_mask.mask & ((1U << number) - 1);
    const u32 slot = ctx.binding.user_data + static_cast<u32>(std::popcount(below));
    // Slots past 15 would read the buffer offsets behind the user data.
    ASSERT_MSG(slot < NumUserDataSlots, "User-data slot {} past the push block's {} slots", slot,
               NumUserDataSlots);
    const Id push_u32 = ctx.TypePointer(spv::StorageClass::PushConstant, ctx.U32[1]);
    const Id pointer = ctx.OpAccessChain(push_u32, ctx.push_data_block,
                                         ctx.Constant(ctx.U32[1], PushUdRegs0 + slot / 4),
                                         ctx.Constant(ctx.U32[1], slot % 4));
    const Id value = ctx.OpLoad(ctx.U32[1], pointer);
    ctx.Name(value, fmt::format("ud_{}", number));
    return value;
}

// The instruction's flags hold the constant's dword offset in the flat buffer, with 0 meaning that
// it was not flattened. A nonzero offset goes to the flat buffer even when direct memory access is
// on; addr and offset are used only by the function call for dynamic reads.
Id EmitReadConst(EmitContext& ctx, IR::Inst* inst, Id addr, Id offset) {
    const u32 flatbuf_offset = inst->Flags<u32>();
    const bool direct = EmulatorSettingsImpl::IsDirectMemoryAccessEnabled();
    if (direct && flatbuf_offset == 0) {
        ASSERT_MSG(Sirit::ValidId(ctx.read_const_dynamic),
                   "The shader declares no dynamic constant reads");
        return ctx.OpFunctionCall(ctx.U32[1], ctx.read_const_dynamic, addr, offset);
    }
    // The flag lives in the context, so a shader with many such reads logs one warning rather than
    // one for each.
    if (flatbuf_offset == 0 && !ctx.warned_unflattened_read) {
        // Dword 0 of the flat buffer is user data, not the constant asked for.
        ctx.warned_unflattened_read = true;
        LOG_WARNING("Render.Recompiler",
                    "Shader {:#x} reads a constant that was not flattened; it reads dword 0",
                    ctx.info.pgm_hash);
    }
    return ctx.EmitFlatbufferLoad(ctx.Constant(ctx.U32[1], flatbuf_offset));
}

// Shares the one-dword load path, so the index counts dwords and the binding's dword offset is
// applied here too.
Id EmitReadConstBuffer(EmitContext& ctx, u32 handle, Id index) {
    return LoadDwords<1, PointerType::U32>(ctx, handle, index);
}

// Yields one F32 component. Params are handled first, as a range of the enum; the rest go through
// the switch. The barycentric cases depend on which extension the profile offers: AMD's has a
// variable for each interpolation mode, while the other path derives the modes from bary_coord.
Id EmitGetAttribute(EmitContext& ctx, Attribute attr, u32 comp, const IR::Value& index) {
    if (IR::IsParam(attr)) {
        return GetParam(ctx, attr, comp, index);
    }
    const Profile& profile = ctx.profile;
    const bool amd = profile.supports_amd_shader_explicit_vertex_parameter;
    // The range test relies on the enum order, so an attribute inserted between these two would
    // have its component shifted as well.
    if (attr >= Attribute::BaryCoordNoPersp && attr <= Attribute::BaryCoordSmoothSample &&
        profile.supports_fragment_shader_barycentric) {
        // The extension's variable holds three weights; i and j are 1 and 2.
        ++comp;
    }
    // Captures comp by reference, so it sees the increment above and the values that the
    // tessellation cases assign just before calling it.
    const auto load = [&](Id variable) {
        return LoadComponent(ctx, ctx.input_f32, ctx.F32[1], Declared(variable, attr), comp);
    };
    // Loads the whole three-weight vector; callers then extract the component they need.
    const auto bary = [&] {
        return ctx.OpLoad(ctx.F32[3], Declared(ctx.bary_coord, attr));
    };
    switch (attr) {
    case Attribute::Position0:
        ASSERT_MSG(ctx.sw_stage == SwStage::Geometry, "Position0 read outside a geometry shader");
        // The chain goes from the vertex, which may be dynamic, to member 0 of its gl_in block,
        // the position, and then to the component.
        return ctx.OpLoad(ctx.F32[1], ctx.OpAccessChain(ctx.input_f32, Declared(ctx.gl_in, attr),
                                                        ctx.Def(index), ctx.u32_zero_value,
                                                        ctx.Constant(ctx.U32[1], comp)));
    case Attribute::FragCoord: {
        const Id coord = load(ctx.frag_coord);
        // Only x and y depend on the target's size; z and w are returned as loaded.
        return comp < 2 ? ScaleToSceneGrid(ctx, coord, comp) : coord;
    }
    case Attribute::BaryCoordNoPersp:
        return load(ctx.bary_coord_nopersp);
    case Attribute::BaryCoordNoPerspSample:
        return load(ctx.bary_coord_nopersp_sample);
    case Attribute::BaryCoordSmooth:
        return amd ? load(ctx.bary_coord_smooth) : ctx.OpCompositeExtract(ctx.F32[1], bary(), comp);
    case Attribute::BaryCoordSmoothCentroid:
        // The interpolation instruction takes a pointer to the input variable, not a loaded value,
        // so bary() cannot be used here.
        return amd ? load(ctx.bary_coord_smooth_centroid)
                   : ctx.OpCompositeExtract(
                         ctx.F32[1],
                         ctx.OpInterpolateAtCentroid(ctx.F32[3], Declared(ctx.bary_coord, attr)),
                         comp);
    case Attribute::BaryCoordSmoothSample:
        if (amd) {
            return load(ctx.bary_coord_smooth_sample);
        }
        // Evaluates the weights at the sample being shaded, so sample_index has to be declared
        // along with bary_coord.
        return ctx.OpCompositeExtract(
            ctx.F32[1],
            ctx.OpInterpolateAtSample(ctx.F32[3], Declared(ctx.bary_coord, attr),
                                      ctx.OpLoad(ctx.U32[1], Declared(ctx.sample_index, attr))),
            comp);
    // Components 0, 1 and 2 stand for i/w, j/w and 1/w. The AMD variable holds them directly;
    // otherwise they are rebuilt from the smooth weights and FragCoord.
    case Attribute::BaryCoordPullModel: {
        ASSERT_MSG(comp <= 2, "Invalid BaryCoordPullModel component {}", comp);
        if (amd) {
            return load(ctx.bary_coord_pull_model);
        }
        // FragCoord's fourth component is already 1/w, so multiplying by it divides by w. With i =
        // 0.25 and a component of 0.5, the result is 0.125.
        const Id w =
            LoadComponent(ctx, ctx.input_f32, ctx.F32[1], Declared(ctx.frag_coord, attr), 3);
        if (comp == 2) {
            return w;
        }
        return ctx.OpFMul(ctx.F32[1], ctx.OpCompositeExtract(ctx.F32[1], bary(), comp + 1), w);
    }
    case Attribute::TessellationEvaluationPointU:
        // Must be set before load runs, since U and V are told apart by the attribute and not by
        // the caller's comp.
        comp = 0;
        return load(ctx.tess_coord);
    case Attribute::TessellationEvaluationPointV:
        comp = 1;
        return load(ctx.tess_coord);
    default:
        UNREACHABLE_MSG("Read attribute {}", attr);
    }
}

// Both attributes are single booleans, hence the demand that comp be 0.
Id EmitGetAttributeU1(EmitContext& ctx, Attribute attr, u32 comp) {
    ASSERT(comp == 0);
    switch (attr) {
    case Attribute::IsFrontFace:
        return ctx.OpLoad(ctx.U1[1], Declared(ctx.front_facing, attr));
    case Attribute::IsHelperInvocation:
        return ctx.OpLoad(ctx.U1[1], Declared(ctx.helper_invocation, attr));
    default:
        UNREACHABLE_MSG("Unsupported U1 attribute {}", attr);
    }
}

// Scalar built-ins are loaded whole and ignore comp; the three-component compute ids are loaded as
// a vector and then extracted from.
Id EmitGetAttributeU32(EmitContext& ctx, Attribute attr, u32 comp) {
    const auto load = [&](Id variable) {
        return ctx.OpLoad(ctx.U32[1], Declared(variable, attr));
    };
    const auto extract = [&](Id variable) {
        return ctx.OpCompositeExtract(ctx.U32[1], ctx.OpLoad(ctx.U32[3], Declared(variable, attr)),
                                      comp);
    };
    const SwStage stage = ctx.info.sw_stage;
    switch (attr) {
    case Attribute::RenderTargetIndex:
        return load(ctx.output_layer);
    case Attribute::VertexId:
        return load(ctx.vertex_index);
    case Attribute::PrimitiveId:
        return load(ctx.primitive_id);
    case Attribute::InstanceId:
        return load(ctx.instance_id);
    case Attribute::SampleIndex:
        return load(ctx.sample_index);
    case Attribute::WorkgroupId:
        return extract(ctx.workgroup_id);
    case Attribute::WorkgroupIndex:
        // This id is already a computed value rather than a variable, so it is returned without a
        // load.
        return Declared(ctx.workgroup_index_id, attr);
    case Attribute::LocalInvocationId:
        return extract(ctx.local_invocation_id);
    case Attribute::LocalInvocationIndex:
        return load(ctx.local_invocation_index);
    case Attribute::InvocationId:
        ASSERT(stage == SwStage::Geometry || stage == SwStage::TessellationControl);
        return load(ctx.invocation_id);
    case Attribute::PatchVertices:
        ASSERT(stage == SwStage::TessellationControl);
        return load(ctx.patch_vertices);
    case Attribute::PackedHullInvocationInfo:
        ASSERT(stage == SwStage::TessellationControl);
        // A passthrough control shader gets a constant 0; otherwise the invocation id is placed
        // from bit 8 upwards, so invocation 3 reads as 0x300.
        if (ctx.runtime_info.sw.tcs.IsPassthrough()) {
            return ctx.u32_zero_value;
        }
        return ctx.OpShiftLeftLogical(ctx.U32[1], load(ctx.invocation_id),
                                      ctx.Constant(ctx.U32[1], 8U));
    case Attribute::SampleMask:
        // The sample mask built-in is an array of 32-bit words; word 0 covers samples 0 to 31.
        return LoadComponent(ctx, ctx.input_u32, ctx.U32[1], Declared(ctx.sample_mask_in, attr), 0);
    case Attribute::SubgroupLtMask:
        return LoadComponent(ctx, ctx.input_u32, ctx.U32[1], Declared(ctx.subgroup_lt_mask, attr),
                             comp);
    case Attribute::BaseVertex:
        return load(ctx.base_vertex);
    case Attribute::BaseInstance:
        return load(ctx.base_instance);
    default:
        UNREACHABLE_MSG("Read U32 attribute {}", attr);
    }
}

// The value arrives as an F32 id, and integer targets receive its bits through a bitcast. Colour
// outputs and params are recognised by range first; the switch handles the remaining built-ins.
void EmitSetAttribute(EmitContext& ctx, Attribute attr, Id value, u32 element) {
    const auto store_component = [&](Id pointer_type, Id variable, Id stored) {
        ctx.OpStore(ctx.OpAccessChain(pointer_type, Declared(variable, attr),
                                      ctx.Constant(ctx.U32[1], element)),
                    stored);
    };
    // Applies the bitcast that integer outputs need. A one-component output is a scalar variable
    // with nothing to index, so it is stored directly and element is ignored.
    const auto store_record = [&](const EmitContext::SpirvAttribute& record, Id stored) {
        Declared(record.id, attr);
        if (record.is_integer) {
            stored = ctx.OpBitcast(record.component_type, stored);
        }
        if (record.num_components == 1) {
            ctx.OpStore(record.id, stored);
        } else {
            store_component(record.pointer_type, record.id, stored);
        }
    };
    if (IR::IsMrt(attr)) {
        const u32 n = static_cast<u32>(attr) - static_cast<u32>(Attribute::RenderTarget0);
        // Alpha is never squared: the blend factor only scales colour.
        if (element < 3 && ctx.runtime_info.hw.fs.color_buffers[n].blend_self_scale) {
            // Multiplies the colour by itself, so 0.5 is written as 0.25. This has to come before
            // store_record, which may turn the value into integer bits.
            value = ctx.OpFMul(ctx.F32[1], value, value);
        }
        store_record(ctx.frag_outputs[n], value);
        return;
    }
    if (IR::IsParam(attr)) {
        const u32 n = static_cast<u32>(attr) - static_cast<u32>(Attribute::Param0);
        // In the Local stage the outputs form one array indexed by param and then component. It
        // holds floats throughout, so no bitcast is applied here.
        if (ctx.hw_stage == HwStage::Local) {
            const Id pointer_type = ctx.TypePointer(spv::StorageClass::Output, ctx.F32[1]);
            ctx.OpStore(ctx.OpAccessChain(pointer_type, Declared(ctx.output_attr_array, attr),
                                          ctx.Constant(ctx.U32[1], n),
                                          ctx.Constant(ctx.U32[1], element)),
                        value);
            return;
        }
        const EmitContext::SpirvAttribute& param = ctx.output_params[n];
        // Zero components marks a param that was never set up. Without this check it would fall
        // through to the indexed store in store_record.
        ASSERT_MSG(param.num_components != 0, "Attribute {} has no components", attr);
        store_record(param, value);
        return;
    }
    switch (attr) {
    case Attribute::Depth:
        ctx.OpStore(Declared(ctx.frag_depth, attr), value);
        return;
    case Attribute::Position0:
        store_component(ctx.output_f32, ctx.output_position, value);
        return;
    case Attribute::ClipDistance: {
        // Emulated distances travel in one four-component vector.
        const bool emulated = ctx.profile.needs_clip_distance_emulation &&
                              ctx.sw_stage == SwStage::Vertex && ctx.hw_stage == HwStage::Vertex;
        ASSERT_MSG(!emulated || element < 4, "Emulated clip distance {} has no component", element);
        store_component(ctx.output_f32, ctx.clip_distances, value);
        return;
    }
    case Attribute::CullDistance:
        store_component(ctx.output_f32, ctx.cull_distances, value);
        return;
    case Attribute::RenderTargetIndex:
        // The layer number travels as raw bits in the float, so it is reinterpreted; a numeric
        // conversion would change it.
        ctx.OpStore(Declared(ctx.output_layer, attr), ctx.OpBitcast(ctx.U32[1], value));
        return;
    case Attribute::ViewportIndex:
        ctx.OpStore(Declared(ctx.output_viewport_index, attr), ctx.OpBitcast(ctx.U32[1], value));
        return;
    case Attribute::PointSize:
        ctx.OpStore(Declared(ctx.output_point_size, attr), value);
        return;
    case Attribute::StencilRef:
        // Without the extension the write is dropped silently, and the shader still compiles.
        if (ctx.profile.supports_shader_stencil_export) {
            ctx.OpStore(Declared(ctx.stencil_ref, attr), ctx.OpBitcast(ctx.S32[1], value));
        }
        return;
    case Attribute::SampleMask:
        ctx.OpStore(
            ctx.OpAccessChain(ctx.output_u32, Declared(ctx.sample_mask, attr), ctx.u32_zero_value),
            ctx.OpBitcast(ctx.U32[1], value));
        return;
    default:
        UNREACHABLE_MSG("Write attribute {}", attr);
    }
}

// All three indices are emitted ids and may be computed at run time, in the order vertex,
// attribute, component. That is also why a failure here cannot name the attribute.
Id EmitGetTessGenericAttribute(EmitContext& ctx, Id vertex_index, Id attr_index, Id comp_index) {
    const Id pointer_type = ctx.TypePointer(spv::StorageClass::Input, ctx.F32[1]);
    ASSERT_MSG(Sirit::ValidId(ctx.input_attr_array), "No tessellation input array");
    return ctx.OpLoad(ctx.F32[1], ctx.OpAccessChain(pointer_type, ctx.input_attr_array,
                                                    vertex_index, attr_index, comp_index));
}

// Reads back from the Output array that EmitSetTcsGenericAttribute writes, so the vertex index may
// name another invocation's control point.
Id EmitReadTcsGenericOuputAttribute(EmitContext& ctx, Id vertex_index, Id attr_index,
                                    Id comp_index) {
    const Id pointer_type = ctx.TypePointer(spv::StorageClass::Output, ctx.F32[1]);
    ASSERT_MSG(Sirit::ValidId(ctx.output_attr_array), "No tessellation output array");
    return ctx.OpLoad(ctx.F32[1], ctx.OpAccessChain(pointer_type, ctx.output_attr_array,
                                                    vertex_index, attr_index, comp_index));
}

void EmitSetTcsGenericAttribute(EmitContext& ctx, Id value, Id attr_index, Id comp_index) {
    // An invocation writes only its own control point.
    const Id pointer_type = ctx.TypePointer(spv::StorageClass::Output, ctx.F32[1]);
    ASSERT_MSG(Sirit::ValidId(ctx.output_attr_array), "No tessellation output array");
    const Id invocation = ctx.OpLoad(ctx.U32[1], ctx.invocation_id);
    ctx.OpStore(
        ctx.OpAccessChain(pointer_type, ctx.output_attr_array, invocation, attr_index, comp_index),
        value);
}

namespace {

// Generic patch constants are numbered by component, four to a vector: component 13 lies in
// patches[3] at component 1. The caller picks pointer_type, because the same variables are outputs
// in the control stage and inputs in the evaluation stage.
Id GenericPatchPointer(EmitContext& ctx, IR::Patch patch, Id pointer_type) {
    const u32 component = IR::GenericPatchIndex(patch);
    const u32 index = component / 4;
    ASSERT_MSG(IR::IsGeneric(patch) && index < ctx.patches.size() &&
                   Sirit::ValidId(ctx.patches[index]),
               "Patch {} is not declared by this shader", patch);
    return ctx.OpAccessChain(pointer_type, ctx.patches[index],
                             ctx.Constant(ctx.U32[1], component % 4));
}

} // namespace

Id EmitGetPatch(EmitContext& ctx, IR::Patch patch) {
    // The control stage owns the patch constants as outputs and may read them back; elsewhere they
    // are inputs. A pointer of the wrong storage class would make the access chain invalid.
    const Id pointer_type =
        ctx.sw_stage == SwStage::TessellationControl ? ctx.output_f32 : ctx.input_f32;
    return ctx.OpLoad(ctx.F32[1], GenericPatchPointer(ctx, patch, pointer_type));
}

// Generic patches go to their vectors; the others handled here are the tessellation levels, which
// are separate arrays for the outer and inner factors.
void EmitSetPatch(EmitContext& ctx, IR::Patch patch, Id value) {
    if (IR::IsGeneric(patch)) {
        ctx.OpStore(GenericPatchPointer(ctx, patch, ctx.output_f32), value);
        return;
    }
    const u32 number = static_cast<u32>(patch);
    Id variable;
    u32 index;
    // These comparisons depend on the enum order: the outer levels come first, so their number is
    // already the array index, and the inner levels follow.
    if (patch <= IR::Patch::TessellationLodBottom) {
        variable = ctx.output_tess_level_outer;
        index = number;
    } else if (patch <= IR::Patch::TessellationLodInteriorV) {
        variable = ctx.output_tess_level_inner;
        // Rebased so that TessellationLodInteriorU lands on element 0 of the inner array.
        index = number - static_cast<u32>(IR::Patch::TessellationLodInteriorU);
    } else {
        UNREACHABLE_MSG("Patch {}", number);
    }
    ASSERT_MSG(Sirit::ValidId(variable), "Patch {} is not declared by this shader", patch);
    ctx.OpStore(ctx.OpAccessChain(ctx.output_f32, variable, ctx.Constant(ctx.U32[1], index)),
                value);
}

} // namespace Shader::Backend::SPIRV
