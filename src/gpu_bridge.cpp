#include "gpu_bridge.h"

// Without the graphics stack no import resolves to a graphics entry.
extern "C" __attribute__((weak)) void* zovgpu_resolve(const char*) {
    return nullptr;
}

// Without the graphics stack there is no overlay to capture the input.
extern "C" __attribute__((weak)) int zovgpu_overlay_captures_input() {
    return 0;
}
