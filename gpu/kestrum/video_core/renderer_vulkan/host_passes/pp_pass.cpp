/*
 * Draws one triangle over the whole frame with a fragment shader that samples the input image.
 * Create builds a single pipeline for a fixed colour format and has to run before Render. Render
 * pushes the descriptor and the settings into the command buffer, draws with dynamic rendering and
 * then records a barrier that readies the frame image for shader reads. It begins and ends its own
 * rendering scope, so it must be called outside any other.
 */
#include "video_core/renderer_vulkan/host_passes/pp_pass.h"

#include <array>

#include "common/assert.h"
#include "video_core/host_shaders/fs_tri_vert.h"
#include "video_core/host_shaders/post_process_frag.h"
#include "video_core/renderer_vulkan/host_passes/host_marker.h"
#include "video_core/renderer_vulkan/vk_frame.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan::HostPasses {

void PostProcessingPass::Create(vk::Device device, vk::Format surface_format) {
    const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eCombinedImageSampler, 1,
                                                 vk::ShaderStageFlagBits::eFragment};
    // With the push descriptor flag the input view is supplied while recording, and no descriptor
    // pool is needed.
    desc_set_layout = Check<"create pp descriptor set layout">(device.createDescriptorSetLayoutUnique(
        {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, 1, &binding}));
    const vk::PushConstantRange push_range{vk::ShaderStageFlagBits::eFragment, 0,
                                           sizeof(Settings)};

    const vk::ShaderModule vertex = CompileSPV(FS_TRI_VERT, device);
    ASSERT(vertex);
    SetObjectName(device, vertex, std::string_view{"fs_tri.vert"});
    const vk::ShaderModule fragment = CompileSPV(POST_PROCESS_FRAG, device);
    ASSERT(fragment);
    SetObjectName(device, fragment, std::string_view{"post_process.frag"});

    const vk::DescriptorSetLayout set_layout = *desc_set_layout;
    pipeline_layout = Check<"create pp pipeline layout">(
        device.createPipelineLayoutUnique({{}, 1, &set_layout, 1, &push_range}));

    const std::array stages{
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eVertex, vertex, "main"},
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eFragment, fragment, "main"},
    };
    // Takes the place of a render pass object. The format is fixed into the pipeline here, so a
    // new surface format needs a new pipeline.
    const vk::PipelineRenderingCreateInfo rendering{0, 1, &surface_format};
    // Left empty because no vertex buffer is bound; the vertex shader has only the vertex index to
    // work from.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        {}, vk::PrimitiveTopology::eTriangleList, VK_FALSE};
    // Placeholders: both states are dynamic, so these values are ignored and Render must set the
    // real ones before drawing.
    const vk::Viewport viewport{0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
    const vk::Rect2D scissor{{0, 0}, {1, 1}};
    const vk::PipelineViewportStateCreateInfo viewport_state{{}, 1, &viewport, 1, &scissor};
    const std::array dynamic_states{vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    const vk::PipelineDynamicStateCreateInfo dynamic{{}, dynamic_states};
    // Back faces are culled and clockwise is the front, so the vertex shader's triangle must be
    // wound clockwise on screen, or nothing is drawn.
    const vk::PipelineRasterizationStateCreateInfo rasterization{
        {},    VK_FALSE, VK_FALSE, vk::PolygonMode::eFill, vk::CullModeFlagBits::eBack,
        vk::FrontFace::eClockwise, VK_FALSE, 0.0f, 0.0f, 0.0f, 1.0f};
    const vk::PipelineMultisampleStateCreateInfo multisample{
        {}, vk::SampleCountFlagBits::e1, VK_FALSE};
    // Blending is off, but the write mask still has to be given, since an empty mask would store
    // no channel at all.
    const vk::PipelineColorBlendAttachmentState blend_attachment{
        VK_FALSE,
        {},
        {},
        {},
        {},
        {},
        {},
        vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
            vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA};
    const vk::PipelineColorBlendStateCreateInfo color_blend{
        {}, VK_FALSE, vk::LogicOp::eCopy, 1, &blend_attachment, {1.0f, 1.0f, 1.0f, 1.0f}};
    // The two null states are tessellation and depth-stencil, neither of which is used. The render
    // pass is null too, and the rendering info is chained at the end instead.
    const vk::GraphicsPipelineCreateInfo pipeline_info{
        {},           stages,         &vertex_input, &input_assembly, nullptr,
        &viewport_state, &rasterization, &multisample, nullptr,       &color_blend,
        &dynamic,     *pipeline_layout, {},          0,               {},
        0,            &rendering};
    auto [result, created] = device.createGraphicsPipelineUnique({}, pipeline_info);
    Check<"create post process pipeline">(result);
    pipeline = std::move(created);

    // The finished pipeline no longer needs its modules.
    device.destroyShaderModule(vertex);
    device.destroyShaderModule(fragment);

    // A LOD range of 0 to 0 keeps sampling on the base level, and clamping U and V stops linear
    // filtering from blending in the opposite edge.
    sampler = Check<"create pp sampler">(device.createSamplerUnique(vk::SamplerCreateInfo{
        {},
        vk::Filter::eLinear,
        vk::Filter::eLinear,
        vk::SamplerMipmapMode::eNearest,
        vk::SamplerAddressMode::eClampToEdge,
        vk::SamplerAddressMode::eClampToEdge,
        vk::SamplerAddressMode::eRepeat,
        0.0f,
        VK_FALSE,
        1.0f,
        VK_FALSE,
        vk::CompareOp::eNever,
        0.0f,
        0.0f,
        vk::BorderColor::eFloatTransparentBlack,
        VK_FALSE}));
}

// Viewport, scissor and render area all come from the frame, so an input of another size is
// stretched to fit.
void PostProcessingPass::Render(vk::CommandBuffer cmdbuf, vk::ImageView input, vk::Extent2D,
                                Frame& frame, Settings settings) {
    const HostMarker marker{cmdbuf, "Host/Post processing"};
    // The load clears to transparent black, so nothing of the frame's earlier content survives.
    const vk::RenderingAttachmentInfo attachment{
        frame.image_view,
        vk::ImageLayout::eColorAttachmentOptimal,
        vk::ResolveModeFlagBits::eNone,
        {},
        vk::ImageLayout::eUndefined,
        vk::AttachmentLoadOp::eClear,
        vk::AttachmentStoreOp::eStore,
        vk::ClearValue{vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 0.0f}}}};
    const vk::Extent2D extent{frame.width, frame.height};
    const vk::RenderingInfo rendering{{}, {{0, 0}, extent}, 1, 0, 1, &attachment};
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, *pipeline);
    cmdbuf.setViewport(0, vk::Viewport{0.0f, 0.0f, static_cast<float>(frame.width),
                                       static_cast<float>(frame.height), 0.0f, 1.0f});
    cmdbuf.setScissor(0, vk::Rect2D{{0, 0}, extent});
    const vk::DescriptorImageInfo image_info{*sampler, input,
                                             vk::ImageLayout::eShaderReadOnlyOptimal};
    const vk::WriteDescriptorSet write{
        {}, 0, 0, 1, vk::DescriptorType::eCombinedImageSampler, &image_info};
    // The pushed descriptor and constants use the pipeline's own layout and are recorded before
    // the draw that reads them.
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, *pipeline_layout, 0, write);
    cmdbuf.pushConstants(*pipeline_layout, vk::ShaderStageFlagBits::eFragment, 0,
                         sizeof(Settings), &settings);
    cmdbuf.beginRendering(rendering);
    // Three vertices of one instance make the single triangle.
    cmdbuf.draw(3, 1, 0, 0);
    cmdbuf.endRendering();
    // Recorded after endRendering, because an attachment's layout cannot be changed inside the
    // rendering scope. It makes the colour writes visible to fragment shader reads.
    const vk::ImageMemoryBarrier2 barrier{
        vk::PipelineStageFlagBits2::eColorAttachmentOutput,
        vk::AccessFlagBits2::eColorAttachmentWrite,
        vk::PipelineStageFlagBits2::eFragmentShader,
        vk::AccessFlagBits2::eShaderRead,
        vk::ImageLayout::eColorAttachmentOptimal,
        vk::ImageLayout::eGeneral,
        0,
        0,
        frame.image,
        {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
}

} // namespace Vulkan::HostPasses
