// The stage's interface variables: built-ins, guest attributes, per-patch
// values, colour outputs and the motion-vector interface.

#include <atomic>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/frontend/fetch_shader.h"

namespace Shader::Backend::SPIRV {

namespace {

using IR::Attribute;

// Declares the variables through which a stage talks to the fixed pipeline and to its neighbours,
// and records the types needed to reach the components of attributes declared one by one. The
// software stage picks the branch for inputs and outputs; for vertex shaders the hardware stage
// also decides how results are handed on. Stages are declared separately, so both sides must
// derive the same locations: slots are counted from strides, patch values follow them, and an
// emulated clip distance takes location 0 and moves the parameters up by one. An id left unset
// means the variable was not declared.
u32 NumVertices(AmdGpu::PrimitiveType type) {
    switch (type) {
    case AmdGpu::PrimitiveType::PointList:
        return 1;
    case AmdGpu::PrimitiveType::LineList:
    case AmdGpu::PrimitiveType::LineStrip:
        return 2;
    case AmdGpu::PrimitiveType::TriangleList:
    case AmdGpu::PrimitiveType::TriangleStrip:
    // A rectangle is given by three of its corners, so it counts like a triangle.
    case AmdGpu::PrimitiveType::RectList:
        return 3;
    case AmdGpu::PrimitiveType::AdjLineList:
        return 4;
    case AmdGpu::PrimitiveType::AdjTriangleList:
        return 6;
    // The result sizes the geometry stage's input arrays, so a primitive type without a known
    // count stops here instead of yielding a wrong size.
    default:
        UNREACHABLE();
    }
}

// Counts the four-component slots of 16 bytes that cover the stride, rounding up: 20 bytes need 2
// slots, and 0 bytes need none, which callers take as having no array to declare.
u32 AttributeSlots(u32 stride_bytes) {
    return (stride_bytes + 15) / 16;
}

// Guest attributes must stay clear of the motion-vector locations.
void CheckMotionLocation(u32 location) {
    ASSERT_MSG(location < MotionVectors::CurrentLocation,
               "Attribute location {} collides with the motion-vector locations", location);
}

} // namespace

// The variable has four components whatever the guest uses of them, which is why AttributeRecord
// can state a fixed count of 4. The class must be the one later passed to AttributeRecord, or the
// recorded component type will not match the variable.
Id EmitContext::AttributeVariable(AttributeClass attribute_class, spv::StorageClass storage_class,
                                  u32 location, std::string_view name) {
    const Id type = attribute_class == AttributeClass::Uint   ? U32[4]
                    : attribute_class == AttributeClass::Sint ? S32[4]
                                                              : F32[4];
    const Id id = DefineVariable(type, std::nullopt, storage_class);
    Decorate(id, spv::Decoration::Location, location);
    Name(id, name);
    return id;
}

EmitContext::SpirvAttribute EmitContext::AttributeRecord(Id id, spv::StorageClass storage_class,
                                                         AttributeClass attribute_class,
                                                         bool is_array) const {
    // Any storage class other than Input is treated as Output.
    const bool input = storage_class == spv::StorageClass::Input;
    // Clearing the record first leaves is_loaded false and the unused entries of the id union at
    // zero.
    SpirvAttribute record{};
    record.id = id;
    switch (attribute_class) {
    case AttributeClass::Float:
        // The pointer type is that of a single component, not of the whole vector, since it serves
        // access chains that go down to one component.
        record.pointer_type = input ? input_f32 : output_f32;
        record.component_type = F32[1];
        break;
    case AttributeClass::Uint:
        record.pointer_type = input ? input_u32 : output_u32;
        record.component_type = U32[1];
        break;
    case AttributeClass::Sint:
        record.pointer_type = input ? input_s32 : output_s32;
        record.component_type = S32[1];
        break;
    }
    record.num_components = 4;
    record.is_integer = attribute_class != AttributeClass::Float;
    record.is_array = is_array;
    return record;
}

// Only the pure integer formats give integer variables; every other format, normalized and scaled
// ones included, is read as float.
EmitContext::AttributeClass EmitContext::ClassOf(AmdGpu::NumberFormat num_format) {
    return num_format == AmdGpu::NumberFormat::Sint   ? AttributeClass::Sint
           : num_format == AmdGpu::NumberFormat::Uint ? AttributeClass::Uint
                                                      : AttributeClass::Float;
}

// One input per attribute the fetch subroutine loads, at its semantic; the
// V#'s number format, remapped as the hardware reads it, gives the class.
void EmitContext::DefineFetchedAttributes() {
    const std::optional<Gcn::FetchShaderData> fetch_data = Gcn::ParseFetchShader(info);
    // A shader without a fetch subroutine has no attributes to declare, which is not an error.
    if (!fetch_data) {
        return;
    }
    for (const Gcn::VertexAttribute& attribute : fetch_data->attributes) {
        // The semantic is both the location and the index into input_params, so it has to be
        // checked before either use.
        ASSERT_MSG(attribute.semantic < input_params.size(),
                   "Vertex attribute semantic {} is above 31", attribute.semantic);
        const AttributeClass attribute_class = ClassOf(attribute.GetSharp(info).GetNumberFmt());
        // The prefix only makes per-instance attributes recognisable in the module; the variable
        // is declared the same way in both cases.
        const std::string name =
            fmt::format("{}{}", attribute.instance_data != 0 ? "vs_instance_attr" : "vs_in_attr",
                        attribute.semantic);
        const Id id = AttributeVariable(attribute_class, spv::StorageClass::Input,
                                        attribute.semantic, name);
        input_params[attribute.semantic] =
            AttributeRecord(id, spv::StorageClass::Input, attribute_class);
    }
}

// The index is the guest's parameter number and the location the slot it is sent through. They
// differ by one when a clip distance occupies location 0, so emitters look up output_params by
// index and need not know of the shift.
Id EmitContext::OutputParam(u32 index, u32 location) {
    const Id id = AttributeVariable(AttributeClass::Float, spv::StorageClass::Output, location,
                                    fmt::format("out_attr{}", index));
    output_params[index] = AttributeRecord(id, spv::StorageClass::Output, AttributeClass::Float);
    return id;
}

void EmitContext::DefineInputs() {
    // Flat is an interpolation decoration: the other stages reject it.
    const bool fragment = sw_stage == SwStage::Fragment;
    if (info.uses_lane_id) {
        subgroup_local_invocation_id = DefineVariable(
            U32[1], spv::BuiltIn::SubgroupLocalInvocationId, spv::StorageClass::Input);
        // Vulkan requires integer inputs of a fragment shader to be flat, built-ins included.
        if (fragment) {
            Decorate(subgroup_local_invocation_id, spv::Decoration::Flat);
        }
    }
    if (info.loads.GetAny(Attribute::SubgroupLtMask)) {
        subgroup_lt_mask =
            DefineVariable(U32[4], spv::BuiltIn::SubgroupLtMask, spv::StorageClass::Input);
        if (fragment) {
            Decorate(subgroup_lt_mask, spv::Decoration::Flat);
        }
    }
    const auto input = [&](Id type, spv::BuiltIn builtin) {
        return DefineVariable(type, builtin, spv::StorageClass::Input);
    };
    switch (sw_stage) {
    case SwStage::Fragment:
        DefineFragmentInputs();
        break;
    case SwStage::Vertex:
        vertex_index = input(U32[1], spv::BuiltIn::VertexIndex);
        instance_id = input(U32[1], spv::BuiltIn::InstanceIndex);
        // The base values are declared only on demand, as Vulkan's VertexIndex and InstanceIndex
        // already include them.
        if (info.loads.GetAny(Attribute::BaseVertex)) {
            base_vertex = input(U32[1], spv::BuiltIn::BaseVertex);
        }
        if (info.loads.GetAny(Attribute::BaseInstance)) {
            base_instance = input(U32[1], spv::BuiltIn::BaseInstance);
        }
        DefineFetchedAttributes();
        break;
    case SwStage::TessellationControl: {
        invocation_id = input(U32[1], spv::BuiltIn::InvocationId);
        patch_vertices = input(U32[1], spv::BuiltIn::PatchVertices);
        primitive_id = input(U32[1], spv::BuiltIn::PrimitiveId);
        // The slot count comes from the stride of the stage before, whose outputs
        // DefineVertexOutputs declares as an array of slots from location 0. Both strides must
        // give the same count for the interfaces to match.
        const u32 n = AttributeSlots(runtime_info.sw.tcs.ls_stride);
        // SPIR-V has no arrays of length zero, so with an empty stride the variable is left out
        // and its id stays unset.
        if (n > 0) {
            const Id per_vertex = TypeArray(F32[4], Constant(U32[1], n));
            // The outer dimension is the control point and the inner one the attribute slot. It is
            // sized for 32 control points, whatever number the patch really has.
            const Id type = TypeArray(per_vertex, Constant(U32[1], 32U));
            input_attr_array = DefineVariable(type, std::nullopt, spv::StorageClass::Input);
            Decorate(input_attr_array, spv::Decoration::Location, 0U);
            Name(input_attr_array, "in_attrs");
        }
        break;
    }
    case SwStage::TessellationEval: {
        tess_coord = input(F32[3], spv::BuiltIn::TessCoord);
        primitive_id = input(U32[1], spv::BuiltIn::PrimitiveId);
        // This is the stride of the control points the preceding stage writes, so n equals the
        // slot count used in that stage's outputs. The patch locations below depend on that too.
        const u32 n = AttributeSlots(runtime_info.sw.tes.hs_output_cp_stride);
        if (n > 0) {
            const Id per_vertex = TypeArray(F32[4], Constant(U32[1], n));
            const Id type = TypeArray(per_vertex, Constant(U32[1], 32U));
            input_attr_array = DefineVariable(type, std::nullopt, spv::StorageClass::Input);
            Decorate(input_attr_array, spv::Decoration::Location, 0U);
            Name(input_attr_array, "in_attrs");
        }
        for (u32 p = 0; p < patches.size(); ++p) {
            // Each bit of uses_patches stands for one per-patch value, and an unused one leaves a
            // gap in the locations instead of moving the others down.
            if ((info.uses_patches >> p) & 1) {
                // Patch values start after the control-point slots: with n = 3, patch value 2 is
                // at location 5. The tessellation control outputs use the same sum, so a change
                // here must be made there as well.
                patches[p] = AttributeVariable(AttributeClass::Float, spv::StorageClass::Input,
                                               n + p, fmt::format("patch_in{}", p));
                Decorate(patches[p], spv::Decoration::Patch);
            }
        }
        break;
    }
    case SwStage::Geometry: {
        primitive_id = input(U32[1], spv::BuiltIn::PrimitiveId);
        const Id clip_array = TypeArray(F32[1], Constant(U32[1], 1U));
        // The members are tied to built-ins by decoration, so their order matters only to the
        // access chains that index them: 0 is the position, 1 the point size, 2 the clip
        // distances.
        const Id per_vertex = Name(TypeStruct(F32[4], F32[1], clip_array), "gl_PerVertex");
        MemberName(per_vertex, 0, "gl_Position");
        MemberName(per_vertex, 1, "gl_PointSize");
        MemberName(per_vertex, 2, "gl_ClipDistance");
        MemberDecorate(per_vertex, 0, spv::Decoration::BuiltIn, spv::BuiltIn::Position);
        MemberDecorate(per_vertex, 1, spv::Decoration::BuiltIn, spv::BuiltIn::PointSize);
        MemberDecorate(per_vertex, 2, spv::Decoration::BuiltIn, spv::BuiltIn::ClipDistance);
        Decorate(per_vertex, spv::Decoration::Block);
        const u32 num_vertices = NumVertices(runtime_info.hw.gs.in_primitive);
        const Id vertices = Constant(U32[1], num_vertices);
        // The inputs of a geometry shader are arrays over the vertices of the primitive, and the
        // length has to fit the input primitive.
        gl_in = DefineVariable(TypeArray(per_vertex, vertices), std::nullopt,
                               spv::StorageClass::Input);
        Name(gl_in, "gl_in");
        // One dword per component of four-component attributes, the first
        // being the position.
        const u32 quotient = runtime_info.hw.gs.in_vertex_data_size / 4;
        // A size of 12 gives 3 four-component values, of which 2 are attributes besides the
        // position. The guard keeps a size below 4 from wrapping to a huge count.
        const u32 num_attrs = quotient > 0 ? quotient - 1 : 0;
        ASSERT_MSG(num_attrs <= input_params.size(),
                   "Geometry input of {} attributes exceeds the {} supported", num_attrs,
                   input_params.size());
        const Id attribute_array = TypeArray(F32[4], vertices);
        for (u32 i = 0; i < num_attrs; ++i) {
            const Id id = DefineVariable(attribute_array, std::nullopt, spv::StorageClass::Input);
            Decorate(id, spv::Decoration::Location, i);
            Name(id, fmt::format("gs_in_attr{}", i));
            // Marked as an array because a vertex index comes before the component when it is
            // accessed.
            input_params[i] =
                AttributeRecord(id, spv::StorageClass::Input, AttributeClass::Float, true);
        }
        break;
    }
    case SwStage::Compute:
        // The workgroup index is computed from the workgroup id and the number of workgroups, so
        // loading the index alone still needs both inputs.
        if (info.loads.GetAny(Attribute::WorkgroupId) ||
            info.loads.GetAny(Attribute::WorkgroupIndex)) {
            workgroup_id = input(U32[3], spv::BuiltIn::WorkgroupId);
        }
        if (info.loads.GetAny(Attribute::WorkgroupIndex)) {
            num_workgroups_id = input(U32[3], spv::BuiltIn::NumWorkgroups);
        }
        if (info.loads.GetAny(Attribute::LocalInvocationId)) {
            local_invocation_id = input(U32[3], spv::BuiltIn::LocalInvocationId);
        }
        if (info.loads.GetAny(Attribute::LocalInvocationIndex)) {
            local_invocation_index = input(U32[1], spv::BuiltIn::LocalInvocationIndex);
        }
        break;
    default:
        break;
    }
}

// Two extensions can supply barycentrics. Where both are present the AMD one is preferred for the
// weights, and where neither is, the weight variables stay undeclared.
void EmitContext::DefineFragmentInputs() {
    const auto& fs = runtime_info.hw.fs;
    const bool amd = profile.supports_amd_shader_explicit_vertex_parameter;
    const bool khr = profile.supports_fragment_shader_barycentric;
    const auto loads = [&](Attribute attribute) { return info.loads.GetAny(attribute); };
    const auto input = [&](Id type, spv::BuiltIn builtin) {
        return DefineVariable(type, builtin, spv::StorageClass::Input);
    };
    // Besides a direct read, the fragment position is needed for motion vectors and when
    // pull-model weights have to be had without the AMD built-in.
    if (fs.motion_vectors || loads(Attribute::FragCoord) ||
        (loads(Attribute::BaryCoordPullModel) && !amd)) {
        frag_coord = input(F32[4], spv::BuiltIn::FragCoord);
    }
    if (loads(Attribute::IsFrontFace)) {
        front_facing = input(U1[1], spv::BuiltIn::FrontFacing);
    }
    if (loads(Attribute::RenderTargetIndex)) {
        // In a fragment shader the layer is an input, although it is kept in the member that the
        // other stages use for their output.
        output_layer = input(U32[1], spv::BuiltIn::Layer);
        Decorate(output_layer, spv::Decoration::Flat);
    }
    if (loads(Attribute::SampleIndex)) {
        sample_index = input(U32[1], spv::BuiltIn::SampleId);
        Decorate(sample_index, spv::Decoration::Flat);
    }
    if (loads(Attribute::IsHelperInvocation)) {
        helper_invocation = input(U1[1], spv::BuiltIn::HelperInvocation);
    }
    if (loads(Attribute::SampleMask)) {
        // The built-in is defined as an array of 32-bit words; one word covers up to 32 samples.
        sample_mask_in =
            input(TypeArray(U32[1], Constant(U32[1], 1U)), spv::BuiltIn::SampleMask);
    }

    // Several rows below share this one perspective-correct variable, so whichever comes first
    // declares it and the rest find it valid.
    const auto khr_bary = [&]() {
        if (!ValidId(bary_coord)) {
            bary_coord = input(F32[3], spv::BuiltIn::BaryCoordKHR);
            return true;
        }
        return false;
    };
    if (loads(Attribute::BaryCoordSmooth)) {
        if (amd) {
            // The AMD built-in delivers two weights and the KHR one three, so code that reads them
            // has to know which of the two was declared.
            bary_coord_smooth = input(F32[2], spv::BuiltIn::BaryCoordSmoothAMD);
        } else if (khr) {
            khr_bary();
        }
    }
    if (loads(Attribute::BaryCoordPullModel)) {
        if (amd) {
            bary_coord_pull_model = input(F32[3], spv::BuiltIn::BaryCoordPullModelAMD);
        } else if (khr) {
            khr_bary();
        }
    }
    if (loads(Attribute::BaryCoordSmoothCentroid)) {
        if (amd) {
            bary_coord_smooth_centroid = input(F32[2], spv::BuiltIn::BaryCoordSmoothCentroidAMD);
        } else if (khr) {
            khr_bary();
        }
    }
    if (loads(Attribute::BaryCoordSmoothSample)) {
        if (amd) {
            bary_coord_smooth_sample = input(F32[2], spv::BuiltIn::BaryCoordSmoothSampleAMD);
        } else if (khr) {
            // The per-sample weights interpolate at the sample id, whichever
            // row declared the weights.
            khr_bary();
            // The sample id may already exist because the guest reads it itself, and it must not
            // be declared a second time.
            if (!ValidId(sample_index)) {
                sample_index = input(U32[1], spv::BuiltIn::SampleId);
                Decorate(sample_index, spv::Decoration::Flat);
            }
        }
    }
    if (loads(Attribute::BaryCoordNoPersp)) {
        if (amd) {
            bary_coord_nopersp = input(F32[2], spv::BuiltIn::BaryCoordNoPerspAMD);
        } else if (khr) {
            bary_coord_nopersp = input(F32[3], spv::BuiltIn::BaryCoordNoPerspKHR);
        }
    }
    if (loads(Attribute::BaryCoordNoPerspSample)) {
        if (amd) {
            bary_coord_nopersp_sample = input(F32[2], spv::BuiltIn::BaryCoordNoPerspSampleAMD);
        } else if (khr) {
            bary_coord_nopersp_sample = input(F32[3], spv::BuiltIn::BaryCoordNoPerspKHR);
        }
    }

    ASSERT_MSG(fs.num_inputs <= fs.inputs.size(), "Fragment shader has {} inputs, at most {}",
               fs.num_inputs, fs.inputs.size());
    // An emulated clip distance occupies location 0 and one entry of num_inputs. With 5 inputs, 4
    // are guest attributes, each one location higher, and record 4 goes to the distance. The
    // second line guards against wrapping when there are no inputs.
    const u32 shift = fs.clip_distance_emulation ? 1 : 0;
    const u32 num_inputs = fs.num_inputs >= shift ? fs.num_inputs - shift : 0;
    for (u32 i = 0; i < num_inputs; ++i) {
        const auto& ps_input = fs.inputs[i];
        // Such an input takes a constant default, so no variable is declared and its record keeps
        // a zero id.
        if (ps_input.IsDefault() && !ps_input.is_flat) {
            continue;
        }
        const Info::Interpolation q = info.fs_interpolation[i];
        // The location follows param_index, the parameter the earlier stage exports, while the
        // record is stored under i, the number the shader reads. Two inputs may therefore differ
        // in both.
        const u32 location = ps_input.param_index + shift;
        if (fs.motion_vectors) {
            CheckMotionLocation(location);
        }
        Id id;
        bool is_array = false;
        if (q.primary == Qualifier::PerVertex && khr) {
            // Holds the attribute at each of the triangle's three vertices, without interpolation,
            // so an access needs a vertex index first.
            const Id type = TypeArray(F32[4], Constant(U32[1], 3U));
            id = DefineVariable(type, std::nullopt, spv::StorageClass::Input);
            Decorate(id, spv::Decoration::Location, location);
            Name(id, fmt::format("fs_in_attr{}_p", i));
            Decorate(id, amd ? spv::Decoration::ExplicitInterpAMD : spv::Decoration::PerVertexKHR);
            is_array = true;
        } else {
            id = AttributeVariable(AttributeClass::Float, spv::StorageClass::Input, location,
                                   fmt::format("fs_in_attr{}", i));
            switch (q.primary) {
            case Qualifier::Smooth:
                break;
            case Qualifier::PerVertex:
                if (amd) {
                    Decorate(id, spv::Decoration::ExplicitInterpAMD);
                } else {
                    // PerVertexKHR needs the barycentric capability the
                    // device lacks: the provoking vertex's value is the
                    // closest valid form.
                    static std::atomic_flag warned;
                    // The flag is static and atomic: the message appears once for the whole
                    // process, even when shaders are compiled on several threads.
                    if (!warned.test_and_set()) {
                        LOG_WARNING("Render.Recompiler",
                                    "Per-vertex inputs need fragment barycentrics, which the "
                                    "device lacks; they are read flat");
                    }
                    Decorate(id, spv::Decoration::Flat);
                }
                break;
            case Qualifier::Flat:
                Decorate(id, spv::Decoration::Flat);
                break;
            default:
                // Any primary qualifier not handled above ends here and is interpolated linearly
                // in screen space.
                Decorate(id, spv::Decoration::NoPerspective);
                break;
            }
        }
        // An auxiliary qualifier moves the point of interpolation and is added on top of the
        // primary one. Whatever is neither None nor Centroid counts as Sample.
        if (q.auxiliary != Qualifier::None) {
            Decorate(id, q.auxiliary == Qualifier::Centroid ? spv::Decoration::Centroid
                                                            : spv::Decoration::Sample);
        }
        input_params[i] =
            AttributeRecord(id, spv::StorageClass::Input, AttributeClass::Float, is_array);
    }
    if (shift == 1) {
        // Receives the vector that DefineVertexOutputs sends at location 0, and its record follows
        // the last guest input. Both sides must decide on emulation alike, or every parameter is
        // read one location off.
        const Id id = AttributeVariable(AttributeClass::Float, spv::StorageClass::Input, 0,
                                        fmt::format("cldist_attr{}", 0));
        input_params[num_inputs] =
            AttributeRecord(id, spv::StorageClass::Input, AttributeClass::Float);
    }
}

// Shared by the vertex, tessellation evaluation and geometry stages. The position is declared
// unconditionally, the other built-ins only when the shader stores them.
void EmitContext::DefineVertexBlock() {
    const auto output = [&](Id type, spv::BuiltIn builtin, std::optional<Id> init = {}) {
        return DefineVariable(type, builtin, spv::StorageClass::Output, init);
    };
    output_position = output(F32[4], spv::BuiltIn::Position);
    const Id distance_array = TypeArray(F32[1], Constant(U32[1], 8U));
    // The distances start at zero because the whole array of eight takes part once declared. An
    // element the shader never writes then stays at 0, which does not clip, while an undefined
    // value might.
    const Id zeros = ConstantComposite(distance_array, f32_zero_value, f32_zero_value,
                                       f32_zero_value, f32_zero_value, f32_zero_value,
                                       f32_zero_value, f32_zero_value, f32_zero_value);
    // With emulation the built-in is left out and DefineVertexOutputs fills clip_distances with an
    // ordinary four-component output instead. That method tests the same conditions, and the two
    // must stay in step so that the member is set exactly once.
    const bool emulated_clip = sw_stage == SwStage::Vertex && hw_stage == HwStage::Vertex &&
                               profile.needs_clip_distance_emulation;
    if (info.stores.GetAny(Attribute::ClipDistance) && !emulated_clip) {
        clip_distances = output(distance_array, spv::BuiltIn::ClipDistance, zeros);
    }
    if (info.stores.GetAny(Attribute::CullDistance)) {
        cull_distances = output(distance_array, spv::BuiltIn::CullDistance, zeros);
    }
    if (info.stores.GetAny(Attribute::PointSize)) {
        output_point_size = output(F32[1], spv::BuiltIn::PointSize);
    }
    if (info.stores.GetAny(Attribute::RenderTargetIndex)) {
        output_layer = output(U32[1], spv::BuiltIn::Layer);
    }
    if (info.stores.GetAny(Attribute::ViewportIndex)) {
        output_viewport_index = output(U32[1], spv::BuiltIn::ViewportIndex);
    }
}

void EmitContext::DefineOutputs() {
    switch (sw_stage) {
    case SwStage::Vertex:
        DefineVertexBlock();
        DefineVertexOutputs();
        break;
    case SwStage::TessellationControl: {
        if (info.stores_tess_level_outer) {
            // The built-in arrays have fixed sizes, 4 outer and 2 inner levels, even when the
            // patch type uses fewer of them.
            output_tess_level_outer = DefineVariable(TypeArray(F32[1], Constant(U32[1], 4U)),
                                                     spv::BuiltIn::TessLevelOuter,
                                                     spv::StorageClass::Output);
            Decorate(output_tess_level_outer, spv::Decoration::Patch);
        }
        if (info.stores_tess_level_inner) {
            output_tess_level_inner = DefineVariable(TypeArray(F32[1], Constant(U32[1], 2U)),
                                                     spv::BuiltIn::TessLevelInner,
                                                     spv::StorageClass::Output);
            Decorate(output_tess_level_inner, spv::Decoration::Patch);
        }
        // Must be the stride the evaluation stage counts its input slots from, since it also fixes
        // where the patch values begin.
        const u32 n = AttributeSlots(runtime_info.sw.tcs.hs_output_cp_stride);
        if (n > 0) {
            const Id per_vertex = TypeArray(F32[4], Constant(U32[1], n));
            const u32 points = runtime_info.sw.tcs.NumOutputControlPoints();
            // Unlike the input array, this one is sized by the real number of output control
            // points.
            const Id type = TypeArray(per_vertex, Constant(U32[1], points));
            output_attr_array = DefineVariable(type, std::nullopt, spv::StorageClass::Output);
            Decorate(output_attr_array, spv::Decoration::Location, 0U);
            Name(output_attr_array, "out_attrs");
        }
        for (u32 p = 0; p < patches.size(); ++p) {
            if ((info.uses_patches >> p) & 1) {
                // Uses the same location n + p as the evaluation stage's inputs. An unused patch
                // value keeps its location free, so the two sides agree without comparing their
                // masks.
                patches[p] = AttributeVariable(AttributeClass::Float, spv::StorageClass::Output,
                                               n + p, fmt::format("patch_out{}", p));
                Decorate(patches[p], spv::Decoration::Patch);
            }
        }
        break;
    }
    case SwStage::TessellationEval:
        DefineVertexBlock();
        for (u32 i = 0; i < output_params.size(); ++i) {
            // Only parameters the shader stores are declared, each at the location of its own
            // number.
            if (info.stores.GetAny(Attribute::Param0 + static_cast<int>(i))) {
                OutputParam(i, i);
            }
        }
        break;
    case SwStage::Geometry: {
        DefineVertexBlock();
        // The attribute count comes from the data gathered about the copy shader, not from the
        // stores of this shader, so all of the first num_attrs parameters are declared.
        const u32 num_attrs = info.gs_copy_data.num_attrs;
        ASSERT_MSG(num_attrs <= output_params.size(),
                   "Geometry output of {} attributes exceeds the {} supported", num_attrs,
                   output_params.size());
        for (u32 m = 0; m < num_attrs; ++m) {
            OutputParam(m, m);
        }
        break;
    }
    case SwStage::Fragment:
        DefineFragmentOutputs();
        break;
    case SwStage::Compute:
        break;
    default:
        UNREACHABLE();
    }
}

void EmitContext::DefineVertexOutputs() {
    // A vertex shader that feeds tessellation writes one array of slots, which the control stage
    // reads per control point. It returns early, since separate parameters would claim the same
    // locations from 0 up.
    if (hw_stage == HwStage::Local) {
        const u32 n = AttributeSlots(runtime_info.hw.ls.ls_stride);
        if (n > 0) {
            const Id type = TypeArray(F32[4], Constant(U32[1], n));
            output_attr_array = DefineVariable(type, std::nullopt, spv::StorageClass::Output);
            Decorate(output_attr_array, spv::Decoration::Location, 0U);
            Name(output_attr_array, "out_attrs");
        }
        return;
    }
    const bool on_vertex_stage = hw_stage == HwStage::Vertex;
    // The shift of the parameter locations, 1 when location 0 is needed for the emulated clip
    // distance. Parameter 3 then goes out at location 4, where the fragment stage looks for it.
    const u32 k = on_vertex_stage && profile.needs_clip_distance_emulation &&
                          info.stores.GetAny(Attribute::ClipDistance)
                      ? 1
                      : 0;
    const bool motion = on_vertex_stage && runtime_info.hw.vs.motion_vectors;
    for (u32 i = 0; i < output_params.size(); ++i) {
        if (info.stores.GetAny(Attribute::Param0 + static_cast<int>(i))) {
            if (motion) {
                // The check is made on the shifted location, because that is the one that could
                // reach the motion-vector slots.
                CheckMotionLocation(i + k);
            }
            OutputParam(i, i + k);
        }
    }
    if (motion) {
        // Both positions are sent at fixed locations, so the fragment stage finds them whatever
        // parameters the two shaders use.
        motion_out_cur = AttributeVariable(AttributeClass::Float, spv::StorageClass::Output,
                                           MotionVectors::CurrentLocation, "motion_cur");
        motion_out_prev = AttributeVariable(AttributeClass::Float, spv::StorageClass::Output,
                                            MotionVectors::PreviousLocation, "motion_prev");
    }
    if (k == 1) {
        // Location 0 is free here because the loop above has moved each parameter up by one. From
        // now on clip_distances names a float vector and not the built-in array.
        clip_distances = AttributeVariable(AttributeClass::Float, spv::StorageClass::Output, 0,
                                           fmt::format("cldist_attr{}", 0));
    }
}

void EmitContext::DefineFragmentOutputs() {
    const auto& fs = runtime_info.hw.fs;
    const auto output = [&](Id type, spv::BuiltIn builtin) {
        return DefineVariable(type, builtin, spv::StorageClass::Output);
    };
    if (info.stores.GetAny(Attribute::Depth)) {
        frag_depth = output(F32[1], spv::BuiltIn::FragDepth);
    }
    if (info.stores.GetAny(Attribute::SampleMask)) {
        sample_mask = output(TypeArray(U32[1], Constant(U32[1], 1U)), spv::BuiltIn::SampleMask);
    }
    // Without device support the id stays unset although the shader stores the value, so the
    // emitter of that store has to cope with a missing variable.
    if (info.stores.GetAny(Attribute::StencilRef) && profile.supports_shader_stencil_export) {
        stencil_ref = output(S32[1], spv::BuiltIn::FragStencilRefEXT);
    }
    u32 num_render_targets = 0;
    for (u32 r = 0; r < frag_outputs.size(); ++r) {
        if (!info.stores.GetAny(Attribute::RenderTarget0 + static_cast<int>(r))) {
            continue;
        }
        // The class follows the format of the bound colour buffer, since an integer attachment
        // needs an integer output of the same signedness.
        const AttributeClass attribute_class = ClassOf(fs.color_buffers[r].NumFormat());
        // With dual source blending both colours go to location 0 and are told apart by index:
        // target 1 becomes location 0, index 1. Otherwise the target number is the location.
        const u32 location = fs.dual_source_blending ? 0 : r;
        const Id id = AttributeVariable(attribute_class, spv::StorageClass::Output, location,
                                        fmt::format("frag_color{}", r));
        if (fs.dual_source_blending) {
            Decorate(id, spv::Decoration::Index, r);
        }
        frag_outputs[r] = AttributeRecord(id, spv::StorageClass::Output, attribute_class);
        ++num_render_targets;
    }
    // A zero id in the record means the shader does not write this target itself. If it does, the
    // guest's output keeps the location and no motion vector is declared.
    if (fs.motion_vectors && !ValidId(frag_outputs[MotionVectors::Output].id)) {
        motion_frag_out = AttributeVariable(AttributeClass::Float, spv::StorageClass::Output,
                                            MotionVectors::Output, "motion_vector");
        motion_in_cur = DefineVariable(F32[4], std::nullopt, spv::StorageClass::Input);
        // These locations are the ones DefineVertexOutputs writes, and CheckMotionLocation keeps
        // guest attributes below them.
        Decorate(motion_in_cur, spv::Decoration::Location, MotionVectors::CurrentLocation);
        motion_in_prev = DefineVariable(F32[4], std::nullopt, spv::StorageClass::Input);
        Decorate(motion_in_prev, spv::Decoration::Location, MotionVectors::PreviousLocation);
    }
    // The check comes after the loop because it needs the count of targets actually stored.
    ASSERT_MSG(!fs.dual_source_blending || num_render_targets <= 2,
               "Dual source blending enabled, there must be at most two MRT exports");
}

} // namespace Shader::Backend::SPIRV
