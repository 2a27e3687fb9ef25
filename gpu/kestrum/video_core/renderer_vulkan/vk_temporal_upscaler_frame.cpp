// Frame start: the provider, the render size, the jitter and the history reset.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_fsr4.h"
#include "video_core/renderer_vulkan/vk_scene_targets.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler_rules.h"
#include "zov_settings.h"
#include "zov_toggles.h"

namespace Vulkan {

namespace {

// The preset file is small; anything past this is not read.
constexpr std::size_t kPresetFileBytes = 256;

// A file that cannot be opened changes nothing, and a field the parser does not return keeps its
// current setting.
void ApplyPresetFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return;
    }
    // The extra byte leaves room for the terminator: a full read of 256 bytes puts it at index
    // 256, the last element.
    char text[kPresetFileBytes + 1]{};
    const std::size_t read = std::fread(text, 1, kPresetFileBytes, file);
    std::fclose(file);
    text[read] = '\0';
    const auto fields = UpscalerRules::ParsePresetFile(text);
    auto& settings = ZovSettings::Get();
    if (fields.preset) {
        settings.preset.store(*fields.preset);
    }
    if (fields.output) {
        settings.output_res.store(*fields.output);
    }
    if (fields.provider) {
        settings.upscaler.store(*fields.provider);
    }
}

// Must match the constructor's condition for scaled_session, so a malformed value counts as fixed
// here too.
bool FixedRenderSize() {
    const char* render = std::getenv("ZOV_RENDER_RES");
    return render != nullptr && *render != '\0';
}

} // namespace

// Meant to run once per frame, as it compares the settings with the applied_ and last_ values,
// then overwrites those and clears the per-frame flags. The result is narrower than the reset
// flag, which is also raised when the previous frame dispatched nothing.
bool TemporalUpscaler::OnFrameStart() {
    auto& settings = ZovSettings::Get();
    // An empty optional means the variable has not been read yet, while an empty string means
    // there is no file, so the environment is asked once.
    if (!preset_file) {
        const char* path = std::getenv("ZOV_PRESET_FILE");
        preset_file = path != nullptr ? path : "";
    }
    // The counter is raised first, so the file is read at the 64th frame start, then the 128th. It
    // comes before the loads below, so new values apply in this same frame.
    if (!preset_file->empty() && ++preset_file_frames % 64 == 0) {
        ApplyPresetFile(*preset_file);
    }

    const int provider_now = settings.upscaler.load();
    // TAA keeps preset 0 unless the render size is fixed; a fixed size uses the startup preset and
    // ignores live changes.
    int preset = 0;
    if (FixedRenderSize()) {
        preset = settings.startup_preset;
    } else if (provider_now != kProviderTaa) {
        preset = settings.preset.load();
    }
    // Changing the preset or switching the provider off lifts an earlier failure, giving the
    // upscaler another try.
    if (preset != applied_preset || provider_now == kProviderOff) {
        failed = false;
    }

    const u64 toggles = ZovToggle::Mask();
    bool active = false;
    // The exchange reads and clears the flag in one step, so a failure reported from another
    // thread in between is not lost. It comes after the clearing above and therefore wins over it.
    if (dispatch_failed.exchange(false)) {
        failed = true;
    } else {
        active = enabled && !failed && provider_now >= kProviderFsr3 &&
                 provider_now <= kProviderDlss && (toggles & UpscalerRules::kInactive) == 0;
    }
    const bool jitter_on =
        active && settings.jitter.load() && (toggles & UpscalerRules::kNoJitter) == 0;
    // Keeps the table index in range: preset 7 becomes 4, and an inactive upscaler uses entry 0.
    const int scale_index = active ? std::clamp(preset, 0, 4) : 0;

    const int output = settings.output_res.load();
    const int provider = settings.upscaler.load();
    bool invalid = false;
    if (!scaled_session && output != applied_output) {
        const std::size_t index = static_cast<std::size_t>(
            std::clamp(output, 0, static_cast<int>(ZovSettings::kOutputSizeCount) - 1));
        target_width = ZovSettings::OutputWidths[index];
        target_height = ZovSettings::OutputHeights[index];
        std::printf("Output resolution: %ux%u (live)\n", target_width, target_height);
        // The active flag was settled above, so a failure lifted here takes effect at the next
        // frame start, where the change of active invalidates the history again.
        failed = false;
        fsr4_failed = false;
        invalid = true;
    } else {
        invalid = preset != applied_preset || active != last_active ||
                  jitter_on != last_jitter || provider != applied_upscaler;
    }

    // Called each frame when the object exists, whichever provider is chosen; it can invalidate
    // the history by itself.
    if (dlss != nullptr && dlss->OnFrameStart(invalid)) {
        invalid = true;
    }

    if (provider != applied_upscaler) {
        // The GPU may still be using the old front end's resources, so it must finish before the
        // object is replaced.
        scheduler.Finish();
        fsr4 = std::make_unique<Fsr4Upscaler>(instance, scheduler);
        if (provider == kProviderFsr4 || provider == kProviderFsr411 ||
            provider == kProviderDlss) {
            settings.fsr4_problem.store(nullptr);
        }
        fsr4_failed = false;
    }

    if (!scaled_session) {
        const double scale = UpscalerRules::kPresetScales[static_cast<std::size_t>(scale_index)];
        scene_targets.SetSize({UpscalerRules::RenderSide(target_width, scale),
                               UpscalerRules::RenderSide(target_height, scale)});
        // Read back from the scene targets, so this record matches the size they actually hold.
        render_width = scene_targets.size.width;
        render_height = scene_targets.size.height;
    }
    settings.active_render_width.store(static_cast<int>(render_width));
    settings.active_render_height.store(static_cast<int>(render_height));

    if (invalid) {
        reset = true;
        jitter_index = 0;
    } else if (!dispatched_last_frame) {
        // A gap in dispatches makes the history stale but leaves the jitter sequence where it was.
        reset = true;
    }

    applied_preset = preset;
    applied_output = output;
    applied_upscaler = provider;
    last_active = active;
    last_jitter = jitter_on;
    dispatched_last_frame = false;
    // Takes over the previous frame's UI phase, so it must come before that flag is cleared.
    display_redirect = ui_phase;
    ui_phase = false;
    ui_read_barrier = false;
    done_this_frame = false;
    ldr_target = kNoImage;
    scene_color = kNoImage;
    snapshot_taken = false;
    opaque_valid = false;
    mask_ready = false;

    if (!jitter_on) {
        jitter = {0.0f, 0.0f};
    } else {
        const u32 phases = UpscalerRules::JitterPhases(target_width, render_width);
        // Cycles through 1 to phases and never yields 0. An index left from a longer cycle is
        // folded back: 20 with 8 phases gives 20 % 8 + 1 = 5.
        jitter_index = jitter_index % phases + 1;
        // Subtracting 0.5 centres a fraction from [0, 1) on zero, giving offsets in [-0.5, 0.5).
        jitter = {UpscalerRules::RadicalInverse(jitter_index, 2) - 0.5f,
                  UpscalerRules::RadicalInverse(jitter_index, 3) - 0.5f};
    }
    return invalid;
}

} // namespace Vulkan
