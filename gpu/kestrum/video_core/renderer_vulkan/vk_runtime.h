#pragma once

// The one transfer layer of the renderer: every cache copies, fills, updates,
// uploads, downloads, resolves and clears through it, recorded into the draw
// scheduler. Instead of a barrier per operation it keeps one pending barrier:
// buffer ranges read or written are noted in a tracker, image layout changes
// are queued, and the pending barrier is emitted only before an operation
// whose ranges conflict with a pending access. Buffers are identified by the
// address of their VideoCore::Buffer and ranges are inclusive.
//
// Called only by the thread producing work for the draw scheduler; no locks.

#include <array>
#include <memory>
#include <optional>
#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_barrier_tracker.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/image_copy_region.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {
class BlitHelper;
class Buffer;
} // namespace VideoCore

namespace Vulkan {

class GpuProfiler;
class Instance;
class Scheduler;
class SceneTargets;

// The Vulkan image type of a guest image type; Cube and the others stop.
vk::ImageType ConvertImageType(AmdGpu::ImageType type);
// The layers and depth one copy region between the two images may cover from
// the given levels and base layers; empty when it does not fit.
CopyLayers SanitizeCopyLayers(const VideoCore::ImageInfo& src, const VideoCore::ImageInfo& dst,
                              u32 src_mip, u32 dst_mip, u32 src_base, u32 dst_base,
                              u32 requested);
// The extent of a copy region in texels of the source.
vk::Extent3D CopyExtent(const VideoCore::ImageInfo& src, u32 src_mip,
                        const VideoCore::ImageInfo& dst, u32 dst_mip, u32 depth);
// Bytes a region covers in its buffer, from bufferOffset to its last byte.
u64 BufferImageCopySize(const vk::BufferImageCopy& copy, vk::Format pixel_format);

class Runtime {
public:
    // One memo slot: a range already in the tracker during `epoch`.
    struct AccessMemo {
        u64 resource;
        u64 start;
        u64 end; // inclusive
        u32 epoch;
        u32 access; // Access::Read or Access::Write
    };

    static constexpr vk::AccessFlags2 WRITE_MASK{0x2011540};
    static constexpr vk::AccessFlags2 READ_MASK{0x8AAE};
    static constexpr u64 UpdatePiece = 32768; // vkCmdUpdateBuffer takes at most 65536
    static constexpr u32 MemoSlots = 512;

    Runtime(const Instance& instance, Scheduler& scheduler);
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Scheduler& GetScheduler() {
        return scheduler;
    }
    const Instance& GetInstance() const {
        return instance;
    }
    StagingBufferPool& GetStagingPool() {
        return staging_pool;
    }

    // The hook runs before any barrier flush or image operation touches image state.
    void SetImageAccessHook(void (*hook)(void*), void* context) {
        image_access_hook = hook;
        image_access_context = context;
    }
    void BeforeImageAccess() {
        if (image_access_hook != nullptr) {
            image_access_hook(image_access_context);
        }
    }

    // Ages the staging pool by one frame.
    void TickFrame();

    void CopyBuffer(const VideoCore::Buffer* src, const VideoCore::Buffer* dst,
                    std::span<const vk::BufferCopy> copies);
    void FillBuffer(const VideoCore::Buffer* dst, u64 offset, u64 size, u32 value);
    // Offset and length are multiples of 4.
    void UpdateBuffer(const VideoCore::Buffer* dst, u64 offset, std::span<const u8> data);

    // Notes an access the caller records itself (or a transfer of this class made).
    void AccessBuffer(const VideoCore::Buffer* handle, u64 offset, u64 size,
                      vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access);
    // Whether the range overlaps a write (or, when asked, a read) since the last flush.
    bool IsBufferAccessed(const VideoCore::Buffer* handle, u64 offset, u64 size,
                          bool check_read_access) const;
    // Emits the pending barrier, if any, and starts a new epoch.
    void FlushBarriers();

    // Buffer regions into the image's own sample count (its other content is dropped).
    void UploadImage(VideoCore::Image* dst, const VideoCore::Buffer* src,
                     std::span<const vk::BufferImageCopy> upload_copies);
    // Image regions into the buffer, after copying the content to the own sample count.
    void DownloadImage(VideoCore::Image* src, const VideoCore::Buffer* dst,
                       std::span<const vk::BufferImageCopy> download_copies);
    // Makes the backing for `num_samples` current (one per count), copying the
    // content across when asked (one level and one layer only).
    void SetBackingSamples(VideoCore::Image* image, u32 num_samples, bool copy_backing);

    // Queues the barriers into the layout, stage and access; whether any was queued.
    // The caller flushes.
    bool Transit(VideoCore::Image* image, vk::ImageLayout dst_layout,
                 vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access,
                 std::optional<VideoCore::SubresourceRange> range = std::nullopt);
    // Every common level, through the depth aspect alone for depth images.
    void CopyImage(VideoCore::Image* src, VideoCore::Image* dst);
    // Level 0 of the source into level `mip`, base layer `slice` of the destination.
    void CopyMip(VideoCore::Image* src, VideoCore::Image* dst, u32 mip, u32 slice);
    void CopyColorAndDepth(VideoCore::Image* src, VideoCore::Image* dst);
    void CopyDepthStencil(VideoCore::Image* src, VideoCore::Image* dst,
                          const VideoCore::SubresourceRange& sub_range);
    // One level: resolved from a multisampled backing, else copied.
    void ResolveImage(VideoCore::Image* src, VideoCore::Image* dst,
                      const VideoCore::SubresourceRange& src_range,
                      const VideoCore::SubresourceRange& dst_range);
    void ClearImage(VideoCore::Image* dst, const VideoCore::SubresourceRange& range,
                    const vk::ClearValue& clear_value);

    // Times a transfer under a label of the operation and the image, then returns to
    // the label that ran before.
    class TransferMark {
    public:
        TransferMark(Runtime& runtime, const char* what, const VideoCore::Image& image);
        ~TransferMark();
        TransferMark(const TransferMark&) = delete;
        TransferMark& operator=(const TransferMark&) = delete;

    private:
        GpuProfiler* profiler = nullptr;
        u64 resume = 0;
    };

    // The barrier epoch: moves on at every flush that emitted a barrier.
    u32 AccessEpoch() const {
        return access_epoch;
    }
    BarrierTracker& GetBarrierTracker() {
        return barrier_tracker;
    }

    SceneTargets* scene_targets = nullptr;

private:
    static Breadcrumbs::Crumb PassCrumb(const char* name) {
        return Breadcrumbs::Crumb{Breadcrumbs::Kind::Pass, name};
    }
    static u64 Identity(const VideoCore::Buffer* buffer) {
        return reinterpret_cast<u64>(buffer);
    }
    // Whether a write to the range must wait (a pending write or read), or a read
    // (a pending write).
    // Ends the pass, moves both images to transfer source and destination over
    // their whole extent and flushes when that queued a barrier.
    void TransferTransitions(VideoCore::Image* src, VideoCore::Image* dst,
                             vk::PipelineStageFlags2 stage);
    // Only ever called by CopyColorAndDepth.
    void CopyImageWithBuffer(VideoCore::Image* src, VideoCore::Image* dst,
                             const VideoCore::Buffer* buffer, u64 offset);
    bool WriteConflicts(const AddressRange& range) const;
    bool ReadConflicts(const AddressRange& range) const;
    void NoteRange(const AddressRange& range, Access access);

    void (*image_access_hook)(void*) = nullptr;
    void* image_access_context = nullptr;
    const Instance& instance;
    Scheduler& scheduler;
    std::unique_ptr<VideoCore::BlitHelper> blit_helper;
    StagingBufferPool staging_pool;
    BarrierTracker barrier_tracker;
    VideoCore::Barriers image_barriers;
    vk::MemoryBarrier2 memory_barrier;
    std::array<AccessMemo, MemoSlots> access_memo{};
    u32 access_epoch = 1;
};

} // namespace Vulkan
