#pragma once

// Images on the test device kept in the GENERAL layout, filled from and read
// back to floats (RGBA, RG or one channel as the format has them).

#include <cstdint>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "ffx_vk_portable.h"

namespace Fsr3Test {

class TestImage {
public:
    TestImage(VkFormat format, std::uint32_t width, std::uint32_t height, VkImageUsageFlags usage);
    ~TestImage();
    TestImage(const TestImage&) = delete;
    TestImage& operator=(const TestImage&) = delete;

    // Records a copy of `values` into the image (one float per channel).
    void Upload(VkCommandBuffer cmd, const std::vector<float>& values);
    // Records a copy of the image into the read-back buffer; Read() after the
    // submission has finished.
    void Download(VkCommandBuffer cmd);
    std::vector<float> Read() const;

    // GENERAL <-> a transfer layout, with everything before and after ordered.
    void ToTransfer(VkCommandBuffer cmd, VkImageLayout layout);
    void FromTransfer(VkCommandBuffer cmd, VkImageLayout layout);

    // The record a dispatch hands over for this image.
    FfxVkPortableImage Record(std::uint32_t state) const;
    // A 2D view of the whole image in its format; the caller destroys it.
    VkImageView CreateView() const;

    VkImage Handle() const {
        return image;
    }
    std::uint32_t Width() const {
        return width;
    }
    std::uint32_t Height() const {
        return height;
    }

private:
    void Transition(VkCommandBuffer cmd, VkImageLayout from, VkImageLayout to,
                    VkPipelineStageFlags src, VkAccessFlags src_access, VkPipelineStageFlags dst,
                    VkAccessFlags dst_access);
    std::size_t Channels() const;
    std::size_t TexelBytes() const;

    VkFormat format;
    std::uint32_t width;
    std::uint32_t height;
    VkImageUsageFlags usage;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory buffer_memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
};

} // namespace Fsr3Test
