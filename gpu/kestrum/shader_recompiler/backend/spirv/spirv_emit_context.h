#pragma once

// The SPIR-V module of one shader stage while it is emitted: every type,
// constant, interface variable, resource and helper function the emitters
// refer to is declared by the constructor, in a fixed order that also fixes
// the binding numbers handed to the pipeline layout.

#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <boost/container/small_vector.hpp>
#include <sirit/sirit.h>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/resource.h"

namespace Shader::Backend::SPIRV {

using Sirit::Id;

// Type ids by component count: [1] is the scalar, [2]..[4] the vectors.
struct VectorIds {
    [[nodiscard]] Id& operator[](u32 count) {
        return ids[count - 1];
    }
    [[nodiscard]] const Id& operator[](u32 count) const {
        return ids[count - 1];
    }
    std::array<Id, 4> ids;
};

// Members of the push-constant block "AuxData", in declaration order.
enum PushMember : u32 {
    PushXOffset = 0,
    PushYOffset = 1,
    PushXScale = 2,
    PushYScale = 3,
    PushUdRegs0 = 4,
    PushBufOffsets0 = 8,
    PushMotionParam = 11,
    PushSceneSize = 12,
};

class EmitContext final : public Sirit::Module {
public:
    explicit EmitContext(const Profile& profile, const RuntimeInfo& runtime_info, Info& info,
                         Bindings& binding);
    ~EmitContext();

    // The id of an IR operand: an instruction's recorded definition or a
    // constant made from an immediate.
    Id Def(const IR::Value& value);

    Id DefineVariable(Id type, std::optional<spv::BuiltIn> builtin,
                      spv::StorageClass storage_class,
                      std::optional<Id> initializer = std::nullopt);

    // Places a label in the function being written and makes it the block
    // that is being filled. Every label of the body is opened through here.
    Id OpenLabel(Id label);
    Id OpenLabel() {
        return OpenLabel(OpLabel());
    }

    // A selection construct on `condition`: `then_body` fills its own block,
    // `else_body` (when given) another; the merge block is left open. Every
    // label goes through OpenLabel, so phis after it name the last one. With
    // a result type the bodies' values meet in a phi there; a missing else
    // arm contributes `else_value`.
    Id Selection(Id condition, const std::function<Id()>& then_body,
                 const std::function<Id()>& else_body = {}, Id result_type = {},
                 Id else_value = {});

    // The shared-memory element of `width` bytes (2, 4 or 8) holding byte
    // `byte_offset`. Shared memory lies outside robust buffer access, so the
    // index is clamped into the array and `in_range` tells whether it was
    // inside: the guest's LDS range check reads 0 and drops writes past it.
    struct SharedElement {
        Id pointer;
        Id in_range;
    };
    SharedElement SharedMemoryElement(u32 width, Id byte_offset);

    // The subgroup invocation id, declared on first use.
    Id SubgroupLocalInvocationId();

    void DefineBufferProperties();
    void DefineAmdPerVertexAttribs();
    void DefineWorkgroupIndex();
    Id EmitFlatbufferLoad(Id offset);

    enum class PointerType : u32 { U8, U16, U32, F32, U64, F64, NumAlias };
    enum class PointerSize : u32 { B8, B16, B32, B64, NumClass };

    struct BufferSpv {
        Id id;
        Id pointer_type;
    };

    struct BufferDefinition {
        u32 binding;
        BufferType buffer_type;
        std::array<Id, static_cast<size_t>(PointerSize::NumClass)> offsets{};
        std::array<BufferSpv, static_cast<size_t>(PointerType::NumAlias)> aliases{};

        [[nodiscard]] const BufferSpv& operator[](PointerType alias) const {
            return aliases[static_cast<size_t>(alias)];
        }
        [[nodiscard]] BufferSpv& operator[](PointerType alias) {
            return aliases[static_cast<size_t>(alias)];
        }
        [[nodiscard]] Id Offset(PointerSize size) const {
            return offsets[static_cast<size_t>(size)];
        }
    };

    struct TextureDefinition {
        const VectorIds* data_types;
        Id id;
        Id sampled_type;
        Id image_type;
        AmdGpu::ImageType view_type;
        bool is_integer = false;
        bool is_storage = false;
        MipStorageFallbackMode mip_fallback_mode{};
    };

    struct SpirvAttribute {
        union {
            Id id;
            std::array<Id, 3> id_array;
        };
        Id pointer_type;
        Id component_type;
        u32 num_components;
        bool is_integer{};
        bool is_loaded{};
        bool is_array{};
    };

    Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    HwStage hw_stage;
    SwStage sw_stage;

    Id last_label{};
    // A constant read that was not flattened is reported once per shader.
    bool warned_unflattened_read = false;

    Id void_id{};
    Id U8{};
    Id S8{};
    Id U16{};
    Id S16{};
    Id U64{};
    VectorIds F16{};
    VectorIds F32{};
    VectorIds F64{};
    VectorIds S32{};
    VectorIds U32{};
    VectorIds U1{};

    Id full_result_i32x2{};
    Id full_result_u32x2{};
    Id frexp_result_f32{};
    Id frexp_result_f64{};

    Id pi_x2{};
    Id true_value{};
    Id false_value{};
    Id u8_one_value{};
    Id u8_zero_value{};
    Id u16_zero_value{};
    Id u32_one_value{};
    Id u32_zero_value{};
    Id f32_zero_value{};
    Id u64_one_value{};
    Id u64_zero_value{};

    Id shared_u16{};
    Id shared_u32{};
    Id shared_u64{};

    Id input_u32{};
    Id input_f32{};
    Id input_s32{};
    Id output_u32{};
    Id output_f32{};
    Id output_s32{};

    Id gl_in{};

    boost::container::small_vector<Id, 16> interfaces;

    Id output_position{};
    Id output_point_size{};
    Id output_layer{};
    Id output_viewport_index{};
    Id primitive_id{};
    Id vertex_index{};
    Id instance_id{};
    Id push_data_block{};
    Id motion_out_cur{};
    Id motion_addresses{};
    Id motion_out_prev{};
    Id motion_in_cur{};
    Id motion_in_prev{};
    Id motion_frag_out{};
    Id base_vertex{};
    Id base_instance{};
    Id frag_coord{};
    Id front_facing{};
    Id frag_depth{};
    Id stencil_ref{};
    Id sample_mask{};
    Id sample_mask_in{};
    Id helper_invocation{};
    Id sample_index{};
    Id clip_distances{};
    Id cull_distances{};
    Id patch_vertices{};
    Id output_tess_level_outer{};
    Id output_tess_level_inner{};
    Id tess_coord{};
    std::array<Id, 30> patches{};

    Id workgroup_id{};
    Id num_workgroups_id{};
    Id workgroup_index_id{};
    Id local_invocation_id{};
    Id local_invocation_index{};
    Id invocation_id{};
    Id subgroup_local_invocation_id{};
    Id subgroup_lt_mask{};
    Id image_u32{};
    Id image_f32{};

    Id shared_memory_u16{};
    Id shared_memory_u32{};
    Id shared_memory_u64{};
    Id shared_memory_u16_type{};
    Id shared_memory_u32_type{};
    Id shared_memory_u64_type{};

    Id bary_coord{};
    Id bary_coord_smooth{};
    Id bary_coord_smooth_centroid{};
    Id bary_coord_smooth_sample{};
    Id bary_coord_pull_model{};
    Id bary_coord_nopersp{};
    Id bary_coord_nopersp_sample{};

    Bindings& binding;
    boost::container::small_vector<Id, 16> buf_type_ids;
    boost::container::small_vector<BufferDefinition, 16> buffers;
    boost::container::small_vector<TextureDefinition, 8> images;
    boost::container::small_vector<Id, 4> samplers;
    std::unordered_map<u32, Id> first_to_last_label_map;

    size_t flatbuf_index{};
    size_t bda_pagetable_index{};
    size_t fault_buffer_index{};

    Id physical_pointer_type_u32{};
    Id sampler_type{};
    Id sampler_pointer_type{};

    Id input_attr_array{};
    Id output_attr_array{};
    std::array<SpirvAttribute, 32> input_params{};
    std::array<SpirvAttribute, 32> output_params{};
    std::array<SpirvAttribute, 8> frag_outputs{};

    Id uf11_to_f32{};
    Id f32_to_uf11{};
    Id uf10_to_f32{};
    Id f32_to_uf10{};
    Id get_bda_pointer{};
    Id read_const{};
    Id read_const_dynamic{};

private:
    void DefineArithmeticTypes();
    void DefineInterfaces();
    void DefineInputs();
    void DefineOutputs();
    void DefineVertexBlock();
    void DefineFragmentInputs();
    void DefineFragmentOutputs();
    void DefineVertexOutputs();
    void DefinePushDataBlock();
    void DefineMotionAddresses();
    void DefineSharedMemory();
    u32 SharedMemoryLength(u32 element_size) const;
    void DefineBuffers();
    void DefineImages();
    void DefineSamplers();
    void DefineFunctions();
    BufferSpv DefineBuffer(bool is_written, bool is_coherent, u32 element_shift, BufferType type,
                           Id data_type);
    Id DefineGetBdaPointer();
    Id DefineReadConst(bool dynamic);
    Id DefineFloat32ToUfloatM5(u32 mantissa_bits, std::string_view name);
    Id DefineUfloatM5ToFloat32(u32 mantissa_bits, std::string_view name);
    enum class AttributeClass { Float, Uint, Sint };
    // A four-component attribute variable of its class and its record.
    Id AttributeVariable(AttributeClass attribute_class, spv::StorageClass storage_class,
                         u32 location, std::string_view name);
    SpirvAttribute AttributeRecord(Id id, spv::StorageClass storage_class,
                                   AttributeClass attribute_class, bool is_array = false) const;
    static AttributeClass ClassOf(AmdGpu::NumberFormat num_format);
    void DefineFetchedAttributes();
    Id OutputParam(u32 index, u32 location);
};

} // namespace Shader::Backend::SPIRV
