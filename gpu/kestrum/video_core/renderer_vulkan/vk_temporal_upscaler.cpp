/*
 * Sets up and tears down the temporal upscaler and answers the small state questions asked during
 * a frame. Construction copies the device's answers, creates the provider front ends, reports what
 * is usable to the settings, then lets environment variables replace the default sizes and shader
 * hashes. The queries combine those startup facts with the live provider setting and the failure
 * flags, so their answers can change while the program runs. The frame start clears or recomputes
 * most of the state they read.
 */
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ffx_vk_portable.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_fsr4.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scene_targets.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler_rules.h"
#include "zov_settings.h"
#include "zov_toggles.h"

namespace Vulkan {

UpscalerSupport UpscalerSupport::Of(const Instance& instance) {
    UpscalerSupport support{
        .fsr4 = instance.IsFsr4Int8Supported(),
        .fsr411 = instance.IsFsr411Supported(),
        .dlss_extensions = instance.IsDlssCapable(),
        .storage_write_without_format = instance.IsStorageImageWriteWithoutFormatEnabled(),
        .shader_float16 = instance.IsShaderFloat16Enabled(),
        .subgroup_size_control = instance.IsSubgroupSizeControlEnabled(),
        .blit_depth_formats = {},
    };
    // Both bits are needed, because a listed format must work as source and as destination of a
    // blit. The masked comparison below rejects a format that offers just one of them.
    const auto blit = vk::FormatFeatureFlagBits::eBlitSrc | vk::FormatFeatureFlagBits::eBlitDst;
    for (const vk::Format format :
         {vk::Format::eD16Unorm, vk::Format::eX8D24UnormPack32, vk::Format::eD32Sfloat,
          vk::Format::eD16UnormS8Uint, vk::Format::eD24UnormS8Uint,
          vk::Format::eD32SfloatS8Uint}) {
        const auto features =
            instance.GetPhysicalDevice().getFormatProperties(format).optimalTilingFeatures;
        if ((features & blit) == blit) {
            support.blit_depth_formats.push_back(format);
        }
    }
    return support;
}

// An empty list answers false for each format, so a support record filled in by hand has to name
// its depth formats.
bool UpscalerSupport::BlitsDepth(vk::Format format) const {
    return std::find(blit_depth_formats.begin(), blit_depth_formats.end(), format) !=
           blit_depth_formats.end();
}

// Delegates with the probed support, so both constructors share one body and differ just in where
// the device answers come from.
TemporalUpscaler::TemporalUpscaler(const Instance& instance_, Scheduler& scheduler_,
                                   VideoCore::TextureCache& texture_cache_, Runtime& runtime_,
                                   CameraMotion& camera_motion_, SceneTargets& scene_targets_)
    : TemporalUpscaler(instance_, scheduler_, texture_cache_, runtime_, camera_motion_,
                       scene_targets_, UpscalerSupport::Of(instance_)) {}

TemporalUpscaler::TemporalUpscaler(const Instance& instance_, Scheduler& scheduler_,
                                   VideoCore::TextureCache& texture_cache_, Runtime& runtime_,
                                   CameraMotion& camera_motion_, SceneTargets& scene_targets_,
                                   const UpscalerSupport& support_)
    : instance{instance_}, scheduler{scheduler_}, texture_cache{texture_cache_},
      runtime{runtime_}, camera_motion{camera_motion_}, scene_targets{scene_targets_},
      support{support_} {
    // The pointer stays null without the extensions, which is why its users test it before calling
    // Available().
    if (support.dlss_extensions) {
        dlss = std::make_unique<DlssUpscaler>(instance, scheduler);
    }
    // The extensions alone do not decide it: the created provider must also report itself
    // available. The settings need this result, so DLSS is built before they are told.
    const bool dlss_supported = dlss != nullptr && dlss->Available();
    ZovSettings::ConfigureUpscalerSupport(support.fsr4, support.fsr411, dlss_supported);
    fsr4 = std::make_unique<Fsr4Upscaler>(instance, scheduler);

    if (const char* upscaler = std::getenv("ZOV_UPSCALER");
        upscaler != nullptr && std::strcmp(upscaler, "none") == 0) {
        enabled = false;
    }
    // Base 16 accepts the hash with or without a prefix: 9a9cf8a9 and 0x9a9cf8a9 give the same
    // value. An unset variable keeps the default from the header.
    if (const char* hash = std::getenv("ZOV_UPSCALE_BEFORE_CS")) {
        trigger_hash = std::strtoull(hash, nullptr, 16);
    }
    if (const char* hash = std::getenv("ZOV_UI_TRIGGER_VS")) {
        ui_trigger_vs = std::strtoull(hash, nullptr, 16);
    }
    // A side the device cannot make an image of counts as malformed.
    const u32 max_side = instance.GetPhysicalDevice().getProperties().limits.maxImageDimension2D;
    // This size lasts in a session with a fixed render size. Otherwise OnFrameStart replaces it
    // from the output setting as soon as that differs from applied_output, which starts at -1.
    if (const auto size = UpscalerRules::ParseSize(std::getenv("ZOV_OUTPUT_RES"), max_side)) {
        target_width = size->width;
        target_height = size->height;
    }
    if (const char* render = std::getenv("ZOV_RENDER_RES"); render != nullptr && *render != '\0') {
        // Set before the text is parsed, so a malformed but non-empty value still fixes the render
        // size, at the 1920x1080 default. FixedRenderSize in the frame start makes the same
        // non-empty test, and the two must agree.
        scaled_session = true;
        if (const auto size = UpscalerRules::ParseSize(render, max_side)) {
            render_width = size->width;
            render_height = size->height;
        }
    }

    depth_blit = support.BlitsDepth(vk::Format::eD32SfloatS8Uint);

    if (enabled) {
        if (support.storage_write_without_format) {
            // Describes the setting at startup; the provider can still be switched later.
            const bool on = ZovSettings::Get().upscaler.load() != kProviderOff;
            std::printf("Upscaler: FSR 3.1 available (%s) on scene color before compute shader "
                        "%016llx\n",
                        on ? "on" : "off", static_cast<unsigned long long>(trigger_hash));
        } else {
            std::printf("Upscaler: shaderStorageImageWriteWithoutFormat unsupported, FSR 3 off\n");
            // With this flag cleared, Active() is false whichever provider the settings choose.
            enabled = false;
        }
    }
}

TemporalUpscaler::~TemporalUpscaler() {
    // Display and UI images, their views and the sharpen scratch may be in
    // flight even before the first provider run: wait for the GPU always.
    scheduler.Finish();
    // The context is a raw pointer that no member destructor releases, and it may go only after
    // the wait above.
    if (context != nullptr) {
        ffxVkPortableUpscaleContextDestroy(context);
        context = nullptr;
    }
    const vk::Device device = instance.GetDevice();
    // The cache holds plain view handles, so they are destroyed by hand; slots that were never
    // filled are null and skipped.
    for (ViewEntry& entry : view_cache) {
        if (entry.view) {
            device.destroyImageView(entry.view);
        }
    }
}

// Also true for DLSS, since it shares the RecordFsr4 path. A recorded failure forces false until
// OnFrameStart sees a new provider or output size and clears it.
bool TemporalUpscaler::UseFsr4() const {
    if (fsr4_failed) {
        return false;
    }
    switch (ZovSettings::Get().upscaler.load()) {
    case kProviderFsr4:
        return support.fsr4;
    case kProviderFsr411:
        return support.fsr411;
    case kProviderDlss:
        return dlss != nullptr && dlss->Available();
    default:
        return false;
    }
}

// Compares the output size, not the render size: a 2560x1440 target is scaled, while a 1920x1080
// one is not, even when a preset lowers the render size.
bool TemporalUpscaler::Scaled() const {
    return scaled_session || target_width != 1920 || target_height != 1080;
}

// The range test relies on the provider values being contiguous, from FSR 3.1 at 1 to DLSS at 5,
// with TAA included. A provider added after DLSS needs this bound and the one in OnFrameStart
// moved together.
bool TemporalUpscaler::Active() const {
    const int provider = ZovSettings::Get().upscaler.load();
    return enabled && !failed && provider >= kProviderFsr3 && provider <= kProviderDlss &&
           !ZovToggle::Disabled(UpscalerRules::kInactive);
}

// Turns false once the frame's upscale is marked done and can turn true again after the next frame
// start clears that mark. A fixed render size rules it out for the whole session.
bool TemporalUpscaler::RasterScaling() const {
    return !scaled_session && scene_targets.Reduced() && !done_this_frame;
}

} // namespace Vulkan
