#pragma once

// The debug-utils label that the host passes wrap around their commands while
// ZOV_VK_MARKERS is on.

#include "core/emulator_settings.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::HostPasses {

class HostMarker {
public:
    HostMarker(vk::CommandBuffer cmdbuf_, const char* name)
        : cmdbuf{cmdbuf_}, on{EmulatorSettingsImpl::IsVkHostMarkersEnabled()} {
        if (on) {
            cmdbuf.beginDebugUtilsLabelEXT(vk::DebugUtilsLabelEXT{name, {0.0f, 0.0f, 0.0f, 0.0f}});
        }
    }
    ~HostMarker() {
        if (on) {
            cmdbuf.endDebugUtilsLabelEXT();
        }
    }
    HostMarker(const HostMarker&) = delete;
    HostMarker& operator=(const HostMarker&) = delete;

private:
    vk::CommandBuffer cmdbuf;
    bool on;
};

} // namespace Vulkan::HostPasses
