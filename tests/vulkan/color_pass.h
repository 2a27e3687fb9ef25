#pragma once

// A colour pass into a square RGBA8 test image, in two halves so that what
// a test (or the rasterizer) records between them lands inside dynamic
// rendering; the second half copies the image into a host-visible buffer
// for reading back.

#include <array>

#include "video_core/renderer_vulkan/vk_common.h"

namespace VulkanTest {

// Moves the image to the attachment layout and begins rendering into it,
// cleared to `clear`, over size x size.
inline void BeginClearedPass(vk::CommandBuffer cmd, vk::Image image, vk::ImageView view,
                             u32 size, const std::array<float, 4>& clear = {}) {
    const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    const vk::ImageMemoryBarrier to_attachment{{},
                                               vk::AccessFlagBits::eColorAttachmentWrite,
                                               vk::ImageLayout::eUndefined,
                                               vk::ImageLayout::eColorAttachmentOptimal,
                                               VK_QUEUE_FAMILY_IGNORED,
                                               VK_QUEUE_FAMILY_IGNORED,
                                               image,
                                               range};
    cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe,
                        vk::PipelineStageFlagBits::eColorAttachmentOutput, {}, {}, {},
                        to_attachment);
    const vk::RenderingAttachmentInfo attachment{
        view,
        vk::ImageLayout::eColorAttachmentOptimal,
        {},
        {},
        {},
        vk::AttachmentLoadOp::eClear,
        vk::AttachmentStoreOp::eStore,
        vk::ClearColorValue{clear}};
    cmd.beginRendering({{}, {{0, 0}, {size, size}}, 1, 0, attachment});
}

// Ends rendering and copies the image into `readback`, visible to the host
// once the submission is done.
inline void EndPassAndRead(vk::CommandBuffer cmd, vk::Image image, vk::Buffer readback,
                           u32 size) {
    const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    cmd.endRendering();
    const vk::ImageMemoryBarrier to_transfer{vk::AccessFlagBits::eColorAttachmentWrite,
                                             vk::AccessFlagBits::eTransferRead,
                                             vk::ImageLayout::eColorAttachmentOptimal,
                                             vk::ImageLayout::eTransferSrcOptimal,
                                             VK_QUEUE_FAMILY_IGNORED,
                                             VK_QUEUE_FAMILY_IGNORED,
                                             image,
                                             range};
    cmd.pipelineBarrier(vk::PipelineStageFlagBits::eColorAttachmentOutput,
                        vk::PipelineStageFlagBits::eTransfer, {}, {}, {}, to_transfer);
    const vk::BufferImageCopy copy{0,         0,
                                   0,         {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                   {0, 0, 0}, {size, size, 1}};
    cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, readback, copy);
    const vk::MemoryBarrier to_host{vk::AccessFlagBits::eTransferWrite,
                                    vk::AccessFlagBits::eHostRead};
    cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost,
                        {}, to_host, {}, {});
}

} // namespace VulkanTest
