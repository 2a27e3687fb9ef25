/*
 * Each builder returns a new struct by value, so a caller can spoil one field without affecting
 * another record. ValidDispatchInfo makes its images with Image, and its render and output sizes
 * repeat those of ValidCreateInfo, so the two have to change together.
 */
#pragma once

// Valid records for the portable layer's tests: a 1280x720 to 1920x1080
// context and a dispatch at those sizes with every image given. Handles are
// placeholders; only the validation reads these.

#include "ffx_vk_portable.h"

namespace Fsr3Test {

inline FfxVkPortableUpscaleCreateInfo ValidCreateInfo() {
    return {sizeof(FfxVkPortableUpscaleCreateInfo), 0, {1280, 720}, {1920, 1080}};
}

// An absent image still carries its structSize; the handle and the rest stay zero.
inline FfxVkPortableImage NoImage() {
    FfxVkPortableImage image{};
    image.structSize = sizeof(FfxVkPortableImage);
    return image;
}

// The initializers are positional and must follow the field order of FfxVkPortableImage. The
// handle is non-null but points at nothing, so it must never reach a real Vulkan call.
inline FfxVkPortableImage Image(VkFormat format, FfxVkPortableExtent2D extent,
                                VkImageUsageFlags usage, VkImageAspectFlags aspect,
                                std::uint32_t state) {
    return {sizeof(FfxVkPortableImage),
            reinterpret_cast<VkImage>(std::uintptr_t{0x1000}),
            format,
            extent,
            1,
            1,
            usage,
            aspect,
            state};
}

inline FfxVkPortableUpscaleDispatchInfo ValidDispatchInfo() {
    constexpr VkImageUsageFlags kSampled = VK_IMAGE_USAGE_SAMPLED_BIT;
    constexpr VkImageUsageFlags kStorage = VK_IMAGE_USAGE_STORAGE_BIT;
    constexpr VkImageAspectFlags kColor = VK_IMAGE_ASPECT_COLOR_BIT;
    constexpr auto kRead = FFX_VK_PORTABLE_RESOURCE_STATE_GENERIC_READ;
    const FfxVkPortableExtent2D render{1280, 720};
    FfxVkPortableUpscaleDispatchInfo info{};
    info.structSize = sizeof(info);
    // Made up like the image handles: enough to be non-null, not something to record into.
    info.commandBuffer = reinterpret_cast<VkCommandBuffer>(std::uintptr_t{0x2000});
    info.color = Image(VK_FORMAT_R16G16B16A16_SFLOAT, render, kSampled, kColor, kRead);
    info.depth = Image(VK_FORMAT_D32_SFLOAT, render, kSampled, VK_IMAGE_ASPECT_DEPTH_BIT, kRead);
    info.motionVectors = Image(VK_FORMAT_R16G16_SFLOAT, render, kSampled | kStorage, kColor, kRead);
    // Exposure is a single texel, the one input that is not render-sized.
    info.exposure = Image(VK_FORMAT_R32G32_SFLOAT, {1, 1}, kSampled, kColor, kRead);
    info.reactiveMask = Image(VK_FORMAT_R8_UNORM, render, kSampled, kColor, kRead);
    info.transparencyAndCompositionMask = Image(VK_FORMAT_R8_UNORM, render, kSampled, kColor, kRead);
    // The output is the only image written, hence storage usage and the unordered-access state
    // where the inputs have generic read.
    info.output = Image(VK_FORMAT_R16G16B16A16_SFLOAT, {1920, 1080}, kSampled | kStorage, kColor,
                        FFX_VK_PORTABLE_RESOURCE_STATE_UNORDERED_ACCESS);
    info.jitterOffset = {0.25f, -0.25f};
    info.motionVectorScale = {1.0f, 1.0f};
    info.renderSize = render;
    info.outputSize = {1920, 1080};
    info.frameTimeMilliseconds = 16.6f;
    info.preExposure = 1.0f;
    info.cameraNear = 0.1f;
    info.cameraFar = 3000.0f;
    info.cameraVerticalFovRadians = 1.0f;
    info.viewSpaceToMeters = 1.0f;
    info.sharpness = 0.5f;
    info.enableSharpening = VK_TRUE;
    return info;
}

} // namespace Fsr3Test
