// Readbacks: GPU-written bytes downloaded into guest memory when the CPU
// touches them, and the CPU writes that call for them.

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <sys/syscall.h>
#include <unistd.h>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "runtime_memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/gpu_write_ticks.h"
#include "video_core/buffer_cache/write_twins.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "zov_stats.h"
#include "zov_toggles.h"
#include "zov_write_log.h"

namespace VideoCore {

namespace {

// Brings GPU-written bytes back to guest memory: ReadMemory routes a request to RunReadback, which
// picks a window, and DownloadMemory turns the window's GPU-modified runs into copies for
// DownloadCopies. The copies go through a dedicated readback queue when one is usable, otherwise
// through a staging buffer and a full scheduler finish, and both paths end in WriteBack. A CPU
// write to data the GPU is still producing can avoid the wait by taking a twin, which WriteBack
// later merges. gpu_modified_ranges holds the exact byte runs and the memory tracker the page
// state, so the two must be updated together.
constexpr u64 kReadbackWindow = 0x8'0000;
constexpr u64 kCopyAlign = 64;

// RunReadback sets both values on the thread that does the download, and DownloadCopies reads them
// there for its log line. The pointer refers to the request's own buffer, so it is good just while
// that readback runs.
thread_local const char* readback_requester = "";
thread_local bool readback_is_write = false;

// The CSV log ZOV_READBACK_LOG names; the file is truncated when opened.
struct ReadbackLog {
    std::FILE* file = nullptr;
    std::mutex mutex;
    std::chrono::steady_clock::time_point start;
};

ReadbackLog& Readbacks() {
    static ReadbackLog log;
    static std::once_flag opened;
    // The log is opened on first use. The file stays null when the variable is unset or empty or
    // the open fails, and callers test for that.
    std::call_once(opened, [] {
        const char* path = std::getenv("ZOV_READBACK_LOG");
        if (path == nullptr || path[0] == '\0') {
            return;
        }
        log.start = std::chrono::steady_clock::now();
        log.file = std::fopen(path, "w");
        if (log.file != nullptr) {
            std::fputs("t_s,requester,address,window_kb,downloaded_kb,copies,is_write,wait_ms,"
                       "ticks_since_write,write_done,readback_queue\n",
                       log.file);
            std::fflush(log.file);
        }
    });
    return log;
}

// Downloads on the readback queue, waiting only for the GPU write that made
// the data; devices without a second queue never use it.
class FastReadback {
public:
    explicit FastReadback(const Vulkan::Instance& instance)
        : device{instance.GetDevice()}, queue{instance.GetReadbackQueue()},
          allocator{instance.GetAllocator()} {
        // Without a readback queue the pool, command buffer and fence stay empty, so Usable must
        // be checked before Copy.
        if (!queue) {
            return;
        }
        // Copy resets its command buffer on its own, which Vulkan allows just for pools created
        // with this flag.
        pool = Vulkan::Check(device.createCommandPoolUnique(
            {vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
             instance.GetReadbackQueueFamilyIndex()}));
        cmdbuf = Vulkan::Check(device.allocateCommandBuffers(
                                   {*pool, vk::CommandBufferLevel::ePrimary, 1}))
                     .front();
        fence = Vulkan::Check(device.createFenceUnique({}));
    }
    // The VMA buffer has no owning handle and must be freed by hand; the pool and fence free
    // themselves.
    ~FastReadback() {
        Release();
    }
    FastReadback(const FastReadback&) = delete;
    FastReadback& operator=(const FastReadback&) = delete;

    bool Usable() const {
        return static_cast<bool>(queue);
    }

    // Copies from the arena into the readback buffer once the GPU reached
    // tick, then hands the mapped bytes to write_back. False when the caller
    // must take the staging path.
    template <typename F>
    bool Copy(const Buffer* arena, std::span<const vk::BufferCopy> copies, u64 total,
              vk::Semaphore master, u64 tick, F&& write_back) {
        // One command buffer, fence and buffer serve every call, so the lock is held until
        // write_back has finished reading the mapped bytes.
        std::scoped_lock lock{mutex};
        if (!Ensure(total)) {
            return false;
        }
        Vulkan::Check(cmdbuf.reset({}));
        Vulkan::Check(cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
        cmdbuf.copyBuffer(arena->Handle(), buffer, static_cast<u32>(copies.size()),
                          copies.data());
        // The fence shows that the copy has ended, but the host needs this barrier as well to see
        // the transfer's writes.
        const vk::MemoryBarrier2 barrier{
            vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
        Vulkan::Check(cmdbuf.end());
        // The semaphore is waited on at a tick value, so the copy cannot start before the GPU
        // write that carries that tick is complete.
        const vk::SemaphoreSubmitInfo wait{master, tick, vk::PipelineStageFlagBits2::eTransfer};
        const vk::CommandBufferSubmitInfo command{cmdbuf};
        const vk::SubmitInfo2 submit{{}, wait, command, {}};
        if (queue.submit2(submit, *fence) != vk::Result::eSuccess) {
            return false;
        }
        const bool waited =
            device.waitForFences(*fence, VK_TRUE, UINT64_MAX) == vk::Result::eSuccess;
        // A fence must be unsignaled when it is submitted again, so it is reset before any return
        // below.
        Vulkan::Check(device.resetFences(*fence));
        if (!waited || mapped == nullptr) {
            return false;
        }
        // Host-cached memory may not be coherent; without this the CPU could read old bytes from
        // its cache.
        vmaInvalidateAllocation(allocator, allocation, 0, VK_WHOLE_SIZE);
        write_back(mapped);
        return true;
    }

private:
    bool Ensure(u64 size) {
        if (capacity >= size) {
            return true;
        }
        // The old contents need not be kept, because each Copy fills the buffer anew.
        Release();
        // Sizes up to 512 KiB get 1 MiB, and larger ones round up to a power of two: 1.5 MiB gets
        // 2 MiB. This keeps slowly growing requests from reallocating each time.
        const u64 want = size <= (512 << 10) ? u64{1} << 20 : std::bit_ceil(size);
        const VkBufferCreateInfo buffer_info =
            vk::BufferCreateInfo{{}, want, vk::BufferUsageFlagBits::eTransferDst};
        VmaAllocationCreateInfo alloc_info{};
        alloc_info.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT |
                           VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        alloc_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        VkBuffer raw = VK_NULL_HANDLE;
        VmaAllocationInfo info{};
        if (vmaCreateBuffer(allocator, &buffer_info, &alloc_info, &raw, &allocation, &info) !=
            VK_SUCCESS) {
            // Capacity is still 0 after Release, so the next call tries the allocation again, and
            // the null handle keeps Release from freeing anything.
            buffer = vk::Buffer{};
            allocation = VK_NULL_HANDLE;
            return false;
        }
        buffer = raw;
        mapped = static_cast<u8*>(info.pMappedData);
        capacity = want;
        return true;
    }
    void Release() {
        if (allocation != VK_NULL_HANDLE) {
            vmaDestroyBuffer(allocator, buffer, allocation);
        }
        buffer = vk::Buffer{};
        allocation = VK_NULL_HANDLE;
        mapped = nullptr;
        capacity = 0;
    }

    vk::Device device;
    vk::Queue queue;
    VmaAllocator allocator;
    vk::UniqueCommandPool pool;
    // Allocated from the pool and freed along with it.
    vk::CommandBuffer cmdbuf;
    vk::UniqueFence fence;
    vk::Buffer buffer;
    VmaAllocation allocation = VK_NULL_HANDLE;
    u8* mapped = nullptr;
    u64 capacity = 0;
    std::mutex mutex;
};

// Carries a readback to the thread that runs it. The requester text is stored inside, so it lives
// as long as the request.
struct ReadbackRequest {
    BufferCache* cache;
    VAddr device_addr;
    u64 size;
    bool is_write;
    char requester[16];
};

u64 PageDown(u64 value) {
    return value & ~u64{0xFFF};
}
// An aligned value stays as it is: 0x1000 gives 0x1000, and 0x1001 gives 0x2000.
u64 PageUp(u64 value) {
    return (value + 0xFFF) & ~u64{0xFFF};
}

// Writes downloaded bytes into guest memory; with twins, bytes the game
// changed since the snapshot keep the game's value.
void WriteBack(const Buffer* arena, std::span<const vk::BufferCopy> copies, const u8* data,
               u64 data_offset) {
    // The lock stays empty when twins are off. Otherwise it is held over all copies, so no twin
    // can appear or change between the merge and the erase.
    std::unique_lock<std::mutex> lock;
    if (TwinsEnabled()) {
        lock = std::unique_lock{twins_mutex};
    }
    const auto write = [](u64 address, const u8* bytes, u64 length) {
        ZovWriteLog::Note(address, bytes, length, ZovWriteLog::Source::Backing);
        runtime_memory_write_backing(address, bytes, length);
    };
    for (const vk::BufferCopy& copy : copies) {
        const u64 guest = arena->cpu_addr + copy.srcOffset;
        // data points at the byte that data_offset stands for. With a staging offset of 4096 and a
        // dstOffset of 4160, the bytes start at data + 64.
        const u8* bytes = data + copy.dstOffset - data_offset;
        if (TwinsEnabled() && !twins.empty()) {
            ForEachTwinRun(guest, guest + copy.size, [&](u64 start, u64 end, TwinRun kind) {
                // Changed runs are skipped, which leaves the game's bytes in place; every other
                // run takes the GPU's.
                if (kind != TwinRun::Changed) {
                    write(start, bytes + (start - guest), end - start);
                }
            });
            // Once merged, the snapshot is out of date and must not affect a later download.
            EraseTwins(guest, guest + copy.size);
        } else {
            write(guest, bytes, copy.size);
        }
    }
}

} // namespace

// Runs the readback directly when assume_locks is set or there is no liverpool, and otherwise
// sends it there as a command.
void BufferCache::ReadMemory(VAddr device_addr, u64 size, bool is_write, bool assume_locks) {
    CheckRange("ReadMemory", device_addr, size);
    ++ZovStats::readbacks;
    ReadbackRequest request{this, device_addr, size, is_write, {}};
    if (Readbacks().file != nullptr) {
        // The thread id is taken here, before the hand-over, so that the log names the thread that
        // asked. "tid:" with ten digits and the terminator takes 15 of the 16 bytes.
        std::snprintf(request.requester, sizeof(request.requester), "tid:%u",
                      static_cast<unsigned>(::syscall(SYS_gettid)));
    }
    if (assume_locks || liverpool == nullptr) {
        RunReadback(request.device_addr, request.size, request.is_write, request.requester);
        return;
    }
    // The command refers to the request on this stack, so it must have run before ReadMemory
    // returns.
    liverpool->SendCommand<true>([&request] {
        request.cache->RunReadback(request.device_addr, request.size, request.is_write,
                                   request.requester);
    });
}

// Ends in one of two ways: a write to a small amount of unfinished GPU data takes twins and
// returns without a download, and everything else downloads a window. In both cases a write leaves
// the range marked CPU-modified.
void BufferCache::RunReadback(VAddr device_addr, u64 size, bool is_write, const char* requester) {
    readback_requester = requester;
    readback_is_write = is_write;
    // A size of 0 counts as one byte, so the last address cannot fall below the first.
    const u64 last = device_addr + std::max<u64>(size, 1) - 1;
    const Buffer* arena = GetArena(device_addr >> block_shift, last >> block_shift);
    const u64 arena_end = arena->cpu_addr + arena->size_bytes;
    auto [start, end] = ReadbackWindow(arena->cpu_addr, arena_end, device_addr, size);
    const u64 page_start = PageDown(device_addr);
    const u64 page_end = PageUp(device_addr + size);
    if (is_write && TwinsEnabled() && !gpu_modified_ranges.Empty()) {
        u64 bytes = 0;
        u64 newest = 0;
        // This first pass just measures how many GPU-written bytes the touched pages hold and the
        // newest tick that wrote them.
        gpu_modified_ranges.ForEachInRange(page_start, page_end - page_start, [&](u64 s, u64 e) {
            bytes += e - s;
            newest = std::max(newest, WriteTicks().Newest(s, e - s));
        });
        // Twins pay off just when there is something to wait for: the write has a known tick that
        // the GPU has not reached. The byte limit bounds the cost of the snapshots.
        if (bytes > 0 && bytes <= TwinsMaxBytes() && newest != 0 && !scheduler.IsFree(newest)) {
            {
                std::scoped_lock lock{twins_mutex};
                gpu_modified_ranges.ForEachInRange(
                    page_start, page_end - page_start, [&](u64 s, u64 e) {
                        ForEachTwinRun(s, e, [](u64 run_start, u64 run_end, TwinRun kind) {
                            // A run that already has a twin keeps it. A new snapshot would take in
                            // the game's earlier writes, and they would no longer count as
                            // changed.
                            if (kind == TwinRun::None) {
                                MakeTwin(run_start, run_end);
                            }
                        });
                    });
            }
            // gpu_modified_ranges is left as it is, so a later download still finds these GPU
            // bytes and merges them with the twins.
            memory_tracker->MarkRegionAsCpuModified(device_addr, size);
            ++twin_faults;
            return;
        }
    }
    // The wide window can take in a neighbour's unfinished GPU write. In that case it shrinks to
    // the touched pages, clipped to the arena, so that the write need not wait for unrelated data.
    if (is_write && TwinsEnabled()) {
        u64 newest = 0;
        gpu_modified_ranges.ForEachInRange(start, end - start, [&](u64 s, u64 e) {
            newest = std::max(newest, WriteTicks().Newest(s, e - s));
        });
        if (newest != 0 && !scheduler.IsFree(newest)) {
            start = std::max(page_start, arena->cpu_addr);
            end = std::min(page_end, arena_end);
        }
    }
    DownloadMemory(arena, start, end - start);
    // The mark comes after the download, which clears the GPU-modified state of the window.
    if (is_write) {
        memory_tracker->MarkRegionAsCpuModified(device_addr, size);
    }
}

// Widens a request to its aligned 512 KiB window so that nearby touches share one download. 0x10
// bytes at 0x123456 give 0x100000..0x180000; 0x20 bytes at 0x17FFF0 stretch the end to 0x180010.
// Both ends are clipped to the arena.
std::pair<VAddr, VAddr> BufferCache::ReadbackWindow(VAddr arena_start, VAddr arena_end,
                                                    VAddr device_addr, u64 size) {
    const VAddr start = std::max(arena_start, device_addr & ~(kReadbackWindow - 1));
    return {start, std::min(arena_end, std::max(device_addr + size, start + kReadbackWindow))};
}

void BufferCache::DownloadMemory(const Buffer* arena, VAddr addr, u64 size) {
    boost::container::small_vector<vk::BufferCopy, 8> copies;
    u64 total = 0;
    // The tracker yields page runs, and gpu_modified_ranges narrows them to the bytes the GPU
    // wrote, so the rest of a page is not overwritten.
    memory_tracker->ForEachDownloadRange(addr, size, [&](VAddr run, u64 run_size) {
        gpu_modified_ranges.ForEachInRange(run, run_size, [&](u64 s, u64 e) {
            copies.push_back({s - arena->cpu_addr, total, e - s});
            // Each copy starts on a 64-byte boundary of the destination: a run of 100 bytes
            // advances total by 128.
            total += (e - s + kCopyAlign - 1) & ~(kCopyAlign - 1);
        });
        // Subtracting waits until the inner walk is over, since it changes the set being walked.
        // The runs live on in copies.
        gpu_modified_ranges.Subtract(run, run_size);
    });
    if (total != 0) {
        DownloadCopies(arena, addr, size, std::span{copies.data(), copies.size()}, total);
    }
    // Also a window whose GPU-modified pages listed no GPU byte: left marked,
    // its pages would stay read-protected and fault for ever.
    memory_tracker->UnmarkRegionAsGpuModified(addr, size);
}

void BufferCache::DownloadCopies(const Buffer* arena, VAddr window, u64 window_size,
                                 std::span<vk::BufferCopy> copies, u64 total) {
    const auto t0 = std::chrono::steady_clock::now();
    const u64 current = scheduler.CurrentTick();
    // Stays 0 when no copy has a recorded write tick. There is then nothing definite to wait for,
    // so the fast path is ruled out.
    u64 newest = 0;
    for (const vk::BufferCopy& copy : copies) {
        newest = std::max(newest, WriteTicks().Newest(arena->cpu_addr + copy.srcOffset, copy.size));
    }
    const bool done = newest != 0 && scheduler.IsFree(newest);
    // Built on the first download and shared by all later ones; its mutex puts them in sequence.
    static FastReadback readback{instance};
    bool fast = false;
    if (readback.Usable() && newest != 0 && !ZovToggle::Disabled(ZovToggle::ReadbackQueue)) {
        if (!done) {
            // Waits for the newest write alone, whereas the staging path below has to finish all
            // the scheduler's work.
            scheduler.Wait(newest);
        }
        fast = readback.Copy(arena, copies, total, scheduler.GetWorkSemaphore()->Handle(), newest,
                             [&](const u8* data) { WriteBack(arena, copies, data, 0); });
    }
    if (!fast) {
        const Vulkan::StagingBufferRef staging =
            staging_pool.Request(total, MemoryType::HostCached, 0);
        for (vk::BufferCopy& copy : copies) {
            // The copies are changed in place to point into the staging buffer, and WriteBack is
            // given the same offset to take it off again.
            copy.dstOffset += staging.offset;
        }
        runtime.CopyBuffer(arena, staging.buffer, copies);
        // The copy has just been recorded, so it must complete on the GPU before the mapped bytes
        // can be read.
        scheduler.Finish();
        staging.buffer->Invalidate(staging.offset, staging.size);
        WriteBack(arena, copies, staging.mapped, staging.offset);
    }

    ReadbackLog& log = Readbacks();
    if (log.file == nullptr) {
        return;
    }
    std::scoped_lock lock{log.mutex};
    const auto now = std::chrono::steady_clock::now();
    // The wait column covers the whole call from t0, including the write to guest memory. A tick
    // distance of -1 means that no write tick was known.
    std::fprintf(log.file, "%.4f,%s,%#llx,%llu,%llu,%zu,%d,%.3f,%lld,%d,%d\n",
                 std::chrono::duration<double>(now - log.start).count(), readback_requester,
                 static_cast<unsigned long long>(window),
                 static_cast<unsigned long long>(window_size >> 10),
                 static_cast<unsigned long long>(total >> 10), copies.size(),
                 readback_is_write ? 1 : 0,
                 std::chrono::duration<double, std::milli>(now - t0).count(),
                 newest == 0 ? -1LL : static_cast<long long>(current - newest), done ? 1 : 0,
                 fast ? 1 : 0);
    if (newest != 0 && !done) {
        // The span covers all copies from lowest to highest, so a listed binding may lie in a gap
        // between two of them.
        u64 low = ~u64{0};
        u64 high = 0;
        for (const vk::BufferCopy& copy : copies) {
            low = std::min(low, arena->cpu_addr + copy.srcOffset);
            high = std::max(high, arena->cpu_addr + copy.srcOffset + copy.size);
        }
        const u64 head = written_head.load();
        int lines = 0;
        // Walks the ring from the newest entry back, for at most its full length and four matches.
        // The test for i > 0 stops it early while the ring is not yet full.
        for (u64 i = head; i > 0 && head - i < kWrittenBindings && lines < 4; --i) {
            const WrittenBinding& entry = written_bindings[(i - 1) % kWrittenBindings];
            if (entry.address < high && low < entry.address + entry.size) {
                std::fprintf(log.file,
                             "# waited for GPU write %#llx+%llu (%lld ticks before), downloaded "
                             "%#llx..%#llx\n",
                             static_cast<unsigned long long>(entry.address),
                             static_cast<unsigned long long>(entry.size),
                             static_cast<long long>(current - entry.tick),
                             static_cast<unsigned long long>(low),
                             static_cast<unsigned long long>(high));
                ++lines;
            }
        }
    }
    std::fflush(log.file);
}

bool BufferCache::ReadbackLogOpen() {
    return Readbacks().file != nullptr;
}

void BufferCache::InvalidateMemory(VAddr device_addr, u64 size, bool assume_locks) {
    if (size == 0) {
        return;
    }
    CheckRange("InvalidateMemory", device_addr, size);
    // The callback reads back with is_write set, so the range also ends up marked CPU-modified.
    memory_tracker->InvalidateRegion(device_addr, size, [&] {
        ReadMemory(device_addr, size, true, assume_locks);
    });
}

void BufferCache::ExtendWriteFault(VAddr device_addr, u64) {
    // The variable is read once, in KiB, with 256 as the default. Text that is not a number parses
    // as 0, which becomes the 4 KiB minimum and turns the extension off below.
    static const u64 window = [] {
        const char* value = std::getenv("ZOV_FAULT_WINDOW");
        return FaultWindowBytes(value != nullptr && value[0] != '\0'
                                    ? std::strtoull(value, nullptr, 10)
                                    : 256);
    }();
    if (window > 4096 && !ZovToggle::Disabled(ZovToggle::FaultWindow)) {
        // The window is the aligned one that holds the fault: with 256 KiB, address 0x51234 gives
        // 0x40000..0x80000.
        memory_tracker->ExtendWriteFault(device_addr - device_addr % window, window);
    }
}

// Rounds up to a power of two between 4 KiB and 1 MiB: 0 gives 4 KiB, 100 gives 128 KiB and 5000
// gives 1 MiB. Handling large values first also keeps the doubling loop from overflowing.
u64 BufferCache::FaultWindowBytes(u64 kib) {
    if (kib > 1024) {
        return u64{1} << 20;
    }
    u64 window = 4;
    while (window < kib) {
        window <<= 1;
    }
    return window << 10;
}

} // namespace VideoCore
