#pragma once

// The pipeline state a translation depends on, taken from GPU registers per
// stage. Equality decides whether an existing translation can be reused, so
// each stage compares only what changes its code. Kept in the disk
// pipeline cache: the layout is fixed.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/types.h"

namespace Shader {

// The hardware stage a program runs in.
enum class HwStage : u32 {
    Fragment = 0,
    Vertex = 1,
    Geometry = 2,
    Export = 3,
    Hull = 4,
    Local = 5,
    Compute = 6,
};

// The API stage it stands for.
enum class SwStage : u32 {
    Fragment = 0,
    TessellationControl = 1,
    TessellationEval = 2,
    Vertex = 3,
    Geometry = 4,
    Compute = 5,
    NumLogicalStages = 6,
};

// What one vertex or geometry output component carries.
enum class Output : u8 {
    None = 0,
    PointSize = 1,
    EdgeFlag = 2,
    KillFlag = 3,
    GsCutFlag = 4,
    RenderTargetIndex = 5,
    ViewportIndex = 6,
    CullDist0 = 7,
    CullDist7 = 14,
    ClipDist0 = 15,
    ClipDist7 = 22,
};

// Three rows of four components; row r is the vector exported at location r.
using OutputMap = std::array<std::array<Output, 4>, 3>;

struct Properties {
    AmdGpu::FpDenormMode fp_denorm_mode32;
    AmdGpu::FpDenormMode fp_denorm_mode16_64;
    AmdGpu::FpRoundMode fp_round_mode32;
    AmdGpu::FpRoundMode fp_round_mode16_64;
    u32 num_user_data;
    u32 num_input_vgprs;
    u32 num_allocated_vgprs;

    bool operator==(const Properties&) const = default;
};
static_assert(sizeof(Properties) == 28);

struct SwVertexRuntimeInfo {
    u32 step_rate_0;
    u32 step_rate_1;
    u16 vertex_sgpr_offset;
    u16 instance_sgpr_offset;
    bool tess_emulated_primitive;

    bool operator==(const SwVertexRuntimeInfo&) const = default;
};

struct SwTessControlRuntimeInfo {
    u32 hs_output_cp_stride;
    u32 num_input_control_points;
    u32 num_threads;
    AmdGpu::TessellationType tess_type;
    bool offchip_lds_enable;
    u32 ls_stride;
    u32 hs_output_base;

    // A hull shader that hands its input control points through unchanged.
    bool IsPassthrough() const {
        return hs_output_base == 0 && ls_stride == hs_output_cp_stride && num_threads == 1;
    }
    u32 NumOutputControlPoints() const {
        return IsPassthrough() ? num_input_control_points : num_threads;
    }
    bool operator==(const SwTessControlRuntimeInfo&) const = default;
};

struct SwTessEvalRuntimeInfo {
    u32 hs_output_cp_stride;
    AmdGpu::TessellationType tess_type;
    AmdGpu::TessellationTopology tess_topology;
    AmdGpu::TessellationPartitioning tess_partitioning;

    bool operator==(const SwTessEvalRuntimeInfo&) const = default;
};

union SwInfo {
    SwVertexRuntimeInfo vs;
    SwTessControlRuntimeInfo tcs;
    SwTessEvalRuntimeInfo tes;
};
static_assert(sizeof(SwInfo) == 28);

struct HwLocalRuntimeInfo {
    u32 ls_stride;
};

struct HwExportRuntimeInfo {
    u32 vertex_data_size;
};

struct HwGeometryRuntimeInfo {
    u32 num_outputs;
    OutputMap outputs;
    u32 num_invocations;
    u32 output_vertices;
    u32 in_vertex_data_size;
    u32 out_vertex_data_size;
    AmdGpu::PrimitiveType in_primitive;
    std::array<AmdGpu::GsOutputPrimitiveType, 4> out_primitive;
    AmdGpu::GsScenario mode;
    std::span<const u32> vs_copy;
    u64 vs_copy_hash;

    // The copy shader counts by its hash; sizes and mode do not change the code.
    bool operator==(const HwGeometryRuntimeInfo& other) const {
        return num_outputs == other.num_outputs && outputs == other.outputs &&
               num_invocations == other.num_invocations &&
               output_vertices == other.output_vertices && in_primitive == other.in_primitive &&
               out_primitive == other.out_primitive && vs_copy_hash == other.vs_copy_hash;
    }
};

struct HwVertexRuntimeInfo {
    u32 num_outputs;
    OutputMap outputs;
    bool emulate_depth_negative_one_to_one;
    bool clip_disable;
    u32 user_clip_plane_mask;
    bool motion_vectors;

    bool operator==(const HwVertexRuntimeInfo&) const = default;
};

// One colour target as the fragment shader's exports see it.
struct PsColorBuffer {
    u32 data_format : 6; // AmdGpu::DataFormat
    u32 num_format : 4;  // AmdGpu::NumberFormat
    u32 num_conversion : 3;
    u32 export_format : 4; // AmdGpu::ShaderExportFormat
    u32 blend_self_scale : 1;
    u32 : 14;
    AmdGpu::CompMapping swizzle;

    AmdGpu::DataFormat DataFormat() const {
        return static_cast<AmdGpu::DataFormat>(data_format);
    }
    AmdGpu::NumberFormat NumFormat() const {
        return static_cast<AmdGpu::NumberFormat>(num_format);
    }
    AmdGpu::NumberConversion NumConversion() const {
        return static_cast<AmdGpu::NumberConversion>(num_conversion);
    }
    AmdGpu::ShaderExportFormat ExportFormat() const {
        return static_cast<AmdGpu::ShaderExportFormat>(export_format);
    }
    // The five fields and the swizzle; bits above them do not count.
    bool operator==(const PsColorBuffer& other) const {
        return data_format == other.data_format && num_format == other.num_format &&
               num_conversion == other.num_conversion && export_format == other.export_format &&
               blend_self_scale == other.blend_self_scale && swizzle == other.swizzle;
    }
};
static_assert(sizeof(PsColorBuffer) == 8);

struct HwFragmentRuntimeInfo {
    // One interpolated input: the parameter it reads or the default it takes.
    struct PsInput {
        u8 param_index;
        bool is_default;
        bool is_flat;
        u8 default_value;

        bool IsDefault() const {
            return is_default;
        }
    };
    static_assert(sizeof(PsInput) == 4);

    AmdGpu::PsInput en_flags;
    AmdGpu::PsInput addr_flags;
    u32 num_inputs;
    std::array<PsInput, 32> inputs;
    std::array<PsColorBuffer, 8> color_buffers;
    AmdGpu::ShaderExportFormat z_export_format;
    u8 num_samples;
    u8 mrtz_mask;
    bool front_face_all_bits;
    bool dual_source_blending;
    bool clip_distance_emulation;
    bool depth_before_shader;
    bool motion_vectors;

    // Inputs past num_inputs do not count.
    bool operator==(const HwFragmentRuntimeInfo& other) const {
        return color_buffers == other.color_buffers &&
               (en_flags.raw & 0xFFFF) == (other.en_flags.raw & 0xFFFF) &&
               (addr_flags.raw & 0xFFFF) == (other.addr_flags.raw & 0xFFFF) &&
               num_inputs == other.num_inputs && z_export_format == other.z_export_format &&
               num_samples == other.num_samples && mrtz_mask == other.mrtz_mask &&
               front_face_all_bits == other.front_face_all_bits &&
               dual_source_blending == other.dual_source_blending &&
               clip_distance_emulation == other.clip_distance_emulation &&
               depth_before_shader == other.depth_before_shader &&
               motion_vectors == other.motion_vectors &&
               std::memcmp(inputs.data(), other.inputs.data(),
                           std::min<size_t>(num_inputs, inputs.size()) * sizeof(PsInput)) == 0;
    }
};
static_assert(sizeof(HwFragmentRuntimeInfo) == 216);

struct HwComputeRuntimeInfo {
    u32 shared_memory_size;
    std::array<u32, 3> workgroup_size;
    std::array<bool, 3> tgid_enable;

    // The shared-memory size places the wave scratch, the storage slices
    // and the barriers, so it takes part.
    bool operator==(const HwComputeRuntimeInfo& other) const {
        return shared_memory_size == other.shared_memory_size &&
               workgroup_size == other.workgroup_size && tgid_enable == other.tgid_enable;
    }
};

union HwInfo {
    HwInfo() : ls{} {}

    HwLocalRuntimeInfo ls;
    HwExportRuntimeInfo es;
    HwGeometryRuntimeInfo gs;
    HwVertexRuntimeInfo vs;
    HwFragmentRuntimeInfo fs;
    HwComputeRuntimeInfo cs;
};
static_assert(sizeof(HwInfo) == 216);

// A guest record of nine dwords read from guest memory.
struct TessellationDataConstantBuffer {
    u32 ls_stride;
    u32 hs_cp_stride;
    u32 num_patches;
    u32 hs_output_base;
    u32 patch_const_size;
    u32 patch_const_base;
    u32 patch_output_size;
    f32 off_chip_tessellation_factor_threshold;
    u32 first_edge_tess_factor_index;
};
static_assert(sizeof(TessellationDataConstantBuffer) == 36);

struct RuntimeInfo {
    SwStage sw_stage;
    HwStage hw_stage;
    Properties props;
    SwInfo sw;
    HwInfo hw;

    // Stores the two stages and clears every other field.
    void Initialize(HwStage hw_stage_, SwStage sw_stage_) {
        std::memset(static_cast<void*>(this), 0, sizeof(*this));
        hw_stage = hw_stage_;
        sw_stage = sw_stage_;
    }

    // The strides and output base a hull or domain stage takes from the
    // guest's tessellation constants.
    void InitFromTessConstants(const TessellationDataConstantBuffer& c) {
        switch (sw_stage) {
        case SwStage::TessellationControl:
            sw.tcs.hs_output_cp_stride = c.hs_cp_stride;
            sw.tcs.ls_stride = c.ls_stride;
            sw.tcs.hs_output_base = c.hs_output_base;
            break;
        case SwStage::TessellationEval:
            sw.tes.hs_output_cp_stride = c.hs_cp_stride;
            break;
        default:
            break;
        }
    }

    // The fields of this record's software stage.
    bool HasSameSwInfo(const SwInfo& other) const {
        switch (sw_stage) {
        case SwStage::TessellationControl:
            return sw.tcs == other.tcs;
        case SwStage::TessellationEval:
            return sw.tes == other.tes;
        case SwStage::Vertex:
            return sw.vs == other.vs;
        default:
            return true;
        }
    }

    // The fields of this record's hardware stage.
    bool HasSameHwInfo(const HwInfo& other) const {
        switch (hw_stage) {
        case HwStage::Fragment:
            return hw.fs == other.fs;
        case HwStage::Vertex:
            return hw.vs == other.vs;
        case HwStage::Geometry:
            return hw.gs == other.gs;
        case HwStage::Export:
            return hw.es.vertex_data_size == other.es.vertex_data_size;
        case HwStage::Local:
            return hw.ls.ls_stride == other.ls.ls_stride;
        case HwStage::Compute:
            return hw.cs == other.cs;
        case HwStage::Hull:
            return true;
        }
        return true;
    }

    bool operator==(const RuntimeInfo& other) const {
        return hw_stage == other.hw_stage && sw_stage == other.sw_stage &&
               props == other.props && HasSameSwInfo(other.sw) && HasSameHwInfo(other.hw);
    }
};
static_assert(sizeof(RuntimeInfo) == 280 && std::is_trivially_copyable_v<RuntimeInfo>);
static_assert(offsetof(RuntimeInfo, props) == 8 && offsetof(RuntimeInfo, sw) == 36 &&
              offsetof(RuntimeInfo, hw) == 64);

// Fixed numbers of the motion-vector outputs, shared by the passes and the
// back end.
struct MotionVectors {
    static constexpr u32 CurrentLocation = 30;
    static constexpr u32 PreviousLocation = 31;
    static constexpr u32 Output = 7;
    static constexpr u32 DescriptorSet = 1;
    static constexpr u32 AddressBinding = 0;
    static constexpr u32 FlagStore = 1;
    static constexpr u32 FlagLoad = 2;

    struct Addresses {
        u64 params;
        u64 positions;
    };
};

constexpr std::string_view NameOf(HwStage stage) {
    switch (stage) {
    case HwStage::Fragment:
        return "fs";
    case HwStage::Vertex:
        return "vs";
    case HwStage::Geometry:
        return "gs";
    case HwStage::Export:
        return "es";
    case HwStage::Hull:
        return "hs";
    case HwStage::Local:
        return "ls";
    case HwStage::Compute:
        return "cs";
    }
    return "";
}

} // namespace Shader

template <>
struct fmt::formatter<Shader::HwStage> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::HwStage stage, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::NameOf(stage), ctx);
    }
};
