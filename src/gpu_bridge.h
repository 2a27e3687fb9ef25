// The graphics stack's entry points that the runtime and zovrun call. The
// bridge of the graphics stack defines them; runtime-only programs get the
// weak stand-ins of gpu_bridge.cpp instead.
#pragma once

#include <cstdint>

// The loader's description of the game.
struct ZovGpuConfig {
    const char* title;
    const char* serial;
    const char* user_dir;
    uint32_t sdk_version;
    uint32_t psf_attributes;
    int32_t width;   // used when no size setting applies
    int32_t height;
};

extern "C" {
// Starts the kernel service thread and registers the event-queue and
// video-player entries; runs before the boot file is read.
void zovgpu_register_kernel();
// Starts the graphics stack: settings, game description, window, driver;
// non-zero when the window thread cannot start.
int zovgpu_init(const ZovGpuConfig* config);
// The guest-callable graphics entry of an import name, or null; the NID is
// the text before the first '#'.
void* zovgpu_resolve(const char* import_name);
uint32_t zovgpu_symbol_count();
// 1 while the overlay menu holds the input, else 0.
int zovgpu_overlay_captures_input();
// The crash handler's fault dispatch: 1 when a handler dealt with the fault.
int zovgpu_handle_fault(void* context, void* fault_address);
}
