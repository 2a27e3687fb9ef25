#pragma once

// The presenter's arithmetic and configuration rules, apart from any device:
// the frame size for a swapchain extent, the fitted rectangle of a frame in a
// swapchain image, the frame count, the display view format, the gamma
// the post-processing pass may be given and the configured FSR 1.

#include <optional>

#include "common/types.h"
#include "core/libraries/videoout/buffer.h"
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

struct FrameSize {
    u32 width;
    u32 height;
};

// The frame size that fills a W x H swapchain in one dimension with the given
// aspect (truncated), each side within 1..the swapchain's; none for a zero or
// negative side.
std::optional<FrameSize> ExpectedFrameSize(s32 width, s32 height, float ratio);

struct FitRect {
    s32 x;
    s32 y;
    s32 width;
    s32 height;
};
// The frame centred in the swapchain image with its aspect kept; the sides
// stay within 1..the image's, whatever the frame's ratio.
FitRect FitImage(s32 frame_width, s32 frame_height, s32 width, s32 height);

// Swapchain images + 2, or ZOV_PRESENT_FRAMES when that holds 2 to 8.
u32 PresentFrameCount(const char* present_frames, u32 image_count);

// The view format of a display buffer's pixel format; none for a format the
// presenter cannot show.
std::optional<vk::Format> FrameViewFormat(Libraries::VideoOut::PixelFormat format);

// The game's gamma as the encoder can take it: within [0.1, 2.0], 1.0 for NaN.
float UsableGamma(float gamma);

// FSR 1 as the settings have it; the RCAS attenuation is kept in thousandths of a stop.
HostPasses::FsrPass::Settings ConfiguredFsr();

} // namespace Vulkan
