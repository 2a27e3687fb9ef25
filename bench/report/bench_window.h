#pragma once

// The window-system record of a benchmark that opens no window: the Vulkan
// instance is made for X11 (the benchmarks run under an X server).

#include "window.h"

namespace BenchReport {

inline Frontend::WindowSystemInfo X11WithoutWindow() {
    Frontend::WindowSystemInfo info;
    info.type = Frontend::WindowSystemType::X11;
    return info;
}

} // namespace BenchReport
