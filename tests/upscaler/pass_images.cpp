/*
 * Moves texel values between float arrays on the CPU and Vulkan images, so that tests can set an
 * image's contents and check what the GPU wrote. Fill uploads floats into a staging image and lets
 * a compute pass store them in the target's format, while Read copies an image to a host buffer
 * and decodes its bytes. ReadSampled first has a compute pass fetch the image into a float image,
 * then hands that to Read. The general layout links them: Fill leaves its target in it, and both
 * readers expect it and keep it.
 */
#include "pass_images.h"

#include <cmath>
#include <cstring>
#include <span>

#include <gtest/gtest.h>

#include "gpu_submit.h"
#include "lavapipe_device.h"
#include "fill_image_spv.h"
#include "read_image_spv.h"
#include "video_core/buffer_cache/buffer.h"

namespace UpscalerTest {

namespace {

// Mip level 0 and array layer 0 only. Views and barriers share this range, so further levels or
// layers of an image are neither read nor moved to another layout.
constexpr vk::ImageSubresourceRange kColor{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

// How a texel is packed in memory. The product of the two fields is the texel's size in bytes, for
// instance 4 * 2 = 8 for four half floats.
struct Layout {
    u32 channels;
    u32 channel_bytes; // 1 unorm, 2 half, 4 float
};

Layout LayoutOf(vk::Format format) {
    switch (format) {
    case vk::Format::eR16G16B16A16Sfloat:
        return {4, 2};
    case vk::Format::eR32G32B32A32Sfloat:
        return {4, 4};
    case vk::Format::eR16G16Sfloat:
        return {2, 2};
    case vk::Format::eR32Sfloat:
        return {1, 4};
    case vk::Format::eR8Unorm:
        return {1, 1};
    case vk::Format::eR8G8B8A8Unorm:
        return {4, 1};
    default:
        // Marks the test as failed without stopping it. The four-float layout returned next only
        // lets the caller run on with sizes that are not zero.
        ADD_FAILURE() << "format without a test layout";
        return {4, 4};
    }
}

// Rounds to the nearest value 8 bits can hold, after clamping to 0..1: 0.5 becomes 127.5, rounds
// to 128 and returns 128/255, about 0.50196.
float Unorm8(float value) {
    return std::round(std::clamp(value, 0.0f, 1.0f) * 255.0f) / 255.0f;
}

// Waits for all earlier commands and their writes, so callers name only the access that follows.
// Equal queue family indices mean no ownership transfer. Passing eUndefined as the old layout lets
// the driver drop the contents, so it fits only images about to be overwritten.
void Barrier(vk::CommandBuffer cmd, vk::Image image, vk::ImageLayout from, vk::ImageLayout to,
             vk::AccessFlags2 dst_access) {
    const vk::ImageMemoryBarrier2 barrier{
        vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
        vk::PipelineStageFlagBits2::eAllCommands, dst_access, from, to, 0, 0, image, kColor};
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
}

} // namespace

Texels MakeTexels(u32 width, u32 height) {
    // Widening before the multiplication keeps the element count from wrapping at 32 bits. Alpha
    // starts at 0 too, not at 1.
    return {width, height, std::vector<float>(std::size_t{width} * height * 4, 0.0f)};
}

// Predicts what an image of this format gives back after these values are stored in it. Formats
// with 4-byte channels keep their values unchanged.
Texels Stored(const Texels& texels, vk::Format format) {
    Texels stored = texels;
    const Layout layout = LayoutOf(format);
    for (std::size_t i = 0; i < stored.rgba.size(); ++i) {
        float& value = stored.rgba[i];
        if (i % 4 >= layout.channels) {
            // Channels the format lacks read as 0, and a missing alpha as 1, as in Vulkan: (0.5,
            // 0.25, 7, 7) in a two-channel half format becomes (0.5, 0.25, 0, 1).
            value = i % 4 == 3 ? 1.0f : 0.0f;
        } else if (layout.channel_bytes == 2) {
            // The round trip through half precision drops the extra bits: 0.1 comes back as about
            // 0.099976, and values too large for a half become infinity.
            value = static_cast<float>(static_cast<_Float16>(value));
        } else if (layout.channel_bytes == 1) {
            value = Unorm8(value);
        }
    }
    return stored;
}

// The image starts in the undefined layout, so its first use needs a barrier. The usage flags
// cover upload, storage, sampling and copying out, which lets the same helper make staging images
// for both directions.
TestImage MakeImage(vk::Format format, u32 width, u32 height) {
    const auto& instance = VulkanTest::LavapipeDevice::Get().Instance();
    TestImage made{{instance.GetDevice(), instance.GetAllocator()}, {}, format, width, height};
    made.image.Create(vk::ImageCreateInfo{
        {}, vk::ImageType::e2D, format, vk::Extent3D{width, height, 1}, 1, 1,
        vk::SampleCountFlagBits::e1, vk::ImageTiling::eOptimal,
        vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
            vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst});
    made.view = instance.GetDevice()
                    .createImageViewUnique(
                        {{}, made.image.image, vk::ImageViewType::e2D, format, {}, kColor})
                    .value;
    return made;
}

// A store from a source image into a target image, made once per process.
struct CopyPass {
    // Binding 0 is the source, whose descriptor type depends on the shader, and binding 1 is the
    // storage image written to.
    CopyPass(vk::DescriptorType source_type, std::span<const u32> code) {
        const vk::Device device = VulkanTest::LavapipeDevice::Get().Instance().GetDevice();
        const std::array bindings{
            vk::DescriptorSetLayoutBinding{0, source_type, 1, vk::ShaderStageFlagBits::eCompute},
            vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageImage, 1,
                                           vk::ShaderStageFlagBits::eCompute},
        };
        // With push descriptors the bindings are recorded into the command buffer, so no
        // descriptor pool or set has to outlive a submission.
        set_layout = device
                         .createDescriptorSetLayoutUnique(
                             {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings})
                         .value;
        const vk::DescriptorSetLayout set = *set_layout;
        layout = device.createPipelineLayoutUnique({{}, 1, &set}).value;
        // The module is needed only while the pipeline is created, so it may go when the
        // constructor ends.
        vk::UniqueShaderModule module =
            device.createShaderModuleUnique({{}, code.size_bytes(), code.data()}).value;
        pipeline = device
                       .createComputePipelineUnique(
                           {}, {{}, {{}, vk::ShaderStageFlagBits::eCompute, *module, "main"},
                                *layout})
                       .value;
    }
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
};

// Overwrites the image, which needs storage usage and the size of the texels, and leaves it in the
// general layout. The staging image and upload buffer are released on return, so the GPU must be
// done with them by then.
void Fill(Vulkan::Scheduler& scheduler, vk::Image image, vk::Format format, const Texels& texels) {
    static CopyPass pass{vk::DescriptorType::eStorageImage, kFillImageSpv};
    const auto& instance = VulkanTest::LavapipeDevice::Get().Instance();
    const vk::Device device = instance.GetDevice();
    const TestImage staging = MakeImage(vk::Format::eR32G32B32A32Sfloat, texels.width,
                                        texels.height);
    const u64 bytes = texels.rgba.size() * sizeof(float);
    const VideoCore::Buffer upload{instance, 0, bytes, VideoCore::MemoryType::HostUncached};
    // Values the format keeps exactly: the store converts nothing then.
    const Texels exact = Stored(texels, format);
    std::memcpy(upload.mapped_data.data(), exact.rgba.data(), bytes);
    // Makes the CPU's writes visible to the device where the memory is not coherent.
    upload.Flush(0, bytes);
    const vk::UniqueImageView target =
        device.createImageViewUnique({{}, image, vk::ImageViewType::e2D, format, {}, kColor})
            .value;
    VulkanTest::RecordAndSubmit(scheduler, [&](vk::CommandBuffer cmd) {
        Barrier(cmd, *staging.image, vk::ImageLayout::eUndefined,
                vk::ImageLayout::eTransferDstOptimal, vk::AccessFlagBits2::eTransferWrite);
        cmd.copyBufferToImage(upload.Handle(), *staging.image, vk::ImageLayout::eTransferDstOptimal,
                              vk::BufferImageCopy{0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                                  {}, {texels.width, texels.height, 1}});
        Barrier(cmd, *staging.image, vk::ImageLayout::eTransferDstOptimal,
                vk::ImageLayout::eGeneral, vk::AccessFlagBits2::eShaderStorageRead);
        // Starting from undefined also accepts an image that was never used; its old contents are
        // lost.
        Barrier(cmd, image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral,
                vk::AccessFlagBits2::eShaderStorageWrite);
        const vk::DescriptorImageInfo source_info{{}, *staging.view, vk::ImageLayout::eGeneral};
        const vk::DescriptorImageInfo target_info{{}, *target, vk::ImageLayout::eGeneral};
        const std::array writes{
            vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eStorageImage, &source_info},
            vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageImage, &target_info},
        };
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *pass.pipeline);
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pass.layout, 0, writes);
        // Rounds up to groups of 8x8 texels: a width of 20 gives 3 groups, where plain division
        // would give 2 and miss the last 4 columns.
        cmd.dispatch((texels.width + 7) / 8, (texels.height + 7) / 8, 1);
        Barrier(cmd, image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
                vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite);
    });
}

// Expects the image in the general layout with transfer source usage, and puts it back into that
// layout after the copy.
Texels Read(Vulkan::Scheduler& scheduler, vk::Image image, vk::Format format, u32 width,
            u32 height) {
    const auto& instance = VulkanTest::LavapipeDevice::Get().Instance();
    const Layout layout = LayoutOf(format);
    const u64 texel_count = u64{width} * height;
    // The copy is tightly packed, without row padding: 32x32 texels of four half floats take 1024
    // * 4 * 2 = 8192 bytes.
    const u64 bytes = texel_count * layout.channels * layout.channel_bytes;
    const VideoCore::Buffer download{instance, 0, bytes, VideoCore::MemoryType::HostCached};
    VulkanTest::RecordAndSubmit(scheduler, [&](vk::CommandBuffer cmd) {
        Barrier(cmd, image, vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferSrcOptimal,
                vk::AccessFlagBits2::eTransferRead);
        cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, download.Handle(),
                              vk::BufferImageCopy{0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                                  {}, {width, height, 1}});
        // Waiting for the submission alone does not make the copied bytes visible to the CPU; this
        // barrier to the host stage does.
        const vk::MemoryBarrier2 to_host{vk::PipelineStageFlagBits2::eCopy,
                                         vk::AccessFlagBits2::eTransferWrite,
                                         vk::PipelineStageFlagBits2::eHost,
                                         vk::AccessFlagBits2::eHostRead};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, to_host, {}, {}});
        Barrier(cmd, image, vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral,
                vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite);
    });
    // Drops stale CPU cache lines before the mapped bytes are read, so it has to come after the
    // submission.
    download.Invalidate(0, bytes);
    Texels texels = MakeTexels(width, height);
    const u8* in = download.mapped_data.data();
    for (u64 t = 0; t < texel_count; ++t) {
        // Stands for formats without alpha; a four-channel format overwrites it in the loop below.
        // Together with the zeros from MakeTexels this matches the defaults in Stored.
        texels.rgba[t * 4 + 3] = 1.0f;
        for (u32 c = 0; c < layout.channels; ++c) {
            float value = 0.0f;
            if (layout.channel_bytes == 4) {
                std::memcpy(&value, in, 4);
            } else if (layout.channel_bytes == 2) {
                _Float16 half;
                std::memcpy(&half, in, 2);
                value = static_cast<float>(half);
            } else {
                // The same division as in Unorm8, so a stored byte of 128 compares equal to the
                // value Stored predicts.
                value = static_cast<float>(*in) / 255.0f;
            }
            texels.rgba[t * 4 + c] = value;
            in += layout.channel_bytes;
        }
    }
    return texels;
}

} // namespace UpscalerTest

namespace UpscalerTest {

// Reads through a shader fetch instead of a copy, so the image needs sampled usage but not
// transfer source usage. No sampler is bound, hence no filtering takes place.
Texels ReadSampled(Vulkan::Scheduler& scheduler, vk::Image image, vk::Format format, u32 width,
                   u32 height) {
    static CopyPass pass{vk::DescriptorType::eSampledImage, kReadImageSpv};
    const vk::Device device = VulkanTest::LavapipeDevice::Get().Instance().GetDevice();
    const TestImage staging = MakeImage(vk::Format::eR32G32B32A32Sfloat, width, height);
    const vk::UniqueImageView source =
        device.createImageViewUnique({{}, image, vk::ImageViewType::e2D, format, {}, kColor})
            .value;
    VulkanTest::RecordAndSubmit(scheduler, [&](vk::CommandBuffer cmd) {
        Barrier(cmd, *staging.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral,
                vk::AccessFlagBits2::eShaderStorageWrite);
        // The layout stays the same; the barrier only makes earlier writes visible to the shader's
        // fetches.
        Barrier(cmd, image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
                vk::AccessFlagBits2::eShaderSampledRead);
        const vk::DescriptorImageInfo source_info{{}, *source, vk::ImageLayout::eGeneral};
        const vk::DescriptorImageInfo target_info{{}, *staging.view, vk::ImageLayout::eGeneral};
        const std::array writes{
            vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &source_info},
            vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageImage, &target_info},
        };
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *pass.pipeline);
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pass.layout, 0, writes);
        cmd.dispatch((width + 7) / 8, (height + 7) / 8, 1);
        Barrier(cmd, *staging.image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
                vk::AccessFlagBits2::eMemoryRead);
    });
    // The staging image already holds four floats per texel, so Read copies them without further
    // conversion.
    return Read(scheduler, *staging.image, vk::Format::eR32G32B32A32Sfloat, width, height);
}

} // namespace UpscalerTest
