#pragma once

// The display buffers' images, in the texture cache's place until it is
// built: one image per display-buffer address, in the format the presenter
// views it in, refreshed from the buffer's linear guest memory by an upload
// through the transfer runtime at each flip. Registration may come from any
// thread; Refresh runs on the thread that prepares flips.

#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/types.h"
#include "core/libraries/videoout/buffer.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Common {
template <typename T>
class SlotVector;
}

namespace VideoCore {
struct Image;
class ImageView;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Runtime;

class DisplayImageCache {
public:
    // Copies a guest range into host memory; unmapped parts read as zeros.
    using GuestReader = void (*)(VAddr address, u8* destination, u64 size);

    DisplayImageCache(const Instance& instance, Runtime& runtime);
    ~DisplayImageCache();

    void SetGuestReader(GuestReader reader);
    void Register(const Libraries::VideoOut::BufferAttributeGroup& group, VAddr address);

    struct Shown {
        VideoCore::Image* image;
        vk::ImageView view;
    };
    // The buffer's image made current with guest memory, viewed in view_format.
    Shown Refresh(const Libraries::VideoOut::BufferAttribute& attribute, VAddr address,
                  vk::Format view_format);

private:
    struct Entry;

    const Instance& instance;
    Runtime& runtime;
    // The images' views table; the presenter makes its own views, so it stays empty.
    std::unique_ptr<Common::SlotVector<VideoCore::ImageView>> image_views;
    GuestReader reader = nullptr;
    std::mutex mutex;
    std::unordered_map<VAddr, std::unique_ptr<Entry>> entries;
};

} // namespace Vulkan
