// Runtime infos from registers, field by field at the gfx7 bit positions.

#include <memory>

#include <gtest/gtest.h>

#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/vk_pipeline_selection.h"
#include "video_core/renderer_vulkan/vk_stage_runtime_info.h"

namespace Vulkan {
namespace {

using Shader::HwStage;
using Shader::Output;
using Shader::SwStage;

// Each test writes raw register words, calls Fill and compares the decoded fields. The register
// block lives on the heap and the selection keeps a plain pointer to it, so the tests change
// registers through regs after the constructor has linked the two. Because regs is declared before
// sel, it is also destroyed after it.
class RuntimeInfoTest : public testing::Test {
protected:
    RuntimeInfoTest() {
        sel.regs = regs.get();
        profile.needs_clip_distance_emulation = true;
    }

    // The result refers to the shared info member, so a later call rewrites what an earlier
    // reference shows. Tests therefore finish reading one stage before filling the next, and may
    // read info directly after a call.
    const Shader::RuntimeInfo& Fill(HwStage hw, SwStage sw, bool early_z = true) {
        const RuntimeInfoFacts facts{.profile = &profile, .early_z = early_z};
        FillRuntimeInfo(info, hw, sw, sel, &compute, facts);
        return info;
    }

    std::unique_ptr<AmdGpu::Regs> regs = std::make_unique<AmdGpu::Regs>();
    AmdGpu::ComputeProgram compute{};
    PipelineSelection sel;
    Shader::Profile profile{};
    Shader::RuntimeInfo info{};
};

// The whole map is compared along with the row count, so rows past the count must stay as the
// cleared map had them.
TEST(MapOutputsTest, EnabledGroupsInOrder) {
    struct Case {
        u32 control;
        u32 rows;
        Shader::OutputMap outputs;
    };
    constexpr Output N = Output::None;
    // Cull distances 0 to 7 sit at enumerators 7 to 14 and clip distances directly after them at
    // 15 to 22, so clip(4) is 19 and cull(6) is 13.
    const auto clip = [](u32 d) { return static_cast<Output>(15 + d); };
    const auto cull = [](u32 d) { return static_cast<Output>(7 + d); };
    // Bits 21, 22 and 23 enable the misc row, distances 0-3 and distances 4-7. Clip enables are
    // bits 0-7 and cull enables bits 8-15, so 0x0200 is cull 1. An enabled group takes a row even
    // when it is empty: the last case has no misc field set, yet its distances start in the second
    // row.
    const Case cases[] = {
        {0, 0, {}},
        // misc: point size, edge flag over cut flag, kill flag over target index
        {1u << 21 | 1u << 16 | 1u << 17 | 1u << 25 | 1u << 20 | 1u << 18 | 1u << 19, 1,
         {{{Output::PointSize, Output::EdgeFlag, Output::KillFlag, Output::ViewportIndex}}}},
        {1u << 21 | 1u << 25 | 1u << 18, 1,
         {{{N, Output::GsCutFlag, Output::RenderTargetIndex, N}}}},
        // distances 4-7 alone take the first row; clip wins over cull
        {1u << 23 | 0x30 | 0xC000, 1, {{{clip(4), clip(5), cull(6), cull(7)}}}},
        {1u << 21 | 1u << 22 | 1u << 23 | 0x01 | 0x0200 | 0x80, 3,
         {{{N, N, N, N}, {clip(0), cull(1), N, N}, {N, N, N, clip(7)}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        Shader::OutputMap outputs{};
        EXPECT_EQ(MapOutputs(outputs, c.control), c.rows);
        EXPECT_EQ(outputs, c.outputs);
    }
}

// User planes call for emulation unless the geometry stage is on, and clip distances call for it
// unless the LS stage is on. Either reason is enough, so with both inputs set only Gs and Ls
// together turn it off.
TEST_F(RuntimeInfoTest, ClipDistanceEmulationRule) {
    struct Case {
        u32 planes;   // PA_CL_CLIP_CNTL.UCP_ENA
        u32 clip;     // PA_CL_VS_OUT_CNTL.CLIP_DIST_ENA
        u32 stages;   // VGT_SHADER_STAGES_EN
        bool applies;
    };
    constexpr u32 Ls = 1, Gs = 1u << 5;
    const Case cases[] = {
        {0, 0, 0, false},       {0, 1, 0, true},        {0, 1, Gs, true},
        {0, 1, Ls, false},      {1, 0, 0, true},        {1, 0, Ls, true},
        {1, 0, Gs, false},      {1, 1, Gs, true},       {1, 1, Ls, true},
        {1, 1, Gs | Ls, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.planes << c.clip << c.stages);
        regs->clipper_control = c.planes;
        regs->vs_output_control = c.clip;
        regs->stage_enable = c.stages;
        EXPECT_EQ(Fill(HwStage::Fragment, SwStage::Fragment).hw.fs.clip_distance_emulation,
                  c.applies);
        // A profile that doesn't need emulation overrides every register combination. The flag is
        // set back afterwards because the next case expects it on.
        profile.needs_clip_distance_emulation = false;
        EXPECT_FALSE(ClipDistanceEmulation(*regs, profile));
        profile.needs_clip_distance_emulation = true;
    }
}

TEST_F(RuntimeInfoTest, GeometryInputUnderTessellation) {
    regs->primitive_type = static_cast<u32>(AmdGpu::PrimitiveType::LineStrip);
    EXPECT_EQ(Fill(HwStage::Geometry, SwStage::Geometry).hw.gs.in_primitive,
              AmdGpu::PrimitiveType::LineStrip);
    // This value has the LS bit 0 and the GS bit 5 set, so the input primitive now follows the
    // tessellator's topology and the line strip still in primitive_type is ignored.
    regs->stage_enable = 0xAD;
    const std::pair<u32, AmdGpu::PrimitiveType> topologies[] = {
        {0, AmdGpu::PrimitiveType::PointList},
        {1, AmdGpu::PrimitiveType::LineList},
        {2, AmdGpu::PrimitiveType::TriangleList},
        {3, AmdGpu::PrimitiveType::TriangleList}};
    for (const auto& [topology, input] : topologies) {
        // The topology starts at bit 5. Values 2 and 3 both give a triangle list, as the winding
        // makes no difference to the primitive a geometry shader receives.
        regs->tess_config = topology << 5;
        EXPECT_EQ(Fill(HwStage::Geometry, SwStage::Geometry).hw.gs.in_primitive, input);
    }
    // Invocations only when enabled with a count; streams share the first
    // type unless each has its own.
    regs->vgt_gs_instance_cnt = 3u << 2;
    // The four stream types start at bits 0, 8, 16 and 22, giving 1, 2, 0 and 2. While bit 31 is
    // clear, stream 3 reports type 1, a line strip, and not its own 2.
    regs->vgt_gs_out_prim_type = 1 | 2u << 8 | 0u << 16 | 2u << 22;
    EXPECT_EQ(Fill(HwStage::Geometry, SwStage::Geometry).hw.gs.num_invocations, 1u);
    EXPECT_EQ(info.hw.gs.out_primitive[3], AmdGpu::GsOutputPrimitiveType::LineStrip);
    // Bit 0 enables instancing, so the count of 3 already stored at bit 2 takes effect only from
    // here.
    regs->vgt_gs_instance_cnt |= 1;
    regs->vgt_gs_out_prim_type |= 1u << 31;
    const auto& gs = Fill(HwStage::Geometry, SwStage::Geometry).hw.gs;
    EXPECT_EQ(gs.num_invocations, 3u);
    EXPECT_EQ(gs.out_primitive[1], AmdGpu::GsOutputPrimitiveType::TriangleStrip);
    EXPECT_EQ(gs.out_primitive[2], AmdGpu::GsOutputPrimitiveType::PointList);
    EXPECT_EQ(gs.out_primitive[3], AmdGpu::GsOutputPrimitiveType::TriangleStrip);
}

TEST_F(RuntimeInfoTest, FragmentFields) {
    // The VGPR field counts blocks of four, less one: 5 gives (5 + 1) * 4 = 24. The two-bit modes
    // follow from bit 12: 32-bit rounding, 16/64-bit rounding, then the two denormal modes in the
    // same order.
    regs->ps_program.settings_lo = 5 | 1u << 12 | 2u << 14 | 3u << 16 | 1u << 18;
    regs->ps_program.settings_hi = 12u << 1;
    regs->ps_input_ena = regs->ps_input_addr = 1u << 14;
    // The sample count is stored as a power of two, so 3 means 1 << 3 = 8 samples.
    regs->aa_config = 3;
    regs->num_interp.num_interp = 40; // beyond what the hardware interpolates
    // 0x25 is parameter 5 plus bit 5, the default flag. Bits 8-9 select default value 2 and bit 10
    // asks for flat shading.
    regs->ps_inputs[0].raw = 0x25 | 2u << 8 | 1u << 10;
    regs->ps_inputs[31].raw = 7;
    // Bits 0, 2 and 7 account for the three set bits of the 0b1011 export mask. Bit 12 requests
    // depth before the shader.
    regs->depth_shader_control = 1 | 1u << 2 | 1u << 7 | 1u << 12;
    regs->blend_control[0].raw = 1u << 30 | 1u << 29 | 17u << 16; // Src1Alpha as alpha source
    // Colour buffer formats and the motion flag come from the selection and not from the
    // registers.
    sel.graphics_key.color_buffers[3].num_format = 5;
    sel.motion = true;
    const auto& fs = Fill(HwStage::Fragment, SwStage::Fragment).hw.fs;
    EXPECT_EQ(info.props.num_allocated_vgprs, 24u);
    EXPECT_EQ(info.props.num_user_data, 12u);
    EXPECT_EQ(info.props.fp_round_mode32, AmdGpu::FpRoundMode::PlusInf);
    EXPECT_EQ(info.props.fp_round_mode16_64, AmdGpu::FpRoundMode::MinInf);
    EXPECT_EQ(info.props.fp_denorm_mode32, AmdGpu::FpDenormMode::InOutAllow);
    EXPECT_EQ(info.props.fp_denorm_mode16_64, AmdGpu::FpDenormMode::InAllowOutFlush);
    EXPECT_EQ(fs.num_inputs, 32u);
    EXPECT_EQ(fs.inputs[0].param_index, 5);
    EXPECT_TRUE(fs.inputs[0].is_default);
    EXPECT_TRUE(fs.inputs[0].is_flat);
    EXPECT_EQ(fs.inputs[0].default_value, 2);
    EXPECT_EQ(fs.inputs[31].param_index, 7);
    EXPECT_EQ(fs.num_samples, 8);
    EXPECT_EQ(fs.mrtz_mask, 0b1011);
    EXPECT_TRUE(fs.depth_before_shader);
    EXPECT_TRUE(fs.dual_source_blending);
    EXPECT_TRUE(fs.motion_vectors);
    EXPECT_EQ(fs.color_buffers[3].num_format, 5u);
    // The same registers no longer give early depth once the caller's facts rule it out. This call
    // also rewrites the object fs refers to, so it follows the checks above.
    EXPECT_FALSE(Fill(HwStage::Fragment, SwStage::Fragment, false).hw.fs.depth_before_shader);
    // Alpha factors count only with a separate alpha blend.
    regs->blend_control[0].raw &= ~(1u << 29);
    EXPECT_FALSE(Fill(HwStage::Fragment, SwStage::Fragment).hw.fs.dual_source_blending);
    // With no input addressed, the count drops to 1 although aa_config still says 8.
    regs->ps_input_addr = 0;
    EXPECT_EQ(Fill(HwStage::Fragment, SwStage::Fragment).hw.fs.num_samples, 1);
}

TEST_F(RuntimeInfoTest, VertexAndTessellationFields) {
    regs->vs_program.settings_lo = 2u << 24;
    regs->primitive_type = static_cast<u32>(AmdGpu::PrimitiveType::RectList);
    // Bits 0 and 5 enable two user planes and pass through as the mask. Bit 19 is clear, which
    // selects the -1 to 1 depth range that has to be emulated.
    regs->clipper_control = 0x21;
    regs->vgt_instance_step_rate_0 = 3;
    // Only the low part of the instance offset is kept, so 0x10005 arrives as 5.
    sel.draw_indirect_params = {.vertex_sgpr_offset = 4, .instance_sgpr_offset = 0x10005};
    const auto& vertex = Fill(HwStage::Vertex, SwStage::Vertex);
    EXPECT_EQ(vertex.props.num_input_vgprs, 2u);
    EXPECT_EQ(vertex.props.num_allocated_vgprs, 4u);
    EXPECT_TRUE(vertex.hw.vs.clip_disable);
    EXPECT_TRUE(vertex.hw.vs.emulate_depth_negative_one_to_one);
    EXPECT_EQ(vertex.hw.vs.user_clip_plane_mask, 0x21u);
    EXPECT_TRUE(vertex.sw.vs.tess_emulated_primitive);
    EXPECT_EQ(vertex.sw.vs.step_rate_0, 3u);
    EXPECT_EQ(vertex.sw.vs.vertex_sgpr_offset, 4);
    EXPECT_EQ(vertex.sw.vs.instance_sgpr_offset, 5);
    regs->clipper_control = 1u << 19; // [0, w] depth
    regs->primitive_type = static_cast<u32>(AmdGpu::PrimitiveType::TriangleList);
    EXPECT_FALSE(Fill(HwStage::Vertex, SwStage::Vertex).hw.vs.emulate_depth_negative_one_to_one);
    EXPECT_FALSE(info.hw.vs.clip_disable);
    EXPECT_FALSE(info.sw.vs.tess_emulated_primitive);

    // Input control points start at bit 8 and output points at bit 14. The output count becomes
    // the thread count, as a hull shader runs once per output point.
    regs->ls_hs_config = 3u << 8 | 4u << 14;
    // Type, partitioning and topology start at bits 0, 2 and 5, giving quad, fractional even and
    // counter-clockwise triangles.
    regs->tess_config = 2 | 3u << 2 | 3u << 5;
    regs->hs_program.settings_hi = 1u << 7;
    const auto& tcs = Fill(HwStage::Hull, SwStage::TessellationControl).sw.tcs;
    EXPECT_EQ(tcs.num_input_control_points, 3u);
    EXPECT_EQ(tcs.num_threads, 4u);
    EXPECT_EQ(tcs.tess_type, AmdGpu::TessellationType::Quad);
    EXPECT_TRUE(tcs.offchip_lds_enable);
    const auto& tes = Fill(HwStage::Vertex, SwStage::TessellationEval).sw.tes;
    EXPECT_EQ(tes.tess_partitioning, AmdGpu::TessellationPartitioning::FracEven);
    EXPECT_EQ(tes.tess_topology, AmdGpu::TessellationTopology::TriangleCcw);
    // Bit 15 lies outside the item size and has to be masked off, leaving 12.
    regs->vgt_esgs_ring_itemsize = 0x8000 | 12;
    EXPECT_EQ(Fill(HwStage::Export, SwStage::Vertex).hw.es.vertex_data_size, 12u);
}

// Compute state is read from the compute program and not from the graphics registers. VGPRs use
// the same blocks of four, (3 + 1) * 4 = 12, and each LDS unit is 512 bytes, so 4 units make 2048.
TEST_F(RuntimeInfoTest, ComputeFields) {
    compute.settings.num_vgprs = 3;
    compute.settings.num_user_regs = 9;
    compute.settings.tgid_enable = 0b101;
    compute.settings.lds_dwords = 4;
    compute.num_thread_x.full = 64;
    compute.num_thread_y.full = 2;
    compute.num_thread_z.full = 1;
    const auto& cs = Fill(HwStage::Compute, SwStage::Compute);
    EXPECT_EQ(cs.props.num_allocated_vgprs, 12u);
    EXPECT_EQ(cs.props.num_user_data, 9u);
    EXPECT_EQ(cs.hw.cs.workgroup_size, (std::array<u32, 3>{64, 2, 1}));
    EXPECT_EQ(cs.hw.cs.tgid_enable, (std::array<bool, 3>{true, false, true}));
    EXPECT_EQ(cs.hw.cs.shared_memory_size, 2048u);
}

} // namespace
} // namespace Vulkan
