#pragma once

// Dumps of GPU images to raw files while the game runs, armed by trigger
// files: the upscaler's inputs and outputs ("frame" dumps), the picture handed
// to the presenter ("present") and the presentation frame after
// post-processing ("final"). Every dump reads its images back through
// `DumpImages`; the files are written on the scheduler's priority thread once
// the GPU has finished the copies.

#include <initializer_list>
#include <string>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;

// One image to dump: width x height texels of `aspect` from (0, 0), which
// must be in GENERAL when the command buffer runs. The file holds
// width x height x bytes_per_pixel bytes, top row first, without a header.
struct DumpImage {
    vk::Image image;
    u32 width = 0;
    u32 height = 0;
    u32 bytes_per_pixel = 0;
    const char* name = "";
    const char* format = "";
    vk::ImageAspectFlagBits aspect = vk::ImageAspectFlagBits::eColor;
};

// The frame-dump trigger: looked for at every 30th call outside a burst;
// deleting it starts a burst of ZOV_DUMP_FRAMES frames numbered from 0.
struct FrameDumpTrigger {
    const char* path = nullptr;
    int polls = 0;
    int remaining = 0;
    int index = 0;

    // The frame number to dump at this call, or -1.
    int Next();
};

// A presentation-dump trigger with its burst length, read from
// ZOV_PRESENT_DUMP_TRIGGER and ZOV_PRESENT_DUMP_COUNT.
struct PresentDumpTrigger {
    const char* path = nullptr;
    int count = 1;

    static PresentDumpTrigger FromEnvironment();
    // True when this presented frame is dumped: a burst runs in `remaining`,
    // or deleting the trigger file starts one.
    bool Due(int& remaining) const;
};

// A burst length from ZOV_DUMP_FRAMES or ZOV_PRESENT_DUMP_COUNT: `unset`
// when the variable is unset; values below 2, and text that is no number,
// give 1.
int DumpBurstLength(const char* value, int unset);
// The dump folder from ZOV_DUMP_DIR: the value when set and not empty, else
// "out/dump".
std::string DumpFolder(const char* value);
// "bgra" for the B8G8R8A8 formats, "rgba" for every other.
const char* DumpFormatText(vk::Format format);

// Called once by each provider run: the frame number to dump this frame, or -1.
int DumpFrame();

// Records the readback of `images` into cmdbuf (taken from the scheduler's
// CommandBuffer()) and hands the file writes to the scheduler. A file that
// cannot be written, or whose name is too long, is reported and skipped.
// The folder is fixed at the first call.
void DumpImages(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmdbuf,
                int frame, std::initializer_list<DumpImage> images);

// Records into cmdbuf the dump of the frame image (in GENERAL) as "final"
// when the final-dump trigger file has been found; one frame per trigger.
void DumpFinalFrameIfDue(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmdbuf,
                         vk::Image image, u32 width, u32 height, vk::Format format);

} // namespace Vulkan
