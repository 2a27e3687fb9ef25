/*
 * Turns the register state of a draw or dispatch into the runtime info that a shader translation
 * depends on. FillRuntimeInfo is the entry point: it initializes the record, sends compute to its
 * own path and returns, and for other stages decodes the program's settings words into the common
 * properties. Two independent switches follow, the first filling the part that belongs to the
 * hardware stage, the second the part that belongs to the software stage. The helpers only read
 * registers and keep no state, except for the environment switch, which is cached on first use.
 */
#include "video_core/renderer_vulkan/vk_stage_runtime_info.h"

#include <algorithm>
#include <cstdlib>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_pipeline_selection.h"

namespace Vulkan {

namespace {

using Shader::Output;

// PA_CL_VS_OUT_CNTL.
constexpr u32 UseVtxPointSize = 16;
constexpr u32 UseVtxEdgeFlag = 17;
constexpr u32 UseVtxRenderTargetIndex = 18;
constexpr u32 UseVtxViewportIndex = 19;
constexpr u32 UseVtxKillFlag = 20;
constexpr u32 VsOutMiscEnable = 21;
constexpr u32 VsOutCcDist0Enable = 22;
constexpr u32 VsOutCcDist1Enable = 23;
constexpr u32 UseVtxGsCutFlag = 25;

// PA_CL_CLIP_CNTL.
constexpr u32 ClipDisable = 16;
constexpr u32 DxClipSpaceDef = 19; // set: [0, w], clear: [-w, w]

// VGT_SHADER_STAGES_EN with every stage of tessellation plus geometry.
constexpr u32 TessellationWithGeometry = 0xAD;

// SPI_SHADER_PGM_RSRC1 (settings_lo) and RSRC2 (settings_hi) of a stage.
struct StageSettings {
    // The raw register field, in groups of four registers less one; FillRuntimeInfo converts it to
    // a count.
    u32 num_vgprs;
    u32 fp_round_mode32;
    u32 fp_round_mode64;
    u32 fp_denorm_mode32;
    u32 fp_denorm_mode64;
    u32 vgpr_comp_cnt;
    u32 num_user_regs;
    bool oc_lds_en;
};

// Splits the two words into raw fields without converting them. The same decoder serves each
// graphics stage, so a field may be meaningless for the stage at hand, and the caller picks what
// applies.
StageSettings DecodeSettings(const AmdGpu::ShaderProgram& program) {
    const u32 lo = program.settings_lo;
    const u32 hi = program.settings_hi;
    return StageSettings{
        .num_vgprs = Bits(lo, 0, 6),
        .fp_round_mode32 = Bits(lo, 12, 2),
        .fp_round_mode64 = Bits(lo, 14, 2),
        .fp_denorm_mode32 = Bits(lo, 16, 2),
        .fp_denorm_mode64 = Bits(lo, 18, 2),
        .vgpr_comp_cnt = Bits(lo, 24, 2),
        .num_user_regs = Bits(hi, 1, 5),
        .oc_lds_en = Bit(hi, 7),
    };
}

AmdGpu::PrimitiveType PrimitiveType(const AmdGpu::Regs& regs) {
    return static_cast<AmdGpu::PrimitiveType>(Bits(regs.primitive_type, 0, 6));
}

// Takes plain numbers because its two callers hold them differently: graphics stages in a decoded
// StageSettings, compute in the settings of its own program record. The 64-bit modes also govern
// 16-bit floats.
void FillCommon(Shader::RuntimeInfo& info, u32 round32, u32 round64, u32 denorm32, u32 denorm64,
                u32 num_user_regs) {
    info.props.fp_round_mode32 = static_cast<AmdGpu::FpRoundMode>(round32);
    info.props.fp_round_mode16_64 = static_cast<AmdGpu::FpRoundMode>(round64);
    info.props.fp_denorm_mode32 = static_cast<AmdGpu::FpDenormMode>(denorm32);
    info.props.fp_denorm_mode16_64 = static_cast<AmdGpu::FpDenormMode>(denorm64);
    info.props.num_user_data = num_user_regs;
}

// Blend factors that read the second colour output.
bool IsDualSourceBlend(u32 blend_control) {
    const auto dual = [](u32 factor) {
        return LiverpoolToVK::IsDualSourceBlendFactor(
            static_cast<AmdGpu::BlendControl::BlendFactor>(factor));
    };
    // With bit 30 clear the factors are ignored, so stale dual-source factors in a disabled blend
    // state do not count.
    if (!Bit(blend_control, 30)) {
        return false;
    }
    if (dual(Bits(blend_control, 0, 5)) || dual(Bits(blend_control, 8, 5))) {
        return true;
    }
    // The second pair of factors, at bits 16 and 24, counts only when bit 29 is set; otherwise
    // whatever it holds must not turn dual-source blending on.
    return Bit(blend_control, 29) &&
           (dual(Bits(blend_control, 16, 5)) || dual(Bits(blend_control, 24, 5)));
}

// Needs sel.regs and facts.profile to be set, since both are dereferenced without a check.
void FillFragment(Shader::HwFragmentRuntimeInfo& fs, const PipelineSelection& sel,
                  const RuntimeInfoFacts& facts) {
    const AmdGpu::Regs& regs = *sel.regs;
    fs.en_flags.raw = regs.ps_input_ena;
    fs.addr_flags.raw = regs.ps_input_addr;
    // The hardware interpolates at most 32 inputs; more would index past them.
    fs.num_inputs = std::min<u32>(regs.num_interp.num_interp, fs.inputs.size());
    for (u32 i = 0; i < fs.num_inputs; ++i) {
        // One control word for each input: 0x403, for example, reads parameter 3 with flat shading
        // and no default value.
        const u32 control = regs.ps_inputs[i].raw;
        fs.inputs[i] = {
            .param_index = static_cast<u8>(Bits(control, 0, 5)),
            .is_default = Bit(control, 5),
            .is_flat = Bit(control, 10),
            .default_value = static_cast<u8>(Bits(control, 8, 2)),
        };
    }
    fs.front_face_all_bits = Bit(regs.barycentric_control, 24);
    const u32 shader_control = regs.depth_shader_control;
    // The register's request is honoured only if early_z permits it; the switch can turn early
    // tests off but never forces them on.
    fs.depth_before_shader = Bit(shader_control, 12) && facts.early_z;
    // The real sample count matters only if the coverage input is both enabled and given an
    // address; otherwise 1 is stored. The register field is a power of two, so 2 gives 4 samples.
    const bool sample_coverage = fs.en_flags.sample_coverage_ena && fs.addr_flags.sample_coverage_ena;
    fs.num_samples = static_cast<u8>(sample_coverage ? 1u << Bits(regs.aa_config, 0, 3) : 1u);
    fs.z_export_format = static_cast<AmdGpu::ShaderExportFormat>(Bits(regs.z_export_format, 0, 4));
    fs.motion_vectors = sel.motion;
    // Packs the flags in a new order: either of bits 1 and 2 sets mask bit 1, bit 8 becomes mask
    // bit 2 and bit 7 becomes mask bit 3. A control word with bits 0 and 7 set thus gives 0b1001.
    fs.mrtz_mask = static_cast<u8>(u32{Bit(shader_control, 0)} |
                                   u32{Bit(shader_control, 1) || Bit(shader_control, 2)} << 1 |
                                   u32{Bit(shader_control, 8)} << 2 |
                                   u32{Bit(shader_control, 7)} << 3);
    // Only the first colour target's blend state is consulted.
    fs.dual_source_blending = IsDualSourceBlend(regs.blend_control[0].raw);
    fs.color_buffers = sel.graphics_key.color_buffers;
    fs.clip_distance_emulation = ClipDistanceEmulation(regs, *facts.profile);
}

// Behind tessellation the geometry stage receives what the tessellator emits, not the primitive
// type of the draw, so the input is derived from the output topology. This applies only when
// stage_enable equals the full combination exactly; otherwise the draw's own type is used.
AmdGpu::PrimitiveType GeometryInput(const AmdGpu::Regs& regs) {
    if (regs.stage_enable != TessellationWithGeometry) {
        return PrimitiveType(regs);
    }
    switch (static_cast<AmdGpu::TessellationTopology>(Bits(regs.tess_config, 5, 3))) {
    case AmdGpu::TessellationTopology::Point:
        return AmdGpu::PrimitiveType::PointList;
    case AmdGpu::TessellationTopology::Line:
        return AmdGpu::PrimitiveType::LineList;
    case AmdGpu::TessellationTopology::TriangleCw:
    case AmdGpu::TessellationTopology::TriangleCcw:
        return AmdGpu::PrimitiveType::TriangleList;
    }
    // The three-bit field can hold values outside the four cases above; they have no matching
    // primitive and count as impossible.
    UNREACHABLE();
}

void FillGeometry(Shader::HwGeometryRuntimeInfo& gs, const AmdGpu::Regs& regs) {
    gs.num_outputs = MapOutputs(gs.outputs, regs.vs_output_control);
    gs.output_vertices = regs.vgt_gs_max_vert_out.max_vert_out;
    const u32 instances = regs.vgt_gs_instance_cnt;
    const u32 count = Bits(instances, 2, 6);
    // Bit 0 switches instancing on and a count of zero still means one run: 0x0D gives 3
    // invocations, 0x0C gives 1 because bit 0 is clear.
    gs.num_invocations = Bit(instances, 0) && count != 0 ? count : 1;
    gs.in_primitive = GeometryInput(regs);
    const u32 out_prim = regs.vgt_gs_out_prim_type;
    constexpr std::array<u32, 4> StreamFields{0, 8, 16, 22};
    for (size_t stream = 0; stream < gs.out_primitive.size(); ++stream) {
        // With bit 31 set each stream has a field of its own, and these are not evenly spaced;
        // with it clear, all streams share the type in the lowest field.
        const u32 field = Bit(out_prim, 31) ? StreamFields[stream] : 0;
        gs.out_primitive[stream] = static_cast<AmdGpu::GsOutputPrimitiveType>(Bits(out_prim, field, 6));
    }
    gs.in_vertex_data_size = Bits(regs.vgt_esgs_ring_itemsize, 0, 15);
    gs.out_vertex_data_size = Bits(regs.vgt_gs_vert_itemsize[0], 0, 15);
    gs.mode = static_cast<AmdGpu::GsScenario>(Bits(regs.vgt_gs_mode, 0, 3));
}

void FillCompute(Shader::RuntimeInfo& info, const AmdGpu::ComputeProgram& cs) {
    const auto& settings = cs.settings;
    FillCommon(info, settings.fp_round_mode32, settings.fp_round_mode64, settings.fp_denorm_mode32,
               settings.fp_denorm_mode64, settings.num_user_regs);
    info.props.num_allocated_vgprs = static_cast<u32>(settings.num_vgprs) * 4;
    info.hw.cs.workgroup_size = {cs.num_thread_x.full, cs.num_thread_y.full, cs.num_thread_z.full};
    for (u32 i = 0; i < 3; ++i) {
        // One enable bit for each axis, x in the lowest.
        info.hw.cs.tgid_enable[i] = ((settings.tgid_enable >> i) & 1) != 0;
    }
    // The field counts blocks of 512, so 2 gives 1024.
    info.hw.cs.shared_memory_size = static_cast<u32>(settings.lds_dwords) * 512;
}

} // namespace

// Local and Compute leave the switch and share the final return, which also covers a value outside
// the enum.
const AmdGpu::ShaderProgram& ProgramForStage(const AmdGpu::Regs& regs, Shader::HwStage hw) {
    switch (hw) {
    case Shader::HwStage::Fragment:
        return regs.ps_program;
    case Shader::HwStage::Vertex:
        return regs.vs_program;
    case Shader::HwStage::Geometry:
        return regs.gs_program;
    case Shader::HwStage::Export:
        return regs.es_program;
    case Shader::HwStage::Hull:
        return regs.hs_program;
    case Shader::HwStage::Local:
    case Shader::HwStage::Compute:
        break;
    }
    return regs.ls_program;
}

// Rows are packed without gaps, so a row's index depends on which rows before it are enabled: with
// only the second distance row on, distances 4-7 land in row 0. Rows past the returned count are
// left untouched, so readers must go by that count.
u32 MapOutputs(Shader::OutputMap& outputs, u32 control) {
    u32 rows = 0;
    if (Bit(control, VsOutMiscEnable)) {
        // Two components are shared by two outputs each. If both enable bits are set, the edge
        // flag wins over the cut flag, and the kill flag over the render target index.
        outputs[rows++] = {
            Bit(control, UseVtxPointSize) ? Output::PointSize : Output::None,
            Bit(control, UseVtxEdgeFlag)    ? Output::EdgeFlag
            : Bit(control, UseVtxGsCutFlag) ? Output::GsCutFlag
                                            : Output::None,
            Bit(control, UseVtxKillFlag)            ? Output::KillFlag
            : Bit(control, UseVtxRenderTargetIndex) ? Output::RenderTargetIndex
                                                    : Output::None,
            Bit(control, UseVtxViewportIndex) ? Output::ViewportIndex : Output::None,
        };
    }
    // Bits 0-7 select clip and bits 8-15 cull distances, and clip wins if both are set for the
    // same slot. With first = 4, bit 5 puts ClipDist0 + 5 into component 1. The arithmetic needs
    // the enum's eight clip and eight cull values to be consecutive.
    const auto distances = [&](u32 first) {
        std::array<Output, 4> row{};
        for (u32 j = 0; j < 4; ++j) {
            const u32 d = first + j;
            if (Bit(control, d)) {
                row[j] = static_cast<Output>(static_cast<u32>(Output::ClipDist0) + d);
            } else if (Bit(control, 8 + d)) {
                row[j] = static_cast<Output>(static_cast<u32>(Output::CullDist0) + d);
            }
        }
        outputs[rows++] = row;
    };
    if (Bit(control, VsOutCcDist0Enable)) {
        distances(0);
    }
    if (Bit(control, VsOutCcDist1Enable)) {
        distances(4);
    }
    return rows;
}

// The exception depends on what is in use: with planes and distances both, geometry and local
// stages together rule emulation out; with distances alone, a local stage does; with planes alone,
// a geometry stage does. For stage_enable 0xAD both stages are present, so the result is false in
// each case. The profile has the last word.
bool ClipDistanceEmulation(const AmdGpu::Regs& regs, const Shader::Profile& profile) {
    const bool user_planes = Bits(regs.clipper_control, 0, 6) != 0;
    const bool clip_distances = Bits(regs.vs_output_control, 0, 8) != 0;
    const bool local = Bits(regs.stage_enable, 0, 2) != 0;
    const bool geometry = Bit(regs.stage_enable, 5);
    bool applies = false;
    if (user_planes && clip_distances) {
        applies = !(geometry && local);
    } else if (clip_distances) {
        applies = !local;
    } else if (user_planes) {
        applies = !geometry;
    }
    return applies && profile.needs_clip_distance_emulation;
}

bool IsEarlyZAllowed() {
    // The static is initialized once, even with several threads calling, so later changes to the
    // environment have no effect. An unset or empty variable leaves early tests allowed.
    static const bool allowed = [] {
        const char* value = std::getenv("ZOV_EARLY_Z");
        return value == nullptr || value[0] != '0';
    }();
    return allowed;
}

void FillRuntimeInfo(Shader::RuntimeInfo& info, Shader::HwStage hw, Shader::SwStage sw,
                     const PipelineSelection& sel, const AmdGpu::ComputeProgram* compute,
                     const RuntimeInfoFacts& facts) {
    // Has to come before any fill, as the code below sets only the fields of the stages given.
    info.Initialize(hw, sw);
    // Returns before sel.regs is touched, so a compute stage depends only on `compute`, which must
    // not be null.
    if (hw == Shader::HwStage::Compute) {
        ASSERT(compute != nullptr);
        FillCompute(info, *compute);
        return;
    }
    const AmdGpu::Regs& regs = *sel.regs;
    const StageSettings settings = DecodeSettings(ProgramForStage(regs, hw));
    FillCommon(info, settings.fp_round_mode32, settings.fp_round_mode64, settings.fp_denorm_mode32,
               settings.fp_denorm_mode64, settings.num_user_regs);
    info.props.num_input_vgprs = settings.vgpr_comp_cnt;
    // The register holds groups of four less one: a field of 5 means (5 + 1) * 4 = 24 registers.
    info.props.num_allocated_vgprs = (settings.num_vgprs + 1) * 4;

    switch (hw) {
    case Shader::HwStage::Fragment:
        FillFragment(info.hw.fs, sel, facts);
        break;
    case Shader::HwStage::Vertex: {
        auto& vs = info.hw.vs;
        vs.num_outputs = MapOutputs(vs.outputs, regs.vs_output_control);
        vs.user_clip_plane_mask = Bits(regs.clipper_control, 0, 6);
        vs.emulate_depth_negative_one_to_one =
            !facts.depth_clip_control && !Bit(regs.clipper_control, DxClipSpaceDef);
        // A rectangle list turns clipping off even when the register leaves it on.
        vs.clip_disable = Bit(regs.clipper_control, ClipDisable) ||
                          PrimitiveType(regs) == AmdGpu::PrimitiveType::RectList;
        vs.motion_vectors = sel.motion;
        break;
    }
    case Shader::HwStage::Geometry:
        FillGeometry(info.hw.gs, regs);
        break;
    case Shader::HwStage::Export:
        info.hw.es.vertex_data_size = Bits(regs.vgt_esgs_ring_itemsize, 0, 15);
        break;
    case Shader::HwStage::Local:
        // Without the hull stage's info the stride keeps the value Initialize gave it.
        if (facts.hull_info != nullptr) {
            Shader::TessellationDataConstantBuffer constants;
            facts.hull_info->ReadTessConstantBuffer(constants);
            info.hw.ls.ls_stride = constants.ls_stride;
        }
        break;
    // Nothing to fill here for the hull stage: its tessellation values are set by the software
    // stage below.
    case Shader::HwStage::Hull:
    case Shader::HwStage::Compute:
        break;
    }

    // Chosen by the software stage because the same kind of guest shader can run on different
    // hardware stages; a vertex shader, for one, may run as Local, Export or Vertex.
    switch (sw) {
    case Shader::SwStage::TessellationControl: {
        auto& tcs = info.sw.tcs;
        // For example, 0xC300 gives 3 input control points and 3 threads.
        tcs.num_input_control_points = Bits(regs.ls_hs_config, 8, 6);
        tcs.num_threads = Bits(regs.ls_hs_config, 14, 6);
        tcs.tess_type = static_cast<AmdGpu::TessellationType>(Bits(regs.tess_config, 0, 2));
        // Read from the hull program itself, whichever stage's settings were decoded above.
        tcs.offchip_lds_enable = DecodeSettings(regs.hs_program).oc_lds_en;
        break;
    }
    case Shader::SwStage::TessellationEval: {
        auto& tes = info.sw.tes;
        tes.tess_type = static_cast<AmdGpu::TessellationType>(Bits(regs.tess_config, 0, 2));
        tes.tess_partitioning =
            static_cast<AmdGpu::TessellationPartitioning>(Bits(regs.tess_config, 2, 3));
        tes.tess_topology =
            static_cast<AmdGpu::TessellationTopology>(Bits(regs.tess_config, 5, 3));
        break;
    }
    case Shader::SwStage::Vertex: {
        auto& vs = info.sw.vs;
        vs.step_rate_0 = regs.vgt_instance_step_rate_0;
        vs.step_rate_1 = regs.vgt_instance_step_rate_1;
        vs.vertex_sgpr_offset = sel.draw_indirect_params.vertex_sgpr_offset;
        vs.instance_sgpr_offset = static_cast<u16>(sel.draw_indirect_params.instance_sgpr_offset);
        const AmdGpu::PrimitiveType type = PrimitiveType(regs);
        // Core Vulkan has no topology for rectangle or quad lists, so the vertex shader is told
        // when the draw uses one.
        vs.tess_emulated_primitive =
            type == AmdGpu::PrimitiveType::RectList || type == AmdGpu::PrimitiveType::QuadList;
        break;
    }
    default:
        break;
    }
}

} // namespace Vulkan
