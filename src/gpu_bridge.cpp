#include "gpu_bridge.h"

// Without the graphics stack no import resolves to a graphics entry.
extern "C" __attribute__((weak)) void* zovgpu_resolve(const char*) {
    return nullptr;
}
