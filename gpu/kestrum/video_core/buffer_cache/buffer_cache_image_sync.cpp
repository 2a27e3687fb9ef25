// Texel buffers over image memory: a texel buffer whose guest range is an
// image (or a metadata surface) the GPU keeps in a host image gets its bytes
// from that image, not from the stale guest pages.

#include <algorithm>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/texture_cache/texture_cache.h"
#include "zov_toggles.h"

namespace VideoCore {

namespace {

// Every aspect but stencil: depth and stencil cannot share one copy region.
constexpr vk::ImageAspectFlags kCopyAspects{0x7FB};
constexpr u32 kHTileFill = 0xF;

} // namespace

bool BufferCache::SynchronizeMemoryFromImage(const Buffer* arena, VAddr device_addr, u32 size) {
    const u64 arena_offset = device_addr - arena->cpu_addr;
    if (const auto meta = texture_cache.IsMeta(device_addr)) {
        if (*meta == MetaType::HTile) {
            // Fills take whole words; a ragged tail keeps its bytes.
            runtime.FillBuffer(arena, arena_offset, size & ~u32{3}, kHTileFill);
            return true;
        }
        LOG_WARNING("Render.Vulkan", "Unhandled metadata type {}", NameOf(*meta));
    }

    ImageMiss& miss = image_miss_cache[((device_addr >> 6) ^ (u64{size} * 0xB1)) & 0xFF];
    const u64 generation = texture_cache.RegistryGeneration();
    if (miss.address == device_addr && miss.size == size && miss.generation == generation &&
        !ZovToggle::Disabled(ZovToggle::TextureBindingMemo)) {
        return false;
    }
    const ImageId image_id = texture_cache.FindImageFromRange(device_addr, size, true);
    if (image_id == kInvalidImageId) {
        miss = {device_addr, size, generation};
        return false;
    }

    Image& image = texture_cache.GetImage(image_id);
    runtime.BeforeImageAccess();
    texture_cache.TouchImage(image);
    ASSERT_MSG(image.info.guest_address == device_addr,
               "Texel buffer aliases image subresources {:x} : {:x}", device_addr,
               image.info.guest_address);

    const ImageInfo& info = image.info;
    const u32 levels = std::min<u32>(info.resources.levels, info.mips_layout.size());
    boost::container::small_vector<vk::BufferImageCopy, 16> copies;
    for (u32 level = 0; level < levels; ++level) {
        const ImageInfo::MipInfo& mip = info.mips_layout[level];
        if (arena_offset + mip.offset + mip.size > arena->SizeBytes()) {
            break;
        }
        copies.push_back(vk::BufferImageCopy{
            mip.offset,
            mip.pitch,
            mip.height,
            {image.aspect_mask & kCopyAspects, level, 0, info.resources.layers},
            {0, 0, 0},
            {std::max(info.size.width >> level, 1u), std::max(info.size.height >> level, 1u),
             std::max(info.size.depth >> level, 1u)},
        });
    }
    if (copies.empty()) {
        return false;
    }
    texture_cache.GetTileManager().TileImage(image, std::span{copies.data(), copies.size()},
                                              arena, arena_offset);
    return true;
}

} // namespace VideoCore
