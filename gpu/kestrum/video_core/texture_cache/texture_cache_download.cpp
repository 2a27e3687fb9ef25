// Read-back of GPU-written images into guest memory: the queue the target
// and storage lookups fill, and the download of one image, synchronous or
// completed on the scheduler's priority thread once the GPU is done.

#include <cstdio>
#include <cstdlib>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/emulator_settings.h"
#include "core/memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache_walk.h"

namespace VideoCore {

namespace {

// 16 MiB: the largest synchronous read-back that takes its staging memory from pool.Request;
// larger ones go through RequestLarge.
constexpr u64 kRingLimit = 0x1000000;

// ZOV_SYNC_READBACK beginning with '1': every read-back waits for the GPU.
// Read, and announced, once per process.
bool AllReadbacksSynchronous() {
    static const bool all = [] {
        const char* value = std::getenv("ZOV_SYNC_READBACK");
        const bool sync = value != nullptr && value[0] == '1';
        std::printf("Readback: %s\n",
                    sync ? "all synchronous" : "the 32x32 64-bit pair asynchronous");
        std::fflush(stdout);
        return sync;
    }();
    return all;
}

// The surface's hashes now (0 for bytes not mapped).
GuestHashes HashesOf(const ImageInfo& info) {
    // A hash of 0 doubles as "none": MarkAsMaybeDirty hashes the guest bytes afresh when it finds
    // 0.
    GuestHashes hashes{HashGuest(info.guest_address, info.guest_size).value_or(0), {}};
    // The cap keeps the index inside mips_layout, whatever level count the surface states.
    const u32 levels = std::min<u32>(info.resources.levels, ImageInfo::MaxMips);
    for (u32 m = 0; m < levels; ++m) {
        const ImageInfo::MipInfo& mip = info.mips_layout[m];
        hashes.mip_hashes.push_back(
            HashGuest(info.guest_address + mip.offset, mip.size).value_or(0));
    }
    return hashes;
}

} // namespace

// Run after the bytes have reached guest memory. Without it the hash would still describe the old
// bytes, and the cache's own write would look like a change by the CPU.
void TextureCache::NoteReadbackHashes(Image& image) {
    const GuestHashes hashes = HashesOf(image.info);
    image.hash = hashes.hash;
    std::copy(hashes.mip_hashes.begin(), hashes.mip_hashes.end(), image.mip_hashes.begin());
}

// Asynchronous read-backs leave their hashes in the landed map, since their completion runs on
// another thread and does not touch the image slots. Here they are moved into the images. The swap
// keeps the lock short, so completions are not held up by the copying.
void TextureCache::ApplyLandedReadbacks() {
    std::unordered_map<ImageId, GuestHashes> landed;
    {
        std::scoped_lock lock{downloads->mutex};
        landed.swap(downloads->landed);
    }
    for (const auto& [id, hashes] : landed) {
        Image& image = slot_images[id];
        image.hash = hashes.hash;
        std::copy(hashes.mip_hashes.begin(), hashes.mip_hashes.end(), image.mip_hashes.begin());
    }
}

// Returns whether the whole range was written. The buffer cache is invalidated even after a
// partial write, since some of the bytes may have changed.
bool WriteGuestBacking(BufferCache& buffer_cache, VAddr address, const u8* bytes, u64 size) {
    const bool whole = Common::Singleton<Core::MemoryManager>::Instance()->TryWriteBacking(
        reinterpret_cast<void*>(address), bytes, size);
    // Without write tracking the buffer cache would keep its old copy.
    if (!Detail::WriteTracking()) {
        buffer_cache.InvalidateMemory(address, size, false);
    }
    return whole;
}

bool TextureCache::ReadbackLinearImages() {
    static const bool readback = EmulatorSettingsImpl::Flag("ZOV_READBACK_LINEAR", true);
    return readback;
}

void TextureCache::QueueDownload(ImageId id) {
    const ImageInfo& info = slot_images[id].info;
    // Linear images of any width are queued, tiled ones only up to 8 texels wide: a tiled image 8
    // wide is taken, one 16 wide is not.
    if (!readback_linear_images || (info.props.is_tiled && info.size.width > 8)) {
        return;
    }
    std::scoped_lock lock{download_images_mutex};
    download_images.insert(id);
    // Set after the insertion: a call that sees the flag also sees the id.
    downloads_queued.store(true, std::memory_order_release);
}

// Passes a pending read-back on to another image; does nothing when none is queued for the first.
// The first image stays queued as well.
void TextureCache::InheritDownload(ImageId from, ImageId to) {
    std::scoped_lock lock{download_images_mutex};
    if (!download_images.contains(from)) {
        return;
    }
    // DownloadImageMemory returns early for an image without this flag, so the queued id alone
    // would have no effect.
    slot_images[to].flags |= ImageFlagBits::GpuModified;
    download_images.insert(to);
    downloads_queued.store(true, std::memory_order_release);
}

// Stops read-backs whose bytes must no longer reach guest memory. After a CPU write (deleted
// false) the id may stay queued, because CpuDirty makes DownloadImageMemory skip it. A deleted
// image must also leave the queue and the landed hashes, or its id would be used after its slot is
// gone. The two mutexes are taken one after the other, never nested.
void TextureCache::CancelDownloads(ImageId id, bool deleted) {
    if (deleted) {
        std::scoped_lock lock{download_images_mutex};
        download_images.erase(id);
    }
    std::scoped_lock lock{downloads->mutex};
    if (deleted) {
        downloads->landed.erase(id);
    }
    const auto it = downloads->cancel_flags.find(id);
    if (it != downloads->cancel_flags.end()) {
        // All pending read-backs of the image share this flag, so one store cancels them all.
        // Erasing the entry gives a later download a fresh flag instead of one already set.
        it->second->store(true, std::memory_order_release);
        downloads->cancel_flags.erase(it);
    }
}

void TextureCache::FreeFinishedDownloads() {
    std::vector<Vulkan::StagingBufferRef> finished;
    {
        std::scoped_lock lock{downloads->mutex};
        finished.swap(downloads->finished);
    }
    // The pool is used by one thread at a time: never from the completions.
    for (const Vulkan::StagingBufferRef& ref : finished) {
        runtime.GetStagingPool().FreeDeferred(ref);
    }
}

// Waits until no asynchronous read-back is pending. Finishing the GPU work is not enough, as the
// completions run on another thread, hence the wait for the count to reach 0. The mutex is
// released before Finish because the completions need it.
void TextureCache::FinishDownloads() {
    bool outstanding = false;
    {
        std::scoped_lock lock{downloads->mutex};
        outstanding = downloads->outstanding != 0;
    }
    if (outstanding) {
        scheduler.Finish();
        std::unique_lock lock{downloads->mutex};
        downloads->done_cv.wait(lock, [&] { return downloads->outstanding == 0; });
    }
    FreeFinishedDownloads();
}

// Returns the staging memory of earlier read-backs, then downloads what was queued since the last
// call. The flag lets the usual call with an empty queue skip the mutex.
void TextureCache::ProcessDownloadImages() {
    FreeFinishedDownloads();
    if (!downloads_queued.load(std::memory_order_acquire)) {
        return;
    }
    std::scoped_lock lock{download_images_mutex};
    // Cleared under the mutex that guards insertions: an id is either in the set walked below or
    // sets the flag again afterwards. The lock gives the ordering, so relaxed is enough.
    downloads_queued.store(false, std::memory_order_relaxed);
    const bool all_sync = AllReadbacksSynchronous();
    for (const ImageId id : download_images) {
        NoteDownload(id);
        const ImageInfo& info = slot_images[id].info;
        // Only a single-layer 32x32 image with 64 bits per texel goes asynchronously, 8192 bytes
        // at a pitch of 32. Any other makes this thread wait for the GPU, unless it is copied in
        // place.
        const bool async = !all_sync && info.resources.layers == 1 && info.size.width == 32 &&
                           info.size.height == 32 && info.size.depth == 1 && info.num_bits == 64;
        DownloadImageMemory(id, !async);
    }
    download_images.clear();
}

// False means only that a synchronous read-back could not write the whole range. True also covers
// an image that needed no download and, for the asynchronous path, one whose bytes are still on
// their way. CollectImages relies on this result before it evicts.
bool TextureCache::DownloadImageMemory(ImageId id, bool sync) {
    Image& image = slot_images[id];
    if (!True(image.flags & ImageFlagBits::GpuModified)) {
        return true;
    }
    // The CPU wrote the image since its last upload: the guest bytes are
    // newer than the GPU's, on either path.
    if (True(image.flags & ImageFlagBits::CpuDirty)) {
        return true;
    }
    const ImageInfo& info = image.info;
    const VAddr address = info.guest_address;
    // Level 0 of all layers, with rows spaced by the pitch as in guest memory: pitch 1920, height
    // 1080, 32 bits and one layer give 1920 * 1080 * 4 = 8294400 bytes.
    const u64 size = u64{info.pitch} * info.resources.layers * info.size.height *
                     info.size.depth * (info.num_bits / 8);
    ASSERT_MSG(size <= info.guest_size, "Download of {:#x} bytes exceeds the image's {:#x}", size,
               info.guest_size);
    vk::BufferImageCopy region{
        0,
        info.pitch,
        info.size.height,
        {info.props.is_depth ? vk::ImageAspectFlagBits::eDepth : vk::ImageAspectFlagBits::eColor,
         0, 0, info.resources.layers},
        {0, 0, 0},
        {info.size.width, info.size.height, info.size.depth},
    };
    if (size == 0) {
        return true;
    }

    if (Detail::GuestInPlace() && address != 0) {
        const auto [buffer, offset] = buffer_cache.ObtainBuffer(address, static_cast<u32>(size),
                                                                true);
        // This path returns without waiting for the GPU and leaves the image's hashes as they are.
        if (buffer_cache.IsInPlace(address, size)) {
            // The copy itself lands in guest memory.
            region.bufferOffset = offset;
            runtime.DownloadImage(&image, buffer, {&region, 1});
            return true;
        }
    }

    Vulkan::StagingBufferPool& pool = runtime.GetStagingPool();
    // An asynchronous copy outlives this call, so its memory is requested as deferred and is given
    // back only through the finished list and FreeDeferred.
    const Vulkan::StagingBufferRef staging =
        sync && size <= kRingLimit ? pool.Request(size, MemoryType::HostCached, 16)
                                   : pool.RequestLarge(size, MemoryType::HostCached, !sync);
    region.bufferOffset = staging.offset;
    runtime.DownloadImage(&image, staging.buffer, {&region, 1});

    if (sync) {
        scheduler.Finish();
        staging.Invalidate();
        const bool whole = WriteGuestBacking(buffer_cache, address, staging.mapped, size);
        NoteReadbackHashes(image);
        return whole;
    }

    std::shared_ptr<std::atomic<bool>> cancelled;
    {
        std::scoped_lock lock{downloads->mutex};
        auto& flag = downloads->cancel_flags[id];
        if (!flag) {
            flag = std::make_shared<std::atomic<bool>>(false);
        }
        cancelled = flag;
        // Counted before the operation is handed over, so a completion cannot decrement first and
        // FinishDownloads cannot overlook it.
        ++downloads->outstanding;
    }
    // Although info is a reference, capturing it copies the ImageInfo itself, so the completion
    // does not depend on the image slot. The buffer cache is held by plain pointer and must
    // outlive the operation.
    scheduler.DeferPriorityOperation(
        [shared = downloads, cancelled = std::move(cancelled), cache = &buffer_cache, id, info,
         staging, size] {
            // The image was deleted, its range unmapped or written by the CPU
            // meanwhile: its bytes are no longer the guest's.
            std::optional<GuestHashes> hashes;
            if (!cancelled->load(std::memory_order_acquire)) {
                staging.Invalidate();
                if (!WriteGuestBacking(*cache, info.guest_address, staging.mapped, size)) {
                    LOG_WARNING("Render.Vulkan",
                                "Read-back of {:#x}+{:#x} left part of the range unwritten",
                                info.guest_address, size);
                }
                hashes = HashesOf(info);
            }
            std::scoped_lock lock{shared->mutex};
            // A deletion meanwhile set the flag under this lock.
            if (hashes && !cancelled->load(std::memory_order_acquire)) {
                shared->landed[id] = std::move(*hashes);
            }
            // Cancelled read-backs pass here too, so their staging memory is returned and the
            // count reaches 0. Both change under one lock: a waiter that sees 0 also finds the
            // buffer in the list.
            shared->finished.push_back(staging);
            --shared->outstanding;
            shared->done_cv.notify_all();
        });
    return true;
}

} // namespace VideoCore
