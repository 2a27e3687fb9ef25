// The upscaler's FSR 4 and DLSS recording: the frame record for the provider
// the settings choose, its problem text for the settings menu, and the
// fall-back to FSR 3.1 when the provider can never work.

#include <algorithm>
#include <array>
#include <set>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler_rules.h"
#include "zov_settings.h"
#include "zov_toggles.h"

namespace Vulkan {

namespace {

// Publishes a provider's problem for the settings menu. The menu may read the
// pointer at any time, so every distinct text is kept for the process (a
// set's elements never move) and a pointer once read stays valid. Recording
// thread only.
void PublishProblem(const char* problem) {
    static std::set<std::string, std::less<>> kept;
    std::atomic<const char*>& published = ZovSettings::Get().fsr4_problem;
    if (problem == nullptr || problem[0] == '\0') {
        published.store(nullptr);
        return;
    }
    const std::string_view text{problem};
    auto found = kept.find(text);
    if (found == kept.end()) {
        found = kept.emplace(text).first;
    }
    published.store(found->c_str());
}

} // namespace

bool TemporalUpscaler::RecordFsr4(vk::CommandBuffer cmdbuf, const Fsr4Upscaler::Image& color,
                                  const Fsr4Upscaler::Image& depth, u32 width, u32 height,
                                  u32 out_width, u32 out_height, float frame_ms) {
    ZovSettings::Values& settings = ZovSettings::Get();
    const bool use_dlss = settings.upscaler.load() == kProviderDlss && dlss != nullptr;
    const std::array<float, 4>& proj = camera_motion.current.proj;
    const float jitter_sign = settings.fsr4_invert_jitter.load() ==
                                      ZovToggle::Disabled(UpscalerRules::kNegateFsr3Jitter)
                                  ? 1.0f
                                  : -1.0f;
    Fsr4Upscaler::Frame frame;
    frame.cmdbuf = cmdbuf;
    frame.color = color;
    frame.depth = depth;
    frame.motion = {*motion_image, *motion_view, width, height, vk::Format::eR16G16Sfloat};
    frame.output = {*output_image, *output_view, out_width, out_height,
                    vk::Format::eR16G16B16A16Sfloat};
    frame.render_width = width;
    frame.render_height = height;
    frame.preset = applied_preset;
    frame.jitter[0] = jitter[0] * jitter_sign;
    frame.jitter[1] = jitter[1] * jitter_sign;
    frame.frame_ms = frame_ms;
    frame.near_plane = -proj[3] / proj[2];
    frame.far_plane = 3000.0f;
    frame.vertical_fov = 2.0f * std::atan(1.0f / std::abs(proj[1]));
    frame.sharpness = std::min(settings.sharpness.load(), 1.0f);
    frame.sharpen = settings.sharpen.load();
    frame.reset = reset;
    frame.auto_exposure = settings.fsr4_auto_exposure.load();
    const bool recorded = use_dlss ? dlss->Record(frame) : fsr4->Record(frame);
    PublishProblem(use_dlss ? dlss->Problem() : fsr4->Problem());
    if (!recorded && (use_dlss ? dlss->Fatal() : fsr4->Fatal())) {
        std::printf("Upscaler: falling back to FSR 3.1\n");
        std::fflush(stdout);
        settings.upscaler.store(kProviderFsr3);
        fsr4_failed = true;
        reset = true;
    }
    return recorded;
}

} // namespace Vulkan
