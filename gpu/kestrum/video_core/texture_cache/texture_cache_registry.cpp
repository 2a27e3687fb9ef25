// Image bookkeeping under the cache lock: registration in the page table, the
// LRU list and the accounting; the watch of guest ranges for CPU writes;
// freeing and deferred destruction; and the refresh from guest memory.

#include <algorithm>
#include <optional>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/assert.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scene_targets.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache_walk.h"
#include "zov_stats.h"

namespace VideoCore {

namespace {

constexpr u64 kPageBits = 20;

// Rounds up to whole KiB: 1500 bytes count as 2048, and 1024 stays 1024. Registration adds this
// and unregistration subtracts it, so the guest size must not change in between or the totals
// drift.
u64 RoundedSize(const Image& image) {
    return (u64{image.info.guest_size} + 1023) & ~u64{1023};
}

// The 1 MiB pages of the image's guest range.
template <typename Func>
void ForEachPage(const Image& image, Func&& func) {
    const VAddr begin = image.info.guest_address;
    // An image of size zero still occupies one page, so it can be registered and found. The last
    // page is taken from end - 1: two bytes at 0x1FFFFF touch pages 1 and 2, while a range ending
    // exactly at 0x200000 does not reach page 2.
    const VAddr end = begin + std::max<u64>(image.info.guest_size, 1);
    for (u64 page = begin >> kPageBits; page <= (end - 1) >> kPageBits; ++page) {
        func(page);
    }
}

} // namespace

// Hashes guest memory in place, with the guest address used directly as a host pointer. The range
// is therefore checked first: if the clamped size falls short, nothing is read and the empty
// result tells the caller that the contents are unknown.
std::optional<u64> HashGuest(VAddr address, u64 size) {
    if (Common::Singleton<Core::MemoryManager>::Instance()->ClampRangeSize(address, size) < size) {
        return std::nullopt;
    }
    return XXH3_64bits(reinterpret_cast<const void*>(address), size);
}

// Makes the image visible to lookups by entering its id in each page it touches, and adds it to
// the LRU list and the memory totals. It does not start the write watch; that is the job of
// TrackImage, which ignores images that are not registered.
void TextureCache::RegisterImage(ImageId id) {
    ++ZovStats::images_registered;
    Image& image = slot_images[id];
    ASSERT_MSG(!True(image.flags & ImageFlagBits::Registered),
               "Trying to register an already registered image");
    image.flags |= ImageFlagBits::Registered;
    // Changes on each registration and removal, so a remembered value shows whether the set of
    // images has changed since.
    registry_generation.fetch_add(1);
    const u64 size = RoundedSize(image);
    total_used_memory += size;
    ZovStats::live_image_bytes += size;
    ++ZovStats::live_images;
    {
        std::scoped_lock lock{lru_mutex};
        image.lru_id = lru_cache.Insert(id, gc_tick);
    }
    image.lru_touched_tick = gc_tick;
    image.gc_last_use_second = gc_second;
    ForEachPage(image, [&](u64 page) { page_table[page].push_back(id); });
}

// Undoes RegisterImage step by step, using the stored LRU id and the same page walk. The guest
// address and size must still be those of the registration, or the walk would miss pages that hold
// the id.
void TextureCache::UnregisterImage(ImageId id) {
    Image& image = slot_images[id];
    ASSERT_MSG(True(image.flags & ImageFlagBits::Registered),
               "Trying to unregister an already unregistered image");
    image.flags &= ~ImageFlagBits::Registered;
    registry_generation.fetch_add(1);
    {
        std::scoped_lock lock{lru_mutex};
        lru_cache.Free(image.lru_id);
    }
    const u64 size = RoundedSize(image);
    total_used_memory -= size;
    ZovStats::live_image_bytes -= size;
    --ZovStats::live_images;
    ForEachPage(image, [&](u64 page) {
        auto* ids = page_table.Find(page);
        if (ids == nullptr) {
            UNREACHABLE_MSG("Unregistering unregistered page={:#x}", page << 12);
        }
        const auto it = std::find(ids->begin(), ids->end(), id);
        ASSERT_MSG(it != ids->end(), "Unregistering unregistered image in page={:#x}", page << 12);
        ids->erase(it);
    });
}

// Brings the watched range up to the full guest range. Nothing watched yet means one call for the
// whole; a partly watched image gets just the missing ends. For an image at 0x10000 to 0x18000
// watched from 0x12000 to 0x16000, the head adds 0x2000 bytes at 0x10000 and the tail 0x2000 bytes
// at 0x16000.
void TextureCache::TrackImage(ImageId id) {
    Image& image = slot_images[id];
    if (!True(image.flags & ImageFlagBits::Registered) ||
        (image.track_addr == image.guest_begin && image.track_addr_end == image.guest_end)) {
        return;
    }
    if (image.track_addr == 0 || image.track_addr_end == 0) {
        image.track_addr = image.guest_begin;
        image.track_addr_end = image.guest_end;
        tracker.UpdatePageWatchers<true>(image.guest_begin, image.guest_end - image.guest_begin);
        return;
    }
    if (image.guest_begin < image.track_addr) {
        TrackImageHead(id);
    }
    if (image.track_addr_end < image.guest_end) {
        TrackImageTail(id);
    }
}

// Extends an existing watch downwards. With no watch at all the start is zero and the assertion
// fails, so such an image has to go through TrackImage.
void TextureCache::TrackImageHead(ImageId id) {
    Image& image = slot_images[id];
    if (!True(image.flags & ImageFlagBits::Registered) || image.track_addr == image.guest_begin) {
        return;
    }
    ASSERT_MSG(image.guest_begin < image.track_addr,
               "Tracked start {:#x} below the image's start {:#x}", image.track_addr,
               image.guest_begin);
    // Covers just the gap: UntrackImage releases the tracked range once, so a part added twice
    // would not be balanced.
    tracker.UpdatePageWatchers<true>(image.guest_begin, image.track_addr - image.guest_begin);
    image.track_addr = image.guest_begin;
}

void TextureCache::TrackImageTail(ImageId id) {
    Image& image = slot_images[id];
    if (!True(image.flags & ImageFlagBits::Registered) || image.track_addr_end == image.guest_end) {
        return;
    }
    ASSERT_MSG(image.track_addr_end != 0 && image.track_addr_end < image.guest_end,
               "Tracked end {:#x} beyond the image's end {:#x}", image.track_addr_end,
               image.guest_end);
    tracker.UpdatePageWatchers<true>(image.track_addr_end, image.guest_end - image.track_addr_end);
    image.track_addr_end = image.guest_end;
}

// Safe to repeat: zero in either bound means nothing is watched. It does not look at the
// Registered flag, so it works on either side of unregistration.
void TextureCache::UntrackImage(ImageId id) {
    Image& image = slot_images[id];
    if (image.track_addr == 0 || image.track_addr_end == 0) {
        return;
    }
    const VAddr begin = image.track_addr;
    const VAddr end = image.track_addr_end;
    // Cleared before the watchers are updated; the local copies keep the range to release.
    image.track_addr = 0;
    image.track_addr_end = 0;
    if (begin != end) {
        tracker.UpdatePageWatchers<false>(begin, end - begin);
    }
}

// The order matters to DeleteImage, which asserts that the image is neither watched nor
// registered.
void TextureCache::FreeImage(ImageId id) {
    UntrackImage(id);
    UnregisterImage(id);
    DeleteImage(id);
}

// Drops what hangs on the image, namely metadata entries, downloads and the scene proxy, and
// queues the slot for release. The slot and its views stay readable until ReleaseRetiredImages
// runs.
void TextureCache::DeleteImage(ImageId id) {
    Image& image = slot_images[id];
    ASSERT_MSG(image.track_addr == 0 && image.track_addr_end == 0, "Image was not untracked");
    ASSERT_MSG(!True(image.flags & ImageFlagBits::Registered), "Image was not unregistered");
    for (const VAddr address :
         {image.info.meta_info.cmask_addr, image.info.meta_info.fmask_addr,
          image.info.meta_info.htile_addr}) {
        // ReplaceImage zeroes an address that passed to the replacement, which is what keeps that
        // entry from being erased here.
        if (address != 0) {
            std::scoped_lock lock{meta_mutex};
            surface_metas.erase(address);
        }
    }
    CancelDownloads(id, true);
    if (image.scene_proxy && runtime.scene_targets != nullptr) {
        runtime.scene_targets->GuestImageDeleted(image.image_uid);
    }
    // The GPU may still use the image: its slot is released at the first locked
    // entry after the GPU passed the current tick, never on the thread that
    // pops the pending operations, which does not hold the cache lock.
    scheduler.DeferOperation([retired = retired, id] {
        std::scoped_lock lock{retired->mutex};
        retired->ids.push_back(id);
    });
}

// Erases the slots queued by DeleteImage once the GPU is done with them. It changes slot_images
// and slot_image_views, so it has to run under the cache lock.
void TextureCache::ReleaseRetiredImages() {
    std::vector<ImageId> ids;
    std::vector<ImageViewId> view_ids;
    {
        // The lists are swapped out, which keeps the mutex brief and lets callbacks queue further
        // ids while these are erased.
        std::scoped_lock lock{retired->mutex};
        ids.swap(retired->ids);
        view_ids.swap(retired->view_ids);
    }
    // Views before images: a dropped view may belong to an image released now.
    for (const ImageViewId view : view_ids) {
        slot_image_views.erase(view);
    }
    for (const ImageId id : ids) {
        Image& image = slot_images[id];
        // The views of all backings go before the slot, because their ids are stored in the image
        // itself.
        for (Image::BackingImage& backing : image.backing_images) {
            for (const ImageViewId view : backing.image_view_ids) {
                slot_image_views.erase(view);
            }
        }
        slot_images.erase(id);
    }
}

// Uploads guest bytes to an image flagged dirty, skipping work in two stages: a hash of the whole
// range settles a mere suspicion of a CPU write, and hashes per level protect what the GPU wrote.
// Multisampled images are never uploaded here.
void TextureCache::RefreshImage(Image& image) {
    if (!True(image.flags & ImageFlagBits::Dirty) || image.info.num_samples >= 2) {
        return;
    }
    const ZovStats::Timer timer{ZovStats::t_refresh};
    // A read-back that landed since wrote the GPU's bytes, not a change.
    ApplyLandedReadbacks();
    const ImageInfo& info = image.info;
    // A suspected write, unlike a certain one, is checked first: if the hash is unchanged, the
    // flags are cleared and no upload follows.
    if (True(image.flags & ImageFlagBits::MaybeCpuDirty) &&
        !True(image.flags & ImageFlagBits::CpuDirty)) {
        const std::optional<u64> hash = HashGuest(info.guest_address, info.guest_size);
        if (hash && *hash == image.hash) {
            image.flags &= ~(ImageFlagBits::MaybeCpuDirty | ImageFlagBits::CpuDirty);
            return;
        }
        // With unmapped memory the old hash is kept, and the code goes on as if the contents had
        // changed.
        image.hash = hash.value_or(image.hash);
    }
    ZovStats::image_upload_bytes += info.guest_size;

    // The GPU wrote the image itself and no GPU write to its guest memory is flagged, so uploading
    // unchanged levels would replace newer contents with old bytes.
    const bool gpu_written_only = True(image.flags & ImageFlagBits::GpuModified) &&
                                  !True(image.flags & ImageFlagBits::GpuDirty);
    const u32 levels = std::min<u32>(info.resources.levels, ImageInfo::MaxMips);
    // An unmapped level counts as changed: its bytes are unknown.
    const auto level_hash = [&](u32 m) {
        const ImageInfo::MipInfo& mip = info.mips_layout[m];
        return HashGuest(info.guest_address + mip.offset, mip.size);
    };
    boost::container::small_vector<vk::BufferImageCopy, ImageInfo::MaxMips> regions;
    for (u32 m = 0; m < levels; ++m) {
        if (gpu_written_only) {
            // Levels the GPU wrote whose guest bytes did not change since
            // their upload keep the GPU's contents.
            const std::optional<u64> hash = level_hash(m);
            if (hash && *hash == image.mip_hashes[m]) {
                continue;
            }
            image.mip_hashes[m] = hash.value_or(0);
        }
        const ImageInfo::MipInfo& mip = info.mips_layout[m];
        const u32 width = std::max(info.size.width >> m, 1u);
        const u32 height = std::max(info.size.height >> m, 1u);
        // The copy extent is the smaller of the level size and a nonzero pitch or height: level 2
        // of a 1000 wide image is 250 wide, so a pitch of 256 copies 250 and a pitch of 192 copies
        // 192. Small levels stop at 1.
        regions.push_back(vk::BufferImageCopy{
            mip.offset,
            mip.pitch,
            mip.height,
            {image.aspect_mask & ~vk::ImageAspectFlagBits::eStencil, m, 0, info.resources.layers},
            {0, 0, 0},
            {mip.pitch != 0 && mip.pitch <= width ? mip.pitch : width,
             mip.height != 0 && mip.height <= height ? mip.height : height,
             info.props.is_volume ? std::max(info.size.depth >> m, 1u) : 1u},
        });
    }
    // With at least one level this means that all of them kept the GPU's contents, so the image
    // counts as up to date.
    if (regions.empty()) {
        image.flags &= ~ImageFlagBits::Dirty;
        return;
    }
    // Vulkan does not allow buffer-to-image copies inside a render pass, so an open one is ended
    // before the upload commands.
    scheduler.EndRendering();
    const auto [buffer, offset] = buffer_cache.ObtainBufferForImage(info.guest_address,
                                                                    info.guest_size);
    const auto [linear, linear_offset] = tile_manager.DetileImage(buffer, offset, info);
    // The offsets so far count from the start of the image; the detiled data begins at
    // linear_offset in its buffer.
    for (vk::BufferImageCopy& region : regions) {
        region.bufferOffset += linear_offset;
    }
    runtime.UploadImage(&image, linear, std::span{regions.data(), regions.size()});
    if (!gpu_written_only) {
        // Every level uploads: the hashes of what it uploaded are taken while
        // the copy workers stage the same bytes.
        for (u32 m = 0; m < levels; ++m) {
            image.mip_hashes[m] = level_hash(m).value_or(0);
        }
    }
}

} // namespace VideoCore
