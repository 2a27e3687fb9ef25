// The display override and the presentation dump, as flip preparation asks
// for them.

#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

namespace Vulkan {

// No display pass is redirected into a host image yet, so the guest buffer
// is always the one shown.
bool TemporalUpscaler::DisplayOverride(u64, Display&) {
    return false;
}

// No presentation dump is armed yet.
bool TemporalUpscaler::PresentDumpDue() {
    return false;
}

void TemporalUpscaler::DumpPresented(vk::Image, u32, u32, vk::Format) {}

} // namespace Vulkan
