/*
 * Upscales one image per call with up to two compute dispatches and hands back a view of the
 * result. Create builds the sampler, the layouts, both pipelines and a ring of empty image slots,
 * and has to run before Render. Render takes the next slot, remakes its images if the output size
 * has changed, records the scaling dispatch and, with RCAS on, a second dispatch that reads what
 * the first wrote. The static constant builders fill the push block of each dispatch. Images
 * replaced on a size change collect in the retired list until the caller takes them.
 */
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"

#include <bit>
#include <cmath>

#include "common/assert.h"
#include "video_core/host_shaders/fsr_easu_comp.h"
#include "video_core/host_shaders/fsr_rcas_comp.h"
#include "video_core/renderer_vulkan/host_passes/host_marker.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan::HostPasses {

namespace {

// One mip level and one array layer, which is all that the images from MakeImages have. Views and
// barriers share it, so it has to change along with the image shape there.
constexpr vk::ImageSubresourceRange ColorRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

// The push block is declared as u32 arrays, so floats travel as their bit patterns: 1.0f becomes
// 0x3F800000.
u32 Bits(float value) {
    return std::bit_cast<u32>(value);
}

vk::ImageMemoryBarrier2 Barrier(vk::Image image, vk::PipelineStageFlags2 src_stage,
                                vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                                vk::AccessFlags2 dst_access, vk::ImageLayout old_layout,
                                vk::ImageLayout new_layout) {
    // The two zeros are the queue family indices. Being equal, they ask for no ownership transfer,
    // only for the dependency and the layout change.
    return {src_stage, src_access, dst_stage, dst_access, old_layout, new_layout, 0, 0, image,
            ColorRange};
}

// The failure text is a template parameter because Check takes its message as a template argument.
template <StringLiteral failure>
vk::UniquePipeline ComputePipeline(vk::Device device, vk::PipelineLayout layout,
                                   vk::ShaderModule module, std::string_view name) {
    const vk::ComputePipelineCreateInfo info{
        {}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, layout};
    auto [result, pipeline] = device.createComputePipelineUnique({}, info);
    Check<failure>(result);
    SetObjectName(device, *pipeline, name);
    // A structured binding is not moved implicitly on return, and a unique handle cannot be
    // copied, so the move has to be spelled out.
    return std::move(pipeline);
}

} // namespace

// Rebuilds the half from the float's sign, exponent and mantissa fields, dropping the low 13
// mantissa bits without rounding. 2^-0.25, about 0.8409, has exponent -1 and a mantissa that
// truncates to 0x2BA, which gives 14 << 10 | 0x2BA = 0x3ABA.
u16 HalfTruncated(float value) {
    const u32 bits = std::bit_cast<u32>(value);
    // Moves the sign from bit 31 to bit 15, where the half keeps it.
    const u32 sign = (bits >> 16) & 0x8000u;
    const s32 exponent = static_cast<s32>((bits >> 23) & 0xFFu) - 127;
    const u32 mantissa = bits & 0x7FFFFFu;
    // A stored exponent of 255 less the bias of 127. A NaN gets a fixed mantissa bit, since its
    // own payload could truncate to zero and turn it into infinity.
    if (exponent == 128) { // infinity and NaN
        return static_cast<u16>(sign | 0x7C00u | (mantissa != 0 ? 0x200u : 0u));
    }
    // From 65536 upwards the value becomes infinity. Values just below that still have exponent 15
    // and truncate to 0x7BFF, the largest finite half.
    if (exponent > 15) {
        return static_cast<u16>(sign | 0x7C00u);
    }
    // Normal halves swap the bias of 127 for 15: 1.0f has exponent 0 and yields 15 << 10 = 0x3C00.
    if (exponent >= -14) {
        return static_cast<u16>(sign | static_cast<u32>(exponent + 15) << 10 | mantissa >> 13);
    }
    // The shift runs from 14 to 23 here. For 2^-15 it is 14, and 0x800000 >> 14 = 0x200, which is
    // 512 steps of 2^-24.
    if (exponent >= -24) { // subnormal halves, the implicit one shifted in
        return static_cast<u16>(sign | (mantissa | 0x800000u) >> (-exponent - 1));
    }
    // Anything smaller than 2^-24, zero included, keeps only its sign.
    return static_cast<u16>(sign);
}

// Both sizes must be nonzero, as each dimension is divided by. For 1920x1080 to 3840x2160, const0
// holds the scales 0.5 and 0.5 and the offsets 0.5 * 1920 / 3840 - 0.5 = -0.25, likewise for the
// height.
FsrPass::Constants FsrPass::EasuConstants(vk::Extent2D input_size, vk::Extent2D output_size) {
    const float in_w = static_cast<float>(input_size.width);
    const float in_h = static_cast<float>(input_size.height);
    const float out_w = static_cast<float>(output_size.width);
    const float out_h = static_cast<float>(output_size.height);
    const float rcp_in_w = 1.0f / in_w;
    const float rcp_in_h = 1.0f / in_h;
    // The viewport is the whole input.
    Constants c{};
    // The offsets are one fused multiply-add, as the published values have them.
    c.const0 = {Bits(in_w * (1.0f / out_w)), Bits(in_h * (1.0f / out_h)),
                Bits(std::fma(0.5f * in_w, 1.0f / out_w, -0.5f)),
                Bits(std::fma(0.5f * in_h, 1.0f / out_h, -0.5f))};
    // From the second pair here through const3, the values are whole-texel steps times the
    // reciprocal input size: (1, -1), (-1, 2), (1, 2) and (0, 4).
    c.const1 = {Bits(rcp_in_w), Bits(rcp_in_h), Bits(1.0f * rcp_in_w), Bits(-1.0f * rcp_in_h)};
    c.const2 = {Bits(-1.0f * rcp_in_w), Bits(2.0f * rcp_in_h), Bits(1.0f * rcp_in_w),
                Bits(2.0f * rcp_in_h)};
    c.const3 = {Bits(0.0f * rcp_in_w), Bits(4.0f * rcp_in_h), 0, 0};
    return c;
}

FsrPass::Constants FsrPass::RcasConstants(float attenuation) {
    Constants c{};
    const float sharpness = std::exp2(-attenuation);
    const u32 half = HalfTruncated(sharpness);
    c.const0 = {Bits(sharpness), half | half << 16, 0, 0};
    return c;
}

void FsrPass::Create(vk::Device device_, VmaAllocator allocator, u32 num_images_) {
    device = device_;
    num_images = num_images_;
    sampler = Check<"create upscaling sampler">(device.createSamplerUnique(vk::SamplerCreateInfo{
        {},
        vk::Filter::eLinear,
        vk::Filter::eLinear,
        vk::SamplerMipmapMode::eNearest,
        vk::SamplerAddressMode::eClampToEdge,
        vk::SamplerAddressMode::eClampToEdge,
        vk::SamplerAddressMode::eClampToEdge,
        0.0f,
        VK_FALSE,
        1.0f,
        VK_FALSE,
        vk::CompareOp::eNever,
        -1000.0f,
        1000.0f,
        vk::BorderColor::eFloatTransparentBlack,
        VK_FALSE}));
    // The set layout embeds this handle, so the sampler is created first and has to live as long
    // as the layout is in use, which the member ensures.
    const vk::Sampler immutable = *sampler;
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eSampledImage, 1,
                                       vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageImage, 1,
                                       vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{2, vk::DescriptorType::eSampler, 1,
                                       vk::ShaderStageFlagBits::eCompute, &immutable},
    };
    // Push descriptors are recorded straight into the command buffer, so the pass needs no
    // descriptor pool and no sets per frame.
    descriptor_set_layout =
        Check<"create fsr descriptor set layout">(device.createDescriptorSetLayoutUnique(
            {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings}));
    const vk::PushConstantRange push_range{vk::ShaderStageFlagBits::eCompute, 0,
                                           sizeof(Constants)};

    const vk::ShaderModule easu = CompileSPV(FSR_EASU_COMP, device);
    ASSERT(easu);
    SetObjectName(device, easu, std::string_view{"fsr.comp [EASU]"});
    const vk::ShaderModule rcas = CompileSPV(FSR_RCAS_COMP, device);
    ASSERT(rcas);
    SetObjectName(device, rcas, std::string_view{"fsr.comp [RCAS]"});

    const vk::DescriptorSetLayout set_layout = *descriptor_set_layout;
    pipeline_layout = Check<"fsp pipeline layout">(
        device.createPipelineLayoutUnique({{}, 1, &set_layout, 1, &push_range}));
    SetObjectName(device, *pipeline_layout, std::string_view{"fsr pipeline layout"});
    easu_pipeline = ComputePipeline<"fsp easu compute pipelines">(device, *pipeline_layout, easu,
                                                                   "fsr easu pipeline");
    rcas_pipeline = ComputePipeline<"fsp rcas compute pipelines">(device, *pipeline_layout, rcas,
                                                                   "fsr rcas pipeline");
    // Vulkan lets shader modules go once the pipelines built from them exist.
    device.destroyShaderModule(easu);
    device.destroyShaderModule(rcas);

    available_imgs.resize(num_images);
    for (u32 i = 0; i < num_images; ++i) {
        Img& img = available_imgs[i];
        img.id = static_cast<u8>(i);
        // The output size is not known yet, so each slot starts dirty and Render makes its images
        // when its turn comes.
        img.dirty = true;
        img.intermediary_image = VideoCore::UniqueImage{device, allocator};
        img.output_image = VideoCore::UniqueImage{device, allocator};
    }
}

// Expects cur_size to be set already. The views are reset first because a view must not outlive
// its image.
void FsrPass::MakeImages(Img& img) {
    img.intermediary_image_view.reset();
    img.output_image_view.reset();
    vk::ImageCreateInfo info{{},
                             vk::ImageType::e2D,
                             vk::Format::eR16G16B16A16Sfloat,
                             vk::Extent3D{cur_size.width, cur_size.height, 1},
                             1,
                             1,
                             vk::SampleCountFlagBits::e1,
                             vk::ImageTiling::eOptimal,
                             vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage};
    img.intermediary_image.Create(info);
    SetObjectName(device, img.intermediary_image.image, "FSR Intermediary Image #{}", img.id);
    // The same description serves the second image with a wider usage. Both keep the storage bit,
    // since either one can be the target of the scaling dispatch.
    info.usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eSampled |
                 vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eColorAttachment;
    img.output_image.Create(info);
    SetObjectName(device, img.output_image.image, "FSR Output Image #{}", img.id);
    const auto view_info = [](vk::Image image) {
        return vk::ImageViewCreateInfo{{},       image, vk::ImageViewType::e2D,
                                       vk::Format::eR16G16B16A16Sfloat, {}, ColorRange};
    };
    img.intermediary_image_view = Check<"create fsr intermediary image view">(
        device.createImageViewUnique(view_info(img.intermediary_image.image)));
    SetObjectName(device, *img.intermediary_image_view, "FSR Intermediary ImageView #{}",
                  img.id);
    img.output_image_view = Check<"create fsr output image view">(
        device.createImageViewUnique(view_info(img.output_image.image)));
    SetObjectName(device, *img.output_image_view, "FSR Output ImageView #{}", img.id);
}

// Slots are used in rotation, so a returned view is overwritten later: with three images, the
// fourth upscaling call writes the first call's slot again. Calls that return the input early do
// not advance the rotation. At least one slot must exist.
vk::ImageView FsrPass::Render(vk::CommandBuffer cmdbuf, vk::ImageView input,
                              vk::Extent2D input_size, vk::Extent2D output_size,
                              Settings settings, bool hdr) {
    if (!settings.enable) {
        return input;
    }
    // One larger dimension is enough to run the pass: 1920x1080 to 1920x1200 is still upscaled.
    if (output_size.width <= input_size.width && output_size.height <= input_size.height) {
        return input;
    }
    // Marks every slot, but only the current one is remade in this call; the others follow as
    // their turns come.
    if (output_size != cur_size) {
        cur_size = output_size;
        for (Img& img : available_imgs) {
            img.dirty = true;
        }
    }
    Img& img = available_imgs[cur_image];
    cur_image = (cur_image + 1) % static_cast<u32>(available_imgs.size());
    if (img.dirty) {
        img.dirty = false;
        // The handle is empty on a slot's first use, so nothing is retired then. Otherwise the old
        // images and views move out together, while the plain integer id stays behind for the new
        // debug names.
        if (img.output_image.image) {
            // A frame in flight may still read them.
            retired.push_back(std::move(img));
        }
        MakeImages(img);
    }
    const HostMarker marker{cmdbuf, "Host/FSR"};
    // Without RCAS the scaling dispatch writes the output image directly and the intermediary one
    // stays unused.
    const vk::Image easu_target =
        settings.use_rcas ? img.intermediary_image.image : img.output_image.image;
    const vk::ImageView easu_view =
        settings.use_rcas ? *img.intermediary_image_view : *img.output_image_view;
    // The undefined old layout discards what the slot held from its last use, so the same barrier
    // fits a fresh image and a reused one.
    const auto to_general = Barrier(easu_target, vk::PipelineStageFlagBits2::eComputeShader,
                                    vk::AccessFlagBits2::eShaderRead,
                                    vk::PipelineStageFlagBits2::eComputeShader,
                                    vk::AccessFlagBits2::eShaderWrite, vk::ImageLayout::eUndefined,
                                    vk::ImageLayout::eGeneral);
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_general});
    // cur_size equals output_size by now. 1920x1080 gives 120x68 groups; the last row of groups
    // reaches 8 lines past the bottom edge, because 68 * 16 = 1088.
    const vk::Extent2D groups = Groups(cur_size);

    const auto dispatch = [&](vk::Pipeline pipeline, vk::ImageView source, vk::ImageView target,
                              const Constants& constants) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        const vk::DescriptorImageInfo source_info{{}, source,
                                                  vk::ImageLayout::eShaderReadOnlyOptimal};
        const vk::DescriptorImageInfo target_info{{}, target, vk::ImageLayout::eGeneral};
        // The sampler is the layout's immutable one.
        const std::array writes{
            vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &source_info},
            vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageImage, &target_info},
        };
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pipeline_layout, 0, writes);
        // The values are copied into the command buffer while recording, so the caller's local
        // Constants may go out of scope before the GPU runs.
        cmdbuf.pushConstants(*pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0,
                             sizeof(Constants), &constants);
        cmdbuf.dispatch(groups.width, groups.height, 1);
    };

    Constants easu = EasuConstants(input_size, output_size);
    // The HDR flag goes only to the dispatch that writes the output image: this one when RCAS is
    // off, the second one otherwise.
    easu.sample[0] = !settings.use_rcas && hdr ? 1 : 0;
    dispatch(*easu_pipeline, input, easu_view, easu);

    if (settings.use_rcas) {
        // The first barrier makes the scaled result visible and puts it in the layout that the
        // dispatch declares for its source. The second prepares the output image, which this call
        // has not touched so far on this path.
        const std::array barriers{
            Barrier(img.intermediary_image.image, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderStorageWrite,
                    vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead,
                    vk::ImageLayout::eGeneral, vk::ImageLayout::eShaderReadOnlyOptimal),
            Barrier(img.output_image.image, vk::PipelineStageFlagBits2::eTopOfPipe,
                    vk::AccessFlagBits2::eNone, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderStorageWrite, vk::ImageLayout::eUndefined,
                    vk::ImageLayout::eGeneral),
        };
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barriers});
        Constants rcas = RcasConstants(settings.rcas_attenuation);
        rcas.sample[0] = hdr ? 1 : 0;
        dispatch(*rcas_pipeline, *img.intermediary_image_view, *img.output_image_view, rcas);
    }
    // Both paths end with the output image in GENERAL, so one barrier serves them. The destination
    // covers all commands because the stage that will read the view is not known here.
    const auto done = Barrier(img.output_image.image, vk::PipelineStageFlagBits2::eComputeShader,
                              vk::AccessFlagBits2::eShaderStorageWrite,
                              vk::PipelineStageFlagBits2::eAllCommands,
                              vk::AccessFlagBits2::eShaderRead, vk::ImageLayout::eGeneral,
                              vk::ImageLayout::eShaderReadOnlyOptimal);
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, done});
    return *img.output_image_view;
}

} // namespace Vulkan::HostPasses
