// The display override and the presentation dump, as flip preparation asks
// for them.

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
    return true;
}

// No presentation dump is armed yet.
bool TemporalUpscaler::PresentDumpDue() {
    return false;
}

void TemporalUpscaler::DumpPresented(vk::Image, u32, u32, vk::Format) {}

} // namespace Vulkan
