// The display override, as flip preparation asks for it.

#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

namespace Vulkan {

bool TemporalUpscaler::DisplayOverride(u64 address, Display& display) {
    std::scoped_lock lock{display_mutex};
    const auto it = displays.find(address);
    if (it == displays.end() || !it->second.valid) {
        return false;
    }
    const DisplayImage& host = it->second;
    display = {*host.image, host.format, host.width, host.height};
    // Under the mutex: a redirected pass may not rebuild the image meanwhile.
    DumpDisplay(display);
    return true;
}

} // namespace Vulkan
