/*
 * Hands out a buffer and offset for a guest address range. Writes, large ranges and ranges the GPU
 * has modified go to arenas that mirror guest memory: the arena is found, its blocks get memory,
 * and then its contents are synchronized. Other reads are copied into the stream ring, and image
 * uploads use an arena or a staging buffer. The constructor fixes the block size first, because
 * the fault manager, the page table and the block arithmetic all rest on it. Environment variables
 * choose the guest memory mode and turn on the statistics and tracing printed along the way.
 */
#include "video_core/buffer_cache/buffer_cache.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>

#include "common/assert.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "video_core/buffer_cache/gpu_write_ticks.h"
#include "video_core/buffer_cache/write_twins.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "zov_sections.h"
#include "zov_stats.h"
#include "zov_toggles.h"

namespace VideoCore {

namespace Detail {

// Holds 0 while undecided, 1 when guest memory is used in place and 2 when it is not.
std::atomic<u8> guest_in_place{0};
// Holds 0 while undecided, 1 for tracking on and 2 for tracking off.
std::atomic<u8> write_tracking{0};

bool ComputeGuestInPlace() {
    static const bool requested = [] {
        const char* value = std::getenv("ZOV_GUEST_IN_PLACE");
        const bool on = value != nullptr && value[0] == '1';
        if (on) {
            std::printf("Guest memory: the GPU uses the game's direct memory in place "
                        "(ZOV_GUEST_IN_PLACE=1)\n");
        }
        return on;
    }();
    u8 expected = 0;
    // Replaces only the undecided 0, so a 2 already stored by DisableGuestInPlace stands even if
    // the environment asks for in-place use. The answer is then read back from the atomic, not
    // taken from the request.
    guest_in_place.compare_exchange_strong(expected, requested ? 1 : 2);
    return guest_in_place.load() == 1;
}

bool ComputeWriteTracking() {
    static const bool forced = [] {
        const char* value = std::getenv("ZOV_WRITE_TRACKING");
        return value != nullptr && value[0] == '1';
    }();
    // The environment variable wins over the in-place mode; without it, tracking is on exactly
    // when guest memory is not used in place.
    if (forced) {
        write_tracking.store(1);
        return true;
    }
    const bool in_place = GuestInPlace();
    write_tracking.store(in_place ? 2 : 1);
    return !in_place;
}

} // namespace Detail

void DisableGuestInPlace() {
    // The mode is stored before the tracking state is reset to undecided, so that a tracking
    // answer worked out after the reset rests on the new mode.
    Detail::guest_in_place.store(2);
    Detail::write_tracking.store(0);
}

namespace {

// The device offers what the sparse path needs: sparse binding, sparse
// buffer residency and a queue family that binds sparse memory.
bool HasSparseBinding(const Vulkan::Instance& instance) {
    // Two features are needed: sparseBinding alone would demand a fully bound buffer, while
    // sparseResidencyBuffer permits one with unbound pages.
    const vk::PhysicalDevice physical = instance.GetPhysicalDevice();
    const vk::PhysicalDeviceFeatures features = physical.getFeatures();
    if (!features.sparseBinding || !features.sparseResidencyBuffer) {
        return false;
    }
    for (const auto& family : physical.getQueueFamilyProperties()) {
        if (family.queueFlags & vk::QueueFlagBits::eSparseBinding) {
            return true;
        }
    }
    return false;
}

// The device calls of the sparse path on a real device.
class DeviceSparse final : public SparseDevice {
public:
    explicit DeviceSparse(const Vulkan::Instance& instance_) : instance{instance_} {}

    std::unique_ptr<Buffer> CreateArena(u64 cpu_addr, u64 size) override {
        return std::make_unique<Buffer>(instance, cpu_addr, size, MemoryType::Sparse);
    }
    vk::MemoryRequirements Requirements(const vk::BufferCreateInfo& info) override {
        return instance.GetDevice()
            .getBufferMemoryRequirements(vk::DeviceBufferMemoryRequirements{&info})
            .memoryRequirements;
    }
    vk::DeviceMemory Allocate(u64 size, u32 memory_type) override {
        return Vulkan::Check(
            instance.GetDevice().allocateMemory(vk::MemoryAllocateInfo{size, memory_type}));
    }
    void Free(vk::DeviceMemory memory) override {
        instance.GetDevice().freeMemory(memory);
    }
    vk::Result BindSparse(const vk::BindSparseInfo& info) override {
        // Passes no fence, so completion has to be followed through the semaphores in the bind
        // info. The result goes back to the caller unchecked, unlike that of Allocate. Vulkan
        // requires that no other thread uses the queue during this call.
        return instance.GetGraphicsQueue().bindSparse(1, &info, vk::Fence{});
    }

private:
    const Vulkan::Instance& instance;
};

constexpr VAddr kHotWindowStart = 0x10'4000'0000;
constexpr VAddr kHotWindowEnd = 0x10'5000'0000;
// Marks keys made from 1 MiB units inside the hot window, which could otherwise equal a key made
// from 256 MiB units. Guest addresses below 1 TiB leave bit 40 clear after either shift.
constexpr u64 kHotRegionFlag = u64{1} << 40;

// ZOV_BUFFER_STATS: bindings per guest region, printed every 5 s.
struct BufferStats {
    struct Region {
        u64 stream_count = 0;
        u64 stream_bytes = 0;
        u64 arena_count = 0;
        u64 arena_bytes = 0;
        u64 upload_bytes = 0;
    };
    // An ordered map, so the report lists plain regions by address and then the flagged hot ones.
    std::map<u64, Region> regions;
    // Maps a 64 KiB page number to the frame that last bound it. It survives the reports, so a
    // reuse distance can span two windows.
    std::unordered_map<u64, u64> last_use;
    std::array<u64, 7> reuse{};
    std::chrono::steady_clock::time_point window = std::chrono::steady_clock::now();
    u64 calls = 0;
};

BufferStats& Stats() {
    static BufferStats stats;
    return stats;
}

u64 RegionKey(VAddr address) {
    if (address >= kHotWindowStart && address < kHotWindowEnd) {
        // 0x1041234567 gives 0x10412 plus the flag, a 1 MiB region; outside the window 0x234567890
        // gives 0x23, a 256 MiB region that starts at 0x230000000.
        return (address >> 20) | kHotRegionFlag;
    }
    return address >> 28;
}

// Counts the call, reports when due, and notes how many frames ago each
// 64 KiB page of a hot-window binding was last bound.
void NoteBinding(VAddr address, u64 size) {
    BufferStats& stats = Stats();
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - stats.window).count();
    // Both conditions must hold, so a report comes on a multiple of 4096 calls once 5 s have
    // passed. With few bindings the window runs longer, which is why the figures are divided by
    // the measured seconds.
    if (++stats.calls % 4096 == 0 && seconds >= 5.0) {
        std::printf("Buffer stats (%.1f s, per second): region, stream copies/bytes, arena "
                    "bindings, re-uploaded bytes\n",
                    seconds);
        const auto& r = stats.reuse;
        std::printf("  hot window reuse distance in frames (1,2,3,4,5-8,9-16,17+): %llu %llu %llu "
                    "%llu %llu %llu %llu\n",
                    static_cast<unsigned long long>(r[0]), static_cast<unsigned long long>(r[1]),
                    static_cast<unsigned long long>(r[2]), static_cast<unsigned long long>(r[3]),
                    static_cast<unsigned long long>(r[4]), static_cast<unsigned long long>(r[5]),
                    static_cast<unsigned long long>(r[6]));
        stats.reuse = {};
        for (const auto& [key, region] : stats.regions) {
            const bool hot = (key & kHotRegionFlag) != 0;
            // Hot regions that copied and uploaded less than 1 MB per second are left out, as the
            // window alone can yield 256 lines. Plain regions are printed whatever their traffic.
            if (hot && static_cast<double>(region.stream_bytes + region.upload_bytes) <
                           1e6 * seconds) {
                continue;
            }
            // Undoes RegionKey: the flag comes off a hot key before it is shifted back to an
            // address.
            const u64 base = hot ? (key - kHotRegionFlag) << 20 : key << 28;
            std::printf("  %#012llx: %8.0f copies %8.2f MB, %8.0f arena %8.2f MB bound, %8.2f MB "
                        "uploads\n",
                        static_cast<unsigned long long>(base),
                        static_cast<double>(region.stream_count) / seconds,
                        static_cast<double>(region.stream_bytes) / 1e6 / seconds,
                        static_cast<double>(region.arena_count) / seconds,
                        static_cast<double>(region.arena_bytes) / 1e6 / seconds,
                        static_cast<double>(region.upload_bytes) / 1e6 / seconds);
        }
        stats.regions.clear();
        stats.window = now;
    }
    if (address < kHotWindowStart || address >= kHotWindowEnd || size == 0) {
        return;
    }
    const u64 frame = ZovStats::gpu_frames.load(std::memory_order_relaxed);
    // Visits each page the range touches, the last one included: 0x20 bytes at 0x104000FFF0 cover
    // pages 0x104000 and 0x104001.
    for (u64 page = address >> 16; page <= (address + size - 1) >> 16; ++page) {
        const auto [it, inserted] = stats.last_use.try_emplace(page, frame);
        // A page seen for the first time, or again in the same frame, has no distance to record.
        // Skipping it also keeps d at 1 or more, so d - 1 below cannot wrap around.
        if (inserted || it->second == frame) {
            continue;
        }
        const u64 d = frame - it->second;
        // Distances 1 to 4 have a slot of their own and longer ones share: 3 goes to slot 2, 7 to
        // slot 4, 12 to slot 5 and 40 to slot 6.
        stats.reuse[d <= 4 ? d - 1 : d <= 8 ? 4 : d <= 16 ? 5 : 6]++;
        it->second = frame;
    }
}

// The lowest memory type the mask allows that is device-local.
std::optional<u32> FindMemoryType(const vk::PhysicalDeviceMemoryProperties& properties,
                                  u32 type_mask) {
    // Bit i of the mask stands for memory type i. Vulkan orders its types so that the first match
    // is the one to prefer among those with suitable properties.
    for (u32 i = 0; i < properties.memoryTypeCount; ++i) {
        if ((type_mask & (1u << i)) != 0 &&
            (properties.memoryTypes[i].propertyFlags & vk::MemoryPropertyFlagBits::eDeviceLocal)) {
            return i;
        }
    }
    return std::nullopt;
}

} // namespace

bool BufferStatsEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("ZOV_BUFFER_STATS");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

BufferCache::BufferCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         Vulkan::Runtime& runtime_, AmdGpu::Liverpool* liverpool_,
                         TextureCache& texture_cache_, PageManager& page_manager,
                         std::unique_ptr<SparseDevice> sparse_device_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_},
      staging_pool{runtime_.GetStagingPool()}, liverpool{liverpool_},
      memory{Common::Singleton<Core::MemoryManager>::Instance()}, texture_cache{texture_cache_},
      sparse_device{std::move(sparse_device_)},
      memory_tracker{std::make_unique<MemoryTracker>(page_manager)},
      stream_buffer{instance_, scheduler_, MemoryType::Stream, kStreamBufferSize},
      gds_buffer{instance_, 0, kGdsBufferSize, MemoryType::Stream, "GDS Buffer"},
      memory_semaphore{instance_} {
    // Settled before anything in this body depends on the mode: this cache works with copies, so
    // an in-place request is turned off and the change is announced.
    if (Detail::GuestInPlace()) {
        DisableGuestInPlace();
        std::printf("Guest memory: the PC memory model is off with this driver; the GPU uses "
                    "copies in VRAM (as ZOV_GUEST_IN_PLACE=0)\n");
    }
    // A sparse device passed in by the caller is kept. The real one is made only when none was
    // given and the hardware can bind sparse memory.
    if (sparse_device == nullptr && HasSparseBinding(instance)) {
        sparse_device = std::make_unique<DeviceSparse>(instance);
    }
    // Needs sparse_device to be settled, and must itself come before the fault manager and page
    // table, which take their sizes from block_shift and blocks_per_arena_page.
    ChooseBlockSize();
    fault_manager = std::make_unique<FaultManager>(
        instance, scheduler,
        [this](VAddr address, u32 size) { ObtainBuffer(address, size, false, false); },
        block_shift, u64{blocks_per_arena_page} * kArenaPages);
    // Holds 8 bytes for every block of the arena address space, that is blocks_per_arena_page
    // entries for each of the kArenaPages pages.
    bda_pagetable_buffer =
        std::make_unique<Buffer>(instance, 0, u64{blocks_per_arena_page} * kArenaPages * 8,
                                 MemoryType::DeviceLocal, "BDA Page Table Buffer");
    // New device memory has undefined contents, so the table is cleared before any entry can be
    // read.
    runtime.FillBuffer(bda_pagetable_buffer.get(), 0, bda_pagetable_buffer->SizeBytes(), 0);
    // The GDS starts as zeros, not as whatever the allocation held before.
    runtime.FillBuffer(&gds_buffer, 0, kGdsBufferSize, 0);
    // Dense mode has one slot per window of guest space and sparse mode one per arena page. All
    // start null, meaning that no arena is there yet.
    address_space.assign(IsDense() ? kGuestSpace >> kWindowBits : kArenaPages, nullptr);
}

BufferCache::~BufferCache() {
    if (spare_residency.valid()) {
        sparse_device->Free(spare_residency.get());
    }
    // The arena buffers go before the memory chunks below, so that no memory is freed while a
    // buffer is still bound to it.
    arenas.clear();
    for (const auto& [memory_handle, chunk] : residency_chunks) {
        sparse_device->Free(memory_handle);
    }
}

// Derives the block size, its shifts and the arena memory type from the requirements of a buffer
// described like an arena. The description is only queried, so no probe buffer is created.
void BufferCache::ChooseBlockSize() {
    const vk::Device device = instance.GetDevice();
    vk::BufferCreateInfo info{{}, u64{1} << kArenaPageBits, kAllBufferUsage,
                              vk::SharingMode::eExclusive};
    const u32 graphics = instance.GetGraphicsQueueFamilyIndex();
    const u32 readback = instance.GetReadbackQueueFamilyIndex();
    // Concurrent sharing needs distinct families.
    const std::array<u32, 2> families{graphics, readback};
    if (IsDense()) {
        info.size = u64{1} << kWindowBits;
        block_size = u32{1} << kDenseBlockBits;
        // Caches may be constructed more than once in a process, but the message is printed once.
        static std::once_flag announced;
        std::call_once(announced, [] {
            std::printf("Buffer cache: no sparse binding on this device; guest memory is "
                        "mirrored by dense arenas\n");
        });
    } else {
        info.flags = vk::BufferCreateFlagBits::eSparseBinding |
                     vk::BufferCreateFlagBits::eSparseResidency;
        // Follows the rule by which the Buffer constructor shares its sparse buffers, so the
        // requirements are those of the arenas that will really be made.
        if (instance.GetReadbackQueue() && readback != graphics) {
            info.sharingMode = vk::SharingMode::eConcurrent;
            info.setQueueFamilyIndices(families);
        }
    }
    const vk::MemoryRequirements requirements =
        IsDense() ? device.getBufferMemoryRequirements(vk::DeviceBufferMemoryRequirements{&info})
                        .memoryRequirements
                  : sparse_device->Requirements(info);
    if (!IsDense()) {
        const u64 size = SparseBlockSize(requirements.alignment);
        // Addresses are turned into block numbers by shifting, which works only for a power of
        // two.
        ASSERT_MSG(std::has_single_bit(size), "Sparse block size {} is not a power of 2", size);
        block_size = static_cast<u32>(size);
    }
    block_shift = static_cast<u32>(std::countr_zero(block_size));
    // With 64 KiB blocks the shift is 16, so an arena page holds 1 << (kArenaPageBits - 16) blocks
    // and the page shift is kArenaPageBits - 16.
    blocks_per_arena_page = static_cast<u32>((u64{1} << kArenaPageBits) >> block_shift);
    blocks_per_arena_page_shift = static_cast<u32>(kArenaPageBits) - block_shift;
    const std::optional<u32> type =
        FindMemoryType(instance.GetMemoryProperties(), requirements.memoryTypeBits);
    ASSERT_MSG(type.has_value(), "No device-local memory type for guest memory arenas (mask {:#x})",
               requirements.memoryTypeBits);
    arena_memory_type_index = *type;
}

u64 BufferCache::SparseBlockSize(u64 alignment) {
    alignment = std::max<u64>(alignment, 1);
    // Gives the smallest multiple of the alignment that is at least 16 KiB: 4096 gives 16384 and
    // 65536 stays 65536. An alignment of 0 counts as 1 and gives 16384.
    return (std::max<u64>(alignment, 16384) + alignment - 1) / alignment * alignment;
}

void BufferCache::ReportBadRange(const char* what, VAddr address, u64 size) {
    ASSERT_MSG(false, "{}: guest range {:#x}+{:#x} reaches past 1 TiB", what, address, size);
}

std::pair<const Buffer*, u64> BufferCache::ObtainBuffer(VAddr device_addr, u32 size,
                                                        bool is_written, bool is_texel_buffer) {
    CheckRange("ObtainBuffer", device_addr, size);
    const ZovSections::Scope section{ZovSections::ObtainBuffer};
    const bool stats = stats_enabled;
    if (stats) {
        NoteBinding(device_addr, size);
    }
    // A write needs a buffer that outlasts the draw, a large range would crowd the ring, and a
    // range the GPU has modified may be newer there than in guest memory. What remains is small
    // and read-only, and a snapshot will do.
    if (is_written || size > kMaxStreamSize || IsRegionGpuModified(device_addr, size)) {
        const u64 first = device_addr >> block_shift;
        // The last block is inclusive. Counting a size of 0 as 1 keeps it from falling below the
        // first: with 64 KiB blocks, 0x20 bytes at 0x1FFF0 span blocks 1 to 2, and 0 bytes at
        // 0x20000 stay in block 2.
        const u64 last = (device_addr + std::max<u32>(size, 1) - 1) >> block_shift;
        const Buffer* arena = GetArena(first, last);
        // The blocks must have memory before SynchronizeMemory puts data into them.
        EnsureResident(arena, first, last, false);
        const ZovSections::Scope vram_section{ZovSections::ObtainVram};
        // The global upload counter is read before and after the synchronization, and the
        // difference is charged to this region.
        const u64 uploaded = ZovStats::buffer_upload_bytes.load(std::memory_order_relaxed);
        SynchronizeMemory(arena, device_addr, size, is_written, is_texel_buffer);
        if (stats) {
            auto& region = Stats().regions[RegionKey(device_addr)];
            region.arena_count++;
            region.arena_bytes += size;
            region.upload_bytes +=
                ZovStats::buffer_upload_bytes.load(std::memory_order_relaxed) - uploaded;
        }
        if (is_written) {
            // Written ranges are recorded here together with the current tick; a read leaves no
            // such record.
            gpu_modified_ranges.Add(device_addr, size);
            WriteTicks().Note(device_addr, size, scheduler.CurrentTick());
            if (ReadbackLogOpen()) {
                // A ring of the latest kWrittenBindings writes: the head keeps counting and the
                // remainder picks the slot, so the oldest entry is overwritten.
                written_bindings[written_head++ % kWrittenBindings] = {device_addr, size,
                                                                       scheduler.CurrentTick()};
            }
            TraceBinding(device_addr, size, true, 1);
        } else {
            TraceBinding(device_addr, size, false, 4);
        }
        return {arena, device_addr - arena->cpu_addr};
    }
    const ZovSections::Scope stream_section{ZovSections::ObtainStream};
    if (stats) {
        auto& region = Stats().regions[RegionKey(device_addr)];
        region.stream_count++;
        region.stream_bytes += size;
    }
    return ObtainStream(device_addr, size);
}

// Copies a read-only range into the ring, so the GPU sees the bytes as copied even if the guest
// changes its memory later. The copy goes through SmallGuestCopy or is made here at once.
std::pair<const Buffer*, u64> BufferCache::ObtainStream(VAddr device_addr, u32 size) {
    const u64 alignment = instance.UniformMinAlignment();
    TraceBinding(device_addr, size, false, 3);
    if (!stream_buffer.mapped_data.empty() &&
        !ZovToggle::Disabled(ZovToggle::DeferredStreamCopies)) {
        // Reserve tags the space and moves on without flushing, so the copy below receives the
        // ring as well as the destination.
        const std::optional<u64> offset = stream_buffer.Reserve(size, alignment, true);
        ASSERT_MSG(offset.has_value(), "Stream buffer reservation of {} bytes failed", size);
        SmallGuestCopy(device_addr, stream_buffer.mapped_data.data() + *offset, size,
                       &stream_buffer);
        return {&stream_buffer, *offset};
    }
    const auto [pointer, offset] = stream_buffer.Map(size, alignment);
    // A null pointer is accepted when the ring is not mapped; the copy is then skipped and the
    // offset alone is used.
    ASSERT_MSG(pointer != nullptr || stream_buffer.mapped_data.empty(),
               "Stream buffer map of {} bytes failed", size);
    if (pointer != nullptr) {
        memory->CopySparseMemory(device_addr, pointer, size);
    }
    // Comes after the copy, because on non-coherent memory the flush inside it must cover the
    // bytes just written.
    stream_buffer.Commit();
    return {&stream_buffer, offset};
}

std::pair<const Buffer*, u64> BufferCache::ObtainBufferForImage(VAddr device_addr, u32 size) {
    CheckRange("ObtainBufferForImage", device_addr, size);
    // Guest memory may lack the GPU's latest bytes, so staging from it could give the image old
    // data. ObtainBuffer adds a trace count of its own to the 7 noted here.
    if (IsRegionGpuModified(device_addr, size)) {
        TraceBinding(device_addr, size, false, 7);
        return ObtainBuffer(device_addr, size, false, false);
    }
    const int mode = PreuploadMode();
    // Mode 0 goes straight to staging. Mode 1 takes the arena only if every block of the range
    // already has memory, and any other mode takes it regardless, with EnsureResident supplying
    // what is lacking.
    if (mode != 0) {
        const u64 first = device_addr >> block_shift;
        const u64 last = (device_addr + std::max<u32>(size, 1) - 1) >> block_shift;
        bool resident = true;
        if (mode == 1) {
            // The range is half-open, hence last + 1. A single gap is enough to send the upload to
            // staging.
            resident_ranges.ForEachGap(first, last + 1, [&](u64, u64) { resident = false; });
        }
        if (resident) {
            const Buffer* arena = GetArena(first, last);
            EnsureResident(arena, first, last, false);
            SynchronizeMemory(arena, device_addr, size, false, false);
            TraceBinding(device_addr, size, false, 8);
            return {arena, device_addr - arena->cpu_addr};
        }
    }
    return StageForImage(device_addr, size);
}

std::pair<const Buffer*, u64> BufferCache::StageForImage(VAddr device_addr, u32 size) {
    TraceBinding(device_addr, size, false, 9);
    const Vulkan::StagingBufferRef staging =
        staging_pool.Request(size, MemoryType::HostUncached, instance.StorageMinAlignment());
    // With deferred uploads off, the bytes are copied and flushed before the return, so the
    // staging buffer is complete when the caller gets it.
    if (ZovToggle::Disabled(ZovToggle::DeferredUploads)) {
        memory->CopySparseMemory(device_addr, staging.mapped, size);
        staging.buffer->Flush(staging.offset, size);
        return {staging.buffer, staging.offset};
    }
    constexpr u64 kPiece = u64{1} << 20;
    for (u64 done = 0; done < size; done += kPiece) {
        const u64 piece = std::min<u64>(kPiece, size - done);
        // Tests the whole size, not the piece: 2.5 MiB becomes three asynchronous pieces of 1, 1
        // and 0.5 MiB, while anything under 1 MiB is one small copy. Exactly 1 MiB takes the
        // asynchronous path.
        if (size < kPiece) {
            SmallGuestCopy(device_addr + done, staging.mapped + done, piece, staging.buffer);
            continue;
        }
        const ZovCopy::Item item{&BufferCache::RunGuestCopy, this, device_addr + done,
                                 reinterpret_cast<u64>(staging.mapped + done), piece,
                                 reinterpret_cast<u64>(staging.buffer)};
        // The item is captured by value because the loop's own copy is gone by the time the task
        // may run. It also carries this cache's pointer, so the cache must outlive the task.
        ZovCopy::Async([item] { RunGuestCopy(item); });
        // The guest bytes may still be unread when this function returns, so the scheduler is told
        // which source range the copy depends on.
        scheduler.NoteHostCopySource(item.source, item.size);
    }
    return {staging.buffer, staging.offset};
}

void BufferCache::DropTwins(VAddr addr, u64 size) {
    if (!TwinsEnabled()) {
        return;
    }
    std::scoped_lock lock{twins_mutex};
    // The end is exclusive, and the lock is held over the whole erase.
    EraseTwins(addr, addr + size);
}

const u64 BufferCache::traced_size = [] {
    const char* value = std::getenv("ZOV_TRACE_SIZE");
    // Base 0 lets the variable be decimal or, with a 0x prefix, hexadecimal. When it is unset the
    // size is 0.
    return value != nullptr ? std::strtoull(value, nullptr, 0) : 0;
}();

// Follows buffers of one chosen size: a write of exactly that size adds its range to the list, and
// later bindings that overlap a listed range are counted by kind. The kind is the index into
// trace_counts, in the order the report prints them.
void BufferCache::CountTracedBinding(VAddr address, u64 size, bool is_written, int kind) {
    if (is_written && size == traced_size &&
        std::find(traced_ranges.begin(), traced_ranges.end(), std::pair{address, size}) ==
            traced_ranges.end()) {
        // Keeps the 16 latest distinct ranges by dropping the oldest, so the scan below stays
        // short.
        if (traced_ranges.size() == 16) {
            traced_ranges.erase(traced_ranges.begin());
        }
        traced_ranges.emplace_back(address, size);
    }
    for (const auto& [start, length] : traced_ranges) {
        // Both ranges are half-open, so mere contact does not count: a range of 0x100 bytes at
        // 0x1000 is not touched by a binding at 0x1100. The break then counts a binding once even
        // if it overlaps several ranges.
        if (start < address + size && address < start + length) {
            ++trace_counts[kind];
            if (!is_written) {
                trace_min = std::min(trace_min, size);
                trace_max = std::max(trace_max, size);
            }
            break;
        }
    }
    const auto now = std::chrono::steady_clock::now();
    // Checked when a binding arrives, so without bindings nothing is printed and the next report
    // covers a longer time than 5 s.
    if (now - trace_report < std::chrono::seconds{5}) {
        return;
    }
    std::printf("Trace %#llx-byte GPU buffers (%zu, 5 s): write in place %llu, write VRAM %llu; "
                "read in place %llu, snapshot %llu, VRAM %llu (sizes %llu-%llu); image source: "
                "in place %llu, chunk %llu, GPU data %llu, preupload %llu, staging %llu\n",
                static_cast<unsigned long long>(traced_size), traced_ranges.size(),
                static_cast<unsigned long long>(trace_counts[0]),
                static_cast<unsigned long long>(trace_counts[1]),
                static_cast<unsigned long long>(trace_counts[2]),
                static_cast<unsigned long long>(trace_counts[3]),
                static_cast<unsigned long long>(trace_counts[4]),
                static_cast<unsigned long long>(trace_max == 0 ? 0 : trace_min),
                static_cast<unsigned long long>(trace_max),
                static_cast<unsigned long long>(trace_counts[5]),
                static_cast<unsigned long long>(trace_counts[6]),
                static_cast<unsigned long long>(trace_counts[7]),
                static_cast<unsigned long long>(trace_counts[8]),
                static_cast<unsigned long long>(trace_counts[9]));
    trace_counts = {};
    // The minimum restarts at the largest value so that the first read replaces it. If no read
    // follows, trace_max stays 0 and the report prints 0 for both. The traced ranges themselves
    // carry over.
    trace_min = ~u64{0};
    trace_max = 0;
    trace_report = now;
}

void BufferCache::ProcessFaultBuffer() {
    fault_manager->ProcessFaultBuffer();
}

} // namespace VideoCore
