/*
 * Runs a caller's pass on the GPU and returns the bytes it drew. Texels go through a staging
 * buffer into the input image, the pass is recorded, and its output is copied to a second buffer,
 * all in one command buffer. Barriers between the steps carry the image layouts and make each
 * write visible to the next reader. The calling thread waits for the submission before it touches
 * the result, so the buffers outlive their use by the GPU. Callers create both images first and
 * reuse the barrier helper inside their pass.
 */
#include "pass_harness.h"

#include <cstring>

#include "gpu_submit.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace PassTest {

// Makes a 2D colour image with one mip level, one layer and one sample. Its contents start
// undefined, and optimal tiling has no layout the host could write directly, hence the staging
// copies in RunPass. The view is made last because it refers to the image.
TestImage MakeImage(const Vulkan::Instance& instance, vk::Format format, u32 width, u32 height,
                    vk::ImageUsageFlags usage) {
    TestImage made{{instance.GetDevice(), instance.GetAllocator()}, {}, width, height};
    made.image.Create(vk::ImageCreateInfo{{},
                                          vk::ImageType::e2D,
                                          format,
                                          vk::Extent3D{width, height, 1},
                                          1,
                                          1,
                                          vk::SampleCountFlagBits::e1,
                                          vk::ImageTiling::eOptimal,
                                          usage});
    made.view = instance.GetDevice()
                    .createImageViewUnique(
                        {{}, made.image.image, vk::ImageViewType::e2D, format, {}, kColor})
                    .value;
    return made;
}

// Covers the whole colour image. Equal queue family indices mean that no ownership is transferred.
void Barrier(vk::CommandBuffer cmd, vk::Image image, vk::PipelineStageFlags2 src,
             vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst, vk::AccessFlags2 dst_access,
             vk::ImageLayout from, vk::ImageLayout to) {
    const vk::ImageMemoryBarrier2 barrier{src, src_access, dst, dst_access, from, to,
                                          0,   0,          image, kColor};
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
}

std::vector<u8> RunPass(Vulkan::Scheduler& scheduler, const Vulkan::Instance& instance,
                        const std::vector<_Float16>& input, TestImage& input_image,
                        TestImage& output, u32 output_texel_bytes, vk::ImageLayout output_layout,
                        const std::function<void(vk::CommandBuffer)>& pass) {
    // The input must fill the whole image, four halves per texel, as the copy below reads width *
    // height texels from the buffer.
    const u64 in_bytes = input.size() * sizeof(_Float16);
    // Widened to 64 bits before multiplying, so that large sizes do not wrap. A 41x30 RGBA16F
    // output takes 41 * 30 * 8 = 9840 bytes.
    const u64 out_bytes = u64{output.width} * output.height * output_texel_bytes;
    const VideoCore::Buffer upload{instance, 0, in_bytes, VideoCore::MemoryType::HostUncached};
    const VideoCore::Buffer download{instance, 0, out_bytes, VideoCore::MemoryType::HostCached};
    std::memcpy(upload.mapped_data.data(), input.data(), in_bytes);
    upload.Flush(0, in_bytes);
    const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    scheduler.Wait(VulkanTest::RecordAndSubmit(scheduler, [&](vk::CommandBuffer cmd) {
        // Coming from the undefined layout discards old contents, which is fine as the copy
        // overwrites every texel.
        Barrier(cmd, input_image.image.image, vk::PipelineStageFlagBits2::eNone, {},
                vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
                vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
        cmd.copyBufferToImage(upload.Handle(), input_image.image.image,
                              vk::ImageLayout::eTransferDstOptimal,
                              vk::BufferImageCopy{0, 0, 0, layers, {},
                                                  {input_image.width, input_image.height, 1}});
        Barrier(cmd, input_image.image.image, vk::PipelineStageFlagBits2::eCopy,
                vk::AccessFlagBits2::eTransferWrite,
                vk::PipelineStageFlagBits2::eFragmentShader |
                    vk::PipelineStageFlagBits2::eComputeShader,
                vk::AccessFlagBits2::eShaderRead, vk::ImageLayout::eTransferDstOptimal,
                vk::ImageLayout::eShaderReadOnlyOptimal);
        pass(cmd);
        // The harness cannot know which stage wrote the output, so it waits for all commands and
        // all writes. The old layout must be the one the pass really left.
        Barrier(cmd, output.image.image, vk::PipelineStageFlagBits2::eAllCommands,
                vk::AccessFlagBits2::eMemoryWrite, vk::PipelineStageFlagBits2::eCopy,
                vk::AccessFlagBits2::eTransferRead, output_layout,
                vk::ImageLayout::eTransferSrcOptimal);
        cmd.copyImageToBuffer(output.image.image, vk::ImageLayout::eTransferSrcOptimal,
                              download.Handle(),
                              vk::BufferImageCopy{0, 0, 0, layers, {},
                                                  {output.width, output.height, 1}});
        // Waiting for the submission does not by itself make the copied bytes visible to host
        // reads; this barrier does.
        const vk::MemoryBarrier2 to_host{vk::PipelineStageFlagBits2::eCopy,
                                         vk::AccessFlagBits2::eTransferWrite,
                                         vk::PipelineStageFlagBits2::eHost,
                                         vk::AccessFlagBits2::eHostRead};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, to_host, {}, {}});
    }));
    // Must follow the wait and precede the read, or the host could see stale cache contents.
    download.Invalidate(0, out_bytes);
    return {download.mapped_data.begin(), download.mapped_data.begin() + out_bytes};
}

} // namespace PassTest
