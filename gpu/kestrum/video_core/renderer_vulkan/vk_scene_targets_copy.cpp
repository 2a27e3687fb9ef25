// Copies between a scene proxy level and its guest image level: a nearest
// blit per aspect where the format allows blits, else a full-screen triangle
// whose fragment shader picks the nearest source depth (and stencil) texel.

#include <array>
#include <cstdint>
#include <cstdio>

#include "video_core/host_shaders/depth_resample_frag.h"
#include "video_core/host_shaders/depth_stencil_bits_frag.h"
#include "video_core/host_shaders/depth_stencil_resample_frag.h"
#include "video_core/host_shaders/fs_tri_vert.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scene_targets.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace {

using Layout = vk::ImageLayout;
using StageBit = vk::PipelineStageFlagBits2;
using AccessBit = vk::AccessFlagBits2;

// Depth and stencil attachments are loaded and tested in the early stage and stored in the late
// one, so a barrier has to name both.
constexpr vk::PipelineStageFlags2 kDepthStages =
    StageBit::eEarlyFragmentTests | StageBit::eLateFragmentTests;
constexpr vk::AccessFlags2 kDepthAccess =
    AccessBit::eDepthStencilAttachmentRead | AccessBit::eDepthStencilAttachmentWrite;

// Stencil bit 0 first: depth everywhere, stencil left at the cleared 0.
constexpr std::array<u32, 9> kStencilBits{0, 1, 2, 4, 8, 16, 32, 64, 128};

// Views mip level 0 and array layer 0 only. The explicit usage narrows the view to its one role,
// sampled or attachment, where it would otherwise inherit every usage of the image.
vk::UniqueImageView MakeView(vk::Device device, vk::Image image, vk::Format format,
                             vk::ImageAspectFlags aspect, vk::ImageUsageFlags usage) {
    const vk::ImageViewUsageCreateInfo usage_ci{usage};
    const vk::ImageViewCreateInfo view_ci{{},
                                          image,
                                          vk::ImageViewType::e2D,
                                          format,
                                          {},
                                          {aspect, 0, 1, 0, 1},
                                          &usage_ci};
    return Check<"create scene resample view">(device.createImageViewUnique(view_ci));
}

} // namespace

// Builds what every resample pass shares. Just one of the two stencil shaders is created, and
// Resample and ResamplePipeline test whether depth_stencil_frag is null to learn which method is
// in use, so both members must never be filled together.
void SceneTargets::CreateResampleResources() {
    const vk::Device device = instance.GetDevice();
    fs_tri_vert = vk::UniqueShaderModule{CompileSPV(FS_TRI_VERT, device), device};
    depth_frag = vk::UniqueShaderModule{CompileSPV(DEPTH_RESAMPLE_FRAG, device), device};
    // With stencil export one draw can write depth and the full stencil value. force_stencil_bits
    // selects the bitwise method even on devices that have the extension.
    if (instance.IsShaderStencilExportSupported() && !force_stencil_bits) {
        depth_stencil_frag =
            vk::UniqueShaderModule{CompileSPV(DEPTH_STENCIL_RESAMPLE_FRAG, device), device};
    } else {
        stencil_bits_frag =
            vk::UniqueShaderModule{CompileSPV(DEPTH_STENCIL_BITS_FRAG, device), device};
    }
    // Binding 0 is the source depth and binding 1 the source stencil. There is no sampler in the
    // layout, so the shaders can only fetch texels by integer coordinate and no filtering can
    // blend depths.
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eSampledImage, 1,
                                       vk::ShaderStageFlagBits::eFragment},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eSampledImage, 1,
                                       vk::ShaderStageFlagBits::eFragment},
    };
    // Push descriptors are written straight into the command buffer, so there is no pool to size
    // and no set to keep alive until the GPU is done.
    resample_set_layout = Check<"create scene resample set layout">(
        device.createDescriptorSetLayoutUnique(
            {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings}));
    // One u32, the stencil bit of the current draw. Only the bitwise method pushes it.
    const vk::PushConstantRange push{vk::ShaderStageFlagBits::eFragment, 0, 4};
    const vk::DescriptorSetLayout set_layout = *resample_set_layout;
    resample_layout = Check<"create scene resample pipeline layout">(
        device.createPipelineLayoutUnique({{}, set_layout, push}));
}

// Copies one level in either direction and then updates the coherence state. The caller decides
// whether a copy is needed: nothing here looks at valid or dirty first. The copying flag is up for
// the whole copy, including the guest image's own layout changes.
void SceneTargets::Copy(Entry& entry, VideoCore::Image& image, bool to_native) {
    copying = true;
    // Blits are not allowed inside a rendering instance and the shader path begins one of its own,
    // so the current one has to end first.
    scheduler.EndRendering();
    const Runtime::TransferMark mark{runtime, to_native ? "scene proxy resolve" : "scene proxy fill",
                                     image};
    if (debug) {
        std::printf("Scene %s: %s %ux%u level %u\n", to_native ? "resolve" : "fill",
                    vk::to_string(image.info.pixel_format).c_str(), image.info.size.width,
                    image.info.size.height, entry.level);
        std::fflush(stdout);
    }
    if (ShaderResampled(image)) {
        ShaderCopy(entry, image, to_native);
    } else {
        BlitCopy(entry, image, to_native);
    }
    // After a resolve both images agree, so dirty falls while valid is left as it was and the
    // proxy can go on being used without a fill.
    if (to_native) {
        entry.state.dirty = false;
    } else {
        entry.state.CopiedToProxy();
    }
    copying = false;
}

// Copies by drawing. The source goes to a sampled layout and the destination to an attachment
// layout, both before the pass that Resample records.
void SceneTargets::ShaderCopy(Entry& entry, VideoCore::Image& image, bool to_native) {
    if (to_native) {
        runtime.Transit(&image, Layout::eDepthStencilAttachmentOptimal, kDepthStages,
                        kDepthAccess);
    } else {
        runtime.Transit(&image, Layout::eShaderReadOnlyOptimal, StageBit::eFragmentShader,
                        AccessBit::eShaderSampledRead);
    }
    // The guest's layout change must reach the command stream before the pass that reads or writes
    // the image.
    runtime.FlushBarriers();
    if (to_native) {
        Transition(entry, image.aspect_mask, Layout::eShaderReadOnlyOptimal,
                   StageBit::eFragmentShader, AccessBit::eShaderSampledRead);
    } else {
        Transition(entry, image.aspect_mask, Layout::eDepthStencilAttachmentOptimal, kDepthStages,
                   kDepthAccess);
    }
    const vk::Image guest = image.GetImage();
    const vk::Image proxy = *entry.image;
    // The pass covers the destination, so the extent is the guest's on a resolve and the proxy's
    // on a fill. With a 1920x1080 guest and a 1280x720 proxy, a resolve draws 1920x1080 pixels and
    // a fill 1280x720.
    const vk::Extent2D extent =
        to_native ? vk::Extent2D{image.info.size.width, image.info.size.height}
                  : vk::Extent2D{entry.image.image_ci.extent.width,
                                 entry.image.image_ci.extent.height};
    Resample(to_native ? proxy : guest, to_native ? guest : proxy, image, extent);
    // The pass bound its pipeline and set viewport, scissor and stencil state
    // behind the cache's back.
    scheduler.GetDynamicState().Invalidate();
}

// Records one pass that writes all of dst from src. A format without stencil, or a device with
// stencil export, needs one draw; otherwise depth and stencil are built up over nine draws. Both
// images must already be in the layouts ShaderCopy gives them.
void SceneTargets::Resample(vk::Image src, vk::Image dst, const VideoCore::Image& image,
                            vk::Extent2D extent) {
    const vk::Device device = instance.GetDevice();
    // The format comes from the image behind the guest, and the same one is used for the views of
    // src and dst, so the proxy has to be viewable in it too.
    const vk::Format format = image.backing->image.image_ci.format;
    const bool stencil = static_cast<bool>(image.aspect_mask & vk::ImageAspectFlagBits::eStencil);
    const bool bits = stencil && !depth_stencil_frag;
    using Usage = vk::ImageUsageFlagBits;
    // A sampled view may name only one of depth and stencil, hence two source views, while the
    // attachment view below takes every aspect of the image.
    auto depth_view =
        MakeView(device, src, format, vk::ImageAspectFlagBits::eDepth, Usage::eSampled);
    vk::UniqueImageView stencil_view;
    if (stencil) {
        stencil_view =
            MakeView(device, src, format, vk::ImageAspectFlagBits::eStencil, Usage::eSampled);
    }
    auto target_view =
        MakeView(device, dst, format, image.aspect_mask, Usage::eDepthStencilAttachment);
    // Looked up here and not in the lambda, which may run on a recording thread:
    // resample_pipelines has no lock.
    const vk::Pipeline pipeline = ResamplePipeline(format, stencil);

    // The lambda takes plain handles by value because it can run after this function has returned.
    // The owning views are handed to the deferred operation below.
    scheduler.RecordCrumb(
        Breadcrumbs::Crumb{Breadcrumbs::Kind::Pass, "scene resample"},
        [target = *target_view, depth = *depth_view, stencil_read = stencil ? *stencil_view : vk::ImageView{},
         bits, extent, stencil, layout = *resample_layout, pipeline](vk::CommandBuffer cmd) {
            vk::RenderingAttachmentInfo depth_attachment{target,
                                                         Layout::eDepthStencilAttachmentOptimal};
            // The triangle covers the whole area and the depth compare accepts everything, so the
            // old depth need not be loaded.
            depth_attachment.loadOp = vk::AttachmentLoadOp::eDontCare;
            depth_attachment.storeOp = vk::AttachmentStoreOp::eStore;
            vk::RenderingAttachmentInfo stencil_attachment = depth_attachment;
            // The bitwise draws can only set bits, so stencil must start at 0. With stencil export
            // every pixel receives its full value and the old contents do not matter.
            if (bits) {
                stencil_attachment.loadOp = vk::AttachmentLoadOp::eClear;
                stencil_attachment.clearValue.depthStencil = vk::ClearDepthStencilValue{0.0f, 0};
            }
            vk::RenderingInfo rendering{};
            rendering.renderArea = vk::Rect2D{{0, 0}, extent};
            rendering.layerCount = 1;
            rendering.pDepthAttachment = &depth_attachment;
            rendering.pStencilAttachment = stencil ? &stencil_attachment : nullptr;
            cmd.beginRendering(rendering);
            const vk::DescriptorImageInfo depth_info{{}, depth, Layout::eShaderReadOnlyOptimal};
            const vk::DescriptorImageInfo stencil_info{{}, stencil_read,
                                                       Layout::eShaderReadOnlyOptimal};
            const std::array writes{
                vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &depth_info},
                vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eSampledImage,
                                       &stencil_info},
            };
            // Without stencil the second write holds a null view, so only the first one is pushed.
            cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, layout, 0,
                                     vk::ArrayProxy<const vk::WriteDescriptorSet>{
                                         stencil ? 2u : 1u, writes.data()});
            cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
            const vk::Viewport viewport{0.0f, 0.0f, static_cast<float>(extent.width),
                                        static_cast<float>(extent.height), 0.0f, 1.0f};
            // The pipeline leaves even the number of viewports and scissors dynamic, so both must
            // be set before the first draw.
            cmd.setViewportWithCount(viewport);
            cmd.setScissorWithCount(vk::Rect2D{{0, 0}, extent});
            if (!bits) {
                cmd.draw(3, 1, 0, 0);
            } else {
                // Write mask and reference are the same single bit, so a replace sets that bit and
                // leaves the others as they were. A stencil value of 5 is thus put together by the
                // draws for 1 and 4. The first draw has mask 0 and cannot touch stencil.
                for (const u32 bit : kStencilBits) {
                    cmd.pushConstants(layout, vk::ShaderStageFlagBits::eFragment, 0, 4, &bit);
                    cmd.setStencilWriteMask(vk::StencilFaceFlagBits::eFrontAndBack, bit);
                    cmd.setStencilReference(vk::StencilFaceFlagBits::eFrontAndBack, bit);
                    cmd.draw(3, 1, 0, 0);
                }
            }
            cmd.endRendering();
        });
    // The callback is empty because its only job is to own the three views: the recorded pass
    // still refers to them, so they may be destroyed only along with the deferred operation.
    scheduler.DeferOperation([depth = std::move(depth_view), stencil_read = std::move(stencil_view),
                              target = std::move(target_view)] {});
}

// Finds the pipeline by format and stencil use, or builds and keeps it on first need. The list is
// searched linearly. Returned handles stay valid when the vector grows, since growing moves the
// owners and not the pipelines.
vk::Pipeline SceneTargets::ResamplePipeline(vk::Format format, bool stencil) {
    for (const auto& [key, pipeline] : resample_pipelines) {
        if (key == std::pair{format, stencil}) {
            return *pipeline;
        }
    }
    // Must match the same test in Resample: the dynamic states declared here are the ones the
    // recorded lambda sets in that mode.
    const bool bits = stencil && !depth_stencil_frag;
    vk::ShaderModule fragment = *depth_frag;
    if (stencil) {
        fragment = depth_stencil_frag ? *depth_stencil_frag : *stencil_bits_frag;
    }
    const std::array stages{
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eVertex, *fs_tri_vert, "main"},
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eFragment, fragment, "main"},
    };
    // No colour formats. The stencil format is undefined exactly when Resample passes no stencil
    // attachment, as pipeline and rendering instance have to agree.
    const vk::PipelineRenderingCreateInfo rendering{
        0, {}, format, stencil ? format : vk::Format::eUndefined};
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        {}, vk::PrimitiveTopology::eTriangleList, false};
    // Viewport and scissor counts stay 0 here, as required when the counts themselves are dynamic.
    const vk::PipelineViewportStateCreateInfo viewport{};
    vk::PipelineRasterizationStateCreateInfo rasterization{};
    rasterization.polygonMode = vk::PolygonMode::eFill;
    rasterization.cullMode = vk::CullModeFlagBits::eNone;
    rasterization.frontFace = vk::FrontFace::eCounterClockwise;
    rasterization.lineWidth = 1.0f;
    const vk::PipelineMultisampleStateCreateInfo multisample{{}, vk::SampleCountFlagBits::e1};
    // Replace on every outcome writes the reference value, which is the shader's exported stencil
    // or, in the bitwise method, the dynamic reference. The fixed reference 0 and mask 0xff are
    // overridden accordingly.
    const vk::StencilOpState stencil_op{vk::StencilOp::eReplace, vk::StencilOp::eReplace,
                                        vk::StencilOp::eReplace, vk::CompareOp::eAlways,
                                        0xff, 0xff, 0};
    // The depth test is enabled although it always passes, because Vulkan writes no depth while
    // the test is off.
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{
        {}, true, true, vk::CompareOp::eAlways, false, stencil, stencil_op, stencil_op};
    const vk::PipelineColorBlendStateCreateInfo color_blend{};
    std::vector<vk::DynamicState> dynamic_states{vk::DynamicState::eViewportWithCount,
                                                 vk::DynamicState::eScissorWithCount};
    if (bits) {
        dynamic_states.push_back(vk::DynamicState::eStencilWriteMask);
        dynamic_states.push_back(vk::DynamicState::eStencilReference);
    }
    const vk::PipelineDynamicStateCreateInfo dynamic{{}, dynamic_states};
    const vk::GraphicsPipelineCreateInfo pipeline_ci{{},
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
                                                     *resample_layout,
                                                     {},
                                                     0,
                                                     {},
                                                     0,
                                                     &rendering};
    auto pipeline = Check<"create scene resample pipeline">(
        instance.GetDevice().createGraphicsPipelineUnique({}, pipeline_ci));
    // Read before the move into the list, which leaves the local owner empty.
    const vk::Pipeline handle = *pipeline;
    resample_pipelines.emplace_back(std::pair{format, stencil}, std::move(pipeline));
    return handle;
}

// Copies by blit, which scales from one extent to the other. The guest side is the entry's level,
// the proxy side is level 0 of the proxy's own image, and both use layer 0.
void SceneTargets::BlitCopy(Entry& entry, VideoCore::Image& image, bool to_native) {
    const u32 level = entry.level;
    // Only the copied level and layer change layout; the guest's other levels may be in use
    // elsewhere.
    const VideoCore::SubresourceRange range{{level, 0}, {1, 1}};
    if (to_native) {
        runtime.Transit(&image, Layout::eTransferDstOptimal, StageBit::eTransfer,
                        AccessBit::eTransferWrite, range);
    } else {
        runtime.Transit(&image, Layout::eTransferSrcOptimal, StageBit::eTransfer,
                        AccessBit::eTransferRead, range);
    }
    runtime.FlushBarriers();
    if (to_native) {
        Transition(entry, image.aspect_mask, Layout::eTransferSrcOptimal, StageBit::eTransfer,
                   AccessBit::eTransferRead);
    } else {
        Transition(entry, image.aspect_mask, Layout::eTransferDstOptimal, StageBit::eTransfer,
                   AccessBit::eTransferWrite);
    }
    // Each level halves the size, but never below 1. For 1920x1080, level 2 is 480x270, and at
    // level 11 both shifts give 0, which would be an empty blit region without the max.
    const std::array<vk::Offset3D, 2> guest_extent{
        vk::Offset3D{0, 0, 0},
        vk::Offset3D{static_cast<s32>(std::max(1u, image.info.size.width >> level)),
                     static_cast<s32>(std::max(1u, image.info.size.height >> level)), 1}};
    const std::array<vk::Offset3D, 2> proxy_extent{
        vk::Offset3D{0, 0, 0},
        vk::Offset3D{static_cast<s32>(entry.image.image_ci.extent.width),
                     static_cast<s32>(entry.image.image_ci.extent.height), 1}};
    const vk::Image guest = image.GetImage();
    const vk::Image proxy = *entry.image;
    // Depth and stencil are blitted one after the other with identical regions, and aspects the
    // image lacks are skipped. Nearest filtering is the only kind allowed for these two.
    for (const auto aspect : {vk::ImageAspectFlagBits::eColor, vk::ImageAspectFlagBits::eDepth,
                              vk::ImageAspectFlagBits::eStencil}) {
        if (!(image.aspect_mask & aspect)) {
            continue;
        }
        const vk::ImageSubresourceLayers guest_layers{aspect, level, 0, 1};
        const vk::ImageSubresourceLayers proxy_layers{aspect, 0, 0, 1};
        const vk::ImageBlit blit = to_native
                                       ? vk::ImageBlit{proxy_layers, proxy_extent, guest_layers,
                                                       guest_extent}
                                       : vk::ImageBlit{guest_layers, guest_extent, proxy_layers,
                                                       proxy_extent};
        const vk::Image src = to_native ? proxy : guest;
        const vk::Image dst = to_native ? guest : proxy;
        // Handles and region are captured by value, as the command may be recorded after this loop
        // has moved on.
        scheduler.Record([src, dst, blit](vk::CommandBuffer cmd) {
            cmd.blitImage(src, Layout::eTransferSrcOptimal, dst, Layout::eTransferDstOptimal, blit,
                          vk::Filter::eNearest);
        });
    }
}

} // namespace Vulkan
