#pragma once

// Readers of the graphics stack's ZOV_ environment variables. Each getter
// reads its variable once and keeps the value for the life of the process.
// The readers and the getters that libraries below the settings use are
// inline over the common layer, so that those libraries need not link it.

#include <string>

#include "common/env_readers.h"

class EmulatorSettingsImpl {
public:
    // Common::EnvFlag and Common::EnvNumber.
    static bool Flag(const char* name, bool fallback) {
        return Common::EnvFlag(name, fallback);
    }
    static int Number(const char* name, long fallback) {
        return Common::EnvNumber(name, fallback);
    }

    static int GetGpuId();
    static int GetInternalScreenWidth();
    static int GetInternalScreenHeight();
    static int GetRcasAttenuation();
    static int GetReadbacksMode();
    static int GetVblankFrequency();
    static bool IsUncappedVblank();
    static int GetFrameLimit();
    // Evaluated at each call.
    static std::string GetPresentMode();
    static bool IsCopyGpuBuffers();
    static bool IsDirectMemoryAccessEnabled();
    // Read by the shader translator.
    static bool IsDumpShaders() {
        static const bool value = Flag("ZOV_DUMP_SHADERS", false);
        return value;
    }
    static bool IsFsrEnabled();
    static bool IsHdrAllowed();
    static bool IsNullGPU();
    static bool IsPipelineCacheEnabled();
    static bool IsRcasEnabled();
    static bool IsReadbackLinearImagesEnabled();
    static bool IsVkGuestMarkersEnabled();
    static bool IsVkHostMarkersEnabled();
    static bool IsVkValidationEnabled();
    static bool IsVkValidationSyncEnabled();
};
