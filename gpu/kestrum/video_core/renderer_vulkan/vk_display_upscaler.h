#pragma once

// What flip preparation asks of the temporal upscaler: whether a host image
// at the output size stands in for a display buffer, and whether the guest
// buffer shown instead is to be dumped. The upscaler implements it; the
// presenter calls it on the thread that prepares flips, without linking the
// upscaler.

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class DisplayUpscaler {
public:
    // A host display image, in GENERAL after the display pass drew it.
    struct Display {
        vk::Image image;
        vk::Format format = vk::Format::eUndefined;
        u32 width = 0;
        u32 height = 0;
    };

    virtual ~DisplayUpscaler() = default;

    // True when a host image replaces the display buffer at guest `address`;
    // `display` is then filled.
    virtual bool DisplayOverride(u64 address, Display& display) = 0;
    // True when the guest display buffer about to be shown is to be dumped.
    virtual bool PresentDumpDue() = 0;
    // Dumps `image` (in GENERAL) as "present", on the upscaler's scheduler.
    virtual void DumpPresented(vk::Image image, u32 width, u32 height, vk::Format format) = 0;
};

} // namespace Vulkan
