#pragma once

// Images for the motion passes on lavapipe, made and moved by hand: the
// tests own them, as the upscaler owns its depth and motion images.

#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace MotionTest {

struct PassImage {
    VideoCore::UniqueImage image;
    vk::UniqueImageView view;
};

// A 2D image usable also as transfer source and destination, viewed whole
// through `aspect`.
PassImage MakeImage(const Vulkan::Instance& instance, vk::Format format, u32 width, u32 height,
                    vk::ImageUsageFlags usage,
                    vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor);

// A layout change that waits for everything before it and holds back
// everything after it.
void Barrier(vk::CommandBuffer cmd, vk::Image image, vk::ImageLayout from, vk::ImageLayout to,
             vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor);

// The two 16-bit float channels of a motion image in GENERAL, rows in order,
// after all recorded work has run; the image is left in TRANSFER_SRC.
std::vector<float> ReadMotion(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                              vk::Image image, u32 width, u32 height);

} // namespace MotionTest
