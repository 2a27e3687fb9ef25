#pragma once

// Every host image that stands for a guest surface: found by guest address
// through a table of 1 MiB pages, registered, watched for CPU writes,
// refreshed from guest memory, ordered by last use, and destroyed once the
// GPU is done with it. The cache lock guards the images and the page table;
// the LRU list and the retired-image list have leaf locks of their own.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <tsl/robin_map.h>

#include "common/lru_cache.h"
#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/multi_level_page_table.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/sampler.h"
#include "video_core/texture_cache/tile_manager.h"

namespace AmdGpu {
struct BorderColorBuffer;
struct Liverpool;
} // namespace AmdGpu

namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class BufferCache;
class PageManager;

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

// The hash of an image's guest range and of each of its levels, as a refresh
// compares them.
struct GuestHashes {
    u64 hash = 0;
    boost::container::static_vector<u64, ImageInfo::MaxMips> mip_hashes;
};

class TextureCache {
public:
    static constexpr u64 DEFAULT_PRESSURE_GC_MEMORY = 1610612736;
    static constexpr u64 DEFAULT_CRITICAL_GC_MEMORY = 3221225472;
    static constexpr u64 TARGET_GC_THRESHOLD = 8589934592;

    enum class BindingType : u32 {
        Texture = 0,
        Storage = 1,
        RenderTarget = 2,
        DepthTarget = 3,
        VideoOut = 4,
    };

    struct ImageDesc {
        ImageDesc() = default;
        ImageDesc(const AmdGpu::Image& image, const Shader::ImageResource& desc);
        ImageDesc(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent hint);
        ImageDesc(const AmdGpu::DepthBuffer& buffer, AmdGpu::DepthView view,
                  AmdGpu::DepthControl control, VAddr htile_address, AmdGpu::CbDbExtent hint,
                  bool write_buffer);
        ImageDesc(const Libraries::VideoOut::BufferAttributeGroup& group, VAddr cpu_address);

        ImageInfo info;
        ImageViewInfo view_info;
        BindingType type = BindingType::Texture;
    };

    // The caller's memo of the view FindTexture last returned for one
    // description; valid while the image keeps that backing.
    struct ViewMemo {
        ImageId image_id = kInvalidImageId;
        const Image::BackingImage* backing = nullptr;
        u32 dropped_views = 0; // the backing's count when the memo was filled in
        ImageViewId view_id = ~ImageViewId{0};
    };

    TextureCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 Vulkan::Runtime& runtime, AmdGpu::Liverpool* liverpool, BufferCache& buffer_cache,
                 PageManager& tracker);
    ~TextureCache();
    TextureCache(const TextureCache&) = delete;
    TextureCache& operator=(const TextureCache&) = delete;

    // The image that serves desc, made and registered when no registered one
    // does; a request inside a larger image moves desc's view base to its
    // level and layer there. A zero guest address is a fatal stop.
    ImageId FindImage(ImageDesc& desc, bool exact_fmt = false);

    // The guest range is gone: every image meeting it is untracked,
    // unregistered and destroyed once the GPU is done with it.
    void UnmapMemory(VAddr address, u64 size);

    // The CPU wrote the range: images whose bytes it touched upload again;
    // images only sharing a 4 KiB page with it stop watching that page.
    void InvalidateMemory(VAddr address, u64 size);
    // A GPU transfer wrote the range: the images starting exactly at address
    // upload again.
    void InvalidateMemoryFromGPU(VAddr address, u64 size);
    // Reads the queued GPU-written images back into guest memory. Takes no
    // lock while nothing is queued.
    void ProcessDownloadImages();
    // Copies level 0 of a GPU-written image into guest memory, now (sync) or
    // once the GPU is done. False when the guest range was not written whole
    // (an asynchronous download cannot tell yet and warns when it fails).
    bool DownloadImageMemory(ImageId id, bool sync);
    // Diagnostics. Writes level 0 of every image starting at address to
    // raw files in folder; never changes the cache.
    void DumpImagesAt(VAddr address, const char* folder);
    // The images over the range, as text for a buffer report; never waits
    // for the cache lock.
    std::string DescribeImagesIn(VAddr address, u64 size);

    // Waits until every asynchronous download has run (shutdown, tests).
    void FinishDownloads();
    // Tiles a GPU-written image back over its guest bytes; false when it
    // cannot (it then stays the only holder of its data). The caller holds
    // the cache lock (the collector does).
    bool WriteBackTiledImage(ImageId id);

    // Tracks, touches and refreshes the image unless it is up to date.
    void UpdateImage(ImageId id);
    // Registered, clean, wholly tracked and touched this collector tick.
    bool IsUpToDate(ImageId id);
    bool IsUpToDate(const Image& image) const;
    // A use of the image for the collector and the LRU order.
    void TouchImage(const Image& image);
    void MarkFound(ImageId id);

    // The image starting exactly at address (with ensure_valid, only one the
    // GPU wrote and no one dirtied since); among several, the one of this
    // size; else the invalid id. Locks the cache unless this thread holds it.
    ImageId FindImageFromRange(VAddr address, std::size_t size, bool ensure_valid);

    // Views for binding an image FindImage returned for desc: brought up to
    // date, marked GPU-written where the GPU writes it, metadata surfaces
    // registered. memo may be null. A texture's backing keeps at most
    // kLodVariants views that differ only in their minimum LOD: making
    // another drops the oldest of them once the GPU is past its uses.
    static constexpr u32 kLodVariants = 8;
    ImageView& FindTexture(ImageId id, const ImageDesc& desc, ViewMemo* memo, bool refresh);
    ImageView& FindRenderTarget(ImageId id, const ImageDesc& desc);
    // Also gives a separate stencil surface a placeholder image tied to id.
    ImageView& FindDepthTarget(ImageId id, const ImageDesc& desc);
    // The depth image a stencil placeholder belongs to while it still lives;
    // else forgets the association and returns the invalid id.
    ImageId GetAssociatedDepth(Image& image);

    // Metadata surfaces (CMASK, FMASK, HTILE) by guest address.
    std::optional<MetaType> IsMeta(VAddr address);
    bool IsMetaCleared(VAddr address, u32 slice);
    // Every slice cleared; false when address is no metadata surface.
    bool ClearMeta(VAddr address);
    // The slice was written; false when address is no metadata surface.
    bool TouchMeta(VAddr address, u32 slice, bool is_clear);

    // The Vulkan sampler for a descriptor bound as depth compare or not, with
    // an extra level-of-detail bias; made on first use. The border-colour
    // table is read only when the sampler is made.
    vk::Sampler GetSampler(const AmdGpu::Sampler& sampler,
                           AmdGpu::BorderColorBuffer border_color_base, bool is_depth,
                           float lod_bias);
    // GetSampler through a small memo of exact descriptors, for the one thread
    // that records draws and runs the collector: a hit needs neither the lock
    // nor the map, and lasts while the collector tick stays, since only the
    // collector frees samplers and it moves the tick once it has run.
    vk::Sampler GetSamplerOnRecordingThread(const AmdGpu::Sampler& sampler,
                                            AmdGpu::BorderColorBuffer border_color_base,
                                            bool is_depth, float lod_bias);
    std::size_t SamplerCount();

    u64 RegistryGeneration() const {
        return registry_generation.load(std::memory_order_acquire);
    }
    // Views DropLodVariants took off their backings so far; each drop also
    // moves the registry generation.
    u64 DroppedViews() const {
        return dropped_views.load(std::memory_order_acquire);
    }
    Image& GetImage(ImageId id) {
        return slot_images[id];
    }
    // Null for an empty slot, or when uid is non-zero and another image took the slot.
    Image* TryGetImage(ImageId id, u64 uid);
    TileManager& GetTileManager() {
        return tile_manager;
    }

    // Once per submission: evicts images and samplers unused for long
    // enough while memory or the sampler count runs high, saving
    // GPU-written images to guest memory first.
    void RunGarbageCollector();

    // What the collector reads of the device and the clock; tests replace them.
    struct MemoryReport {
        bool supported = false; // the device reports usage and budgets
        bool integrated = false;
        u64 usage = 0;  // bytes in use on the counted heaps
        u64 budget = 0; // bytes granted on them now
    };
    struct CollectorHooks {
        std::function<std::chrono::steady_clock::time_point()> now;
        std::function<MemoryReport()> memory;
    };
    void SetCollectorHooks(CollectorHooks hooks);
    void SetMemoryThresholds(u64 trigger, u64 pressure, u64 critical);
    void SetSamplerThresholds(u64 trigger, u64 pressure, u64 critical);

    // The collector's view.
    u64 TotalUsedMemory() const {
        return total_used_memory;
    }
    // Image ids from the least recently used on.
    std::vector<ImageId> LruOrder();
    // Second-level page arrays in use.
    u64 PageTableArrays() const {
        return page_table.NumSecondLevels();
    }
    // The ids listed on the 1 MiB page holding address.
    std::vector<ImageId> ImagesOnPage(VAddr address);

    // Guarded by a leaf lock: outside the cache, only through the operations
    // above (fixtures seed it directly before any other thread runs).
    std::unordered_map<VAddr, MetaDataInfo> surface_metas;
    std::atomic<u64> registry_generation{0};
    u64 gc_second = 0;
    u64 gc_tick = 0;

private:
    struct PageTraits {
        using Entry = boost::container::small_vector<ImageId, 16>;
        static constexpr u64 AddressSpaceBits = 40;
        static constexpr u64 FirstLevelBits = 10;
        static constexpr u64 PageBits = 20;
    };

    struct FindImageCacheEntry {
        u64 address = 0;
        u64 size = 0;
        Extent3D extent{};
        vk::Format format = vk::Format::eUndefined;
        AmdGpu::ImageType type{};
        bool exact_fmt = false;
        BindingType binding = BindingType::Texture;
        u32 levels = 0;
        u32 layers = 0;
        std::array<u32, 6> layout_key{};
        u64 generation = ~u64{0};
        ImageId image_id = kInvalidImageId;
        int view_mip = -1;
        int view_slice = -1;
    };

    // The cache lock, with this thread marked as its holder.
    class CacheLock {
    public:
        explicit CacheLock(TextureCache& cache);
        ~CacheLock();
        CacheLock(const CacheLock&) = delete;
        CacheLock& operator=(const CacheLock&) = delete;

    private:
        TextureCache& cache;
    };

    // Visits, once each, the registered images whose guest range meets
    // [address, address + size).
    template <typename Visitor>
    void ForEachImageInRegion(VAddr address, u64 size, Visitor&& visitor);

    FindImageCacheEntry& MemoSlot(const ImageDesc& desc, bool exact_fmt);
    bool MemoUsable(const FindImageCacheEntry& entry, const ImageDesc& desc, bool exact_fmt);
    void Finish(ImageId id, ImageDesc& desc, bool exact_fmt, int mip, int slice);
    void TouchLru(Image& image);
    // Drops the oldest views of the image's current backing that differ from
    // info only in a non-zero minimum LOD, until with info's own view
    // kLodVariants remain.
    void DropLodVariants(Image& image, const ImageViewInfo& info);
    void AddMeta(VAddr address, MetaType type, s32 clear_mask);
    void TieStencilPlaceholder(ImageId depth_id, const ImageDesc& desc);

    // Overlap resolution (texture_cache_overlap.cpp): what a lookup makes of
    // a registered image its range meets. The id is the image serving the
    // request (invalid for none); mip and slice are where the request starts
    // in it, -1 for no offset.
    struct OverlapResult {
        ImageId id = kInvalidImageId;
        int mip = -1;
        int slice = -1;
    };
    OverlapResult ResolveOverlap(const ImageInfo& info, BindingType binding, ImageId candidate,
                                 ImageId merged, bool exact);
    OverlapResult ResolveSameAddress(const ImageInfo& info, BindingType binding,
                                     ImageId candidate, bool exact);
    OverlapResult MergeImage(const ImageInfo& info, BindingType binding, ImageId candidate,
                             ImageId merged);
    // Traces the refusal; discards the candidate when unbound, never
    // GPU-written and long unused.
    OverlapResult RejectOverlap(const ImageInfo& info, BindingType binding, ImageId candidate,
                                std::string_view reason);
    ImageId ResolveDepthOverlap(const ImageInfo& info, BindingType binding, ImageId candidate,
                                bool exact);
    // A new image of info holding the candidate's contents replaces it.
    ImageId ExpandImage(const ImageInfo& info, ImageId candidate);
    // The image grown or converted from old_id, at its address, takes its
    // place, keeping its metadata surfaces and what they know of cleared slices.
    void ReplaceImage(ImageId old_id, ImageId new_id);

    void RegisterImage(ImageId id);
    void UnregisterImage(ImageId id);
    void TrackImage(ImageId id);
    void TrackImageHead(ImageId id);
    void TrackImageTail(ImageId id);
    void UntrackImage(ImageId id);
    void UntrackImageHead(ImageId id);
    void UntrackImageTail(ImageId id);
    void MarkAsMaybeDirty(Image& image);
    // Queues a GPU-written linear (or narrow) image for the next read-back.
    void QueueDownload(ImageId id);
    // The image replacing a queued one (grown, merged into or converted)
    // holds its GPU-written contents: it takes over the queued read-back.
    void InheritDownload(ImageId from, ImageId to);
    // Pending asynchronous downloads of the image write nothing; the image
    // leaves the read-back queue when it is being deleted.
    void CancelDownloads(ImageId id, bool deleted);
    // Returns the staging of finished asynchronous downloads to the pool.
    void FreeFinishedDownloads();
    // The image's hashes after a read-back wrote its guest bytes: the bytes
    // are the GPU's, not a change to upload.
    void NoteReadbackHashes(Image& image);
    // Takes over the hashes that finished asynchronous read-backs noted.
    void ApplyLandedReadbacks();
    void NoteDownload(ImageId id);

    struct CollectorRun;
    void GarbageCollectImages();
    void GarbageCollectSamplers();
    void RefreshMemoryBudget(u64 second);
    void CollectImages(CollectorRun& run, u64 bound);
    bool MayEvict(const Image& image);
    void Evict(CollectorRun& run, ImageId id);
    void FreeImage(ImageId id);
    void DeleteImage(ImageId id);
    void RefreshImage(Image& image);

    // Releases the slots, views and backings of images, and the dropped
    // views, whose deletion the GPU has passed; the caller holds the cache
    // lock (or is the destructor).
    void ReleaseRetiredImages();

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    Vulkan::Runtime& runtime;
    AmdGpu::Liverpool* liverpool;
    BufferCache& buffer_cache;
    PageManager& tracker;
    TileManager tile_manager;
    Common::SlotVector<Image> slot_images;
    Common::SlotVector<ImageView> slot_image_views;
    u64 total_used_memory = 0;
    u64 trigger_gc_memory = 0;
    u64 pressure_gc_memory = DEFAULT_PRESSURE_GC_MEMORY;
    u64 critical_gc_memory = DEFAULT_CRITICAL_GC_MEMORY;
    u64 trigger_gc_samplers = 0;
    u64 pressure_gc_samplers = 0;
    u64 critical_gc_samplers = 0;
    std::mutex lru_mutex; // leaf: guards lru_cache
    Common::LeastRecentlyUsedCache<ImageId, u64> lru_cache;
    MultiLevelPageTable<PageTraits> page_table;
    std::mutex mutex;
    std::mutex meta_mutex; // leaf: guards surface_metas
    std::array<FindImageCacheEntry, 1024> find_image_cache{};

    // ZOV_READBACK_LINEAR as a flag, true when unset; read once per process.
    static bool ReadbackLinearImages();
    const bool readback_linear_images = ReadbackLinearImages();
    std::mutex download_images_mutex; // after mutex; held through the downloads
    std::unordered_set<ImageId> download_images;
    std::atomic<bool> downloads_queued{false};
    // Shared with the asynchronous download completions, which run on the
    // scheduler's priority thread; the destructor waits for them.
    struct Downloads {
        std::mutex mutex; // leaf
        std::condition_variable done_cv;
        u32 outstanding = 0;
        std::unordered_map<ImageId, std::shared_ptr<std::atomic<bool>>> cancel_flags;
        std::vector<Vulkan::StagingBufferRef> finished; // to return to the pool
        // Images whose read-back landed, with the hashes right after; taken
        // over under the cache lock.
        std::unordered_map<ImageId, GuestHashes> landed;
    };
    std::shared_ptr<Downloads> downloads = std::make_shared<Downloads>();

    // Collector state: GC ticks are completed collector runs.
    // The steady clock and the device's memory report.
    static CollectorHooks DefaultCollectorHooks(const Vulkan::Instance& instance);
    CollectorHooks collector_hooks = DefaultCollectorHooks(instance);
    std::array<u64, 64> gc_submit_ticks{};   // scheduler tick at GC tick t, at t mod 64
    std::array<u64, 64> gc_tick_at_second{}; // GC tick at second s, at s mod 64
    u64 gc_budget_second = ~u64{0};
    u64 gc_base_pressure = 0;
    u64 gc_base_critical = 0;
    u64 gc_evictions = 0;
    u64 gc_downloads = 0;
    std::chrono::steady_clock::time_point gc_report_time{};
    u64 total_used_samplers = 0;

    struct SamplerMemo {
        AmdGpu::Sampler sharp{};
        float lod_bias = 0.0f;
        bool is_depth = false;
        u64 tick = ~u64{0}; // the collector tick it was filled in; never a current one
        vk::Sampler handle{};
    };
    std::array<SamplerMemo, 16> sampler_memo{};
    std::mutex samplers_mutex; // guards samplers and sampler_lru_cache
    tsl::robin_map<u64, Sampler> samplers;
    Common::LeastRecentlyUsedCache<u64, u64> sampler_lru_cache;

    // Ids of images and of dropped views whose deferred deletion the GPU
    // passed, queued by the thread that runs the scheduler's pending
    // operations; shared with those operations, which may outlive the cache.
    struct Retired {
        std::mutex mutex; // leaf
        std::vector<ImageId> ids;
        std::vector<ImageViewId> view_ids;
    };
    std::shared_ptr<Retired> retired = std::make_shared<Retired>();
    std::atomic<u64> dropped_views{0};
};

} // namespace VideoCore
