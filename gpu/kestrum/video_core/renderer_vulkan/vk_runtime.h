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
#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_barrier_tracker.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {
class BlitHelper;
class Buffer;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Scheduler;
class SceneTargets;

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
