#pragma once

// Writes an image's levels into a buffer in the guest's layout, for a buffer
// range that aliases the image. Only linear images so far: the compute
// tilers that rebuild the GCN tiled layouts come with the texture cache.

#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Runtime;
}

namespace VideoCore {

class Buffer;
struct Image;

class TileManager {
public:
    explicit TileManager(Vulkan::Runtime& runtime);

    // Records the copies of the image's levels into the buffer at offset
    // (added to each copy's buffer offset). A tiled image is a fatal stop.
    void TileImage(Image& image, std::span<vk::BufferImageCopy> copies, const Buffer* buffer,
                   u64 offset);

private:
    Vulkan::Runtime& runtime;
};

} // namespace VideoCore
