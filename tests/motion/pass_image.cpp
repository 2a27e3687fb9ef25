/*
 * Builds the images that the motion passes run on and reads their results back to the CPU.
 * MakeImage creates an image with a matching view, Barrier records its layout changes, and
 * ReadMotion copies a finished image into a host buffer and widens the half floats to float.
 * ReadMotion relies on the image being in GENERAL when its copy is recorded.
 */
#include "pass_image.h"

#include "host_buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace MotionTest {

PassImage MakeImage(const Vulkan::Instance& instance, vk::Format format, u32 width, u32 height,
                    vk::ImageUsageFlags usage, vk::ImageAspectFlags aspect) {
    // The view starts empty because it can only be made once the image exists. Members are
    // destroyed in reverse order, so the view goes before its image.
    PassImage made{{instance.GetDevice(), instance.GetAllocator()}, {}};
    // One mip level and one array layer, which is the whole range that the view and Barrier name.
    // The transfer usages are added here so callers need not ask for them.
    made.image.Create(vk::ImageCreateInfo{{},
                                          vk::ImageType::e2D,
                                          format,
                                          {width, height, 1},
                                          1,
                                          1,
                                          vk::SampleCountFlagBits::e1,
                                          vk::ImageTiling::eOptimal,
                                          usage | vk::ImageUsageFlagBits::eTransferDst |
                                              vk::ImageUsageFlagBits::eTransferSrc});
    made.view = instance.GetDevice()
                    .createImageViewUnique({{},
                                            *made.image,
                                            vk::ImageViewType::e2D,
                                            format,
                                            {},
                                            {aspect, 0, 1, 0, 1}})
                    .value;
    return made;
}

void Barrier(vk::CommandBuffer cmd, vk::Image image, vk::ImageLayout from, vk::ImageLayout to,
             vk::ImageAspectFlags aspect) {
    // No queue family changes hands, so both indices are ignored.
    const vk::ImageMemoryBarrier2 barrier{
        vk::PipelineStageFlagBits2::eAllCommands,
        vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        vk::PipelineStageFlagBits2::eAllCommands,
        vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        from,
        to,
        VK_QUEUE_FAMILY_IGNORED,
        VK_QUEUE_FAMILY_IGNORED,
        image,
        {aspect, 0, 1, 0, 1}};
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
}

std::vector<float> ReadMotion(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                              vk::Image image, u32 width, u32 height) {
    // Four bytes per texel, two 16-bit floats: a 4 x 2 image needs 32 bytes.
    SpirvTest::HostBuffer readback{instance, std::size_t{width} * height * 4,
                                   vk::BufferUsageFlagBits::eTransferDst};
    // Image copies are not allowed inside a render pass, so any open one ends first.
    scheduler.EndRendering();
    // The handles and sizes are captured by value, so the commands do not depend on this
    // function's variables.
    scheduler.Record([image, width, height, buffer = *readback.buffer](vk::CommandBuffer cmd) {
        Barrier(cmd, image, vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferSrcOptimal);
        cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, buffer,
                              vk::BufferImageCopy{0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                                  {}, {width, height, 1}});
    });
    // The mapped bytes hold the image only once the GPU has run the copy, so the wait comes before
    // the first read.
    scheduler.Finish();
    std::vector<float> motion(std::size_t{width} * height * 2);
    const auto* halves = static_cast<const _Float16*>(readback.mapped);
    // Channel c of texel (x, y) lands at 2 * (y * width + x) + c.
    for (std::size_t i = 0; i < motion.size(); ++i) {
        motion[i] = static_cast<float>(halves[i]);
    }
    return motion;
}

} // namespace MotionTest
