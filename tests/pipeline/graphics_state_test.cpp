// The fixed-function state of a graphics pipeline as pure tables: key and
// capabilities in, Vulkan state out.

#include <string>

#include <gtest/gtest.h>

#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline_state.h"

namespace Vulkan::PipelineState {
namespace {

using AmdGpu::BlendControl;
using Factor = BlendControl::BlendFactor;
using Func = BlendControl::BlendFunc;

// Each test fills in a pipeline key, picks a set of device capabilities and checks the Vulkan
// state derived from the two; no device is created. Two helpers supply the capabilities, one with
// the optional features on and one with them off, and a test that needs a single feature missing
// copies the full set and clears that field. The format callbacks accept a format and hand it back
// unchanged, so expected formats come from the key alone. Where a rule should raise a warning, the
// test captures stderr around the call and searches the text.
PipelineCaps AllCaps() {
    PipelineCaps caps;
    caps.dynamic_vertex_input = true;
    caps.extended_dynamic_state3 = true;
    caps.dynamic_color_write_mask = true;
    caps.depth_clip_enable = true;
    caps.depth_clip_control = true;
    caps.provoking_vertex = true;
    caps.depth_bounds = true;
    caps.logic_op = true;
    caps.color_sample_counts = vk::SampleCountFlagBits::e1 | vk::SampleCountFlagBits::e2 |
                               vk::SampleCountFlagBits::e4;
    caps.depth_sample_counts = caps.color_sample_counts;
    caps.supported_format = [](vk::Format format, vk::FormatFeatureFlags2) { return format; };
    caps.format_supported = [](vk::Format, vk::FormatFeatureFlags2) { return true; };
    return caps;
}

// Starts from the full set and clears the eight feature switches, so the sample counts 1, 2 and 4
// and both format callbacks stay usable. A switch added to the full set has to be cleared here
// too, or tests of the fallback paths would still see it enabled.
PipelineCaps NoCaps() {
    PipelineCaps caps = AllCaps();
    caps.dynamic_vertex_input = false;
    caps.extended_dynamic_state3 = false;
    caps.dynamic_color_write_mask = false;
    caps.depth_clip_enable = false;
    caps.depth_clip_control = false;
    caps.provoking_vertex = false;
    caps.depth_bounds = false;
    caps.logic_op = false;
    return caps;
}

TEST(GraphicsState, TopologyAndPatchSize) {
    struct Row {
        AmdGpu::PrimitiveType type;
        vk::PrimitiveTopology topology;
        u32 patch_size;
    };
    const Row rows[] = {
        {AmdGpu::PrimitiveType::RectList, vk::PrimitiveTopology::ePatchList, 3},
        {AmdGpu::PrimitiveType::QuadList, vk::PrimitiveTopology::ePatchList, 4},
        {AmdGpu::PrimitiveType::PatchPrimitive, vk::PrimitiveTopology::ePatchList, 7},
        {AmdGpu::PrimitiveType::TriangleList, vk::PrimitiveTopology::eTriangleList, 7},
    };
    for (const Row& row : rows) {
        GraphicsPipelineKey key;
        key.rasterizer.prim_type = row.type;
        // 7 differs from the fixed sizes 3 and 4, so the result shows where the size came from:
        // rectangles and quads ignore the key's value, the guest's own patches take it. A triangle
        // list also returns 7, so callers can't tell from the size whether the topology is a patch
        // list.
        key.patch_control_points = 7;
        EXPECT_EQ(Topology(key), row.topology);
        EXPECT_EQ(PatchControlPoints(key), row.patch_size);
    }
}

TEST(GraphicsState, DepthClampAndTheRasterizationChains) {
    struct Row {
        bool clamp, clip, device_clip, expected_clamp;
    };
    // Clamping survives unless the guest also wants clipping and the device has no separate clip
    // switch. In core Vulkan, enabling depth clamp turns depth clipping off, so {true, true,
    // false} gives up the clamp to keep the clip. With the switch available, {true, true, true}
    // can have both.
    const Row rows[] = {
        {true, false, false, true},  {true, true, true, true},   {true, true, false, false},
        {false, true, true, false},  {false, false, false, false},
    };
    for (const Row& row : rows) {
        GraphicsPipelineKey key;
        key.rasterizer.polygon_mode = 1; // Line
        key.depth.depth_clamp_enable = row.clamp;
        key.rasterizer.depth_clip_enable = row.clip;
        PipelineCaps caps = AllCaps();
        caps.depth_clip_enable = row.device_clip;
        const RasterizationChain chain = Rasterization(key, caps);
        const auto& info = chain.get<vk::PipelineRasterizationStateCreateInfo>();
        EXPECT_EQ(info.depthClampEnable != 0, row.expected_clamp);
        EXPECT_EQ(info.polygonMode, vk::PolygonMode::eLine);
        EXPECT_EQ(info.lineWidth, 1.0f);
        EXPECT_EQ(chain.isLinked<vk::PipelineRasterizationDepthClipStateCreateInfoEXT>(),
                  row.device_clip);
        // The clip flag is compared only while its structure is linked; an unlinked one is not
        // reachable through pNext, so its contents have no effect on the pipeline.
        if (row.device_clip) {
            EXPECT_EQ(chain.get<vk::PipelineRasterizationDepthClipStateCreateInfoEXT>()
                              .depthClipEnable != 0,
                      row.clip);
        }
    }

    // A fresh key, so the provoking-vertex choice is tested without the polygon mode and depth
    // settings of the loop above.
    GraphicsPipelineKey key;
    key.rasterizer.provoking_vtx_last = 1;
    const RasterizationChain with = Rasterization(key, AllCaps());
    ASSERT_TRUE(with.isLinked<vk::PipelineRasterizationProvokingVertexStateCreateInfoEXT>());
    EXPECT_EQ(with.get<vk::PipelineRasterizationProvokingVertexStateCreateInfoEXT>()
                  .provokingVertexMode,
              vk::ProvokingVertexModeEXT::eLastVertex);
    // The first structure points at the provoking state, which points at the depth-clip one.
    const auto& first = with.get<vk::PipelineRasterizationStateCreateInfo>();
    // The address is that of the member inside this very chain object. A chain whose pNext still
    // pointed into the function's local copy would fail here, even if the values matched.
    EXPECT_EQ(first.pNext, &with.get<vk::PipelineRasterizationProvokingVertexStateCreateInfoEXT>());
    const RasterizationChain without = Rasterization(key, NoCaps());
    EXPECT_FALSE(without.isLinked<vk::PipelineRasterizationProvokingVertexStateCreateInfoEXT>());
    EXPECT_FALSE(without.isLinked<vk::PipelineRasterizationDepthClipStateCreateInfoEXT>());
    // With both extension structures unlinked, the chain must end at the first one; a pointer left
    // behind would hand the driver a structure for an extension it lacks.
    EXPECT_EQ(without.get<vk::PipelineRasterizationStateCreateInfo>().pNext, nullptr);
}

TEST(GraphicsState, ViewportCountsAndDepthClipControl) {
    GraphicsPipelineKey key;
    key.rasterizer.clip_space = 0; // MinusWToW
    const ViewportChain chain = Viewport(key, AllCaps());
    // Vulkan requires both counts to be zero when viewports and scissors are set together with
    // their counts as dynamic state, which is why the pipeline leaves them empty.
    EXPECT_EQ(chain.get<vk::PipelineViewportStateCreateInfo>().viewportCount, 0u);
    EXPECT_EQ(chain.get<vk::PipelineViewportStateCreateInfo>().scissorCount, 0u);
    ASSERT_TRUE(chain.isLinked<vk::PipelineViewportDepthClipControlCreateInfoEXT>());
    EXPECT_TRUE(chain.get<vk::PipelineViewportDepthClipControlCreateInfoEXT>().negativeOneToOne);
    key.rasterizer.clip_space = 1; // ZeroToW
    // The structure stays linked for the zero-to-one range and just carries false; it drops out of
    // the chain only when the device lacks the capability, as the last check shows.
    EXPECT_FALSE(Viewport(key, AllCaps())
                     .get<vk::PipelineViewportDepthClipControlCreateInfoEXT>()
                     .negativeOneToOne);
    EXPECT_FALSE(Viewport(key, NoCaps()).isLinked<vk::PipelineViewportDepthClipControlCreateInfoEXT>());
}

TEST(GraphicsState, MultisamplingAndSampleCounts) {
    GraphicsPipelineKey key;
    key.num_samples = 8;
    key.depth_samples = 8;
    // The list covers the edges: 0 for an unset attachment, counts the device supports (1, 2, 4)
    // and counts above its maximum (8, 16).
    key.color_samples = {0, 1, 2, 8, 16, 0, 4, 0};
    Shader::HwFragmentRuntimeInfo fs{};
    PipelineCaps caps = AllCaps(); // 1, 2 and 4 samples
    vk::PipelineMultisampleStateCreateInfo ms = Multisampling(key, caps, fs);
    // The key asks for 8 samples but the device stops at 4, so the request is lowered to the
    // highest supported count instead of being passed on.
    EXPECT_EQ(ms.rasterizationSamples, vk::SampleCountFlagBits::e4);
    EXPECT_FALSE(ms.sampleShadingEnable);
    EXPECT_EQ(ms.pSampleMask, nullptr);
    EXPECT_FALSE(ms.alphaToCoverageEnable);
    fs.addr_flags.persp_sample_ena = 1;
    EXPECT_TRUE(Multisampling(key, caps, fs).sampleShadingEnable);
    // Clears the perspective flag first, so the next check proves that the linear flag is enough
    // by itself to turn on per-sample shading.
    fs.addr_flags.raw = 0;
    fs.addr_flags.linear_sample_ena = 1;
    EXPECT_TRUE(Multisampling(key, caps, fs).sampleShadingEnable);
    // Rasterisation takes what colour and depth both support.
    caps.depth_sample_counts = vk::SampleCountFlagBits::e1 | vk::SampleCountFlagBits::e2;
    // Colour still allows 4 samples, but the common set is now 1 and 2, so the request for 8 comes
    // down to 2.
    EXPECT_EQ(Multisampling(key, caps, fs).rasterizationSamples, vk::SampleCountFlagBits::e2);

    using enum vk::SampleCountFlagBits;
    // Uses the full capabilities again, not the reduced depth counts from above, so depth goes
    // from 8 to 4. For colour, 0 becomes 1, while 8 and 16 both become 4.
    const AttachmentSamples samples = Samples(key, AllCaps());
    const std::array<vk::SampleCountFlagBits, 8> expected = {e1, e1, e2, e4, e4, e1, e4, e1};
    EXPECT_EQ(samples.color, expected);
    EXPECT_EQ(samples.depth_stencil, e4);
}

TEST(GraphicsState, DynamicStateLists) {
    const DynamicStateList base = DynamicStates(NoCaps(), false);
    // ASSERT stops the test here on an empty or short list, before front() and back() read from
    // it.
    ASSERT_EQ(base.size(), NumBaseDynamicStates);
    EXPECT_EQ(base.front(), vk::DynamicState::eViewportWithCount);
    EXPECT_EQ(base.back(), vk::DynamicState::ePrimitiveRestartEnable);

    // The optional states are appended in a fixed order behind the base states, so the indices
    // below depend on the base list holding 18 entries. Adding a base state shifts all of them.
    const DynamicStateList all = DynamicStates(AllCaps(), true);
    ASSERT_EQ(all.size(), MaxDynamicStates);
    EXPECT_EQ(all[18], vk::DynamicState::eDepthBoundsTestEnable);
    EXPECT_EQ(all[19], vk::DynamicState::eDepthBounds);
    EXPECT_EQ(all[20], vk::DynamicState::eColorWriteMaskEXT);
    EXPECT_EQ(all[21], vk::DynamicState::eVertexInputEXT);

    // Without depth bounds (lavapipe) the optional states that remain follow the base.
    PipelineCaps caps = AllCaps();
    caps.depth_bounds = false;
    caps.dynamic_vertex_input = false;
    const DynamicStateList some = DynamicStates(caps, true);
    // 18 base states plus two: the colour write mask moves up into the slot the depth-bounds pair
    // left, and the binding stride stands in for the full dynamic vertex input.
    ASSERT_EQ(some.size(), 20u);
    EXPECT_EQ(some[18], vk::DynamicState::eColorWriteMaskEXT);
    EXPECT_EQ(some[19], vk::DynamicState::eVertexInputBindingStride);
    // With false as the second argument the binding stride goes as well, leaving 18 + 1 = 19.
    EXPECT_EQ(DynamicStates(caps, false).size(), 19u);
}

TEST(GraphicsState, AttachmentFormats) {
    GraphicsPipelineKey key;
    // Only the first two slots count as attachments, so slot 2 must come back undefined. The
    // stencil format is left at its zero default, which also gives undefined.
    key.num_color_attachments = 2;
    key.color_buffers[0].data_format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
    key.color_buffers[0].num_format = static_cast<u32>(AmdGpu::NumberFormat::Unorm);
    key.color_buffers[1].data_format = static_cast<u32>(AmdGpu::DataFormat::Format32);
    key.color_buffers[1].num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
    key.depth.z_format = AmdGpu::DepthBuffer::ZFormat::Z32Float;
    AttachmentFormats formats = Formats(key, AllCaps());
    EXPECT_EQ(formats.color[0], vk::Format::eR8G8B8A8Unorm);
    EXPECT_EQ(formats.color[1], vk::Format::eR32Sfloat);
    EXPECT_EQ(formats.color[2], vk::Format::eUndefined);
    EXPECT_EQ(formats.depth, vk::Format::eD32Sfloat);
    EXPECT_EQ(formats.stencil, vk::Format::eUndefined);

    // Reuses the same key to show that depth goes back to undefined once its format is invalid,
    // whatever the colour attachments hold.
    key.depth.z_format = AmdGpu::DepthBuffer::ZFormat::Invalid;
    formats = Formats(key, AllCaps());
    EXPECT_EQ(formats.depth, vk::Format::eUndefined);
    EXPECT_EQ(formats.stencil, vk::Format::eUndefined);

    // A format the device cannot render to warns and stays.
    PipelineCaps caps = AllCaps();
    // Rejects only the format of attachment 1, so attachment 0 serves as the control that must not
    // be mentioned in the log.
    caps.format_supported = [](vk::Format format, vk::FormatFeatureFlags2) {
        return format != vk::Format::eR32Sfloat;
    };
    // googletest allows one stderr capture at a time, so each capture has to be closed by reading
    // it before another begins.
    testing::internal::CaptureStderr();
    formats = Formats(key, caps);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(formats.color[1], vk::Format::eR32Sfloat);
    EXPECT_NE(log.find("color buffer format R32Sfloat does not support COLOR_ATTACHMENT_BIT"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("R8G8B8A8Unorm"), std::string::npos);
}

// Blend rows of the guest's rules: factors and equations after translation, and
// which warnings they raise.
TEST(GraphicsState, BlendRewrites) {
    using VF = vk::BlendFactor;
    using VO = vk::BlendOp;
    // One blend rule for attachment 1 as the guest states it, followed by the Vulkan factors and
    // operations it should turn into. Colour and alpha are separate because the rewrites treat
    // them differently.
    struct Row {
        const char* name;
        Factor src, dst;
        Func func;
        Factor alpha_src, alpha_dst;
        Func alpha_func;
        // Set when the shader output is already squared, so the blend no longer has to scale the
        // source; the expected colour factors are then One and the operation is kept.
        bool self_scale;
        // When false, the shader exports no alpha for this attachment and source alpha counts as
        // 1: SrcAlpha becomes One and OneMinusSrcAlpha becomes Zero.
        bool writes_alpha;
        VF want_src, want_dst;
        VO want_op;
        VF want_alpha_src, want_alpha_dst;
        VO want_alpha_op;
        const char* warning; // nullptr: no warning
    };
    const char* unimplemented = "Unimplemented use of min/max blend op";
    const char* emulating = "Emulating scaled min/max blend with squared shader output on attachment 1";
    // Vulkan's min and max ignore the blend factors, so alpha rules with One and Zero are
    // rewritten as an add that gives the same result for non-negative values. Max(src, 0) is src,
    // hence One/Zero; max(0, dst) is dst, hence Zero/One; min with a zero side is 0, hence
    // Zero/Zero. Other factors can't be expressed this way, so the operation stays and a warning
    // is raised. In the last row both colour rules apply: self-scaling sets the factors to One,
    // then the missing alpha turns the source factor into Zero.
    const Row rows[] = {
        {"alpha max one/zero", Factor::One, Factor::One, Func::Add, Factor::One, Factor::Zero,
         Func::Max, false, true, VF::eOne, VF::eOne, VO::eAdd, VF::eOne, VF::eZero, VO::eAdd,
         nullptr},
        {"alpha min one/zero", Factor::One, Factor::One, Func::Add, Factor::One, Factor::Zero,
         Func::Min, false, true, VF::eOne, VF::eOne, VO::eAdd, VF::eZero, VF::eZero, VO::eAdd,
         nullptr},
        {"alpha min zero/one", Factor::One, Factor::One, Func::Add, Factor::Zero, Factor::One,
         Func::Min, false, true, VF::eOne, VF::eOne, VO::eAdd, VF::eZero, VF::eZero, VO::eAdd,
         nullptr},
        {"alpha max zero/one", Factor::One, Factor::One, Func::Add, Factor::Zero, Factor::One,
         Func::Max, false, true, VF::eOne, VF::eOne, VO::eAdd, VF::eZero, VF::eOne, VO::eAdd,
         nullptr},
        {"alpha max scaled", Factor::One, Factor::One, Func::Add, Factor::SrcAlpha, Factor::One,
         Func::Max, false, true, VF::eOne, VF::eOne, VO::eAdd, VF::eSrcAlpha, VF::eOne, VO::eMax,
         unimplemented},
        {"colour max scaled", Factor::SrcAlpha, Factor::One, Func::Max, Factor::One, Factor::One,
         Func::Add, false, true, VF::eSrcAlpha, VF::eOne, VO::eMax, VF::eOne, VF::eOne, VO::eAdd,
         unimplemented},
        {"colour max self-scaled", Factor::SrcAlpha, Factor::One, Func::Max, Factor::One,
         Factor::One, Func::Add, true, true, VF::eOne, VF::eOne, VO::eMax, VF::eOne, VF::eOne,
         VO::eAdd, emulating},
        {"no alpha written", Factor::OneMinusSrcAlpha, Factor::SrcAlpha, Func::Add, Factor::One,
         Factor::Zero, Func::Add, false, false, VF::eZero, VF::eOne, VO::eAdd, VF::eOne, VF::eZero,
         VO::eAdd, nullptr},
        {"no alpha overrides self-scale", Factor::OneMinusSrcAlpha, Factor::DstColor, Func::Max,
         Factor::One, Factor::Zero, Func::Add, true, false, VF::eZero, VF::eOne, VO::eMax, VF::eOne,
         VF::eZero, VO::eAdd, emulating},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GraphicsPipelineKey key;
        // Index 1 rather than 0 makes the test notice code that reads the wrong attachment's
        // settings; the emulation warning names the attachment too.
        key.num_color_attachments = 2;
        BlendControl& control = key.blend_controls[1];
        control.enable = 1;
        control.separate_alpha_blend = 1;
        control.color_src_factor = row.src;
        control.color_dst_factor = row.dst;
        control.color_func = row.func;
        control.alpha_src_factor = row.alpha_src;
        control.alpha_dst_factor = row.alpha_dst;
        control.alpha_func = row.alpha_func;
        key.color_buffers[1].blend_self_scale = row.self_scale;
        // Each attachment owns four bits of the mask, so attachment 1 uses bits 4 to 7. 0xF0 has
        // all four channels, 0x70 lacks bit 7, its alpha.
        key.cb_shader_mask = row.writes_alpha ? 0xF0 : 0x70;
        key.write_masks[1] = 0x3; // R and G
        testing::internal::CaptureStderr();
        // Without the dynamic write mask the key's mask has to be baked into the state, which is
        // what the R and G check at the end relies on.
        const vk::PipelineColorBlendAttachmentState state = BlendAttachment(key, 1, NoCaps());
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(state.blendEnable);
        EXPECT_EQ(state.srcColorBlendFactor, row.want_src);
        EXPECT_EQ(state.dstColorBlendFactor, row.want_dst);
        EXPECT_EQ(state.colorBlendOp, row.want_op);
        EXPECT_EQ(state.srcAlphaBlendFactor, row.want_alpha_src);
        EXPECT_EQ(state.dstAlphaBlendFactor, row.want_alpha_dst);
        EXPECT_EQ(state.alphaBlendOp, row.want_alpha_op);
        EXPECT_EQ(state.colorWriteMask,
                  vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG);
        if (row.warning) {
            EXPECT_NE(log.find(row.warning), std::string::npos) << log;
        } else {
            // The whole log must be empty, so rows without a warning also catch messages from
            // other rules.
            EXPECT_EQ(log, "");
        }
        // Self-scaled rows still use a max operation, but they are handled, so the general min/max
        // warning must not appear beside the emulation one.
        if (row.self_scale) {
            EXPECT_EQ(log.find(unimplemented), std::string::npos) << log;
        }
    }
}

TEST(GraphicsState, SharedAlphaAndDynamicWriteMask) {
    // The enable and separate-alpha bits stay zero. Blending is therefore off, yet the factors and
    // operations are still translated and the warning is still raised.
    GraphicsPipelineKey key;
    BlendControl& control = key.blend_controls[0];
    control.color_src_factor = Factor::One;
    control.color_dst_factor = Factor::Zero;
    control.color_func = Func::Max;
    control.alpha_func = Func::Subtract; // ignored without separate alpha
    key.cb_shader_mask = 0xF;
    // An empty mask in the key, while the state below still enables all four channels: with a
    // dynamic write mask the real one is set at draw time, and the pipeline must not depend on the
    // key's value.
    key.write_masks[0] = 0;
    testing::internal::CaptureStderr();
    const vk::PipelineColorBlendAttachmentState state = BlendAttachment(key, 0, AllCaps());
    // Colour keeps Max with its factors (and warns); alpha, the same rule, becomes an add.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unimplemented use of min/max"),
              std::string::npos);
    EXPECT_FALSE(state.blendEnable);
    EXPECT_EQ(state.colorBlendOp, vk::BlendOp::eMax);
    EXPECT_EQ(state.alphaBlendOp, vk::BlendOp::eAdd);
    EXPECT_EQ(state.srcAlphaBlendFactor, vk::BlendFactor::eOne);
    EXPECT_EQ(state.dstAlphaBlendFactor, vk::BlendFactor::eZero);
    EXPECT_EQ(state.colorWriteMask,
              vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                  vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA);
}

TEST(GraphicsState, LogicOpAndDepthStencil) {
    GraphicsPipelineKey key;
    // Copy writes the source unchanged, the same as having no logic operation. Leaving it disabled
    // matters because an enabled logic operation replaces blending in Vulkan.
    key.logic_op = static_cast<u32>(AmdGpu::ColorControl::LogicOp::Copy);
    EXPECT_FALSE(LogicOp(key, AllCaps()).enable);
    key.logic_op = static_cast<u32>(AmdGpu::ColorControl::LogicOp::Xor);
    EXPECT_TRUE(LogicOp(key, AllCaps()).enable);
    EXPECT_EQ(LogicOp(key, AllCaps()).op, vk::LogicOp::eXor);
    // The same Xor request is dropped without the device feature, since enabling it there would be
    // invalid.
    EXPECT_FALSE(LogicOp(key, NoCaps()).enable);

    // With neither a depth nor a stencil format the state can be omitted, but only if the device's
    // capabilities allow it; the reduced set needs it even then.
    EXPECT_FALSE(NeedsDepthStencilState(key, AllCaps()));
    EXPECT_TRUE(NeedsDepthStencilState(key, NoCaps()));
    key.depth.stencil_format = AmdGpu::DepthBuffer::StencilFormat::Stencil8;
    EXPECT_TRUE(NeedsDepthStencilState(key, AllCaps()));
    // Removes the stencil format again, so the last check shows that a depth format alone is
    // enough.
    key.depth.stencil_format = AmdGpu::DepthBuffer::StencilFormat::Invalid;
    key.depth.z_format = AmdGpu::DepthBuffer::ZFormat::Z16;
    EXPECT_TRUE(NeedsDepthStencilState(key, AllCaps()));
}

} // namespace
} // namespace Vulkan::PipelineState
