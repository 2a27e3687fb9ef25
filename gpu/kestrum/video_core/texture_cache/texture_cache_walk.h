#pragma once

// Pieces shared by the texture cache's source files: the region walk and
// the hash of guest bytes.

#include <algorithm>
#include <optional>
#include <string_view>

#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

// XXH3 of guest bytes, or nothing when part of the range is not mapped.
std::optional<u64> HashGuest(VAddr address, u64 size);

// The collector's idle period in seconds for a ZOV_GC_IDLE_SECONDS value
// (null when unset): 20 by default, 1 to 63.
u64 GcIdleSeconds(const char* value);

// Why a GPU-written image cannot be tiled back over its guest bytes; empty
// when its description allows it (the guest range is checked apart).
std::string_view WriteBackRefusal(const Image& image, u32 max_storage_range, u32 max_groups);

// Writes read-back bytes over the guest range (behind its page protection);
// whether all of it was written.
bool WriteGuestBacking(BufferCache& buffer_cache, VAddr address, const u8* bytes, u64 size);


template <typename Visitor>
void TextureCache::ForEachImageInRegion(VAddr address, u64 size, Visitor&& visitor) {
    // Picked marks an image met on an earlier page; cleared when the walk ends.
    boost::container::small_vector<ImageId, 16> picked;
    const VAddr end = address + std::max<u64>(size, 1);
    for (u64 page = address >> PageTraits::PageBits; page <= (end - 1) >> PageTraits::PageBits;
         ++page) {
        const auto* ids = page_table.Find(page);
        if (ids == nullptr) {
            continue;
        }
        for (const ImageId id : *ids) {
            Image& image = slot_images[id];
            if (True(image.flags & ImageFlagBits::Picked)) {
                continue;
            }
            const VAddr begin = image.info.guest_address;
            if (begin >= end || begin + image.info.guest_size <= address) {
                continue;
            }
            image.flags |= ImageFlagBits::Picked;
            picked.push_back(id);
            visitor(id, image);
        }
    }
    for (const ImageId id : picked) {
        slot_images[id].flags &= ~ImageFlagBits::Picked;
    }
}

} // namespace VideoCore
