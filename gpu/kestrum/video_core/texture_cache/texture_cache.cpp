/*
 * Resolves surface descriptions to cached host images and keeps the bookkeeping of their use. A
 * lookup takes the cache lock, tries a direct-mapped memo, then the registered images meeting the
 * range, first for an exact match and then through overlap resolution, and creates an image when
 * none serves. Its result is stamped as used and written to the memo, which the registry
 * generation helps to validate. Lookup does not refresh contents: UpdateImage does that as a
 * separate step, tracking the image before refreshing it. The collector's tick and second, stamped
 * on images here, tell how recently each was used.
 */
#include "video_core/texture_cache/texture_cache.h"

#include <algorithm>
#include <optional>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/color_buffer.h"
#include "video_core/amdgpu/depth_buffer.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache_overlap.h"
#include "video_core/texture_cache/texture_cache_walk.h"
#include "zov_toggles.h"

namespace VideoCore {

namespace {

// Signed, so that the budget arithmetic in the constructor can go below zero.
constexpr s64 kGiB = s64{1} << 30;
// Equals the 40 address bits of PageTraits; the two must change together.
constexpr u64 kPageTableReach = u64{1} << 40;

// The holder of a cache's lock on this thread: a lookup by range made while
// it holds the lock (a refresh reaching the buffer cache) must not lock again.
thread_local const TextureCache* cache_lock_owner = nullptr;

// MurmurHash3's 64-bit finaliser.
u64 Fmix64(u64 h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

} // namespace

TextureCache::ImageDesc::ImageDesc(const AmdGpu::Image& image, const Shader::ImageResource& desc)
    : info{image, desc}, view_info{image, desc},
      type{desc.is_written ? BindingType::Storage : BindingType::Texture} {}

TextureCache::ImageDesc::ImageDesc(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent hint)
    : info{buffer, hint}, view_info{buffer}, type{BindingType::RenderTarget} {}

// The last slice of the view plus one is passed on, counting from slice 0: a slice_max of 5 gives
// 6, whatever slice the view starts at.
TextureCache::ImageDesc::ImageDesc(const AmdGpu::DepthBuffer& buffer, AmdGpu::DepthView view,
                                   AmdGpu::DepthControl control, VAddr htile_address,
                                   AmdGpu::CbDbExtent hint, bool write_buffer)
    : info{buffer, view.slice_max + 1u, htile_address, hint, write_buffer},
      view_info{buffer, view, control}, type{BindingType::DepthTarget} {}

TextureCache::ImageDesc::ImageDesc(const Libraries::VideoOut::BufferAttributeGroup& group,
                                   VAddr cpu_address)
    : info{group, cpu_address}, type{BindingType::VideoOut} {}

// Retired images are released right after locking, before the operation gathers ids. The mutex is
// not recursive, so code that may run under the lock has to test cache_lock_owner first, as
// FindImageFromRange does.
TextureCache::CacheLock::CacheLock(TextureCache& cache_) : cache{cache_} {
    cache.mutex.lock();
    cache_lock_owner = &cache;
    cache.ReleaseRetiredImages();
}

// The owner is cleared, not restored to an earlier value, so a thread may hold the lock of one
// cache at a time.
TextureCache::CacheLock::~CacheLock() {
    cache_lock_owner = nullptr;
    cache.mutex.unlock();
}

TextureCache::TextureCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                           Vulkan::Runtime& runtime_, AmdGpu::Liverpool* liverpool_,
                           BufferCache& buffer_cache_, PageManager& tracker_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, liverpool{liverpool_},
      buffer_cache{buffer_cache_}, tracker{tracker_},
      tile_manager{instance_, scheduler_, runtime_, buffer_cache_.stream_buffer} {
    samplers.max_load_factor(0.5f);

    // From here on the name means the device's limit and hides the member map, which is why the
    // load factor is set above. A limit of 4000 gives thresholds of 3000, 3500 and 3750, all short
    // of the point where creation may fail.
    const u64 samplers = instance.GetMaxSamplerAllocationCount();
    trigger_gc_samplers = samplers * 3 / 4;
    pressure_gc_samplers = samplers * 7 / 8;
    critical_gc_samplers = samplers * 15 / 16;

    // Signed: a budget below 1 GiB must not wrap; the floors keep the defaults then.
    const s64 budget = static_cast<s64>(instance.GetTotalMemoryBudget());
    if (instance.CanReportMemoryUsage() && budget > 0) {
        // m is the budget capped at 8 GiB. A 16 GiB budget gives pressure at 11.2 GiB, critical at
        // 14.4 GiB and trigger at 4 GiB; with 8 GiB or less the trigger is 0. Without a usable
        // budget report the members keep their defaults.
        const s64 m = std::min(budget, static_cast<s64>(TARGET_GC_THRESHOLD));
        pressure_gc_memory = static_cast<u64>(
            std::max(std::min(budget - kGiB, budget - 6 * m / 10),
                     static_cast<s64>(DEFAULT_PRESSURE_GC_MEMORY)));
        critical_gc_memory = static_cast<u64>(
            std::max(std::min(budget - kGiB / 2, budget - m / 5),
                     static_cast<s64>(DEFAULT_CRITICAL_GC_MEMORY)));
        trigger_gc_memory = static_cast<u64>((budget - m) / 2);
    }
}

// Asynchronous downloads complete on another thread, so they are waited for before the members go.
// No cache lock is taken for the release: by now no other thread may be using the cache.
TextureCache::~TextureCache() {
    FinishDownloads();
    ReleaseRetiredImages();
}

// Picks the one slot a description may occupy. Depth, levels, layers and layout are left out of
// the hash, so descriptions differing only there share a slot and displace each other; MemoUsable
// compares them in full. Only desc.info and desc.type are read, so moving the view base in between
// does not change the slot.
TextureCache::FindImageCacheEntry& TextureCache::MemoSlot(const ImageDesc& desc, bool exact_fmt) {
    const ImageInfo& info = desc.info;
    const u64 h = (static_cast<u64>(info.pixel_format) << 40 |
                   static_cast<u32>(u64{info.guest_size} << 17)) ^
                  info.size.height ^
                  (static_cast<u64>(exact_fmt) << 63 | u64{info.size.width} << 24) ^
                  (static_cast<u64>(desc.type) << 58) ^ info.guest_address;
    // The mask works as a modulo only while the array size is a power of two, here 1024.
    return find_image_cache[Fmix64(h) & (find_image_cache.size() - 1)];
}

// Accepts an entry in two steps: the whole description must match, and then either the registry
// generation is unchanged or the image itself still fits. An entry never filled in has address 0,
// which FindImage refuses, so it cannot match.
bool TextureCache::MemoUsable(const FindImageCacheEntry& entry, const ImageDesc& desc,
                              bool exact_fmt) {
    const ImageInfo& info = desc.info;
    const std::array<u32, 6> layout_key = info.LayoutKey();
    if (entry.address != info.guest_address || entry.size != info.guest_size ||
        entry.extent.width != info.size.width || entry.extent.height != info.size.height ||
        entry.extent.depth != info.size.depth || entry.format != info.pixel_format ||
        entry.type != info.type || entry.exact_fmt != exact_fmt || entry.binding != desc.type ||
        entry.levels != info.resources.levels || entry.layers != info.resources.layers ||
        entry.layout_key != layout_key || ZovToggle::Disabled(ZovToggle::FindImageCache)) {
        return false;
    }
    if (entry.generation == registry_generation.load()) {
        return true;
    }
    // A whole image stays valid while it is registered with the same description.
    if (entry.view_mip >= 0 || entry.view_slice >= 0 || !slot_images.contains(entry.image_id)) {
        return false;
    }
    const Image& image = slot_images[entry.image_id];
    const ImageInfo& own = image.info;
    // The slot may meanwhile hold a different image, hence the full comparison. Fewer levels or
    // layers than the image has are enough: a request for 3 levels is served by an image with 5.
    // The entry keeps its old generation, so later hits repeat this check until Finish rewrites
    // it.
    return True(image.flags & ImageFlagBits::Registered) &&
           own.guest_address == info.guest_address && own.guest_size == info.guest_size &&
           own.size.width == info.size.width && own.size.height == info.size.height &&
           own.size.depth == info.size.depth && own.pixel_format == info.pixel_format &&
           own.type == info.type && info.resources.levels != 0 && info.resources.layers != 0 &&
           own.resources.levels != 0 && own.resources.layers != 0 &&
           info.resources.levels <= own.resources.levels &&
           info.resources.layers <= own.resources.layers && own.LayoutKey() == layout_key;
}

// The description is both input and output: level and layer offsets are added to its view base.
// Looking up the same object twice without resetting that base would add them twice. The caller
// must not hold the cache lock.
ImageId TextureCache::FindImage(ImageDesc& desc, bool exact_fmt) {
    const ImageInfo& info = desc.info;
    ASSERT_MSG(info.guest_address != 0, "FindImage at guest address 0");
    ASSERT_MSG(info.guest_address + info.guest_size <= kPageTableReach,
               "Image {:#x}+{:#x} reaches past the 1 TiB page table", info.guest_address,
               info.guest_size);
    CacheLock lock{*this};

    FindImageCacheEntry& entry = MemoSlot(desc, exact_fmt);
    if (MemoUsable(entry, desc, exact_fmt)) {
        Image& image = slot_images[entry.image_id];
        image.tick_accessed_last = scheduler.CurrentTick();
        TouchImage(image);
        if (entry.view_mip > 0) {
            desc.view_info.range.base.level += entry.view_mip;
        }
        if (entry.view_slice > 0) {
            desc.view_info.range.base.layer += entry.view_slice;
        }
        return entry.image_id;
    }

    // The ids are copied out first because resolving overlaps can register and unregister images,
    // which would change the page table during the walk.
    boost::container::small_vector<ImageId, 16> candidates;
    ForEachImageInRegion(info.guest_address, info.guest_size,
                         [&](ImageId id, Image&) { candidates.push_back(id); });

    // The first pass looks for an image of identical address, size, extent and resources, which
    // leaves the registry as it is. Images without a format, such as stencil placeholders, are
    // passed over.
    for (const ImageId id : candidates) {
        const ImageInfo& cached = slot_images[id].info;
        if (cached.pixel_format == vk::Format::eUndefined ||
            cached.guest_address != info.guest_address || cached.guest_size != info.guest_size ||
            cached.size.width != info.size.width || cached.size.height != info.size.height ||
            cached.size.depth != info.size.depth || cached.resources != info.resources) {
            continue;
        }
        int mip = 0;
        int slice = 0;
        const std::string_view reason =
            ReuseRejection(info, cached, desc.type, exact_fmt, mip, slice);
        if (reason.empty()) {
            TraceOverlap(info, desc.type, id, &slot_images[id], "reuse",
                         "covers requested resources", -1, -1);
            Finish(id, desc, exact_fmt, -1, -1);
            return id;
        }
        TraceOverlap(info, desc.type, id, &slot_images[id], "reject reuse", reason, mip, slice);
    }

    ImageId current = kInvalidImageId;
    int view_mip = -1;
    int view_slice = -1;
    // The second pass may expand, merge or replace images, so a candidate from the copied list can
    // have lost its registration by its turn. It does not stop at the first success: the image
    // found so far is handed on as the merge target, and a later accepted result replaces it.
    for (const ImageId id : candidates) {
        if (id == current || !True(slot_images[id].flags & ImageFlagBits::Registered)) {
            continue;
        }
        const OverlapResult result = ResolveOverlap(info, desc.type, id, current, exact_fmt);
        if (result.id == kInvalidImageId || result.id == current) {
            continue;
        }
        int mip = 0;
        int slice = 0;
        const Image& found = slot_images[result.id];
        // The resolved image is checked again against the request, and this call also yields the
        // level and layer at which the request starts in it. Those offsets are the ones kept, not
        // the ones in result.
        const std::string_view reason =
            ReuseRejection(info, found.info, desc.type, exact_fmt, mip, slice);
        if (reason.empty()) {
            current = result.id;
            view_mip = mip;
            view_slice = slice;
        } else {
            TraceOverlap(info, desc.type, result.id, &found, "reject result", reason, -1, -1);
        }
    }
    if (current != kInvalidImageId) {
        Finish(current, desc, exact_fmt, view_mip, view_slice);
        return current;
    }

    TraceOverlap(info, desc.type, kInvalidImageId, nullptr, "create",
                 "no candidate covers requested view", -1, -1);
    const ImageId id = slot_images.insert(instance, runtime, slot_image_views, info);
    // Registration precedes Finish, which moves only registered images in the LRU list and stamps
    // the memo with the generation as it then stands.
    RegisterImage(id);
    Finish(id, desc, exact_fmt, -1, -1);
    return id;
}

// Reuses an image already starting at the stencil address, the last one visited if there are
// several, or registers a placeholder. It locks the cache itself, so the caller must not hold the
// lock, and depth_id must name a live image.
void TextureCache::TieStencilPlaceholder(ImageId depth_id, const ImageDesc& desc) {
    CacheLock lock{*this};
    const VAddr address = desc.info.stencil_addr;
    ImageId stencil_id = kInvalidImageId;
    ForEachImageInRegion(address, desc.info.stencil_size, [&](ImageId id, Image& image) {
        if (image.info.guest_address == address) {
            stencil_id = id;
        }
    });
    if (stencil_id == kInvalidImageId) {
        // Without a format no reuse or overlap rule ever picks it for a real surface.
        ImageInfo info{};
        info.guest_address = address;
        info.guest_size = desc.info.stencil_size;
        info.size = desc.info.size;
        info.resources = {.levels = 1, .layers = 1};
        stencil_id = slot_images.insert(instance, runtime, slot_image_views, info);
        RegisterImage(stencil_id);
    }
    Image& stencil = slot_images[stencil_id];
    TouchImage(stencil);
    stencil.depth_id = depth_id;
    // Slots are reused, so the id alone could later name another image; the uid tells them apart.
    stencil.depth_uid = slot_images[depth_id].image_uid;
}

// Common end of each FindImage path that missed the memo; the caller holds the cache lock.
// Whatever the slot held before is overwritten.
void TextureCache::Finish(ImageId id, ImageDesc& desc, bool exact_fmt, int mip, int slice) {
    Image& image = slot_images[id];
    image.tick_accessed_last = scheduler.CurrentTick();
    TouchImage(image);
    if (mip > 0) {
        desc.view_info.range.base.level += mip;
    }
    if (slice > 0) {
        desc.view_info.range.base.layer += slice;
    }
    const ImageInfo& info = desc.info;
    FindImageCacheEntry& entry = MemoSlot(desc, exact_fmt);
    // An offset of 0 is stored as -1, the same as no offset, so a request starting at level 0 and
    // layer 0 can still be revalidated by MemoUsable after the generation moves.
    entry = FindImageCacheEntry{
        .address = info.guest_address,
        .size = info.guest_size,
        .extent = info.size,
        .format = info.pixel_format,
        .type = info.type,
        .exact_fmt = exact_fmt,
        .binding = desc.type,
        .levels = info.resources.levels,
        .layers = info.resources.layers,
        .layout_key = info.LayoutKey(),
        .generation = registry_generation.load(),
        .image_id = id,
        .view_mip = mip > 0 ? mip : -1,
        .view_slice = slice > 0 ? slice : -1,
    };
}

void TextureCache::UpdateImage(ImageId id) {
    // Skips the lock when nothing is left to do. A touch in the current collector tick is part of
    // that test, so the first use in each tick takes the slow path and moves the image in the LRU
    // list.
    if (!ZovToggle::Disabled(ZovToggle::UpdateImageFastPath) && IsUpToDate(id)) {
        return;
    }
    CacheLock lock{*this};
    // Tracking comes before the refresh so that the pages are already watched when their bytes are
    // read; the other way round, a CPU write between the two steps would go unnoticed.
    TrackImage(id);
    Image& image = slot_images[id];
    TouchImage(image);
    RefreshImage(image);
}

void TextureCache::UnmapMemory(VAddr address, u64 size) {
    CacheLock lock{*this};
    // Freeing an image takes it off the pages being walked, so the ids are gathered first.
    boost::container::small_vector<ImageId, 16> ids;
    ForEachImageInRegion(address, size, [&](ImageId id, Image&) { ids.push_back(id); });
    for (const ImageId id : ids) {
        FreeImage(id);
    }
}

bool TextureCache::IsUpToDate(ImageId id) {
    return IsUpToDate(slot_images[id]);
}

bool TextureCache::IsUpToDate(const Image& image) const {
    // The masked comparison asks for Registered set and Dirty clear at once. Both tracked ends
    // must match the guest range, since the head and the tail of an image can be untracked
    // separately.
    return (image.flags & (ImageFlagBits::Registered | ImageFlagBits::Dirty)) ==
               ImageFlagBits::Registered &&
           image.track_addr == image.guest_begin && image.track_addr_end == image.guest_end &&
           image.lru_touched_tick == gc_tick;
}

void TextureCache::TouchImage(const Image& const_image) {
    // The collector's stamps are bookkeeping, not the image's content.
    Image& image = const_cast<Image&>(const_image);
    // The second is stamped on each touch, while the LRU position changes at most once per
    // collector tick.
    image.gc_last_use_second = gc_second;
    TouchLru(image);
}

void TextureCache::TouchLru(Image& image) {
    // Keeps repeated uses within a tick from taking the LRU lock again.
    if (image.lru_touched_tick == gc_tick) {
        return;
    }
    image.lru_touched_tick = gc_tick;
    if (True(image.flags & ImageFlagBits::Registered)) {
        std::scoped_lock lock{lru_mutex};
        lru_cache.Touch(image.lru_id, gc_tick);
    }
}

// Leaves the LRU position and its tick stamp alone, so a later TouchImage in the same tick can
// still move the image.
void TextureCache::MarkFound(ImageId id) {
    Image& image = slot_images[id];
    image.tick_accessed_last = scheduler.CurrentTick();
    image.gc_last_use_second = gc_second;
}

Image* TextureCache::TryGetImage(ImageId id, u64 uid) {
    if (!slot_images.contains(id)) {
        return nullptr;
    }
    Image& image = slot_images[id];
    // A uid of 0 accepts whichever image holds the slot.
    return uid != 0 && image.image_uid != uid ? nullptr : &image;
}

ImageId TextureCache::FindImageFromRange(VAddr address, std::size_t size, bool ensure_valid) {
    // The optional keeps a lock taken here until the function returns, and stays empty when this
    // thread already holds it.
    std::optional<CacheLock> lock;
    if (cache_lock_owner != this) {
        lock.emplace(*this);
    }
    boost::container::small_vector<ImageId, 4> matches;
    ForEachImageInRegion(address, size, [&](ImageId id, Image& image) {
        // The region walk also yields images that merely overlap the range.
        if (image.info.guest_address != address) {
            return;
        }
        if (ensure_valid && (!True(image.flags & ImageFlagBits::GpuModified) ||
                             True(image.flags & ImageFlagBits::Dirty))) {
            return;
        }
        matches.push_back(id);
    });
    // The size only decides between several matches. A lone image of 0x4000 bytes is returned even
    // for a request of 0x1000, but with images of 0x4000 and 0x8000 the same request finds none.
    if (matches.size() <= 1) {
        return matches.empty() ? kInvalidImageId : matches[0];
    }
    for (const ImageId id : matches) {
        if (slot_images[id].info.guest_size == size) {
            return id;
        }
    }
    LOG_WARNING("Render.Vulkan", "Failed to find exact image match for copy addr={:#x}, size={:#x}",
                address, size);
    return kInvalidImageId;
}

std::vector<ImageId> TextureCache::LruOrder() {
    std::vector<ImageId> order;
    std::scoped_lock lock{lru_mutex};
    // The bound is 2^63 - 1, far beyond the collector ticks used as keys, so it excludes nothing
    // in practice. The leaf lock is enough, as no image is looked at.
    lru_cache.ForEachItemBelow(~u64{0} >> 1, [&](ImageId id) { order.push_back(id); });
    return order;
}

std::vector<ImageId> TextureCache::ImagesOnPage(VAddr address) {
    CacheLock lock{*this};
    // Address 0x12345678 falls on page 0x123. The list is copied under the lock, and a page
    // without an entry gives an empty one.
    const auto* entry = page_table.Find(address >> PageTraits::PageBits);
    return entry ? std::vector<ImageId>(entry->begin(), entry->end()) : std::vector<ImageId>{};
}

} // namespace VideoCore
