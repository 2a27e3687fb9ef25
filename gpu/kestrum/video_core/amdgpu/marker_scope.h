#pragma once

// Draws and dispatches run inside a host-marker scope named after the packet
// when the rasterizer records markers.

#include <utility>

#include <fmt/format.h>

#include "video_core/rasterizer_interface.h"

namespace AmdGpu {

template <typename Work, typename... Args>
void InMarkerScope(VideoCore::RasterizerInterface& rasterizer, Work&& work,
                   fmt::format_string<Args...> name, Args&&... args) {
    const bool marker = rasterizer.HostMarkersEnabled();
    if (marker) {
        rasterizer.ScopeMarkerBegin(fmt::format(name, std::forward<Args>(args)...), false);
    }
    work();
    if (marker) {
        rasterizer.ScopeMarkerEnd(false);
    }
}

} // namespace AmdGpu
