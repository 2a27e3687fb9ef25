#pragma once

// Converts between the guest's layout and the linear rows of image copies:
// for an upload, and for a buffer range that aliases an image. Only linear
// images so far: the compute tilers for the GCN tiled layouts come next.

#include <span>
#include <utility>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Runtime;
}

namespace VideoCore {

class Buffer;
struct Image;
struct ImageInfo;

class TileManager {
public:
    explicit TileManager(Vulkan::Runtime& runtime);

    // Records the copies of the image's levels into the buffer at offset
    // (added to each copy's buffer offset). A tiled image is a fatal stop.
    void TileImage(Image& image, std::span<vk::BufferImageCopy> copies, const Buffer* buffer,
                   u64 offset);

    // The linear bytes of the surface whose guest bytes are at offset in input:
    // the same buffer and offset for a linear surface. A tiled one is a fatal stop.
    std::pair<const Buffer*, u64> DetileImage(const Buffer* input, u64 offset,
                                              const ImageInfo& info);

private:
    Vulkan::Runtime& runtime;
};

} // namespace VideoCore
