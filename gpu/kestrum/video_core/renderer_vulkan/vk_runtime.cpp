/*
 * Records buffer copies, fills and inline updates, and works out when they must wait for earlier
 * accesses. A transfer closes the render pass, checks its byte ranges against the tracker, flushes
 * the pending barrier on a conflict, records its command and then notes its own ranges through
 * AccessBuffer. That order matters, because a flush empties the tracker and would forget ranges
 * noted before it. A memo in front of the tracker skips ranges already inserted in the current
 * epoch, and FlushBarriers ends the epoch by sending the gathered source masks together with the
 * queued image barriers.
 */
#include "video_core/renderer_vulkan/vk_runtime.h"

#include <algorithm>
#include <cstdlib>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/blit_helper.h"
#include "zov_toggles.h"

namespace Vulkan {

namespace {

constexpr vk::PipelineStageFlags2 StageCopy = vk::PipelineStageFlagBits2::eCopy;
// Fills count as clears in the Vulkan specification but as copies in the
// synchronization validation: the barrier must wait for both stages.
constexpr vk::PipelineStageFlags2 StageFill =
    vk::PipelineStageFlagBits2::eClear | vk::PipelineStageFlagBits2::eCopy;
constexpr vk::AccessFlags2 TransferRead = vk::AccessFlagBits2::eTransferRead;
constexpr vk::AccessFlags2 TransferWrite = vk::AccessFlagBits2::eTransferWrite;

// Widens a read to whole 4 KiB pages: bytes 0x1234 to 0x1300 are tracked as 0x1000 to 0x1FFF. A
// later write elsewhere in that page then flushes without need, but no real conflict is missed.
constexpr u64 ReadPageMask = 0xFFF;
// The tags make a read and a write of the same range hash from different inputs, so they tend not
// to evict each other from the memo.
constexpr u64 WriteTag = 0x4000000000000000ULL;
constexpr u64 ReadTag = 0x2000000000000000ULL;

// The environment is read once, on the first call; changing the variable later has no effect.
bool DirectImageBarriers() {
    static const bool direct = [] {
        const char* value = std::getenv("ZOV_DIRECT_IMAGE_BARRIERS");
        return value != nullptr && value[0] == '1';
    }();
    return direct;
}

// The final mask keeps the low nine bits for 512 slots, so MemoSlots must stay a power of two. Two
// ranges may share a slot, since NoteRange compares the full range before it trusts an entry.
u32 MemoSlot(const AddressRange& range, Access access) {
    u64 x = range.range_start * 0x9E3779B97F4A7C15ULL;
    x ^= range.resource ^ (range.range_end << 13) ^ (access == Access::Write ? WriteTag : ReadTag);
    x ^= x >> 31;
    const u64 y = x * 0xFF51AFD7ED558CCDULL;
    return static_cast<u32>((y ^ (y >> 29)) & (Runtime::MemoSlots - 1));
}

void RecordBarrier(vk::CommandBuffer cmdbuf, const vk::MemoryBarrier2* memory_barrier,
                   std::span<const vk::ImageMemoryBarrier2> image_barriers) {
    const vk::DependencyInfo dependency{
        {},
        memory_barrier != nullptr ? 1u : 0u,
        memory_barrier,
        0,
        nullptr,
        static_cast<u32>(image_barriers.size()),
        image_barriers.data(),
    };
    cmdbuf.pipelineBarrier2(dependency);
}

} // namespace

// The destination side of the memory barrier is fixed here to all later commands and accesses.
// Only the source masks change afterwards, and an empty source stage means that no buffer access
// is pending.
Runtime::Runtime(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_}, staging_pool{instance_, scheduler_},
      memory_barrier{{}, {}, vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite} {
    blit_helper = std::make_unique<VideoCore::BlitHelper>(instance, scheduler);
}

// Defined here because destroying blit_helper needs the complete BlitHelper type, which the header
// only declares.
Runtime::~Runtime() = default;

void Runtime::TickFrame() {
    staging_pool.TickFrame();
}

// A write must wait for earlier reads as well as earlier writes; otherwise it could change bytes
// that a previous command is still reading.
bool Runtime::WriteConflicts(const AddressRange& range) const {
    return barrier_tracker.FindRange(range, Access::Write) ||
           barrier_tracker.FindRange(range, Access::Read);
}

bool Runtime::ReadConflicts(const AddressRange& range) const {
    return barrier_tracker.FindRange(range, Access::Write);
}

void Runtime::CopyBuffer(const VideoCore::Buffer* src, const VideoCore::Buffer* dst,
                         std::span<const vk::BufferCopy> copies) {
    // Vulkan does not allow transfer commands inside a render pass.
    scheduler.EndRendering();
    // Zero-byte regions are invalid Vulkan usage and touch nothing: leave them out.
    boost::container::small_vector<vk::BufferCopy, 8> nonempty;
    if (std::ranges::any_of(copies, [](const vk::BufferCopy& copy) { return copy.size == 0; })) {
        for (const vk::BufferCopy& copy : copies) {
            if (copy.size != 0) {
                nonempty.push_back(copy);
            }
        }
        copies = {nonempty.data(), nonempty.size()};
    }
    if (copies.empty()) {
        return;
    }
    const u64 src_id = Identity(src);
    const u64 dst_id = Identity(dst);
    // From five regions on, one bounding range per buffer replaces the range of each region. Five
    // 16-byte copies at 0, 256, 512, 768 and 1024 are tracked as 0 to 1039, with one conflict
    // check per buffer instead of five. Touching a gap can cost an extra barrier but cannot hide a
    // conflict.
    const bool bounded = copies.size() >= 5;
    // The bounds start inverted, so the first region's start and end replace them.
    AddressRange src_bound{src_id, ~u64{0}, 0};
    AddressRange dst_bound{dst_id, ~u64{0}, 0};
    bool needs_flush = false;
    for (const vk::BufferCopy& copy : copies) {
        const AddressRange src_range{src_id, copy.srcOffset, copy.srcOffset + copy.size - 1};
        const AddressRange dst_range{dst_id, copy.dstOffset, copy.dstOffset + copy.size - 1};
        if (bounded) {
            src_bound.range_start = std::min(src_bound.range_start, src_range.range_start);
            src_bound.range_end = std::max(src_bound.range_end, src_range.range_end);
            dst_bound.range_start = std::min(dst_bound.range_start, dst_range.range_start);
            dst_bound.range_end = std::max(dst_bound.range_end, dst_range.range_end);
        } else {
            needs_flush |= ReadConflicts(src_range);
            needs_flush |= WriteConflicts(dst_range);
        }
    }
    if (bounded) {
        needs_flush = ReadConflicts(src_bound) || WriteConflicts(dst_bound);
    }
    if (needs_flush) {
        FlushBarriers();
    }
    const std::span<const vk::BufferCopy> regions = scheduler.RecordData(copies);
    scheduler.RecordCrumb(PassCrumb("runtime CopyBuffer"),
                          [src = src->Handle(), dst = dst->Handle(), regions](vk::CommandBuffer cmd) {
                              cmd.copyBuffer(src, dst, static_cast<u32>(regions.size()),
                                             regions.data());
                          });
    if (bounded) {
        const u64 src_size = src_bound.range_end - src_bound.range_start + 1;
        const u64 dst_size = dst_bound.range_end - dst_bound.range_start + 1;
        AccessBuffer(src, src_bound.range_start, src_size, StageCopy, TransferRead);
        AccessBuffer(dst, dst_bound.range_start, dst_size, StageCopy, TransferWrite);
        return;
    }
    for (const vk::BufferCopy& copy : copies) {
        AccessBuffer(src, copy.srcOffset, copy.size, StageCopy, TransferRead);
        AccessBuffer(dst, copy.dstOffset, copy.size, StageCopy, TransferWrite);
    }
}

void Runtime::FillBuffer(const VideoCore::Buffer* dst, u64 offset, u64 size, u32 value) {
    scheduler.EndRendering();
    // A zero-byte fill (guest DMA can ask for one) is invalid Vulkan usage.
    if (size == 0) {
        return;
    }
    // The inclusive end is computed from size, so size has to be a real byte count and not
    // VK_WHOLE_SIZE.
    if (WriteConflicts({Identity(dst), offset, offset + size - 1})) {
        FlushBarriers();
    }
    scheduler.RecordCrumb(PassCrumb("runtime FillBuffer"),
                          [handle = dst->Handle(), offset, size, value](vk::CommandBuffer cmd) {
                              cmd.fillBuffer(handle, offset, size, value);
                          });
    AccessBuffer(dst, offset, size, StageFill, TransferWrite);
}

void Runtime::UpdateBuffer(const VideoCore::Buffer* dst, u64 offset, std::span<const u8> data) {
    if (data.empty()) {
        return;
    }
    ASSERT_MSG(offset % 4 == 0 && data.size() % 4 == 0,
               "UpdateBuffer offset {:#x} and size {:#x} must be multiples of 4", offset,
               data.size());
    scheduler.EndRendering();
    if (WriteConflicts({Identity(dst), offset, offset + data.size() - 1})) {
        FlushBarriers();
    }
    // The pieces do not overlap, so no barrier is needed between them. 70000 bytes are recorded as
    // 32768, 32768 and 4464, and the whole range is noted once after the loop.
    for (u64 start = 0; start < data.size(); start += UpdatePiece) {
        const u64 length = std::min<u64>(UpdatePiece, data.size() - start);
        // Copied into the chunk when recording is deferred, the caller's bytes otherwise.
        const std::span<const u8> bytes = scheduler.RecordData(data.subspan(start, length));
        scheduler.RecordCrumb(
            PassCrumb("runtime UpdateBuffer"),
            [handle = dst->Handle(), piece_offset = offset + start, bytes](vk::CommandBuffer cmd) {
                cmd.updateBuffer(handle, piece_offset, bytes.size(), bytes.data());
            });
    }
    AccessBuffer(dst, offset, data.size(), StageCopy, TransferWrite);
}

void Runtime::AccessBuffer(const VideoCore::Buffer* handle, u64 offset, u64 size,
                           vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access) {
    // A zero-byte access has no inclusive range (its end would fall below its start).
    if (size == 0) {
        return;
    }
    AddressRange range{Identity(handle), offset, offset + size - 1};
    const bool writes = static_cast<bool>(src_access & WRITE_MASK);
    if (writes) {
        NoteRange(range, Access::Write);
    } else if (!ZovToggle::Disabled(ZovToggle::CoarseReadTracking)) {
        // Neighbouring reads merge into few tracker ranges.
        range.range_start &= ~ReadPageMask;
        range.range_end |= ReadPageMask;
    }
    // An access that both reads and writes is noted under both kinds, with its exact range,
    // because only pure reads are widened.
    if (src_access & READ_MASK) {
        NoteRange(range, Access::Read);
    }
    memory_barrier.srcStageMask |= src_stage;
    // Reads add their stage but no access bits: a later write only has to wait for them to finish,
    // as they leave nothing to make available.
    memory_barrier.srcAccessMask |= src_access & WRITE_MASK;
}

void Runtime::NoteRange(const AddressRange& range, Access access) {
    if (ZovToggle::Disabled(ZovToggle::AccessMemo)) {
        barrier_tracker.InsertRange(range, access);
        return;
    }
    // A slot counts only if its epoch is the current one, because the tracker has been cleared
    // since any older entry. Slots start with epoch 0 and access_epoch starts at 1, so an
    // untouched slot does not match. Overwriting another range's slot costs at most a repeated
    // insert.
    AccessMemo& memo = access_memo[MemoSlot(range, access)];
    const u32 kind = static_cast<u32>(access);
    if (memo.epoch == access_epoch && memo.resource == range.resource &&
        memo.start == range.range_start && memo.end == range.range_end && memo.access == kind) {
        return;
    }
    barrier_tracker.InsertRange(range, access);
    memo = {range.resource, range.range_start, range.range_end, access_epoch, kind};
}

bool Runtime::IsBufferAccessed(const VideoCore::Buffer* handle, u64 offset, u64 size,
                               bool check_read_access) const {
    if (size == 0) {
        return false;
    }
    const AddressRange range{Identity(handle), offset, offset + size - 1};
    return barrier_tracker.FindRange(range, Access::Write) ||
           (check_read_access && barrier_tracker.FindRange(range, Access::Read));
}

void Runtime::FlushBarriers() {
    // Runs before the pending state is examined, so barriers the hook queues still go out with
    // this flush.
    BeforeImageAccess();
    const bool has_memory = memory_barrier.srcStageMask != vk::PipelineStageFlags2{};
    // With nothing pending the epoch stays the same and the memo remains valid.
    if (!has_memory && image_barriers.empty()) {
        return;
    }
    scheduler.EndRendering();
    if (DirectImageBarriers() && !image_barriers.empty()) {
        RecordBarrier(scheduler.CommandBuffer(), has_memory ? &memory_barrier : nullptr,
                      {image_barriers.data(), image_barriers.size()});
    } else {
        const std::span<const vk::ImageMemoryBarrier2> images = scheduler.RecordData(
            std::span<const vk::ImageMemoryBarrier2>{image_barriers.data(), image_barriers.size()});
        // The barrier is captured by value because the recorded function may run after the masks
        // below have been reset.
        scheduler.Record([barrier = memory_barrier, has_memory, images](vk::CommandBuffer cmd) {
            RecordBarrier(cmd, has_memory ? &barrier : nullptr, images);
        });
    }
    image_barriers.clear();
    memory_barrier.srcStageMask = {};
    memory_barrier.srcAccessMask = {};
    barrier_tracker.Clear();
    // Moving the epoch on invalidates all memo slots at once. It has to accompany the tracker's
    // Clear, or NoteRange would skip ranges that the tracker no longer holds.
    ++access_epoch;
}

} // namespace Vulkan
