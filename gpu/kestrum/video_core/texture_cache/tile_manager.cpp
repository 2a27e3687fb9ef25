#include "video_core/texture_cache/tile_manager.h"

#include "common/assert.h"
#include "video_core/amdgpu/tiling.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {

TileManager::TileManager(Vulkan::Runtime& runtime_) : runtime{runtime_} {}

void TileManager::TileImage(Image& image, std::span<vk::BufferImageCopy> copies,
                            const Buffer* buffer, u64 offset) {
    // A linear image's guest layout is the copies' own row layout; tiled
    // layouts need the compute tilers, which do not exist yet, and bytes
    // written in the wrong layout would pass unnoticed, so stop instead.
    const AmdGpu::ArrayMode array_mode = AmdGpu::GetArrayMode(image.info.tile_mode);
    ASSERT_MSG(array_mode == AmdGpu::ArrayMode::ArrayLinearGeneral ||
                   array_mode == AmdGpu::ArrayMode::ArrayLinearAligned,
               "Cannot tile image {:#x} into a buffer: tile mode {} is not linear",
               image.info.guest_address, AmdGpu::NameOf(image.info.tile_mode));
    for (vk::BufferImageCopy& copy : copies) {
        copy.bufferOffset += offset;
    }
    runtime.DownloadImage(&image, buffer, copies);
}

std::pair<const Buffer*, u64> TileManager::DetileImage(const Buffer* input, u64 offset,
                                                       const ImageInfo& info) {
    ASSERT_MSG(!info.props.is_tiled, "Cannot detile image {:#x}: tile mode {} is not linear",
               info.guest_address, AmdGpu::NameOf(info.tile_mode));
    return {input, offset};
}

} // namespace VideoCore
