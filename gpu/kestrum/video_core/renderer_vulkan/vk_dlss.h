#pragma once

// The DLSS provider behind the upscaler choice "dlss". NVIDIA's NGX runtime is
// not part of the program: its core library is located on the machine and
// loaded at run time, and the DLSS module is loaded by it. The provider
// creates a Super Resolution feature for the current sizes, quality and model
// preset, recreates it when they change, and records one evaluation per
// frame. It never fails hard: every problem is a text, and a fatal flag says
// when it can never work in this run.
//
// Called only from the thread that records the upscaler's work.

#include <memory>
#include <string>

#include "video_core/renderer_vulkan/vk_fsr4.h"

namespace Vulkan {

class Instance;
class Scheduler;

// The records NGX reads, laid out as its Vulkan interface has them.
struct ImageViewInfoVk {
    VkImageView image_view;
    VkImage image;
    VkImageSubresourceRange subresource_range;
    VkFormat format;
    u32 width;
    u32 height;
};

struct BufferInfoVk {
    VkBuffer buffer;
    u32 size_in_bytes;
};

struct ResourceVk {
    union {
        ImageViewInfoVk image_view_info;
        BufferInfoVk buffer_info;
    } resource;
    u32 type; // 0: an image view
    bool read_write;
};

using NgxLogCallback = void (*)(const char* message, int level, int source);

struct FeatureCommonInfo {
    struct {
        const wchar_t* const* path;
        u32 length;
    } path_list;
    void* internal_data;
    struct {
        NgxLogCallback callback;
        int minimum_level;
        bool disable_other_sinks;
    } logging;
};

enum DlssFlags : int {
    FlagIsHdr = 1,
    FlagMvLowRes = 2,
    FlagAutoExposure = 64,
};

// What the provider finds on the machine: whether the device has the
// extensions DLSS needs, and the NGX core library (empty: none found).
struct DlssHost {
    bool dlss_extensions = false;
    std::string core_path;
};

class DlssUpscaler {
public:
    // The instance's extensions and the NGX core the machine names.
    DlssUpscaler(const Instance& instance, Scheduler& scheduler);
    DlssUpscaler(const Instance& instance, Scheduler& scheduler, const DlssHost& host);
    ~DlssUpscaler();
    DlssUpscaler(const DlssUpscaler&) = delete;
    DlssUpscaler& operator=(const DlssUpscaler&) = delete;

    bool Available() const;
    bool Fatal() const;
    // The last problem, or null when there is none.
    const char* Problem() const;

    // Once per frame before recording; true when the feature was released
    // (the next recorded frame starts without history).
    bool OnFrameStart(bool invalidate);
    // Records one evaluation into frame.cmdbuf; false when nothing was
    // recorded for this frame.
    bool Record(const Fsr4Upscaler::Frame& frame);

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace Vulkan
