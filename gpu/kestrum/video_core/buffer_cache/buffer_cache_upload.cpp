// Uploads: CPU-modified guest pages copied through staging memory into the
// arena before the GPU reads them.

#include <memory>

#include "common/singleton.h"
#include "core/memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/write_twins.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "zov_stats.h"
#include "zov_toggles.h"

namespace VideoCore {

namespace {

// One byte short of 1 MiB, so an upload of exactly 0x10'0000 bytes is no longer small and goes out
// in batches.
constexpr u64 kSmallUpload = 0xF'FFFF;
constexpr u64 kBatchBytes = 0x10'0000;
constexpr u64 kParallelUpload = 0x20'0000;

using Copies = boost::container::small_vector<vk::BufferCopy, 4>;

// One copy from the guest address source to a host pointer inside staging memory. It holds its own
// values because the copies list it is made from is later rewritten to buffer offsets.
struct HostCopy {
    u64 source;
    u8* destination;
    u64 size;
};
using Batch = boost::container::small_vector<HostCopy, 8>;

// Rebuilds the upload list around twins: bytes the game kept stay with the
// pending GPU write; bytes it changed are uploaded and stop being GPU data.
void ApplyTwins(Copies& copies, u64& total, RangeSet& gpu_modified_ranges) {
    // Held over both the walk and the erasing, so that no other holder of the lock can alter the
    // twins between the two.
    std::scoped_lock lock{twins_mutex};
    if (twins.empty()) {
        return;
    }
    Copies rebuilt;
    // Changed runs are gathered here and erased after the walk, so that the twins stay as they are
    // while ForEachTwinRun goes through them.
    std::vector<std::pair<u64, u64>> changed;
    u64 running = 0;
    for (const vk::BufferCopy& copy : copies) {
        ForEachTwinRun(copy.dstOffset, copy.dstOffset + copy.size,
                       [&](u64 start, u64 end, TwinRun kind) {
                           if (kind == TwinRun::Unchanged) {
                               twin_kept_bytes += end - start;
                               return;
                           }
                           if (kind == TwinRun::Changed) {
                               twin_guest_bytes += end - start;
                               gpu_modified_ranges.Subtract(start, end - start);
                               changed.emplace_back(start, end);
                           }
                           // Source offsets are packed anew as runs drop out. A copy of 0x3000
                           // bytes whose middle 0x1000 is unchanged becomes {0, start, 0x1000} and
                           // {0x1000, start + 0x2000, 0x1000}, and total falls to 0x2000.
                           rebuilt.push_back({running, start, end - start});
                           running += end - start;
                       });
    }
    for (const auto& [start, end] : changed) {
        EraseTwins(start, end);
    }
    copies = std::move(rebuilt);
    total = running;
}

} // namespace

// With the flag set, which the caller does when the DeferredUploads toggle is disabled, the bytes
// are copied before SynchronizeMemory goes on. That is spread over threads only from 2 MiB and two
// entries up, since a single entry is not split. With the flag clear, an upload that passes either
// size limit is batched.
BufferCache::UploadWay BufferCache::ChooseUploadWay(u64 total, std::size_t entries,
                                                    bool deferred_uploads) {
    if (deferred_uploads) {
        return total >= kParallelUpload && entries >= 2 ? UploadWay::Parallel : UploadWay::Serial;
    }
    return total <= kMaxRingStaging && total <= kSmallUpload ? UploadWay::Small
                                                              : UploadWay::Batched;
}

// Groups whole copies, in order, until a group reaches 1 MiB; a copy is never split, so a group
// can be larger. Sizes 0x80000, 0x90000 and 0x1000 give {2, 1}. The counts add up to the number of
// copies, which the caller's running index relies on.
std::vector<u32> BufferCache::BatchSizes(std::span<const vk::BufferCopy> copies) {
    std::vector<u32> sizes;
    u32 count = 0;
    u64 bytes = 0;
    for (const vk::BufferCopy& copy : copies) {
        ++count;
        bytes += copy.size;
        if (bytes >= kBatchBytes) {
            sizes.push_back(count);
            count = 0;
            bytes = 0;
        }
    }
    if (count != 0) {
        sizes.push_back(count);
    }
    return sizes;
}

bool BufferCache::SynchronizeMemory(const Buffer* arena, VAddr device_addr, u32 size,
                                    bool is_written, bool is_texel_buffer) {
    // Until the last loop of the second callback, srcOffset counts from the start of this upload
    // and dstOffset holds a guest address, not an arena offset.
    Copies copies;
    u64 total = 0;
    Vulkan::StagingBufferRef staging{};
    if (size > 0) {
        // The first callback only lists runs, because staging can be requested only when the walk
        // has given the full size. The second one does the copying.
        memory_tracker->ForEachUploadRange(
            device_addr, size, is_written,
            [&](VAddr address, u64 length) {
                copies.push_back({total, address, length});
                total += length;
            },
            [&] {
                if (TwinsEnabled() && !copies.empty()) {
                    ApplyTwins(copies, total, gpu_modified_ranges);
                }
                // ApplyTwins may have removed every run. Then staging.buffer stays null and no GPU
                // copy is recorded below.
                if (copies.empty()) {
                    return;
                }
                ZovStats::buffer_upload_bytes += total;
                staging = staging_pool.Request(total, MemoryType::HostUncached, 0);
                const UploadWay way =
                    ChooseUploadWay(total, copies.size(),
                                    ZovToggle::Disabled(ZovToggle::DeferredUploads));
                if (way == UploadWay::Small) {
                    for (const vk::BufferCopy& copy : copies) {
                        SmallGuestCopy(copy.dstOffset, staging.mapped + copy.srcOffset,
                                       copy.size, staging.buffer);
                    }
                } else if (way == UploadWay::Serial || way == UploadWay::Parallel) {
                    const auto run = [&](u64 i) {
                        memory->CopySparseMemory(copies[i].dstOffset,
                                                 staging.mapped + copies[i].srcOffset,
                                                 copies[i].size);
                    };
                    if (way == UploadWay::Parallel) {
                        ZovCopy::ParallelFor(copies.size(), run);
                    } else {
                        for (u64 i = 0; i < copies.size(); ++i) {
                            run(i);
                        }
                    }
                    staging.buffer->Flush(staging.offset, total);
                } else {
                    auto batch = std::make_shared<Batch>();
                    const auto dispatch = [&] {
                        // The job shares ownership of the batch and holds staging by value, as it
                        // may outlive this call. Batches may finish in any order, so each flushes
                        // the whole staging range after its own copies.
                        ZovCopy::Async([batch, staging, memory = memory] {
                            for (const HostCopy& copy : *batch) {
                                memory->CopySparseMemory(copy.source, copy.destination, copy.size);
                            }
                            staging.buffer->Flush(staging.offset, staging.size);
                        });
                        for (const HostCopy& copy : *batch) {
                            if (copy.size > 0) {
                                scheduler.NoteHostCopySource(copy.source, copy.size);
                            }
                        }
                    };
                    std::size_t next = 0;
                    for (const u32 count : BatchSizes(std::span{copies.data(), copies.size()})) {
                        for (u32 i = 0; i < count; ++i, ++next) {
                            const vk::BufferCopy& copy = copies[next];
                            batch->push_back({copy.dstOffset, staging.mapped + copy.srcOffset,
                                              copy.size});
                        }
                        dispatch();
                        // A fresh list, because the job just dispatched may still be reading the
                        // old one.
                        batch = std::make_shared<Batch>();
                    }
                }
                // The guest addresses are no longer needed, so both offsets become buffer offsets.
                // With staging.offset 0x4000 and an arena at 0x1000'0000, {0x1000, 0x1000'3000}
                // turns into {0x5000, 0x3000}.
                for (vk::BufferCopy& copy : copies) {
                    copy.srcOffset += staging.offset;
                    copy.dstOffset -= arena->cpu_addr;
                }
            });
    }
    if (staging.buffer != nullptr) {
        // Comes after the walk has returned, so the region locks of a written range are already
        // released.
        runtime.CopyBuffer(staging.buffer, arena, std::span{copies.data(), copies.size()});
    }
    return is_texel_buffer && !is_written &&
           SynchronizeMemoryFromImage(arena, device_addr, size);
}

void BufferCache::RunGuestCopy(const ZovCopy::Item& item) {
    auto* cache = static_cast<BufferCache*>(item.context);
    u8* destination = reinterpret_cast<u8*>(item.destination);
    cache->memory->CopySparseMemory(item.source, destination, item.size);
    const auto* staging = reinterpret_cast<const Buffer*>(item.extra);
    // The flush offset is the distance from the start of the mapping, so it can be worked out only
    // for a buffer that has one.
    if (!staging->mapped_data.empty()) {
        staging->Flush(static_cast<u64>(destination - staging->mapped_data.data()), item.size);
    }
}

void BufferCache::SmallGuestCopyDeferred(const ZovCopy::Item& item) {
    if (ZovToggle::Disabled(ZovToggle::PoolSmallCopies)) {
        ZovCopy::QueueCopy(item);
    } else {
        // The item is captured by value because the reference may be gone by the time the recorded
        // copy runs.
        scheduler.RecordHostCopy([item] { item.run(item); });
    }
    if (item.size > 0) {
        scheduler.NoteHostCopySource(item.source, item.size);
    }
}

void BufferCache::SynchronizeDmaBuffers() {
    // A resident interval may run across arenas: each piece goes to its own
    // arena, and a piece stays under 4 GiB for the u32 size.
    const u64 entry_shift = IsDense() ? kWindowBits - block_shift : blocks_per_arena_page_shift;
    const std::vector<Backing> resident = resident_ranges.Items();
    for (const Backing& range : resident) {
        for (u64 block = range.start; block < range.end;) {
            // Cuts at the next entry boundary: with entry_shift 4, block 5 ends at ((5 >> 4) + 1)
            // << 4 = 16, or earlier if the interval does.
            const u64 end = std::min(range.end, ((block >> entry_shift) + 1) << entry_shift);
            // Caps a piece at 2 GiB. A full 4 GiB would become 0 in the u32 size and be skipped.
            const u64 piece_end = std::min(end, block + ((u64{1} << 31) >> block_shift));
            SynchronizeMemory(address_space[block >> entry_shift], block << block_shift,
                              static_cast<u32>((piece_end - block) << block_shift), false, false);
            block = piece_end;
        }
    }
}

} // namespace VideoCore
