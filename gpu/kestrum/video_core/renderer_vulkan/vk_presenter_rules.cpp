/*
 * Works out sizes, counts, formats and settings for presentation as free functions that keep no
 * state between calls. Both size functions keep one side of the given area whole, derive the other
 * from an aspect ratio and truncate to whole pixels. Unusable input is clamped, replaced by a
 * default or answered with nullopt.
 */
#include "video_core/renderer_vulkan/vk_presenter_rules.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/emulator_settings.h"

namespace Vulkan {

std::optional<FrameSize> ExpectedFrameSize(s32 width, s32 height, float ratio) {
    if (width <= 0 || height <= 0) {
        return std::nullopt;
    }
    float frame_width = static_cast<float>(width);
    float frame_height = static_cast<float>(height);
    // An area wider than the ratio keeps its height: 1920x1080 at ratio 1.5 gives 1620x1080.
    if (static_cast<float>(width) / static_cast<float>(height) > ratio) {
        frame_width = ratio * static_cast<float>(height);
    } else {
        frame_height = static_cast<float>(width) / ratio;
    }
    // A NaN or infinite ratio cannot reach here from a shown buffer; the clamp
    // keeps the sizes usable all the same.
    const auto side = [](float value, s32 limit) {
        // NaN needs its own test because std::clamp would pass it through, and converting it to an
        // integer is undefined.
        const float clamped = std::isnan(value) ? 1.0f : std::clamp(value, 1.0f, float(limit));
        return static_cast<u32>(clamped);
    };
    return FrameSize{side(frame_width, width), side(frame_height, height)};
}

FitRect FitImage(s32 frame_width, s32 frame_height, s32 width, s32 height) {
    const float frame_ratio = static_cast<float>(frame_width) / static_cast<float>(frame_height);
    const float swap_ratio = static_cast<float>(width) / static_cast<float>(height);
    float fit_width = static_cast<float>(width);
    float fit_height = static_cast<float>(height);
    // A 1280x720 frame in 1920x1200 is the wider shape, so it becomes 1920x1080 at offset (0, 60).
    if (frame_ratio > swap_ratio) {
        fit_height = static_cast<float>(width) / frame_ratio;
    } else {
        fit_width = static_cast<float>(height) * frame_ratio;
    }
    const auto side = [](float value, s32 limit) {
        const float clamped = std::isnan(value) ? 1.0f : std::clamp(value, 1.0f, float(limit));
        return static_cast<s32>(clamped);
    };
    const s32 w = side(fit_width, width);
    const s32 h = side(fit_height, height);
    return {static_cast<s32>(static_cast<u32>(width - w) / 2),
            static_cast<s32>(static_cast<u32>(height - h) / 2), w, h};
}

u32 PresentFrameCount(const char* present_frames, u32 image_count) {
    const u32 fallback = image_count + 2;
    if (present_frames == nullptr) {
        return fallback;
    }
    char* end = nullptr;
    // strtol reports overflow only through errno and never clears it, so a stale error would
    // reject a good value.
    errno = 0;
    const long value = std::strtol(present_frames, &end, 10);
    // Out-of-range counts are not clamped: "9" with three images gives 5. Trailing text is
    // ignored, so "4x" gives 4.
    if (end == present_frames || errno != 0 || value < 2 || value > 8) {
        return fallback;
    }
    return static_cast<u32>(value);
}

std::optional<vk::Format> FrameViewFormat(Libraries::VideoOut::PixelFormat format) {
    using Libraries::VideoOut::PixelFormat;
    switch (format) {
    case PixelFormat::A8R8G8B8Srgb:
        return vk::Format::eB8G8R8A8Srgb;
    case PixelFormat::A8B8G8R8Srgb:
        return vk::Format::eR8G8B8A8Srgb;
    // All three share a UNORM view, so sampling returns the stored values without any transfer
    // decoding.
    case PixelFormat::A2R10G10B10:
    case PixelFormat::A2R10G10B10Srgb:
    case PixelFormat::A2R10G10B10Bt2020Pq:
        return vk::Format::eA2R10G10B10UnormPack32;
    default:
        return std::nullopt;
    }
}

float UsableGamma(float gamma) {
    return std::isnan(gamma) ? 1.0f : std::clamp(gamma, 0.1f, 2.0f);
}

HostPasses::FsrPass::Settings ConfiguredFsr() {
    // The attenuation setting counts thousandths: 250 becomes 0.25.
    return {EmulatorSettingsImpl::IsFsrEnabled(), EmulatorSettingsImpl::IsRcasEnabled(),
            static_cast<float>(EmulatorSettingsImpl::GetRcasAttenuation() / 1000.0)};
}

} // namespace Vulkan
