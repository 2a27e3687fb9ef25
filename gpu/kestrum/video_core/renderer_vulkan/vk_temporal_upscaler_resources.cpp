// The images, the FSR 3.1 context and the pipelines of the providers' runs.

#include <cstdio>
#include <span>

#include "ffx_vk_portable.h"
#include "video_core/host_shaders/fsr4_decode_comp.h"
#include "video_core/host_shaders/fsr4_encode_comp.h"
#include "video_core/host_shaders/fsr4_reactive_comp.h"
#include "video_core/host_shaders/taa_comp.h"
#include "video_core/host_shaders/taa_sharpen_comp.h"
#include "video_core/host_shaders/taa_sharpen_ldr_comp.h"
#include "video_core/host_shaders/upscale_merge_comp.h"
#include "video_core/host_shaders/upscale_reactive_comp.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler_images.h"
#include "zov_settings.h"

namespace Vulkan {

namespace {

using Usage = vk::ImageUsageFlagBits;

// A type's position in the list is its binding number, so two types become bindings 0 and 1. The
// order must match both the shader and the descriptor writes made when the pass is recorded.
vk::UniqueDescriptorSetLayout SetLayout(vk::Device device,
                                        std::initializer_list<vk::DescriptorType> types) {
    std::vector<vk::DescriptorSetLayoutBinding> bindings;
    for (const vk::DescriptorType type : types) {
        // The size is read before the element is added, which makes the first binding 0.
        bindings.push_back({static_cast<u32>(bindings.size()), type, 1,
                            vk::ShaderStageFlagBits::eCompute});
    }
    // With the push-descriptor flag, the passes write their descriptors straight into the command
    // buffer, and no pool or set has to be allocated or kept alive.
    return Check<"create upscaler descriptor set layout">(device.createDescriptorSetLayoutUnique(
        {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings}));
}

// Vulkan requires a push range to be larger than zero and a multiple of 4, so `push_bytes` must be
// too; that is why passes without real constants still declare 4 bytes.
vk::UniquePipelineLayout PipelineLayout(vk::Device device, vk::DescriptorSetLayout set_layout,
                                        u32 push_bytes) {
    const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, push_bytes};
    return Check<"create upscaler pipeline layout">(
        device.createPipelineLayoutUnique({{}, 1, &set_layout, 1, &push}));
}

vk::UniquePipeline Pipeline(vk::Device device, vk::PipelineLayout layout,
                            std::span<const u32> code, const char* name) {
    const vk::ShaderModule module = CompileSPV(code, device);
    const vk::ComputePipelineCreateInfo info{
        {}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, layout};
    auto [result, pipeline] = device.createComputePipelineUnique({}, info);
    // A shader module is no longer needed once pipeline creation has returned. Destroying it
    // before the result is checked frees it on failure as well.
    device.destroyShaderModule(module);
    Check<"create upscaler compute pipeline">(result);
    SetObjectName(device, *pipeline, std::string_view{name});
    // A structured binding is not moved implicitly on return, and the unique handle cannot be
    // copied, so the move has to be written out.
    return std::move(pipeline);
}

// One filter serves both magnification and minification. The level of detail is held at 0 because
// the upscaler's images have a single level, and clamping makes samples beyond the edge repeat the
// border texel.
vk::UniqueSampler ClampSampler(vk::Device device, vk::Filter filter) {
    return Check<"create upscaler sampler">(device.createSamplerUnique(
        {{},
         filter,
         filter,
         vk::SamplerMipmapMode::eNearest,
         vk::SamplerAddressMode::eClampToEdge,
         vk::SamplerAddressMode::eClampToEdge,
         vk::SamplerAddressMode::eClampToEdge,
         0.0f,
         VK_FALSE,
         1.0f,
         VK_FALSE,
         vk::CompareOp::eNever,
         0.0f,
         0.0f}));
}

} // namespace

namespace UpscalerImages {

VideoCore::UniqueImage Make(const Instance& instance, vk::Format format, u32 width,
                                 u32 height, vk::ImageUsageFlags usage,
                                 vk::ImageCreateFlags flags) {
    // The returned object owns the image. It starts in UNDEFINED, so its first use needs a barrier
    // into a real layout.
    VideoCore::UniqueImage image{instance.GetDevice(), instance.GetAllocator()};
    image.Create(vk::ImageCreateInfo{flags,
                                     vk::ImageType::e2D,
                                     format,
                                     {width, height, 1},
                                     1,
                                     1,
                                     vk::SampleCountFlagBits::e1,
                                     vk::ImageTiling::eOptimal,
                                     usage,
                                     vk::SharingMode::eExclusive,
                                     {},
                                     vk::ImageLayout::eUndefined});
    return image;
}

vk::UniqueImageView View(const Instance& instance, vk::Image image, vk::Format format) {
    return Check<"create upscaler image view">(instance.GetDevice().createImageViewUnique(
        {{},
         image,
         vk::ImageViewType::e2D,
         format,
         {},
         {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}}));
}

vk::ImageMemoryBarrier2 Barrier(vk::Image image, vk::ImageAspectFlags aspect,
                                vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                                vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access,
                                vk::ImageLayout old_layout, vk::ImageLayout new_layout) {
    return {src_stage,     src_access,
            dst_stage,     dst_access,
            old_layout,    new_layout,
            VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
            image,         {aspect, 0, 1, 0, 1}};
}

vk::ImageMemoryBarrier2 ToGeneral(vk::Image image, vk::PipelineStageFlags2 src_stage,
                                  vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                                  vk::AccessFlags2 dst_access, vk::ImageLayout old_layout) {
    return Barrier(image, vk::ImageAspectFlagBits::eColor, src_stage, src_access, dst_stage,
                   dst_access, old_layout, vk::ImageLayout::eGeneral);
}

} // namespace UpscalerImages

// The wrapper's issue names; "unknown" past the last.
void TemporalUpscaler::PrintIssues(const char* what, u64 issues) {
    std::printf("Upscaler: %s invalid:", what);
    // Walks all 64 bits and prints a name for each set one, lowest first; a value of 5 prints the
    // names of bits 0 and 2.
    for (u32 bit = 0; bit < 64; ++bit) {
        if ((issues >> bit) & 1) {
            std::printf(" %s", ffxVkPortableValidationIssueName(u64{1} << bit));
        }
    }
    std::printf("\n");
}

// Makes the images, context and pipelines fit the sizes, input kind and provider asked for.
// Returns true at once when they already do; otherwise it waits for the GPU and rebuilds. On false
// nothing may be recorded with these resources, and OnBlendedSceneDraw answers it by setting
// `failed`.
bool TemporalUpscaler::EnsureResources(u32 width_, u32 height_, u32 out_width_,
                                       u32 out_height_, bool hdr) {
    const bool use_fsr4 = UseFsr4();
    const bool taa = ZovSettings::Get().upscaler.load() == kProviderTaa;
    // TAA does not scale, so render and output size must agree: 1280x720 to 1920x1080 is refused.
    // This comes before anything is torn down, so the existing resources survive the refusal.
    if (taa && (width_ != out_width_ || height_ != out_height_)) {
        std::printf("TAA: remove ZOV_RENDER_RES to use native-resolution TAA\n");
        return false;
    }
    // All four sizes, the HDR flag and the provider kind must match. A switch between FSR 3.1, FSR
    // 4 and TAA at the same size therefore still rebuilds, since each needs a different set of
    // images or a context.
    if (resources_ready && width == width_ && height == height_ && out_width == out_width_ &&
        out_height == out_height_ && context_hdr == hdr && resources_fsr4 == use_fsr4 &&
        resources_taa == taa) {
        return true;
    }

    // Work in flight may still use the old images and context, so the GPU must be done before they
    // are destroyed.
    scheduler.Finish();
    // Stays false until everything below has been made, so an early return leads the next call to
    // rebuild and not to accept a partial set.
    resources_ready = false;
    if (context != nullptr) {
        ffxVkPortableUpscaleContextDestroy(context);
        // Cleared because FSR 4 and TAA create no new context, and a stale pointer would be
        // destroyed again at the next rebuild.
        context = nullptr;
    }
    width = width_;
    height = height_;
    out_width = out_width_;
    out_height = out_height_;
    context_hdr = hdr;

    // Only FSR 3.1 runs through the wrapper's context; FSR 4 and TAA skip straight to the images.
    if (!use_fsr4 && !taa) {
        u64 issues = 0;
        // The sizes are checked here first, so that the log names what is wrong before the wrapper
        // is called. Both bits can be set together: a render width of 1280 with an output width of
        // 0 is a zero extent and also an output smaller than the input.
        if (width == 0 || height == 0 || out_width == 0 || out_height == 0) {
            issues |= FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT;
        }
        // Either axis alone is enough to refuse: 1280x720 to 1920x600 fails on height.
        if (out_width < width || out_height < height) {
            issues |= FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM;
        }
        if (issues != 0) {
            PrintIssues("create info", issues);
            return false;
        }
        // The float16 and subgroup size control fields follow what `support` holds for this
        // device; the other feature fields are fixed.
        const FfxVkPortableDeviceInfo device_info{
            .structSize = sizeof(FfxVkPortableDeviceInfo),
            .instance = instance.GetInstance(),
            .physicalDevice = instance.GetPhysicalDevice(),
            .device = instance.GetDevice(),
            .getDeviceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr,
            .allocationCallbacks = nullptr,
            .queue = instance.GetGraphicsQueue(),
            .queueFamilyIndex = instance.GetGraphicsQueueFamilyIndex(),
            .deviceCoherentMemoryEnabled = VK_FALSE,
            .shaderFloat16Enabled = support.shader_float16,
            .subgroupSizeControlEnabled = support.subgroup_size_control,
            .computeFullSubgroupsEnabled = VK_FALSE,
            .synchronization2Enabled = VK_TRUE,
            .bufferMarkerEnabled = VK_FALSE,
            .debugUtilsEnabled = VK_FALSE,
            .shaderStorageBufferArrayNonUniformIndexingEnabled = VK_FALSE,
            .accelerationStructureEnabled = VK_FALSE,
            .shaderStorageImageWriteWithoutFormatEnabled = VK_TRUE,
        };
        // HDR scene colour also turns on the wrapper's own exposure, while a tonemapped frame sets
        // no flags. The maximum sizes are exactly the current ones, so any growth needs a new
        // context, which the comparison at the top brings about.
        const FfxVkPortableUpscaleCreateInfo create_info{
            .structSize = sizeof(FfxVkPortableUpscaleCreateInfo),
            .flags = hdr ? u32{FFX_VK_PORTABLE_CONTEXT_HDR_COLOR_INPUT |
                               FFX_VK_PORTABLE_CONTEXT_AUTO_EXPOSURE}
                         : 0u,
            .maxRenderSize = {width, height},
            .maxOutputSize = {out_width, out_height},
        };
        // Zero means success. On failure the pointer is set back to null so that the next rebuild
        // does not try to destroy a context that was never made.
        if (ffxVkPortableUpscaleContextCreate(&device_info, &create_info, &context) != 0) {
            std::printf("Upscaler: FSR 3 context creation failed\n");
            context = nullptr;
            return false;
        }
    }

    // Takes the format from the image's own create info, so a view cannot differ from its image in
    // format.
    const auto View = [this](const VideoCore::UniqueImage& image) {
        return UpscalerImages::View(instance, *image, image.image_ci.format);
    };
    // The scheduler has finished: the old images go at once.
    motion_view.reset();
    // Views are released before the images they refer to are replaced by the assignments below.
    output_view.reset();
    // Frame dumps copy the motion vectors out.
    motion_image = UpscalerImages::Make(instance, vk::Format::eR16G16Sfloat, width, height,
                             Usage::eTransferSrc | Usage::eSampled | Usage::eStorage);
    // The output has 16-bit float channels whatever the input, and output size, not render size.
    // RecordFsr4Encode and RecordFsr4Reactive change it in place, which needs storage usage.
    output_image = UpscalerImages::Make(instance, vk::Format::eR16G16B16A16Sfloat, out_width, out_height,
                             Usage::eTransferSrc | Usage::eSampled | Usage::eStorage);
    output_view = View(output_image);
    motion_view = View(motion_image);

    opaque_view.reset();
    reactive_view.reset();
    // Render size, like the scene it copies. Transfer-destination usage is for the snapshot copy,
    // storage usage for the mask pass that reads it.
    opaque_image = UpscalerImages::Make(instance, vk::Format::eR16G16B16A16Sfloat, width, height,
                             Usage::eTransferSrc | Usage::eTransferDst | Usage::eStorage);
    opaque_view = View(opaque_image);
    // One 8-bit channel holds a mask value from 0 to 1. RecordReactive writes it as a storage
    // image and RecordFsr4Reactive samples it.
    reactive_image =
        UpscalerImages::Make(instance, vk::Format::eR8Unorm, width, height, Usage::eSampled | Usage::eStorage);
    reactive_view = View(reactive_image);

    // Dropped for every provider and made again for FSR 4 alone. DecideFsr4Linear tests this
    // image, so an empty handle is what keeps the decode from running without a destination.
    fsr4_linear_view.reset();
    fsr4_linear_image.Destroy();
    if (use_fsr4) {
        fsr4_linear_image = UpscalerImages::Make(instance, vk::Format::eR16G16B16A16Sfloat, width, height,
                                      Usage::eSampled | Usage::eStorage);
        fsr4_linear_view = View(fsr4_linear_image);
    }

    // Both history images are at output size and exist just for TAA; with another provider the
    // loop only frees them.
    for (u32 i = 0; i < 2; ++i) {
        taa_history_views[i].reset();
        taa_history[i].Destroy();
        if (taa) {
            taa_history[i] = UpscalerImages::Make(instance, vk::Format::eR32G32B32A32Sfloat, out_width,
                                       out_height,
                                       Usage::eTransferSrc | Usage::eSampled | Usage::eStorage);
            taa_history_views[i] = View(taa_history[i]);
        }
    }
    // The new history images hold nothing yet, so the index starts over with them.
    taa_next = 0;

    // The pipelines depend on neither size nor provider, so they are built on the first successful
    // pass through here and kept across rebuilds. merge_pipeline stands for the whole set.
    if (!merge_pipeline) {
        CreatePipelines();
    }

    // The new images have no contents: an earlier snapshot no longer exists, and the next run must
    // not use history from before the rebuild.
    opaque_valid = false;
    reset = true;
    // Set after all creation has succeeded, together with the provider flags that the early return
    // compares.
    resources_ready = true;
    resources_fsr4 = use_fsr4;
    resources_taa = taa;

    const char* input = hdr ? "HDR scene color" : "tonemapped frame";
    if (taa) {
        std::printf("TAA: context %ux%u -> %ux%u (%s), no FSR model\n", width, height, out_width,
                    out_height, input);
    } else if (use_fsr4) {
        std::printf("Upscaler: FSR 4 inputs %ux%u -> %ux%u\n", width, height, out_width,
                    out_height);
    } else {
        FfxVkPortableMemoryUsage usage{};
        // The wrapper's structs carry their own size, which has to be filled in before the call.
        usage.structSize = sizeof(FfxVkPortableMemoryUsage);
        ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage);
        // Megabytes here are millions of bytes: 250000000 prints as 250.0 MB.
        std::printf("Upscaler: FSR 3 context %ux%u -> %ux%u (%s), %.1f MB\n", width, height,
                    out_width, out_height, input,
                    static_cast<double>(usage.totalUsageInBytes) / 1000000.0);
    }
    return true;
}

// Each pass is built in the same order: set layout, pipeline layout, pipeline. The binding lists
// and push sizes here are a contract with the shaders and the recording functions, so a change to
// one needs the same change in the others.
void TemporalUpscaler::CreatePipelines() {
    using Type = vk::DescriptorType;
    const vk::Device device = instance.GetDevice();

    // Bindings 0 to 2 are storage images, 3 and 4 sampled images.
    merge_desc_layout = SetLayout(device, {Type::eStorageImage, Type::eStorageImage,
                                           Type::eStorageImage, Type::eSampledImage,
                                           Type::eSampledImage});
    merge_pipeline_layout = PipelineLayout(device, *merge_desc_layout, 4);
    merge_pipeline =
        Pipeline(device, *merge_pipeline_layout, UPSCALE_MERGE_COMP, "upscaler merge pipeline");

    reactive_desc_layout =
        SetLayout(device, {Type::eStorageImage, Type::eStorageImage, Type::eStorageImage});
    // Twelve bytes are the three floats RecordReactive pushes: scale, maximum and threshold.
    reactive_pipeline_layout = PipelineLayout(device, *reactive_desc_layout, 12);
    reactive_pipeline = Pipeline(device, *reactive_pipeline_layout, UPSCALE_REACTIVE_COMP,
                                 "upscaler reactive pipeline");

    taa_sharpen_desc_layout = SetLayout(device, {Type::eStorageImage, Type::eStorageImage});
    taa_sharpen_pipeline_layout = PipelineLayout(device, *taa_sharpen_desc_layout, 4);
    taa_sharpen_pipeline = Pipeline(device, *taa_sharpen_pipeline_layout, TAA_SHARPEN_COMP,
                                    "upscaler sharpen pipeline");
    // Shares the layout of the sharpen pipeline above, so the same descriptors and constants work
    // with either pipeline.
    taa_sharpen_ldr_pipeline = Pipeline(device, *taa_sharpen_pipeline_layout,
                                        TAA_SHARPEN_LDR_COMP, "upscaler LDR sharpen pipeline");

    // A single storage image is enough because the encode reads and writes the same output.
    fsr4_encode_desc_layout = SetLayout(device, {Type::eStorageImage});
    fsr4_encode_pipeline_layout = PipelineLayout(device, *fsr4_encode_desc_layout, 4);
    fsr4_encode_pipeline = Pipeline(device, *fsr4_encode_pipeline_layout, FSR4_ENCODE_COMP,
                                    "upscaler FSR 4 encode pipeline");

    // Source at binding 0, result at binding 1, as RecordFsr4Decode writes them. The 4 push bytes
    // are the ones DispatchTransfer sends.
    fsr4_decode_desc_layout = SetLayout(device, {Type::eSampledImage, Type::eStorageImage});
    fsr4_decode_pipeline_layout = PipelineLayout(device, *fsr4_decode_desc_layout, 4);
    fsr4_decode_pipeline = Pipeline(device, *fsr4_decode_pipeline_layout, FSR4_DECODE_COMP,
                                    "upscaler FSR 4 decode pipeline");

    // The layout has no immutable sampler, so RecordFsr4Reactive passes this one in the
    // descriptors of both the colour and the mask.
    fsr4_linear_sampler = ClampSampler(device, vk::Filter::eLinear);
    fsr4_reactive_desc_layout = SetLayout(
        device, {Type::eCombinedImageSampler, Type::eCombinedImageSampler, Type::eStorageImage});
    // Twenty bytes are five floats: render width and height, two jitter values and a final
    // constant.
    fsr4_reactive_pipeline_layout = PipelineLayout(device, *fsr4_reactive_desc_layout, 20);
    fsr4_reactive_pipeline = Pipeline(device, *fsr4_reactive_pipeline_layout,
                                      FSR4_REACTIVE_COMP, "upscaler FSR 4 reactive pipeline");

    // TAA samples with nearest filtering, so its fetches return single texels without blending
    // neighbours.
    taa_sampler = ClampSampler(device, vk::Filter::eNearest);
    // Bindings 0 to 3 are sampled through a sampler and 4 to 6 are storage images, seven in all.
    taa_desc_layout = SetLayout(device, {Type::eCombinedImageSampler, Type::eCombinedImageSampler,
                                         Type::eCombinedImageSampler, Type::eCombinedImageSampler,
                                         Type::eStorageImage, Type::eStorageImage,
                                         Type::eStorageImage});
    taa_pipeline_layout = PipelineLayout(device, *taa_desc_layout, 64);
    taa_pipeline = Pipeline(device, *taa_pipeline_layout, TAA_COMP, "upscaler TAA pipeline");
}

} // namespace Vulkan
