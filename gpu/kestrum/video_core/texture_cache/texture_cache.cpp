#include "video_core/texture_cache/texture_cache.h"

#include <algorithm>

#include <boost/container/small_vector.hpp>

#include "common/logging/log.h"

namespace VideoCore {

TextureCache::TextureCache(Vulkan::Runtime& runtime_) : tile_manager{runtime_}, runtime{runtime_} {}

ImageId TextureCache::FindImageFromRange(VAddr address, std::size_t size, bool ensure_valid) {
    boost::container::small_vector<ImageId, 4> matches;
    for (ImageId id = 0; id < images.size(); ++id) {
        const Image& image = images[id];
        if (image.info.guest_address != address) {
            continue;
        }
        if (ensure_valid && (!True(image.flags & ImageFlagBits::GpuModified) ||
                             True(image.flags & ImageFlagBits::Dirty))) {
            continue;
        }
        matches.push_back(id);
    }
    if (matches.size() <= 1) {
        return matches.empty() ? kInvalidImageId : matches[0];
    }
    for (const ImageId id : matches) {
        if (images[id].info.guest_size == size) {
            return id;
        }
    }
    LOG_WARNING("Render.Vulkan", "Failed to find exact image match for copy addr={:#x}, size={:#x}",
                address, size);
    return kInvalidImageId;
}

void TextureCache::TouchImage(ImageId id) {
    Image& image = images[id];
    image.gc_last_use_second = gc_second;
    if (image.lru_touched_tick != gc_tick) {
        image.lru_touched_tick = gc_tick;
        lru_cache.splice(lru_cache.end(), lru_cache,
                         std::find(lru_cache.begin(), lru_cache.end(), id));
    }
}

ImageId TextureCache::AddImage(const Vulkan::Instance& instance, const ImageInfo& info) {
    images.emplace_back(instance, runtime, slot_image_views, info);
    const ImageId id = static_cast<ImageId>(images.size() - 1);
    lru_cache.push_back(id);
    registry_generation.fetch_add(1);
    return id;
}

} // namespace VideoCore
