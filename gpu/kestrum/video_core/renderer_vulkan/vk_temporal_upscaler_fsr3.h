/*
 * Fills the plain structs that describe an FSR 3.1 dispatch to the portable layer. The image
 * helpers build one descriptor each, and the frame helper writes the remaining per-frame values
 * into a record whose images are left to the caller. Nothing here keeps state or records commands.
 */
#pragma once

// The pieces of an FSR 3.1 dispatch record that both run paths fill alike.

#include <algorithm>
#include <array>
#include <cmath>

#include "ffx_vk_portable.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::UpscalerFsr3 {

// The initializer is positional, so its order must follow the fields of FfxVkPortableImage.
inline FfxVkPortableImage Image(vk::Image image, vk::Format format, u32 width, u32 height,
                                vk::ImageUsageFlags usage, vk::ImageAspectFlags aspect,
                                u32 state) {
    return {sizeof(FfxVkPortableImage),
            image,
            static_cast<VkFormat>(format),
            {width, height},
            1,
            1,
            static_cast<VkImageUsageFlags>(usage),
            static_cast<VkImageAspectFlags>(aspect),
            state};
}

// An absent image is all zero except for its struct size, which is still filled in.
inline FfxVkPortableImage NoImage() {
    FfxVkPortableImage none{};
    none.structSize = sizeof(FfxVkPortableImage);
    return none;
}

// The frame's values after the images: jitter (already signed), sizes, frame
// time, the camera from its projection row, sharpening and history.
struct Frame {
    std::array<float, 2> jitter;
    u32 render_width, render_height, out_width, out_height;
    float frame_ms;
    // Only elements 1, 2 and 3 are read below; elements 1 and 2 must not be zero.
    std::array<float, 4> proj;
    float sharpness;
    bool sharpen;
    bool reset;
    u64 frame_id;
};

inline void FillFrame(FfxVkPortableUpscaleDispatchInfo& info, const Frame& frame) {
    info.jitterOffset = {frame.jitter[0], frame.jitter[1]};
    info.motionVectorScale = {1.0f, 1.0f};
    info.renderSize = {frame.render_width, frame.render_height};
    info.outputSize = {frame.out_width, frame.out_height};
    info.frameTimeMilliseconds = frame.frame_ms;
    info.preExposure = 1.0f;
    // With proj[2] = 1 and proj[3] = -0.1 the near plane is 0.1.
    info.cameraNear = -frame.proj[3] / frame.proj[2];
    info.cameraFar = 3000.0f;
    // The absolute value gives a vertically flipped projection the same angle: 1 and -1 both yield
    // 2 * atan(1), or 90 degrees.
    info.cameraVerticalFovRadians = 2.0f * std::atan(1.0f / std::abs(frame.proj[1]));
    info.viewSpaceToMeters = 1.0f;
    // Caps the upper end only, so 1.5 becomes 1.
    info.sharpness = std::min(1.0f, frame.sharpness);
    info.enableSharpening = frame.sharpen ? VK_TRUE : VK_FALSE;
    info.reset = frame.reset ? VK_TRUE : VK_FALSE;
    info.frameId = frame.frame_id;
}

} // namespace Vulkan::UpscalerFsr3
