#pragma once

// Images for the pass tests: RGBA float texels on the host, converted to and
// from the image's format, moved in and out in submissions of their own.
// Images are left in GENERAL, as the upscaler keeps its own.

#include <vector>

#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

namespace UpscalerTest {

// Four floats per texel, rows top to bottom.
struct Texels {
    u32 width = 0;
    u32 height = 0;
    std::vector<float> rgba;

    float& At(u32 x, u32 y, u32 channel) {
        return rgba[(std::size_t{y} * width + x) * 4 + channel];
    }
    float At(u32 x, u32 y, u32 channel) const {
        return rgba[(std::size_t{y} * width + x) * 4 + channel];
    }
};

Texels MakeTexels(u32 width, u32 height);

// The texels as the format keeps them (half floats, 8-bit unorm rounding).
Texels Stored(const Texels& texels, vk::Format format);

struct TestImage {
    VideoCore::UniqueImage image;
    vk::UniqueImageView view;
    vk::Format format;
    u32 width;
    u32 height;
};

TestImage MakeImage(vk::Format format, u32 width, u32 height);

void Fill(Vulkan::Scheduler& scheduler, vk::Image image, vk::Format format, const Texels& texels);
Texels Read(Vulkan::Scheduler& scheduler, vk::Image image, vk::Format format, u32 width,
            u32 height);
// For images without transfer-source usage: through a sampled fetch.
Texels ReadSampled(Vulkan::Scheduler& scheduler, vk::Image image, vk::Format format, u32 width,
                   u32 height);

} // namespace UpscalerTest
