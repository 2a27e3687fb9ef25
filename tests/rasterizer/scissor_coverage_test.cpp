// The dynamic state as the rasterizer commits it inside dynamic rendering, on
// lavapipe with validation: a pipeline declaring the rasterizer's dynamic
// states draws one triangle over the whole target after UpdateDynamicState
// recorded every command, and lights exactly the pixels inside the scissor
// rectangles that scissor_coverage.py works out from the register words.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "color_image.h"
#include "color_pass.h"
#include "full_target_frag_spv.h"
#include "full_target_vert_spv.h"
#include "rasterizer_parts.h"
#include "scissor_coverage.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline_state.h"
#include "video_core/renderer_vulkan/vk_pipeline_caps.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace {

using namespace ScissorCoverage;

// Four bytes a texel: the readback buffer's size and the * 4 in Draw's pixel index both rest on
// that.
constexpr vk::Format kFormat = vk::Format::eR8G8B8A8Unorm;

// A triangle list into kFormat with every dynamic state the rasterizer's
// own pipelines declare on this device, and no vertex attributes.
vk::UniquePipeline MakePipeline(const Vulkan::Instance& instance, vk::PipelineLayout layout) {
    const vk::Device device = instance.GetDevice();
    // Both modules are raw handles that Vulkan needs only until the pipeline exists, so they are
    // destroyed by hand after the create call.
    const vk::ShaderModule vertex = Vulkan::CompileSPV(kFullTargetVertSpv, device);
    const vk::ShaderModule fragment = Vulkan::CompileSPV(kFullTargetFragSpv, device);
    const std::array<vk::PipelineShaderStageCreateInfo, 2> stages{{
        {{}, vk::ShaderStageFlagBits::eVertex, vertex, "main"},
        {{}, vk::ShaderStageFlagBits::eFragment, fragment, "main"},
    }};
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo assembly{{},
                                                            vk::PrimitiveTopology::eTriangleList};
    // The viewport and scissor counts stay zero here. Vulkan accepts that only where the dynamic
    // state list has the with-count forms, so the counts too must come from the commands recorded
    // before the draw.
    const vk::PipelineViewportStateCreateInfo viewport{};
    vk::PipelineRasterizationStateCreateInfo rasterization{};
    // The struct starts with a width of 0, while Vulkan wants 1.0 for a static line width unless
    // wide lines are enabled.
    rasterization.lineWidth = 1.0f;
    const vk::PipelineMultisampleStateCreateInfo multisample{};
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{};
    vk::PipelineColorBlendAttachmentState blend{};
    // The default mask is empty and would discard every colour write wherever the mask is not
    // dynamic.
    blend.colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                           vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
    const vk::PipelineColorBlendStateCreateInfo color_blend{{}, false, {}, blend};
    const Vulkan::PipelineState::DynamicStateList states =
        Vulkan::PipelineState::DynamicStates(Vulkan::PipelineCaps::Of(instance), false);
    // This keeps a pointer into states, so the list has to be a named local that outlives the
    // create call.
    const vk::PipelineDynamicStateCreateInfo dynamic{{}, states};
    // Stands in for a render pass: view mask 0 and one colour format, chained as the last argument
    // of the create info below. The single blend attachment above matches this one format.
    const vk::PipelineRenderingCreateInfo rendering{0, kFormat};
    const vk::GraphicsPipelineCreateInfo info{{},           stages,         &vertex_input,
                                              &assembly,    nullptr,        &viewport,
                                              &rasterization, &multisample, &depth_stencil,
                                              &color_blend, &dynamic,       layout,
                                              {},           0,              {},
                                              0,            &rendering};
    vk::UniquePipeline pipeline = device.createGraphicsPipelineUnique({}, info).value;
    device.destroyShaderModule(vertex);
    device.destroyShaderModule(fragment);
    return pipeline;
}

// The parts are a base class, so the instance and the scheduler exist before the image, buffer and
// pipeline members are made and outlive them at teardown.
class ScissorCoverageDraw : public testing::Test, protected RasterizerTest::RasterizerParts {
protected:
    ScissorCoverageDraw() {
        AmdGpu::Regs& regs = liverpool.regs;
        regs.viewport_control = 0x3F;
        // Scale and offset are equal on each axis, so clip -1 lands on -half + half = 0 and clip 1
        // on half + half = kTarget. The viewport therefore spans the whole target, and the scissor
        // alone decides what is lit.
        const float half = kTarget / 2.0f;
        regs.viewports[0] = {half, half, half, half, 0.5f, 0.5f};
        regs.primitive_type = static_cast<u32>(AmdGpu::PrimitiveType::TriangleList);
        regs.line_control = 8;
    }
    ~ScissorCoverageDraw() override {
        // Waits for the GPU while the members are still alive, and before the messages are taken,
        // so those of the last submission count too.
        scheduler.Finish();
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // Draws the triangle with the case's scissor registers; the lit pixels'
    // bounding box, or "none", and how many pixels inside it are not lit.
    std::string Draw(const Case& c) {
        // All ten words are written for each case, so no scissor register carries over from the
        // one before. They must be in place before UpdateDynamicState reads them below.
        AmdGpu::Regs& regs = liverpool.regs;
        regs.screen_scissor = {c.words[0], c.words[1]};
        regs.window_scissor = {c.words[2], c.words[3]};
        regs.generic_scissor = {c.words[4], c.words[5]};
        regs.window_offset = c.words[6];
        regs.mode_control = c.words[7];
        regs.viewport_scissors[0] = {c.words[8], c.words[9]};
        // Plain handles, captured by value, so the recorded commands do not refer to this
        // function's locals.
        const vk::Image image = target.image;
        const vk::ImageView view = *target.view;
        const vk::Pipeline handle = *pipeline;
        const bool dynamic_input = instance.IsVertexInputDynamicState();
        scheduler.Record([image, view, handle, dynamic_input](vk::CommandBuffer cmd) {
            VulkanTest::BeginClearedPass(cmd, image, view, kTarget);
            cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
            // Vertex input is the vertex buffers' step, not the dynamic state's.
            if (dynamic_input) {
                // A pipeline with dynamic vertex input needs this set before a draw; empty lists
                // match a shader without attributes.
                cmd.setVertexInputEXT({}, {});
            }
        });
        // Every value again: each case is its own pass after the last one's.
        scheduler.GetDynamicState().Invalidate();
        // Sits between the two recorded blocks on purpose: its commands have to follow the start
        // of the pass and the pipeline bind, and precede the draw.
        rasterizer.UpdateDynamicState(std::array<u32, 8>{0xF}, false);
        const vk::Buffer readback = pixels.Handle();
        scheduler.Record([image, readback](vk::CommandBuffer cmd) {
            cmd.draw(3, 1, 0, 0);
            VulkanTest::EndPassAndRead(cmd, image, readback, kTarget);
        });
        // The mapped pixels hold the copy only after the GPU has finished.
        scheduler.Finish();
        // Starts as an inside-out box, so the first lit pixel sets all four edges. The right and
        // bottom edges are exclusive: a single lit pixel at (3, 5) gives (3 5 4 6).
        u32 x0 = kTarget, y0 = kTarget, x1 = 0, y1 = 0, lit = 0;
        for (u32 y = 0; y < kTarget; ++y) {
            for (u32 x = 0; x < kTarget; ++x) {
                // Rows are tightly packed, and a pixel counts as lit when its first byte is not
                // zero, which relies on the clear leaving that byte 0.
                if (pixels.mapped_data[(y * kTarget + x) * 4] != 0) {
                    x0 = std::min(x0, x);
                    y0 = std::min(y0, y);
                    x1 = std::max(x1, x + 1);
                    y1 = std::max(y1, y + 1);
                    ++lit;
                }
            }
        }
        // With nothing lit the box is still inside out, and the unsigned widths below would wrap.
        if (lit == 0) {
            return "none";
        }
        // Box area minus lit pixels: a box of (2 2 6 5) covers 4 * 3 = 12 pixels, so 11 lit ones
        // report 1 unlit. This exposes holes that the box alone would hide.
        return fmt::format("({} {} {} {}) unlit inside {}", x0, y0, x1, y1,
                           (x1 - x0) * (y1 - y0) - lit);
    }

    VulkanTest::ColorImage target{kTarget, vk::ImageUsageFlagBits::eColorAttachment |
                                               vk::ImageUsageFlagBits::eTransferSrc};
    VideoCore::Buffer pixels{instance, 0, kTarget * kTarget * 4, VideoCore::MemoryType::HostCached};
    // No descriptor sets or push constants. Declared before the pipeline, whose initializer uses
    // it.
    vk::UniquePipelineLayout layout = instance.GetDevice().createPipelineLayoutUnique({}).value;
    vk::UniquePipeline pipeline = MakePipeline(instance, *layout);
};

// A right edge of 0 in the expected box stands for nothing lit. Otherwise the strings match only
// if the box is the same and has no holes.
TEST_F(ScissorCoverageDraw, AWholeTargetDrawLightsExactlyTheCombinedScissor) {
    for (const Case& c : kCases) {
        const std::string want =
            c.lit[2] == 0 ? "none"
                          : fmt::format("({} {} {} {}) unlit inside 0", c.lit[0], c.lit[1],
                                        c.lit[2], c.lit[3]);
        EXPECT_EQ(Draw(c), want) << c.name;
    }
}

} // namespace
