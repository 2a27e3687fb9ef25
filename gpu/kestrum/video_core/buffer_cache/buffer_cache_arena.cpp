// Arenas and residency: which buffer mirrors a guest block, which device
// memory backs it, and the BDA page table entry of every resident block.

#include <system_error>
#include <thread>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "zov_sections.h"
#include "zov_stats.h"

namespace VideoCore {

namespace {

// A request's blocks had memory at a residency generation; per thread.
struct ResidencyMemo {
    // The defaults describe an empty range, first above last, so an unused slot cannot match a
    // request.
    u64 first = ~u64{0};
    u64 last = 0;
    u64 generation = 0;
    bool resident = false;
    bool in_place = false;
};
// Direct-mapped by the low eight bits of the first block: blocks 0x105 and 0x205 both use slot 5
// and replace one another there.
thread_local std::array<ResidencyMemo, 256> resident_memo{};

} // namespace

// A dense arena is one buffer in one allocation, so the smaller of the two device limits applies.
u64 BufferCache::MaxArenaSize() const {
    const auto chain = instance.GetPhysicalDevice()
                           .getProperties2<vk::PhysicalDeviceProperties2,
                                           vk::PhysicalDeviceMaintenance4Properties>();
    return std::min<u64>(chain.get<vk::PhysicalDeviceMaintenance4Properties>().maxBufferSize,
                         instance.MaxMemoryAllocationSize());
}

// Keeps one entry per arena, so a submission describes each buffer once. The reference points into
// pending_binds and is invalid once another arena's entry is appended.
BufferCache::ArenaBinds& BufferCache::BindsForArena(const Buffer* arena) {
    for (ArenaBinds& entry : pending_binds) {
        if (entry.arena == arena) {
            return entry;
        }
    }
    return pending_binds.emplace_back(ArenaBinds{arena, {}});
}

const Buffer* BufferCache::GetArena(u64 first_block, u64 last_block) {
    return IsDense() ? GetDenseArena(first_block, last_block)
                     : GetSparseArena(first_block, last_block);
}

// Both block numbers are inclusive. Returns the arena already covering them, creates one for
// untouched pages, or builds a larger one when the two pages disagree.
const Buffer* BufferCache::GetSparseArena(u64 first_block, u64 last_block) {
    const u64 first_page = first_block >> blocks_per_arena_page_shift;
    const u64 last_page = last_block >> blocks_per_arena_page_shift;
    // The subtraction is unsigned, so a last page below the first wraps round and stops here too.
    ASSERT_MSG(last_page - first_page < 2,
               "Buffer request cannot span more than two VA arena pages");
    const Buffer* first_arena = address_space[first_page];
    const Buffer* last_arena = address_space[last_page];
    // The null test matters: two pages without an arena would also compare equal.
    if (first_arena != nullptr && first_arena == last_arena) {
        return first_arena;
    }
    constexpr u64 kPage = u64{1} << kArenaPageBits;
    if (first_arena == nullptr && last_arena == nullptr) {
        const u64 start = first_page << kArenaPageBits;
        const u64 size = (last_page - first_page + 1) * kPage;
        const Buffer* arena = arenas.emplace_back(sparse_device->CreateArena(start, size)).get();
        address_space[first_page] = arena;
        address_space[last_page] = arena;
        return arena;
    }
    LOG_WARNING("Render", "Migrating arena");
    // From here the two pages differ and at least one has an arena. The pages are neighbours, so
    // the two extents touch and their sizes add up: an arena over pages 2-3 and an empty page 4
    // give 12 GiB starting at page 2.
    const u64 start = first_arena != nullptr ? first_arena->cpu_addr : first_page << kArenaPageBits;
    const u64 first_size = first_arena != nullptr ? first_arena->size_bytes : kPage;
    const u64 last_size = last_arena != nullptr ? last_arena->size_bytes : kPage;
    const Buffer* merged =
        arenas.emplace_back(sparse_device->CreateArena(start, first_size + last_size)).get();
    ArenaBinds& binds = BindsForArena(merged);
    const u64 merged_first = start >> block_shift;
    const u64 merged_end = (start + first_size + last_size) >> block_shift;
    // Contents move without a copy: the same device memory is bound into the merged buffer.
    // Backing counts in blocks, binds in bytes. With 64 KiB blocks and merged_first 0x20000, a
    // piece over blocks 0x20010 to 0x20014 binds 0x40000 bytes at offset 0x100000.
    resident_ranges.ForEachInRange(merged_first, merged_end, [&](const Backing& piece) {
        binds.binds.push_back(vk::SparseMemoryBind{(piece.start - merged_first) << block_shift,
                                                   (piece.end - piece.start) << block_shift,
                                                   piece.memory, piece.offset << block_shift});
    });
    const u64 merged_first_page = start >> kArenaPageBits;
    // Every page of the old extent is redirected, not just the requested one, or later lookups
    // would still find the replaced arena.
    for (u64 i = 0; i < first_size / kPage; ++i) {
        address_space[merged_first_page + i] = merged;
    }
    const u64 last_start_page = last_arena != nullptr ? last_arena->cpu_addr >> kArenaPageBits
                                                      : last_page;
    for (u64 i = 0; i < last_size / kPage; ++i) {
        address_space[last_start_page + i] = merged;
    }
    return merged;
}

// Like the sparse lookup, but in 64 MiB windows and with no limit on how many a request spans.
// Merging here copies contents, because each dense arena has memory of its own.
const Buffer* BufferCache::GetDenseArena(u64 first_block, u64 last_block) {
    // With 64 KiB blocks the shift is 10, or 1024 blocks per window, so block 0x1234 lies in
    // window 4.
    const u64 window_shift = kWindowBits - block_shift;
    u64 first_window = first_block >> window_shift;
    u64 last_window = last_block >> window_shift;
    const Buffer* only = address_space[first_window];
    bool same = only != nullptr;
    // The windows in between are checked too, since equal ends alone would not show that one arena
    // covers the whole request.
    for (u64 w = first_window; w <= last_window && same; ++w) {
        same = address_space[w] == only;
    }
    if (same) {
        return only;
    }
    // The merged arena covers every arena the request touches.
    std::vector<const Buffer*> replaced;
    // last_window may grow during the loop. If windows 5-6 are requested and an arena covers 3-5,
    // the result is windows 3-6, or 256 MiB.
    for (u64 w = first_window; w <= last_window; ++w) {
        const Buffer* arena = address_space[w];
        // An arena occupies consecutive windows, so comparing with the last one collected is
        // enough to list it once.
        if (arena != nullptr && (replaced.empty() || replaced.back() != arena)) {
            replaced.push_back(arena);
            first_window = std::min(first_window, arena->cpu_addr >> kWindowBits);
            last_window =
                std::max(last_window, (arena->cpu_addr + arena->size_bytes - 1) >> kWindowBits);
        }
    }
    const u64 start = first_window << kWindowBits;
    const u64 size = (last_window - first_window + 1) << kWindowBits;
    ASSERT_MSG(size <= MaxArenaSize(),
               "Guest memory arena of {:#x} bytes at {:#x} exceeds the device's buffer limit",
               size, start);
    const Buffer* arena =
        arenas
            .emplace_back(std::make_unique<Buffer>(instance, start, size, MemoryType::DeviceLocal))
            .get();
    for (u64 w = first_window; w <= last_window; ++w) {
        address_space[w] = arena;
    }
    // A new arena has no resident blocks recorded yet; EnsureResident finds the gaps and fills in
    // its page table entries.
    if (replaced.empty()) {
        return arena;
    }
    LOG_WARNING("Render", "Migrating arena");
    for (const Buffer* old : replaced) {
        // The old bytes are copied on the GPU because they may include GPU writes that guest
        // memory does not have yet.
        const vk::BufferCopy copy{0, old->cpu_addr - start, old->size_bytes};
        runtime.CopyBuffer(old, arena, std::span{&copy, 1});
    }
    // Must happen here: the old arenas' blocks already count as resident, so EnsureResident might
    // see no gap and leave page table entries pointing at the old buffers.
    ResideWholeArena(arena);
    // Recorded work may still use the old arenas: release them once the GPU is past it.
    for (const Buffer* old : replaced) {
        const auto it = std::find_if(arenas.begin(), arenas.end(),
                                     [old](const auto& owned) { return owned.get() == old; });
        // The shared_ptr keeps the lambda copyable, which a captured unique_ptr would not. Erasing
        // then drops the emptied slot; the search is repeated per arena because erasing
        // invalidates deque iterators.
        scheduler.DeferOperation([owned = std::shared_ptr<Buffer>(std::move(*it))] {});
        arenas.erase(it);
    }
    return arena;
}

void BufferCache::ResideWholeArena(const Buffer* arena) {
    // The allocator may place the arena inside a larger memory block, so the offset is recorded
    // along with the handle.
    VmaAllocationInfo info{};
    vmaGetAllocationInfo(arena->buffer.allocator, arena->buffer.allocation, &info);
    const u64 first = arena->cpu_addr >> block_shift;
    const u64 end = (arena->cpu_addr + arena->size_bytes) >> block_shift;
    resident_ranges.Add(Backing{{first, end}, info.deviceMemory, info.offset >> block_shift});
    const ResidentBind run{first, end, info.deviceMemory, info.offset};
    WritePageTable(std::span{&run, 1}, arena);
}

// The table holds one 8-byte device address per block, indexed by guest block number: block 0x400
// has its entry at byte 0x2000. Runs are packed back to back in staging and scattered by one copy
// each.
void BufferCache::WritePageTable(std::span<const ResidentBind> runs, const Buffer* arena) {
    u64 entries = 0;
    for (const ResidentBind& run : runs) {
        entries += run.end - run.start;
    }
    const Vulkan::StagingBufferRef staging =
        staging_pool.Request(entries * 8, MemoryType::HostUncached, 0);
    boost::container::small_vector<vk::BufferCopy, 4> copies;
    u64* out = reinterpret_cast<u64*>(staging.mapped);
    u64 written = 0;
    for (const ResidentBind& run : runs) {
        const u64 base =
            arena->BufferDeviceAddress() + ((run.start << block_shift) - arena->cpu_addr);
        // Uses written before the inner loop advances it, so it is this run's first entry. After a
        // run of three blocks, the next one reads from staging byte 24.
        copies.push_back({staging.offset + written * 8, run.start * 8, (run.end - run.start) * 8});
        for (u64 k = 0; k < run.end - run.start; ++k) {
            out[written++] = base + k * block_size;
        }
    }
    staging.buffer->Flush(staging.offset, entries * 8);
    runtime.CopyBuffer(staging.buffer, bda_pagetable_buffer.get(),
                       std::span{copies.data(), copies.size()});
}

// last_block is inclusive. Allocates memory for the missing blocks, queues their binds and writes
// their page table entries; blocks that already have memory are left alone in the sparse path.
void BufferCache::EnsureResident(const Buffer* arena, u64 first_block, u64 last_block,
                                 bool in_place) {
    const ZovSections::Scope section{ZovSections::EnsureResident};
    ResidencyMemo& memo = resident_memo[first_block & 0xFF];
    const u64 generation = ResidencyGeneration();
    // Needs the exact same range and an unchanged generation; a smaller range inside a remembered
    // one still goes through the gap search.
    if (memo.first == first_block && memo.last == last_block && memo.generation == generation) {
        return;
    }
    boost::container::small_vector<std::pair<u64, u64>, 4> gaps;
    resident_ranges.ForEachGap(first_block, last_block + 1,
                               [&](u64 start, u64 end) { gaps.emplace_back(start, end); });
    if (gaps.empty()) {
        // Remembered only when nothing was missing. A call that adds memory leaves the memo alone,
        // and the next identical call fills it.
        memo = {first_block, last_block, generation, false, in_place};
        return;
    }
    ZovStats::Timer timer{ZovStats::t_resident};
    if (IsDense()) {
        ResideWholeArena(arena);
        return;
    }
    u64 missing = 0;
    for (const auto& [start, end] : gaps) {
        missing += end - start;
    }
    // One allocation serves all gaps and is carved up in order. With 64 KiB blocks, gaps 4-6 and
    // 9-10 (ends exclusive) need 0x30000 bytes; the second run starts 0x20000 into them.
    const auto [memory_handle, memory_offset] = AllocateResidency(missing << block_shift);
    boost::container::small_vector<ResidentBind, 4> runs;
    u64 taken = memory_offset;
    for (const auto& [start, end] : gaps) {
        runs.push_back({start, end, memory_handle, taken});
        taken += (end - start) << block_shift;
    }
    ArenaBinds& binds = BindsForArena(arena);
    for (const ResidentBind& run : runs) {
        // The shift loses nothing: chunks are filled from offset 0 in whole blocks, so the byte
        // offset is a block multiple.
        resident_ranges.Add(Backing{{run.start, run.end}, run.memory, run.offset >> block_shift});
        binds.binds.push_back(vk::SparseMemoryBind{(run.start << block_shift) - arena->cpu_addr,
                                                   (run.end - run.start) << block_shift,
                                                   run.memory, run.offset});
    }
    WritePageTable(std::span{runs.data(), runs.size()}, arena);
}

// Also runs on the spare-chunk thread, so it must not touch the residency fields that
// AllocateResidency changes.
vk::DeviceMemory BufferCache::AllocateChunk(u64 size) {
    const vk::DeviceMemory chunk = sparse_device->Allocate(size, arena_memory_type_index);
    ZovStats::device_alloc_bytes += size;
    ZovStats::residency_alloc_bytes += size;
    return chunk;
}

// Hands out memory by advancing an offset in the current chunk. A request that does not fit starts
// a new chunk and leaves the old tail unused: 8 MiB with 60 of 64 MiB taken does so. The zero
// initial size makes the first request allocate.
std::pair<vk::DeviceMemory, u64> BufferCache::AllocateResidency(u64 bytes) {
    u64 offset = residency_used;
    if (offset + bytes > residency_size) {
        u64 size = kResidencyChunk;
        vk::DeviceMemory chunk;
        // An oversized request gets a chunk of exactly its size and leaves any spare for later.
        if (bytes > kResidencyChunk) {
            size = bytes;
            chunk = AllocateChunk(bytes);
        } else if (spare_residency.valid()) {
            // Waits if the thread is still allocating and rethrows its exception. It also makes
            // the future invalid, which allows another spare to be started below.
            chunk = spare_residency.get();
        } else {
            chunk = AllocateChunk(kResidencyChunk);
        }
        residency_memory = chunk;
        residency_size = size;
        residency_used = 0;
        residency_chunks[chunk] = ResidencyChunk{size, 0};
        offset = 0;
    }
    residency_used = offset + bytes;
    residency_chunks[residency_memory].used += bytes;
    // Once half the chunk is used, the next one is allocated in the background, so that a later
    // switch need not wait for the driver.
    if (!spare_residency.valid() && 2 * residency_used >= residency_size) {
        std::promise<vk::DeviceMemory> promise;
        spare_residency = promise.get_future();
        try {
            // The thread uses this, and a promise's future does not wait on destruction, so the
            // cache must outlive a pending allocation.
            std::thread{[this, promise = std::move(promise)]() mutable {
                try {
                    promise.set_value(AllocateChunk(kResidencyChunk));
                } catch (...) {
                    promise.set_exception(std::current_exception());
                }
            }}.detach();
        } catch (const std::system_error& error) {
            ASSERT_MSG(false, "Cannot start the residency allocation thread: {}", error.what());
        }
    }
    return {residency_memory, offset};
}

// Makes the submission wait on the memory semaphore for a tick that the sparse bind signals, so
// its GPU work starts after the memory is bound.
void BufferCache::SubmitPendingArenaBinds(Vulkan::SubmitInfo& info) {
    if (pending_binds.empty()) {
        return;
    }
    const u64 signal = memory_semaphore.NextTick();
    info.AddWait(memory_semaphore.Handle(), signal);
    // Shared ownership keeps the bind arrays alive and in place until the callback runs, since the
    // Vulkan structures point into them.
    auto batches = std::make_shared<std::vector<ArenaBinds>>(std::move(pending_binds));
    // A moved-from vector has unspecified contents; clearing makes it certain that the next batch
    // starts empty.
    pending_binds.clear();
    info.before_submit.push_back([this, batches, signal] {
        std::vector<vk::SparseBufferMemoryBindInfo> buffer_binds;
        buffer_binds.reserve(batches->size());
        for (const ArenaBinds& entry : *batches) {
            buffer_binds.push_back({entry.arena->Handle(), static_cast<u32>(entry.binds.size()),
                                    entry.binds.data()});
        }
        // Carries the tick value for the signal. It is chained by address, so it has to stay in
        // scope until BindSparse returns.
        const vk::TimelineSemaphoreSubmitInfo timeline{0, nullptr, 1, &signal};
        const vk::Semaphore semaphore = memory_semaphore.Handle();
        vk::BindSparseInfo bind_info{};
        bind_info.setBufferBinds(buffer_binds).setSignalSemaphores(semaphore).setPNext(&timeline);
        const vk::Result result = sparse_device->BindSparse(bind_info);
        // A failed bind never signals, and the submission would wait for ever.
        ASSERT_MSG(result == vk::Result::eSuccess, "Sparse bind failed: {}", vk::to_string(result));
    });
}

} // namespace VideoCore
