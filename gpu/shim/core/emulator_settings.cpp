/*
 * Answers the graphics stack's settings queries from environment variables, with a default for
 * each. Most getters hold their result in a function-local static, computed once on the first call
 * even when threads race, so later changes to the environment or to ZovSettings go unseen.
 * GetPresentMode is different: it reads its own variables and the vsync setting anew on each call,
 * but combines them with the cached frame limit and vblank rate.
 */
#include "core/emulator_settings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "zov_settings.h"

namespace {

// The rates the video-out pacing supports; anything else falls back to 60.
int SupportedRateOr60(int value) {
    switch (value) {
    case 0:
    case 30:
    case 60:
    case 90:
    case 120:
        return value;
    default:
        return 60;
    }
}

} // namespace

int EmulatorSettingsImpl::GetGpuId() {
    static const int value = Number("ZOV_GPU_ID", -1);
    return value;
}

int EmulatorSettingsImpl::GetInternalScreenWidth() {
    static const int value = Number("ZOV_INTERNAL_WIDTH", 1920);
    return value;
}

int EmulatorSettingsImpl::GetInternalScreenHeight() {
    static const int value = Number("ZOV_INTERNAL_HEIGHT", 1080);
    return value;
}

int EmulatorSettingsImpl::GetRcasAttenuation() {
    static const int value = Number("ZOV_RCAS_ATTENUATION", 250);
    return value;
}

int EmulatorSettingsImpl::GetReadbacksMode() {
    static const int value = Number("ZOV_READBACKS", 1);
    return value;
}

int EmulatorSettingsImpl::GetVblankFrequency() {
    static const int value = [] {
        if (std::getenv("ZOV_VBLANK_HZ") == nullptr) {
            return 60;
        }
        const int hz = Number("ZOV_VBLANK_HZ", 60);
        // Zero is caught before SupportedRateOr60, which would let it through, so the frequency is
        // never 0: 0 gives 480, 90 stays 90 and 75 gives 60.
        return hz == 0 || hz == 480 ? 480 : SupportedRateOr60(hz);
    }();
    return value;
}

bool EmulatorSettingsImpl::IsUncappedVblank() {
    static const bool value = [] {
        if (std::getenv("ZOV_VBLANK_HZ") == nullptr) {
            return false;
        }
        const int hz = Number("ZOV_VBLANK_HZ", 60);
        // Keep this condition the same as in GetVblankFrequency, so that uncapped always goes with
        // a rate of 480.
        return hz == 0 || hz == 480;
    }();
    return value;
}

int EmulatorSettingsImpl::GetFrameLimit() {
    // The stored setting is raised to at least 30, so a stored 0 gives 30, while ZOV_FPS_LIMIT set
    // to 0 stays 0. A stored 45 is not a supported rate and gives 60.
    static const int value = SupportedRateOr60(
        Number("ZOV_FPS_LIMIT", std::max(ZovSettings::Get().fps_ingame.load(), 30)));
    return value;
}

std::string EmulatorSettingsImpl::GetPresentMode() {
    const char* fps = std::getenv("ZOV_FPS");
    const bool uncapped_fps =
        fps != nullptr && (std::strcmp(fps, "120") == 0 || std::strcmp(fps, "uncap") == 0);
    const int limit = GetFrameLimit();
    // Tested before ZOV_PRESENT_MODE, which therefore has no effect at these rates. A
    // ZOV_VBLANK_HZ of 0 also ends here, since it reads back as 480; a limit of 90 with a 60 Hz
    // vblank goes on.
    if (uncapped_fps || limit == 0 || limit == 120 || GetVblankFrequency() >= 120) {
        return "Fifo";
    }
    if (const char* mode = std::getenv("ZOV_PRESENT_MODE")) {
        // Passed on as written, without matching it against the mode names used here.
        return mode;
    }
    return ZovSettings::Get().vsync.load() ? "Mailbox" : "Immediate";
}

bool EmulatorSettingsImpl::IsCopyGpuBuffers() {
    static const bool value = Flag("ZOV_COPY_GPU_BUFFERS", false);
    return value;
}

bool EmulatorSettingsImpl::IsDirectMemoryAccessEnabled() {
    static const bool value = Flag("ZOV_DIRECT_MEMORY_ACCESS", false);
    return value;
}

bool EmulatorSettingsImpl::IsFsrEnabled() {
    static const bool value = Flag("ZOV_FSR1", false);
    return value;
}

bool EmulatorSettingsImpl::IsHdrAllowed() {
    static const bool value = Flag("ZOV_HDR", false);
    return value;
}

bool EmulatorSettingsImpl::IsNullGPU() {
    static const bool value = Flag("ZOV_NULL_GPU", false);
    return value;
}

bool EmulatorSettingsImpl::IsPipelineCacheEnabled() {
    static const bool value = Flag("ZOV_PIPELINE_CACHE", true);
    return value;
}

bool EmulatorSettingsImpl::IsRcasEnabled() {
    static const bool value = Flag("ZOV_RCAS", true);
    return value;
}

bool EmulatorSettingsImpl::IsReadbackLinearImagesEnabled() {
    static const bool value = Flag("ZOV_READBACK_LINEAR", true);
    return value;
}

bool EmulatorSettingsImpl::IsVkGuestMarkersEnabled() {
    static const bool value = Flag("ZOV_VK_MARKERS", false);
    return value;
}

bool EmulatorSettingsImpl::IsVkHostMarkersEnabled() {
    // Host markers have no variable of their own and follow ZOV_VK_MARKERS.
    return IsVkGuestMarkersEnabled();
}

bool EmulatorSettingsImpl::IsVkValidationEnabled() {
    static const bool value = Flag("ZOV_VK_VALIDATION", false);
    return value;
}

bool EmulatorSettingsImpl::IsVkValidationSyncEnabled() {
    static const bool value = Flag("ZOV_VK_VALIDATION_SYNC", false);
    return value;
}
