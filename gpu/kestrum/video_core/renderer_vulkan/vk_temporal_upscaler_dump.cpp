// The upscaler's presentation dumps: the guest display buffer the presenter
// shows, and the host display image that replaces it. Both run on the thread
// that prepares flips and record on the upscaler's scheduler.

#include "video_core/renderer_vulkan/vk_frame_dump.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

namespace Vulkan {

bool TemporalUpscaler::PresentDumpDue() {
    static const PresentDumpTrigger trigger = PresentDumpTrigger::FromEnvironment();
    return trigger.Due(present_dump_remaining);
}

void TemporalUpscaler::DumpPresented(vk::Image image, u32 width, u32 height, vk::Format format) {
    scheduler.EndRendering();
    DumpImages(instance, scheduler, scheduler.CommandBuffer(), present_dump_index,
               {{image, width, height, 4, "present", DumpFormatText(format)}});
    ++present_dump_index;
}

// The host-image path reads the trigger for itself and numbers its files on
// its own: whichever path finds the file first runs the burst.
void TemporalUpscaler::DumpDisplay(const Display& display) {
    static const PresentDumpTrigger trigger = PresentDumpTrigger::FromEnvironment();
    static int remaining = 0;
    static int index = 0;
    if (!trigger.Due(remaining)) {
        return;
    }
    scheduler.EndRendering();
    DumpImages(instance, scheduler, scheduler.CommandBuffer(), index,
               {{display.image, display.width, display.height, 4, "present",
                 DumpFormatText(display.format)}});
    ++index;
}

} // namespace Vulkan
