/*
 * Constructing a ColorImage creates the image with its memory through VMA, then a view of its
 * single mip level and layer. The object owns all three and releases them in its destructor, so it
 * must outlive any GPU work that uses them. The image starts in the undefined layout, so the user
 * has to record a transition before rendering.
 */
#pragma once

// A square RGBA8 colour image with one view, on the lavapipe device's
// allocator, for tests that render into it and read it back.

#include "lavapipe_device.h"

namespace VulkanTest {

class ColorImage {
public:
    ColorImage(u32 size, vk::ImageUsageFlags usage) {
        const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
        const VkImageCreateInfo info = vk::ImageCreateInfo{{},
                                                           vk::ImageType::e2D,
                                                           vk::Format::eR8G8B8A8Unorm,
                                                           {size, size, 1},
                                                           1,
                                                           1,
                                                           vk::SampleCountFlagBits::e1,
                                                           vk::ImageTiling::eOptimal,
                                                           usage};
        VmaAllocationCreateInfo alloc{};
        alloc.usage = VMA_MEMORY_USAGE_AUTO;
        VkImage raw = VK_NULL_HANDLE;
        vmaCreateImage(instance.GetAllocator(), &info, &alloc, &raw, &allocation, nullptr);
        image = raw;
        view = instance.GetDevice()
                   .createImageViewUnique({{},
                                           image,
                                           vk::ImageViewType::e2D,
                                           vk::Format::eR8G8B8A8Unorm,
                                           {},
                                           {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}})
                   .value;
    }
    ~ColorImage() {
        // Members are destroyed only after this body, so without the reset the view would outlive
        // its image.
        view.reset();
        vmaDestroyImage(LavapipeDevice::Get().Instance().GetAllocator(), image, allocation);
    }
    // A copy would destroy the same image twice. Declaring these also leaves the class without
    // move operations.
    ColorImage(const ColorImage&) = delete;
    ColorImage& operator=(const ColorImage&) = delete;

    vk::Image image;
    vk::UniqueImageView view;

private:
    VmaAllocation allocation{};
};

} // namespace VulkanTest
