// Steady-state draws of the draw probe's triangle (one pipeline, a texture,
// a vertex buffer, every memo hit) through Rasterizer::Draw on the command
// processor's thread, beside the raw recording of the same pipeline bind,
// push descriptors, push constants, dynamic state, vertex buffer and
// vkCmdDraw, in turns, with glibc's per-size free lists off so that neither
// side's driver allocations depend on what the other's rounds freed. Run
// under an X server.
// Goal: at most 2x the raw time per draw.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "draw_timing.h"
#include "probe_scene.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

using namespace DrawProbeStream;
using namespace DrawTiming;

int main(int, char** argv) {
    BenchReport::RunWithNeutralHeap(argv);
    // The draw is recorded here, on the command thread: no draw pipe.
    setenv("ZOV_DRAW_PIPE", "0", 1);
    ProbeScene scene;
    Vulkan::Scheduler& scheduler = scene.scheduler;
    Vulkan::Rasterizer& rasterizer = scene.rasterizer;

    double ours_ns = 1e30;
    double raw_ns = 1e30;
    scene.liverpool.SendCommand<true>([&] {
        const auto ours = [&] { rasterizer.Draw(false, 0, nullptr); };
        // Both record straight into the command buffer, inside the render
        // pass the rasterizer's first draw of the round begins.
        const auto prepare = [&] {
            scheduler.EnterDirectMode();
            ours();
        };
        prepare();
        scheduler.Finish();

        // The raw calls over what the rasterizer resolved for the same draw.
        const Vulkan::GraphicsPipeline* pipeline =
            rasterizer.GetPipelineCache().GetGraphicsPipeline({0, 0}, nullptr);
        const vk::Pipeline handle = pipeline->Handle();
        const vk::PipelineLayout layout = pipeline->GetLayout();
        const std::vector<vk::WriteDescriptorSet> writes(
            rasterizer.set_writes.begin(),
            rasterizer.set_writes.begin() + rasterizer.set_write_index);
        const auto& binds = rasterizer.vertex_binds;
        const std::vector<vk::VertexInputBindingDescription2EXT> bindings(binds.bindings.begin(),
                                                                          binds.bindings.end());
        const std::vector<vk::VertexInputAttributeDescription2EXT> attributes(
            binds.attributes.begin(), binds.attributes.end());
        const std::vector<vk::Buffer> buffers(binds.host_buffers.begin(),
                                              binds.host_buffers.end());
        const std::vector<vk::DeviceSize> offsets(binds.host_offsets.begin(),
                                                  binds.host_offsets.end());
        const Shader::PushData push = rasterizer.push_data;
        const vk::Viewport viewport{0.0f, 0.0f, SCENE_WIDTH, SCENE_HEIGHT, 0.0f, 1.0f};
        const vk::Rect2D scissor{{0, 0}, {SCENE_WIDTH, SCENE_HEIGHT}};
        const bool dynamic_input = scene.instance.IsVertexInputDynamicState();
        const auto raw = [&] {
            const vk::CommandBuffer cmd = scheduler.CommandBuffer();
            cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
            cmd.pushConstants(layout, vk::ShaderStageFlagBits::eAllGraphics, 0,
                              sizeof(Shader::PushData), &push);
            if (!writes.empty()) {
                cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, layout, 0, writes);
            }
            if (dynamic_input) {
                cmd.setVertexInputEXT(bindings, attributes);
            }
            if (!buffers.empty()) {
                cmd.bindVertexBuffers(0, buffers, offsets);
            }
            cmd.setViewportWithCount(viewport);
            cmd.setScissorWithCount(scissor);
            cmd.setCullMode(vk::CullModeFlagBits::eNone);
            cmd.setDepthTestEnable(VK_FALSE);
            cmd.setPrimitiveRestartEnable(VK_FALSE);
            cmd.draw(3, 1, 0, 0);
        };
        BestOfAlternating(
            ours_ns, raw_ns, [&] { return NsPerDraw(scheduler, prepare, ours); },
            [&] { return NsPerDraw(scheduler, prepare, raw); });
    });
    std::printf("steady draw: rasterizer %.0f ns, raw calls %.0f ns per draw\n", ours_ns, raw_ns);
    std::printf("draw time ratio %.2f (goal at most 2)\n", ours_ns / raw_ns);
    return 0;
}
