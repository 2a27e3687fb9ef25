/*
 * Each copy makes two short-lived views, opens a rendering pass on the destination, finds or
 * builds the pipeline for its key and hands over to one shared draw, which closes the pass. The
 * pipelines share one layout with a single pushed image, so they differ only in fragment shader,
 * sample count and attachment. Commands are recorded for later execution, so views are destroyed
 * through the scheduler and pipelines stay cached until the helper dies. No image barriers are
 * recorded here: callers bring the images into the expected layouts first.
 */
#include "video_core/texture_cache/blit_helper.h"

#include <algorithm>
#include <array>
#include <bit>

#include "common/assert.h"
#include "video_core/host_shaders/color_to_ms_depth_frag.h"
#include "video_core/host_shaders/fs_tri_vert.h"
#include "video_core/host_shaders/src_msaa_copy_frag.h"
#include "video_core/host_shaders/src_non_msaa_copy_frag.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace VideoCore {

// Vulkan also defines flags for 32 and 64 samples, but those counts end in the default branch
// here.
vk::SampleCountFlagBits ToSampleCount(u32 num_samples) {
    switch (num_samples) {
    case 1:
        return vk::SampleCountFlagBits::e1;
    case 2:
        return vk::SampleCountFlagBits::e2;
    case 4:
        return vk::SampleCountFlagBits::e4;
    case 8:
        return vk::SampleCountFlagBits::e8;
    case 16:
        return vk::SampleCountFlagBits::e16;
    default:
        UNREACHABLE_MSG("Unknown samples count = {}", num_samples);
    }
}

BlitHelper::BlitHelper(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_} {
    const vk::Device device = instance.GetDevice();
    fs_tri_vertex = vk::UniqueShaderModule{Vulkan::CompileSPV(FS_TRI_VERT, device), device};
    color_to_ms_depth_frag =
        vk::UniqueShaderModule{Vulkan::CompileSPV(COLOR_TO_MS_DEPTH_FRAG, device), device};
    src_msaa_copy_frag =
        vk::UniqueShaderModule{Vulkan::CompileSPV(SRC_MSAA_COPY_FRAG, device), device};
    src_non_msaa_copy_frag =
        vk::UniqueShaderModule{Vulkan::CompileSPV(SRC_NON_MSAA_COPY_FRAG, device), device};

    // A sampled image without a sampler: the fragment shaders have to fetch texels by integer
    // coordinate, with no filtering.
    const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eSampledImage, 1,
                                                 vk::ShaderStageFlagBits::eFragment};
    // The push-descriptor flag is what allows Draw to write the image straight into the command
    // buffer, so no descriptor pool or set has to be kept alive per copy.
    auto [set_result, set_layout] = device.createDescriptorSetLayoutUnique(
        {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, 1, &binding});
    ASSERT_MSG(set_result == vk::Result::eSuccess, "Failed to create descriptor set layout: {}",
               vk::to_string(set_result));
    single_texture_descriptor_set_layout = std::move(set_layout);
    const vk::DescriptorSetLayout set = *single_texture_descriptor_set_layout;
    // The layout has no push constants, so the copy extent reaches the GPU only through the render
    // area, viewport and scissor.
    auto [layout_result, layout] = device.createPipelineLayoutUnique({{}, 1, &set});
    ASSERT_MSG(layout_result == vk::Result::eSuccess,
               "Failed to create graphics pipeline layout: {}", vk::to_string(layout_result));
    single_texture_pl_layout = std::move(layout);
    Vulkan::SetObjectName(device, *single_texture_pl_layout, "Single texture pipeline layout");
}

// Nothing here waits for the GPU, so the helper may only be destroyed once submitted work has
// finished with its pipelines. The shader modules can go first because finished pipelines no
// longer need them.
BlitHelper::~BlitHelper() {
    fs_tri_vertex.reset();
    color_to_ms_depth_frag.reset();
    src_msaa_copy_frag.reset();
    src_non_msaa_copy_frag.reset();
    for (PipelineCache* cache : {&ms_image_copy_pl, &color_to_ms_depth_pl}) {
        while (!cache->empty()) {
            cache->pop_back();
        }
    }
    single_texture_pl_layout.reset();
    single_texture_descriptor_set_layout.reset();
}

// Returns a plain handle that the caller owns and must destroy. Both copies pass it to a deferred
// operation at once.
vk::ImageView BlitHelper::CreateView(vk::Image image, vk::Format format,
                                     vk::ImageAspectFlags aspect, vk::ImageUsageFlags usage) {
    // A view otherwise inherits every usage of its image, and its format would have to support
    // them all. Naming the single usage needed here lifts that demand.
    const vk::ImageViewUsageCreateInfo usage_info{usage};
    const vk::ImageViewCreateInfo view_info{
        {}, image, vk::ImageViewType::e2D, format, {}, {aspect, 0, 1, 0, 1}, &usage_info};
    auto [result, view] = instance.GetDevice().createImageView(view_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image view: {}",
               vk::to_string(result));
    return view;
}

// `num_samples` must equal the sample count of `dest`, since it becomes the rasterization sample
// count of the pipeline. Both views use `pixel_format`.
void BlitHelper::CopyBetweenMsImages(u32 width, u32 height, u32 num_samples,
                                     vk::Format pixel_format, bool src_msaa, vk::Image source,
                                     vk::Image dest) {
    const vk::ImageView src_view = CreateView(source, pixel_format, vk::ImageAspectFlagBits::eColor,
                                              vk::ImageUsageFlagBits::eSampled);
    const vk::ImageView dst_view = CreateView(dest, pixel_format, vk::ImageAspectFlagBits::eColor,
                                              vk::ImageUsageFlagBits::eColorAttachment);
    // The recorded draw still refers to the views after this function returns, so they cannot be
    // destroyed here. The handles are captured by value because the locals are gone when the
    // operation runs.
    scheduler.DeferOperation([device = instance.GetDevice(), src_view, dst_view] {
        device.destroyImageView(src_view);
        device.destroyImageView(dst_view);
    });

    Vulkan::RenderState state{};
    // The render state holds 16-bit extents, so width and height must not exceed 65535.
    state.width = static_cast<u16>(width);
    state.height = static_cast<u16>(height);
    state.num_color_attachments = 1;
    state.color_attachments[0].image_view = dst_view;
    state.color_attachments[0].image_layout = vk::ImageLayout::eColorAttachmentOptimal;
    // The triangle covers the whole extent, so the old contents of `dest` are not needed and a
    // clear is requested instead of a load.
    state.color_attachments[0].is_clear = 1;
    scheduler.BeginRendering(state);

    const MsPipelineKey key{num_samples, pixel_format, src_msaa};
    // A linear search over the few keys made so far. Four samples of one format give {4, format,
    // false} for a single-sampled source and {4, format, true} for a multisampled one: two
    // entries, as their fragment shaders differ.
    const auto it = std::ranges::find(ms_image_copy_pl, key, &PipelineCache::value_type::first);
    const vk::Pipeline pipeline =
        it != ms_image_copy_pl.end() ? *it->second : CreateMsCopyPipeline(key);
    Draw(pipeline, src_view, width, height);
}

// Unlike the colour copy, source and destination have separate formats and aspects, because colour
// components are turned into depth values by the shader.
void BlitHelper::ReinterpretColorAsMsDepth(u32 width, u32 height, u32 num_samples,
                                           vk::Format src_pixel_format,
                                           vk::Format dst_pixel_format, vk::Image source,
                                           vk::Image dest) {
    const vk::ImageView src_view =
        CreateView(source, src_pixel_format, vk::ImageAspectFlagBits::eColor,
                   vk::ImageUsageFlagBits::eSampled);
    const vk::ImageView dst_view =
        CreateView(dest, dst_pixel_format, vk::ImageAspectFlagBits::eDepth,
                   vk::ImageUsageFlagBits::eDepthStencilAttachment);
    scheduler.DeferOperation([device = instance.GetDevice(), src_view, dst_view] {
        device.destroyImageView(src_view);
        device.destroyImageView(dst_view);
    });

    Vulkan::RenderState state{};
    state.width = static_cast<u16>(width);
    state.height = static_cast<u16>(height);
    Vulkan::RenderAttachment& depth = state.depth_stencil_attachment;
    depth.image_view = dst_view;
    depth.image_layout = vk::ImageLayout::eDepthAttachmentOptimal;
    // The clear value is stored as raw bits, so the float is bit-cast, not converted: 1.0f would
    // have to be stored as 0x3F800000, not as 1.
    depth.clear_value[0] = std::bit_cast<u32>(0.0f);
    depth.has_depth = true;
    depth.depth_clear = true;
    scheduler.BeginRendering(state);

    // The source format is left out of the key because the pipeline does not depend on it.
    // `src_msaa` has no meaning for depth and stays false, so equal requests match the same entry.
    const MsPipelineKey key{num_samples, dst_pixel_format, false};
    const auto it =
        std::ranges::find(color_to_ms_depth_pl, key, &PipelineCache::value_type::first);
    const vk::Pipeline pipeline =
        it != color_to_ms_depth_pl.end() ? *it->second : CreateColorToMSDepthPipeline(key);
    Draw(pipeline, src_view, width, height);
}

// Expects the caller to have begun rendering on the destination, and leaves no pass open
// afterwards.
void BlitHelper::Draw(vk::Pipeline pipeline, vk::ImageView source, u32 width, u32 height) {
    scheduler.RecordCrumb(
        Vulkan::Breadcrumbs::Crumb{Vulkan::Breadcrumbs::Kind::Pass, "blit helper"},
        [pipeline, layout = *single_texture_pl_layout, source, width,
         height](vk::CommandBuffer cmd) {
            const vk::DescriptorImageInfo image_info{{}, source,
                                                     vk::ImageLayout::eShaderReadOnlyOptimal};
            const vk::WriteDescriptorSet write{
                {}, 0, 0, 1, vk::DescriptorType::eSampledImage, &image_info};
            // Pushing before binding the pipeline is fine, as the descriptor belongs to the layout
            // and every pipeline here is built with that same layout.
            cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, layout, 0, write);
            cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
            const vk::Viewport viewport{0.0f, 0.0f, static_cast<float>(width),
                                        static_cast<float>(height), 0.0f, 1.0f};
            const vk::Rect2D scissor{{0, 0}, {width, height}};
            cmd.setViewportWithCount(viewport);
            cmd.setScissorWithCount(scissor);
            // No vertex buffer is bound; the vertex shader has to produce the three corners by
            // itself.
            cmd.draw(3, 1, 0, 0);
        });
    scheduler.EndRendering();
    // The next draw binds its pipeline and sets viewports, scissors and the
    // other tracked states again.
    scheduler.GetDynamicState().Invalidate();
}

vk::Pipeline BlitHelper::CreateColorToMSDepthPipeline(const MsPipelineKey& key) {
    const vk::Pipeline pipeline = CreatePipeline(key, *color_to_ms_depth_frag, true);
    Vulkan::SetObjectName(instance.GetDevice(), pipeline, "Color to MS Depth {}",
                          key.num_samples);
    return pipeline;
}

vk::Pipeline BlitHelper::CreateMsCopyPipeline(const MsPipelineKey& key) {
    const vk::Pipeline pipeline = CreatePipeline(
        key, key.src_msaa ? *src_msaa_copy_frag : *src_non_msaa_copy_frag, false);
    // The name carries only the sample count, so pipelines that differ in format or source kind
    // look alike in debugging tools.
    Vulkan::SetObjectName(instance.GetDevice(), pipeline, "Non MS Image to MS Image {}",
                          key.num_samples);
    return pipeline;
}

// Appends to the cache without looking for an equal key, so callers search first. The returned
// handle stays owned by the cache.
vk::Pipeline BlitHelper::CreatePipeline(const MsPipelineKey& key, vk::ShaderModule fragment,
                                        bool depth_target) {
    const std::array stages{
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eVertex, *fs_tri_vertex,
                                          "main"},
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eFragment, fragment,
                                          "main"},
    };
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        {}, vk::PrimitiveTopology::eTriangleList, false};
    // Viewport and scissor counts stay zero here, as Vulkan requires when both are set dynamically
    // with their count.
    const vk::PipelineViewportStateCreateInfo viewport{};
    vk::PipelineRasterizationStateCreateInfo rasterization{};
    // Vulkan demands a width of 1.0 unless wide lines are enabled, even though only triangles are
    // drawn.
    rasterization.lineWidth = 1.0f;
    const vk::PipelineMultisampleStateCreateInfo multisample{{},
                                                             ToSampleCount(key.num_samples)};
    vk::PipelineDepthStencilStateCreateInfo depth_stencil{};
    // Vulkan writes depth only while the depth test is enabled, so the test is on with a
    // comparison that passes for every sample.
    if (depth_target) {
        depth_stencil.depthTestEnable = true;
        depth_stencil.depthWriteEnable = true;
        depth_stencil.depthCompareOp = vk::CompareOp::eAlways;
    }
    // The write mask must be spelled out: a default-initialised one is empty and would discard all
    // colour output.
    const vk::PipelineColorBlendAttachmentState blend_attachment{
        false,
        {},
        {},
        {},
        {},
        {},
        {},
        vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
            vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA};
    // The blend attachment count has to match the pass: none for a depth target, one for a colour
    // target.
    const vk::PipelineColorBlendStateCreateInfo color_blend{
        {}, false, vk::LogicOp::eCopy, depth_target ? 0u : 1u, &blend_attachment};
    const std::array dynamic_states{vk::DynamicState::eViewportWithCount,
                                    vk::DynamicState::eScissorWithCount};
    const vk::PipelineDynamicStateCreateInfo dynamic{{}, dynamic_states};
    // With dynamic rendering this structure replaces a render pass object. Its format must match
    // the attachment view, which is why the format is part of the key.
    vk::PipelineRenderingCreateInfo rendering{};
    if (depth_target) {
        rendering.depthAttachmentFormat = key.attachment_format;
    } else {
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachmentFormats = &key.attachment_format;
    }
    const vk::GraphicsPipelineCreateInfo info{{},
                                              stages,
                                              &vertex_input,
                                              &input_assembly,
                                              nullptr,
                                              &viewport,
                                              &rasterization,
                                              &multisample,
                                              &depth_stencil,
                                              &color_blend,
                                              &dynamic,
                                              *single_texture_pl_layout,
                                              {},
                                              0,
                                              {},
                                              0,
                                              &rendering};
    auto [result, pipeline] = instance.GetDevice().createGraphicsPipelineUnique({}, info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create graphics pipeline: {}",
               vk::to_string(result));
    // The handle is read before the owner moves into the cache, since the moved-from wrapper is
    // empty. Later growth of the vector moves wrappers but leaves handles valid.
    const vk::Pipeline handle = *pipeline;
    (depth_target ? color_to_ms_depth_pl : ms_image_copy_pl).emplace_back(key, std::move(pipeline));
    return handle;
}

} // namespace VideoCore
