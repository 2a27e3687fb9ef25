// Image sampling, gathers, queries, reads and writes. Each emitter picks the
// texture (and sampler) its handle names, collects the optional image
// operands, appends the one image instruction and hands the IR a float
// vector (integer texels as bit patterns).


#include <boost/container/static_vector.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

namespace {

using TextureDefinition = EmitContext::TextureDefinition;

// Image operands in the order of their mask bits, as an instruction takes them.
class ImageOperands {
public:
    // The invalid second id marks an operand that takes a single word; Operands() leaves it out.
    void Add(spv::ImageOperandsMask bit, Id value) {
        entries.push_back({bit, value, Id{}});
    }
    // For operands of two ids, which must stay together in this order, as Grad needs dx before dy.
    void Add(spv::ImageOperandsMask bit, Id first, Id second) {
        entries.push_back({bit, first, second});
    }
    // Bias, Lod, Grad, ConstOffset, Offset, Sample: lowest bit first.
    spv::ImageOperandsMask Mask() const {
        auto mask = spv::ImageOperandsMask::MaskNone;
        // Combining the bits does not depend on the order of the entries, so callers may evaluate
        // Mask() and Operands() in either order within one argument list.
        for (const Entry& entry : entries) {
            mask = mask | entry.bit;
        }
        return mask;
    }
    std::span<const Id> Operands() {
        // SPIR-V expects the ids in ascending order of their mask bits, whatever order they were
        // added in. With Lod (2) and ConstOffset (8) the level comes first.
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return static_cast<u32>(a.bit) < static_cast<u32>(b.bit);
        });
        // The list is rebuilt on each call, so calling it again, as the per-level writes do, does
        // not append duplicates. The returned span points into this object and lasts until the
        // next call or the object's end.
        ids.clear();
        for (const Entry& entry : entries) {
            ids.push_back(entry.first);
            if (Sirit::ValidId(entry.second)) {
                ids.push_back(entry.second);
            }
        }
        return {ids.data(), ids.size()};
    }

private:
    struct Entry {
        spv::ImageOperandsMask bit;
        Id first;
        Id second;
    };
    // Room for eight operands, and below for eight ids; a Grad entry takes two of the latter.
    boost::container::static_vector<Entry, 8> entries;
    boost::container::static_vector<Id, 8> ids;
};

// Immediate offsets become ConstOffset; a computed one is an Offset, which
// only gathers may take (the samples move their coordinates instead).
void AddOffset(EmitContext& ctx, ImageOperands& operands, const IR::Value& offset) {
    if (offset.IsEmpty()) {
        return;
    }
    // A lone immediate is a one-component offset. It is reinterpreted as signed, so 0xFFFFFFFF
    // moves by -1 texel.
    if (offset.IsImmediate()) {
        operands.Add(spv::ImageOperandsMask::ConstOffset,
                     ctx.Constant(ctx.S32[1], static_cast<s32>(offset.U32())));
        return;
    }
    const IR::Inst* const inst = offset.Inst();
    const IR::Opcode op = inst->GetOpcode();
    // A vector offset is constant only if it is built directly from immediates, since ConstOffset
    // must be a constant instruction. Any other producer, even one with immediate arguments,
    // counts as computed.
    const bool constructs =
        op == IR::Opcode::CompositeConstructU32x2 || op == IR::Opcode::CompositeConstructU32x3;
    bool all_immediate = constructs;
    for (size_t arg = 0; constructs && arg < inst->NumArgs(); ++arg) {
        all_immediate &= inst->Arg(arg).IsImmediate();
    }
    if (all_immediate) {
        const u32 count = static_cast<u32>(inst->NumArgs());
        boost::container::static_vector<Id, 3> components;
        for (u32 arg = 0; arg < count; ++arg) {
            components.push_back(ctx.Constant(ctx.S32[1], static_cast<s32>(inst->Arg(arg).U32())));
        }
        // The vector type follows the number of components, 2 or 3, which has to match the
        // dimensions of the image without its layer.
        operands.Add(
            spv::ImageOperandsMask::ConstOffset,
            ctx.ConstantComposite(ctx.S32[count], std::span<const Id>(components.data(), count)));
        return;
    }
    // Samples do not get here: SampleCoordinates passes on just the offsets that IsRuntimeOffset
    // rejects, and those are all handled above.
    operands.Add(spv::ImageOperandsMask::Offset, ctx.Def(offset));
}

const TextureDefinition& Texture(EmitContext& ctx, u32 handle) {
    // The handle packs two indices: the image in the low 16 bits and the sampler in the high 16.
    // 0x00020005 means image 5 with sampler 2.
    const u32 index = handle & 0xFFFF;
    ASSERT_MSG(index < ctx.images.size(), "Image binding {} out of range", index);
    return ctx.images[index];
}

// A new load of the image, its sampler and their pairing for every instruction.
Id SampledImage(EmitContext& ctx, u32 handle) {
    const TextureDefinition& texture = Texture(ctx, handle);
    const u32 sampler_index = handle >> 16;
    ASSERT_MSG(sampler_index < ctx.samplers.size(), "Sampler {} out of range", sampler_index);
    const Id image = ctx.OpLoad(texture.image_type, texture.id);
    const Id sampler = ctx.OpLoad(ctx.sampler_type, ctx.samplers[sampler_index]);
    // SPIR-V requires the combined value to be used in the block that creates it, so it cannot be
    // kept and shared between instructions that may sit in different blocks.
    return ctx.OpSampledImage(texture.sampled_type, image, sampler);
}

// Integer texels reach the IR as the float vector of their bits.
Id AsFloat(EmitContext& ctx, const TextureDefinition& texture, Id texel, u32 count = 4) {
    // This reinterprets and does not convert: the integer 1 becomes the float whose bits are
    // 0x00000001, not 1.0. `count` must match the texel's component count.
    return texture.is_integer ? ctx.OpBitcast(ctx.F32[count], texel) : texel;
}

// A depth comparison yields one scalar, while the IR expects four components, so 0.75 becomes
// (0.75, 0, 0, 0).
Id DepthResult(EmitContext& ctx, const TextureDefinition& texture, Id texel) {
    return ctx.OpCompositeConstruct(ctx.F32[4], AsFloat(ctx, texture, texel, 1), ctx.f32_zero_value,
                                    ctx.f32_zero_value, ctx.f32_zero_value);
}

// Runs `body` on the image of mip level `level` of a storage image bound as
// one image per level, testing each level in turn: a run-time index into
// the array would need shaderStorageImageArrayDynamicIndexing, which not
// every device has. A level past the last one matches none and leaves
// `initial` as the result. With a result type the body's value is returned.
Id ForEachFallbackLevel(EmitContext& ctx, const TextureDefinition& texture, Id level,
                        u32 num_levels, const std::function<Id(Id image)>& body,
                        Id result_type = {}, Id initial = {}) {
    // The pointer type names one image, not the array, because the access chain below selects a
    // single element.
    const Id pointer_type = ctx.TypePointer(spv::StorageClass::UniformConstant, texture.image_type);
    Id result = initial;
    for (u32 l = 0; l < num_levels; ++l) {
        const Id is_level = ctx.OpIEqual(ctx.U1[1], level, ctx.Constant(ctx.U32[1], l));
        // Each selection takes the previous result as its value for the untaken path, so the one
        // match is carried to the end. For level 2 of 4, the tests for 0 and 1 pass on `initial`,
        // the test for 2 replaces it, and the test for 3 keeps it.
        result = ctx.Selection(
            is_level,
            [&] {
                // The index is a constant of this iteration, which is what avoids dynamic
                // indexing.
                const Id pointer =
                    ctx.OpAccessChain(pointer_type, texture.id, ctx.Constant(ctx.U32[1], l));
                return body(ctx.OpLoad(texture.image_type, pointer));
            },
            {}, result_type, result);
    }
    return result;
}

// The image variable, or the first level of one bound as an image per level.
Id FirstLevel(EmitContext& ctx, const TextureDefinition& texture) {
    // Outside this mode the variable is the image itself and can be loaded directly. In it the
    // variable is an array, so element 0 has to be addressed first.
    if (texture.mip_fallback_mode != MipStorageFallbackMode::DynamicIndex) {
        return texture.id;
    }
    return ctx.OpAccessChain(
        ctx.TypePointer(spv::StorageClass::UniformConstant, texture.image_type), texture.id,
        ctx.u32_zero_value);
}

// Decides between a constant offset operand and moved coordinates. It must agree with AddOffset on
// what is constant: if it called a computed offset constant, a sample would receive the Offset
// operand.
bool IsRuntimeOffset(const IR::Value& offset) {
    if (offset.IsEmpty() || offset.IsImmediate()) {
        return false;
    }
    const IR::Inst* const inst = offset.Inst();
    for (size_t arg = 0; arg < inst->NumArgs(); ++arg) {
        if (!inst->Arg(arg).IsImmediate()) {
            return true;
        }
    }
    return inst->GetOpcode() != IR::Opcode::CompositeConstructU32x2 &&
           inst->GetOpcode() != IR::Opcode::CompositeConstructU32x3;
}

// A sample may take only a constant texel offset: a computed one moves the
// coordinates by that many texels of the level read instead (`level`, a
// float; level 0 when it is not given, as for gradients). Offsets exist
// only for 1D, 2D and 3D views, with or without layers.
Id SampleCoordinates(EmitContext& ctx, u32 handle, Id coords, const IR::Value& offset,
                     ImageOperands& operands, Id level) {
    // Missing and constant offsets leave the coordinates alone; AddOffset adds the operand, if
    // there is one. Callers must therefore run this before they read the mask and operands.
    if (!IsRuntimeOffset(offset)) {
        AddOffset(ctx, operands, offset);
        return coords;
    }
    const TextureDefinition& texture = Texture(ctx, handle);
    const IR::Type offset_type = offset.Type();
    // The offset's own type gives the number of dimensions to move; a layer is not among them.
    const u32 count = offset_type == IR::Type::U32x3 ? 3 : offset_type == IR::Type::U32x2 ? 2 : 1;
    const bool is_array = texture.view_type == AmdGpu::ImageType::Color1DArray ||
                          texture.view_type == AmdGpu::ImageType::Color2DArray;
    const Id image = ctx.OpLoad(texture.image_type, texture.id);
    // The level is clamped at 0 before the conversion, as a negative float has no defined unsigned
    // result. The fraction is dropped, so 2.7 measures level 2.
    const Id level_index =
        Sirit::ValidId(level)
            ? ctx.OpConvertFToU(ctx.U32[1], ctx.OpFMax(ctx.F32[1], level, ctx.f32_zero_value))
            : ctx.u32_zero_value;
    // For an array view the size has the layer count as an extra last component, which has to be
    // requested and is then removed.
    Id size = ctx.OpImageQuerySizeLod(ctx.U32[count + (is_array ? 1 : 0)], image, level_index);
    if (is_array) {
        size = count == 1 ? ctx.OpCompositeExtract(ctx.U32[1], size, 0U)
                          : ctx.OpVectorShuffle(ctx.U32[2], size, size, 0U, 1U);
    }
    // Coordinates are normalized, so a texel distance becomes a fraction of the level's size: 3
    // texels on a width of 256 add 0.01171875. The offset is read as signed, so it can move
    // backwards.
    Id delta = ctx.OpFDiv(ctx.F32[count], ctx.OpConvertSToF(ctx.F32[count], ctx.Def(offset)),
                          ctx.OpConvertUToF(ctx.F32[count], size));
    if (is_array) {
        // The layer index is not normalized and must not move, so its share of the delta is 0.
        // This also gives the delta as many components as the coordinates.
        delta = ctx.OpCompositeConstruct(ctx.F32[count + 1], delta, ctx.f32_zero_value);
    }
    return ctx.OpFAdd(ctx.F32[count + (is_array ? 1 : 0)], coords, delta);
}

// The level an implicit-level sample reads, for moving its coordinates.
Id ImplicitLevel(EmitContext& ctx, u32 handle, Id coords, const IR::Value& offset) {
    // SampleCoordinates ignores the level in this case, so the query is left out altogether.
    if (!IsRuntimeOffset(offset)) {
        return Id{};
    }
    // The query uses the coordinates before they are moved. Component 0 is the level that would be
    // accessed, which is the one whose size matters.
    return ctx.OpCompositeExtract(
        ctx.F32[1], ctx.OpImageQueryLod(ctx.F32[2], SampledImage(ctx, handle), coords), 0U);
}

u32 FallbackLevels(EmitContext& ctx, u32 handle) {
    // Indexes the info's image list with the same low 16 bits as Texture(), so both lists must
    // keep the same order. The callers have already passed the handle through Texture() and its
    // range check.
    return ctx.info.images[handle & 0xFFFF].NumBindings(ctx.info);
}

} // namespace

// The bias is optional and arrives as an invalid id when the guest gives none. The texel is
// fetched in the image's own component type, and integer texels are bit-cast at the end.
Id EmitImageSampleImplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id bias,
                              const IR::Value& offset) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    if (Sirit::ValidId(bias)) {
        operands.Add(spv::ImageOperandsMask::Bias, bias);
    }
    // Both calls see the original coordinates, since the assignment happens after they return.
    coords = SampleCoordinates(ctx, handle, coords, offset, operands,
                               ImplicitLevel(ctx, handle, coords, offset));
    const Id texel =
        ctx.OpImageSampleImplicitLod((*texture.data_types)[4], SampledImage(ctx, handle), coords,
                                     operands.Mask(), operands.Operands());
    return AsFloat(ctx, texture, texel);
}

Id EmitImageSampleExplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod,
                              const IR::Value& offset) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    operands.Add(spv::ImageOperandsMask::Lod, lod);
    // The same level goes to the sample and to the offset computation, so a computed offset is
    // scaled by the size of the level that is read.
    coords = SampleCoordinates(ctx, handle, coords, offset, operands, lod);
    const Id texel =
        ctx.OpImageSampleExplicitLod((*texture.data_types)[4], SampledImage(ctx, handle), coords,
                                     operands.Mask(), operands.Operands());
    return AsFloat(ctx, texture, texel);
}

Id EmitImageSampleDrefImplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id dref,
                                  Id bias, const IR::Value& offset) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    if (Sirit::ValidId(bias)) {
        operands.Add(spv::ImageOperandsMask::Bias, bias);
    }
    coords = SampleCoordinates(ctx, handle, coords, offset, operands,
                               ImplicitLevel(ctx, handle, coords, offset));
    // Depth comparisons return a scalar, hence the one-component type and DepthResult instead of
    // AsFloat.
    const Id texel =
        ctx.OpImageSampleDrefImplicitLod((*texture.data_types)[1], SampledImage(ctx, handle),
                                         coords, dref, operands.Mask(), operands.Operands());
    return DepthResult(ctx, texture, texel);
}

// Combines the explicit level, used for both the operand and a computed offset, with the scalar
// comparison result.
Id EmitImageSampleDrefExplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id dref,
                                  Id lod, const IR::Value& offset) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    operands.Add(spv::ImageOperandsMask::Lod, lod);
    coords = SampleCoordinates(ctx, handle, coords, offset, operands, lod);
    const Id texel =
        ctx.OpImageSampleDrefExplicitLod((*texture.data_types)[1], SampledImage(ctx, handle),
                                         coords, dref, operands.Mask(), operands.Operands());
    return DepthResult(ctx, texture, texel);
}

// The last parameter is unused, but the dispatch fills parameters by position from the
// instruction's operands.
Id EmitImageGradient(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id derivatives_dx,
                     Id derivatives_dy, const IR::Value& offset, const IR::Value&) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    if (Sirit::ValidId(derivatives_dx) && Sirit::ValidId(derivatives_dy)) {
        operands.Add(spv::ImageOperandsMask::Grad, derivatives_dx, derivatives_dy);
    }
    // Gradients name no level, so the invalid id makes a computed offset count in texels of level
    // 0.
    coords = SampleCoordinates(ctx, handle, coords, offset, operands, Id{});
    const Id texel =
        ctx.OpImageSampleExplicitLod((*texture.data_types)[4], SampledImage(ctx, handle), coords,
                                     operands.Mask(), operands.Operands());
    return AsFloat(ctx, texture, texel);
}

Id EmitImageGather(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords,
                   const IR::Value& offset) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    // Gathers accept a computed offset as an operand, so the coordinates are passed unchanged.
    AddOffset(ctx, operands, offset);
    // The gathered channel is stored in the instruction's flags rather than among its operands,
    // which is why this emitter needs the instruction.
    const u32 component = inst->Flags<IR::TextureInstInfo>().gather_comp;
    const Id texel = ctx.OpImageGather((*texture.data_types)[4], SampledImage(ctx, handle), coords,
                                       ctx.Constant(ctx.U32[1], component), operands.Mask(),
                                       operands.Operands());
    return AsFloat(ctx, texture, texel);
}

Id EmitImageGatherDref(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, const IR::Value& offset,
                       Id dref) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    AddOffset(ctx, operands, offset);
    // A comparing gather returns four results, one for each texel of the footprint, so the full
    // vector is kept and no channel is selected.
    const Id texel = ctx.OpImageDrefGather((*texture.data_types)[4], SampledImage(ctx, handle),
                                           coords, dref, operands.Mask(), operands.Operands());
    return AsFloat(ctx, texture, texel);
}

// Components 0 and 1: the level that would be accessed and the computed one.
Id EmitImageQueryLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords) {
    return ctx.OpImageQueryLod(ctx.F32[2], SampledImage(ctx, handle), coords);
}

Id EmitImageQueryDimensions(EmitContext& ctx, IR::Inst*, u32 handle, Id lod, bool has_mips) {
    const TextureDefinition& texture = Texture(ctx, handle);
    const Id image = ctx.OpLoad(texture.image_type, texture.id);
    const bool is_msaa = texture.view_type == AmdGpu::ImageType::Color2DMsaa ||
                         texture.view_type == AmdGpu::ImageType::Color2DMsaaArray;
    // The size query with a level is valid only for sampled, single-sampled images; storage and
    // multisampled ones need the query without it, and `lod` is then ignored.
    const bool uses_lod = !texture.is_storage && !is_msaa;
    const auto size = [&](u32 count) {
        return uses_lod ? ctx.OpImageQuerySizeLod(ctx.U32[count], image, lod)
                        : ctx.OpImageQuerySize(ctx.U32[count], image);
    };
    // A multisampled image has one level.
    const Id mips = !has_mips ? ctx.u32_zero_value
                    : is_msaa ? ctx.u32_one_value
                              : ctx.OpImageQueryLevels(ctx.U32[1], image);
    const Id zero = ctx.u32_zero_value;
    // The extents, including a layer count, fill the first components, zeros pad the gap and the
    // level count is always last. A 512x256 2D image with 10 levels gives (512, 256, 0, 10); a 1D
    // array of width 512 with 6 layers gives (512, 6, 0, levels).
    switch (texture.view_type) {
    case AmdGpu::ImageType::Color1D:
        return ctx.OpCompositeConstruct(ctx.U32[4], size(1), zero, zero, mips);
    case AmdGpu::ImageType::Color2D:
    case AmdGpu::ImageType::Color1DArray:
    case AmdGpu::ImageType::Color2DMsaa:
        return ctx.OpCompositeConstruct(ctx.U32[4], size(2), zero, mips);
    case AmdGpu::ImageType::Color3D:
    case AmdGpu::ImageType::Color2DArray:
    case AmdGpu::ImageType::Color2DMsaaArray:
        return ctx.OpCompositeConstruct(ctx.U32[4], size(3), mips);
    default:
        UNREACHABLE_MSG("Dimensions of an image of view type {}",
                        static_cast<u32>(texture.view_type));
    }
}

Id EmitImageRead(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod, Id ms) {
    const TextureDefinition& texture = Texture(ctx, handle);
    const Id result_type = (*texture.data_types)[4];
    ImageOperands operands;
    if (texture.is_storage) {
        const bool fallback = texture.mip_fallback_mode == MipStorageFallbackMode::DynamicIndex;
        // Without device support a storage image read cannot carry a Lod operand, so the level has
        // to be picked by choosing among images bound one per level.
        if (Sirit::ValidId(lod) && !ctx.profile.supports_image_load_store_lod) {
            if (fallback) {
                // Texels past the last level read 0.
                const Id zero = ctx.Constant((*texture.data_types)[1], 0U);
                const Id texel = ForEachFallbackLevel(
                    ctx, texture, lod, FallbackLevels(ctx, handle),
                    [&](Id image) {
                        return ctx.OpImageRead(result_type, image, coords, operands.Mask(),
                                               operands.Operands());
                    },
                    result_type, ctx.ConstantComposite(result_type, zero, zero, zero, zero));
                return AsFloat(ctx, texture, texel);
            }
            // Reading the bound level instead would give another level's texels.
            UNREACHABLE_MSG("IMAGE_LOAD_MIP of a storage image bound without its levels");
        } else if (Sirit::ValidId(lod)) {
            operands.Add(spv::ImageOperandsMask::Lod, lod);
        }
        // Reached with no level or with one given as an operand. An image bound as one per level
        // then reads its level 0.
        const Id image = ctx.OpLoad(texture.image_type, FirstLevel(ctx, texture));
        return AsFloat(
            ctx, texture,
            ctx.OpImageRead(result_type, image, coords, operands.Mask(), operands.Operands()));
    }
    const Id image = ctx.OpLoad(texture.image_type, texture.id);
    if (texture.view_type == AmdGpu::ImageType::Color2DMsaa) {
        if (Sirit::ValidId(ms)) {
            // Sample numbers past the image's count wrap, as the guest's do.
            const Id samples = ctx.OpImageQuerySamples(ctx.U32[1], image);
            // Sample 5 of a 4-sample image reads sample 1.
            operands.Add(spv::ImageOperandsMask::Sample, ctx.OpUMod(ctx.U32[1], ms, samples));
        }
    } else {
        if (Sirit::ValidId(ms)) {
            // Sample is not an operand of a single-sampled fetch: leave it out.
            LOG_ERROR("Render.Recompiler", "image is not MS but ms operand is provided");
        }
        // Only single-sampled fetches take a level; a multisampled image has no others to choose
        // from.
        if (Sirit::ValidId(lod)) {
            operands.Add(spv::ImageOperandsMask::Lod, lod);
        }
    }
    return AsFloat(
        ctx, texture,
        ctx.OpImageFetch(result_type, image, coords, operands.Mask(), operands.Operands()));
}

void EmitImageWrite(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod, Id ms, Id color) {
    const TextureDefinition& texture = Texture(ctx, handle);
    // The reverse of AsFloat: the IR supplies integer texels as float bits, and the image needs
    // its own integer type back.
    const Id texel = texture.is_integer ? ctx.OpBitcast((*texture.data_types)[4], color) : color;
    ImageOperands operands;
    // When this is set the level is left out of the operands, because each image tried below
    // already stands for one level.
    const bool fallback = Sirit::ValidId(lod) && !ctx.profile.supports_image_load_store_lod;
    if (Sirit::ValidId(lod) && !fallback) {
        operands.Add(spv::ImageOperandsMask::Lod, lod);
    }
    if (Sirit::ValidId(ms)) {
        operands.Add(spv::ImageOperandsMask::Sample, ms);
    }
    if (fallback) {
        LOG_WARNING("Render", "Fallback for ImageWrite with LOD");
        // The loop indexes the variable as an array of levels, which holds only in this mode.
        ASSERT(texture.mip_fallback_mode == MipStorageFallbackMode::DynamicIndex);
        // Without a result type the selections only guard the write, so the body returns an
        // invalid id. A level past the last one writes nothing.
        ForEachFallbackLevel(ctx, texture, lod, FallbackLevels(ctx, handle), [&](Id image) {
            ctx.OpImageWrite(image, coords, texel, operands.Mask(), operands.Operands());
            return Id{};
        });
        return;
    }
    // With no level given, an image bound as one per level is written at level 0.
    const Id image = ctx.OpLoad(texture.image_type, FirstLevel(ctx, texture));
    ctx.OpImageWrite(image, coords, texel, operands.Mask(), operands.Operands());
}

Id EmitCubeFaceIndex(EmitContext& ctx, IR::Inst*, Id cube_coords) {
    if (!ctx.profile.supports_native_cube_calc) {
        UNREACHABLE_MSG("SPIR-V Instruction");
    }
    // The instruction belongs to an AMD extension, hence the profile check before it. It returns
    // the face number as a float, not an integer.
    return ctx.OpCubeFaceIndexAMD(ctx.F32[1], cube_coords);
}

} // namespace Shader::Backend::SPIRV
