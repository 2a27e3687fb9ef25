#pragma once

// The texture cache as the buffer cache sees it, in its smallest form until
// the texture cache itself is built: the metadata surfaces by guest address,
// the registry generation, the exact-range image lookup, the image touch and
// the tile manager. Nothing in the product registers an image yet, so the
// lookup finds none there; tests register images with AddImage.

#include <atomic>
#include <cstddef>
#include <deque>
#include <list>
#include <string_view>
#include <unordered_map>

#include "common/types.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/tile_manager.h"

namespace Vulkan {
class Instance;
class Runtime;
} // namespace Vulkan

namespace VideoCore {

enum class MetaType : int { CMask = 0, FMask = 1, HTile = 2 };

constexpr std::string_view NameOf(MetaType type) {
    switch (type) {
    case MetaType::CMask:
        return "CMask";
    case MetaType::FMask:
        return "FMask";
    case MetaType::HTile:
        return "HTile";
    }
    return "unknown";
}

struct MetaDataInfo {
    MetaType type;
    s32 clear_mask = -1; // bit n: slice n is known to be cleared
};

class TextureCache {
public:
    explicit TextureCache(Vulkan::Runtime& runtime);
    TextureCache(const TextureCache&) = delete;
    TextureCache& operator=(const TextureCache&) = delete;

    // The image starting exactly at address (with ensure_valid, only one the
    // GPU wrote and no one dirtied since); among several, the one of this
    // size; else the invalid id. Takes no lock.
    ImageId FindImageFromRange(VAddr address, std::size_t size, bool ensure_valid);
    Image& GetImage(ImageId id) {
        return images[id];
    }
    // A use of the image for garbage collection and the LRU order.
    void TouchImage(ImageId id);

    // Tests only, until images are registered through their description.
    ImageId AddImage(const Vulkan::Instance& instance, const ImageInfo& info);

    std::unordered_map<VAddr, MetaDataInfo> surface_metas;
    Common::SlotVector<ImageView> slot_image_views;
    std::atomic<u64> registry_generation{0};
    u64 gc_second = 0;
    u64 gc_tick = 0;
    std::list<ImageId> lru_cache; // least recently used first
    TileManager tile_manager;

private:
    Vulkan::Runtime& runtime;
    std::deque<Image> images; // entries never move
};

} // namespace VideoCore
