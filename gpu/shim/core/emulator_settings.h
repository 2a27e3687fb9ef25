#pragma once

// Readers of the graphics stack's ZOV_ environment variables. Each getter
// reads its variable once and keeps the value for the life of the process.

#include <string>

class EmulatorSettingsImpl {
public:
    // Unset gives fallback; otherwise true exactly when the first character
    // is '1', 't' or 'y' (lower case only).
    static bool Flag(const char* name, bool fallback);

    // Unset gives fallback; otherwise a base-10 integer after optional white
    // space and sign, saturated to the int range (no digits gives 0).
    static int Number(const char* name, long fallback);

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
    static bool IsDumpShaders();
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
