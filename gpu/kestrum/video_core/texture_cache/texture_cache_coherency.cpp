// CPU and GPU writes to guest memory: which images must upload again, and
// how the page watch of an image shrinks when the CPU writes next to it
// (leaving the image to its hash at the next use).

#include "video_core/page_manager.h"
#include "video_core/texture_cache/texture_cache_walk.h"

namespace VideoCore {

namespace {

constexpr u64 kPageMask = PageManager::kPageSize - 1;

} // namespace

void TextureCache::InvalidateMemory(VAddr address, u64 size) {
    if (size == 0) {
        return;
    }
    const VAddr begin = address;
    const VAddr end = address + size;
    const VAddr page_begin = begin & ~kPageMask;
    const VAddr page_end = (end + kPageMask) & ~kPageMask;
    CacheLock lock{*this};
    // The 4 KiB-widened range lies on the same 1 MiB pages as the write.
    ForEachImageInRegion(page_begin, page_end - page_begin, [&](ImageId id, Image& image) {
        const VAddr image_begin = image.info.guest_address;
        const VAddr image_end = image_begin + image.info.guest_size;
        if (image_begin < end && begin < image_end) {
            image.flags |= ImageFlagBits::CpuDirty;
            CancelDownloads(id, false);
            PageManager::NoteImageFault(image_begin, image.info.guest_size, image.info.size.width,
                                        image.info.size.height,
                                        static_cast<u32>(image.info.pixel_format),
                                        static_cast<u32>(image.info.tile_mode));
            UntrackImage(id);
        } else if (page_end < image_end) {
            UntrackImageHead(id);
        } else if (image_begin >= page_begin) {
            MarkAsMaybeDirty(image);
            UntrackImage(id);
        } else {
            UntrackImageTail(id);
        }
    });
}

void TextureCache::InvalidateMemoryFromGPU(VAddr address, u64 size) {
    CacheLock lock{*this};
    // A copy into a later level, or a buffer spanning several images, changes
    // each image it reaches.
    ForEachImageInRegion(address, size,
                         [&](ImageId, Image& image) { image.flags |= ImageFlagBits::GpuDirty; });
}

void TextureCache::UntrackImageHead(ImageId id) {
    Image& image = slot_images[id];
    const VAddr image_begin = image.info.guest_address;
    if (image.track_addr == 0 || image.track_addr_end == 0 || image.track_addr > image_begin) {
        return;
    }
    // The write was reported by its first bytes only: a store running on into
    // the image, or a later one in the page no longer watched, goes unseen.
    // The hash decides at the next use.
    MarkAsMaybeDirty(image);
    const VAddr head = (image_begin & ~kPageMask) + PageManager::kPageSize;
    image.track_addr = head;
    if (head == image.track_addr_end) {
        image.track_addr = 0;
        image.track_addr_end = 0;
    }
    tracker.UpdatePageWatchers<false>(image_begin, head - image_begin);
}

void TextureCache::UntrackImageTail(ImageId id) {
    Image& image = slot_images[id];
    const VAddr image_end = image.info.guest_address + image.info.guest_size;
    if (image.track_addr == 0 || image.track_addr_end == 0 || image.track_addr_end < image_end) {
        return;
    }
    // As for the head: the page's later stores go unseen.
    MarkAsMaybeDirty(image);
    const VAddr tail = image_end & ~kPageMask;
    image.track_addr_end = tail;
    if (image.track_addr == tail) {
        image.track_addr = 0;
        image.track_addr_end = 0;
    }
    tracker.UpdatePageWatchers<false>(tail, image_end - tail);
}

void TextureCache::MarkAsMaybeDirty(Image& image) {
    if (image.hash == 0) {
        // Unmapped bytes cannot be hashed: such an image uploads again.
        const std::optional<u64> hash = HashGuest(image.info.guest_address, image.info.guest_size);
        if (hash) {
            image.hash = *hash;
        } else {
            image.flags |= ImageFlagBits::CpuDirty;
        }
    }
    image.flags |= ImageFlagBits::MaybeCpuDirty;
}

} // namespace VideoCore
