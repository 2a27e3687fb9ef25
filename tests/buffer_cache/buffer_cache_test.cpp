// The buffer cache on lavapipe (dense fallback) with validation on, over real
// guest direct memory: CPU bytes reach the arena, GPU bytes reach guest
// memory through the fault path, page-table entries are the arena's device
// addresses, and a request spanning two windows keeps both windows' bytes.

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "guest_pages.h"
#include "lavapipe_device.h"
#include "null_rasterizer.h"
#include "proc_maps.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/write_twins.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"
#include "win32_crash.h"
#include "zov_sections.h"
#include "zovgpu.h"

namespace {

using VideoCore::Buffer;
using VideoCore::BufferCache;
using VideoCore::MemoryType;

constexpr u64 kWindow = u64{1} << BufferCache::kWindowBits;
// Window-aligned guest memory, clear of what other programs' tests map.
constexpr VAddr kOrigin = GuestPages::kBase + 4 * kWindow;

// The rasterizer's part for the cache: faults in mapped guest memory go to
// the cache's invalidation and readback.
class CacheRasterizer : public TestSupport::NullRasterizer {
public:
    // A pointer, because the fixture declares this rasterizer before the cache. It stays null
    // until the fixture's constructor body sets it, and the fault handlers below dereference it
    // without a check.
    BufferCache* cache = nullptr;

    // Keyed by start address with the end as value, so mapping the same start again replaces the
    // old end.
    void MapMemory(VAddr address, u64 size) override {
        std::scoped_lock lock{mutex};
        mapped[address] = address + size;
    }
    bool IsMapped(VAddr address, u64 size) override {
        std::scoped_lock lock{mutex};
        // upper_bound gives the first mapping that starts beyond address, so the one before it is
        // the only candidate as long as mappings don't overlap. The whole request must lie in that
        // one mapping; two that touch are not joined, and a size of zero counts as unmapped.
        auto it = mapped.upper_bound(address);
        if (size == 0 || it == mapped.begin()) {
            return false;
        }
        --it;
        return address >= it->first && address + size <= it->second;
    }
    bool OnWriteFault(VAddr address, bool assume_locks, u64 guest_rip) override {
        // The width of the faulting store is not known here, so 8 bytes are assumed. IsMapped
        // gives the mutex back before the cache runs, which lets the cache call into this class
        // again on the same thread.
        if (!IsMapped(address, 8)) {
            return false;
        }
        cache->InvalidateMemory(address, 8, assume_locks);
        cache->ExtendWriteFault(address, guest_rip);
        return true;
    }
    bool ReadMemory(VAddr address, u64 size, bool assume_locks) override {
        if (!IsMapped(address, size)) {
            return false;
        }
        cache->ReadMemory(address, size, false, assume_locks);
        return true;
    }

private:
    std::mutex mutex;
    std::map<VAddr, VAddr> mapped;
};

class BufferCacheTest : public testing::Test {
protected:
    BufferCacheTest() {
        // All members are built by the time this body runs, so the cache's address can be handed
        // out.
        rasterizer.cache = &cache;
        // Access faults reach the page manager as in the running system.
        static std::once_flag installed;
        // The handlers serve the whole process while gtest builds a new fixture for each test,
        // hence the once_flag.
        std::call_once(installed, [] {
            crash_win_install();
            crash_win_set_fault_dispatch(zovgpu_handle_fault);
        });
    }
    void TearDown() override {
        // Waits for the GPU first, so that messages from the last submission are counted and
        // nothing still runs on the buffers when the members are destroyed.
        scheduler.Finish();
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    void Map(VAddr address, u64 size) {
        GuestPages::Map(address, size);
        // The guest pages alone are not enough: without this entry IsMapped refuses the range, and
        // a write fault in it would be reported as not handled.
        rasterizer.MapMemory(address, size);
    }

    // The buffer's bytes [offset, + size) once the GPU has run what is recorded.
    std::vector<u8> Read(const Buffer* buffer, u64 offset, u64 size) {
        // The source need not be visible to the CPU, so its bytes go through a host buffer,
        // landing at offset 0. Finish also runs whatever was recorded earlier, which means a Read
        // completes pending fills as a side effect. The Invalidate must follow it, since cached
        // host memory may otherwise show stale bytes.
        Buffer host{instance, 0, size, MemoryType::HostCached};
        const vk::BufferCopy copy{offset, 0, size};
        runtime.CopyBuffer(buffer, &host, std::span{&copy, 1});
        scheduler.Finish();
        host.Invalidate(0, size);
        return {host.mapped_data.begin(), host.mapped_data.end()};
    }

    static void Fill(VAddr address, u64 size, u8 seed) {
        u8* bytes = reinterpret_cast<u8*>(address);
        for (u64 i = 0; i < size; ++i) {
            // The sum wraps at 256, so the pattern repeats every 256 bytes: seed 3 gives 3, 10, 17
            // and again 3 at offset 256. Within one such stretch no value occurs twice, because 7
            // is odd.
            bytes[i] = static_cast<u8>(seed + i * 7);
        }
    }
    static std::vector<u8> Guest(VAddr address, u64 size) {
        // An ordinary CPU read, subject to the page protection like guest code: on a
        // read-protected page it takes the fault path first.
        const u8* bytes = reinterpret_cast<const u8*>(address);
        return {bytes, bytes + size};
    }

    const Vulkan::Instance& instance = VulkanTest::LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    CacheRasterizer rasterizer;
    VideoCore::PageManager page_manager{&rasterizer};
    // texture_cache is declared below and not yet constructed here, so the cache's constructor may
    // keep hold of it but must not use it.
    BufferCache cache{instance, scheduler, runtime, nullptr, texture_cache, page_manager};
    VideoCore::TextureCache texture_cache{instance, scheduler, runtime, nullptr, cache,
                                          page_manager};
};

TEST_F(BufferCacheTest, ConstructionOnLavapipeTakesTheDenseFallback) {
    EXPECT_TRUE(cache.IsDense());
    EXPECT_EQ(cache.block_size, 65536u);
    EXPECT_EQ(cache.block_shift, 16u);
    EXPECT_EQ(cache.blocks_per_arena_page, 65536u);
    // 128 MiB of 8-byte entries are 2^24 entries; at 64 KiB a block they cover 2^40 bytes, the
    // one-tebibyte limit that RangesReachingOneTebibyteAreTheAssertionStop checks.
    EXPECT_EQ(cache.PageTable().SizeBytes(), u64{128} << 20);
    EXPECT_EQ(cache.GdsBuffer().SizeBytes(), u64{64} << 10);
    EXPECT_FALSE(cache.IsInPlace(kOrigin, 4));
    EXPECT_FALSE(cache.CommandWriteTarget(kOrigin, 4).has_value());
}

TEST_F(BufferCacheTest, CpuBytesReachTheArenaAndThePageTableNamesIt) {
    constexpr u64 kSize = 3 * 65536 + 100;
    // Starts 0x10 into a page and ends at window offset 0x5'0074, so neither end lies on a page or
    // block boundary.
    const VAddr address = kOrigin + 0x2'0010;
    Map(address, kSize);
    Fill(address, kSize, 3);
    const auto [arena, offset] = cache.ObtainBuffer(address, kSize, false);
    ASSERT_NE(arena, nullptr);
    EXPECT_EQ(arena->cpu_addr, kOrigin);
    EXPECT_EQ(arena->SizeBytes(), kWindow);
    EXPECT_EQ(offset, address - kOrigin);
    EXPECT_EQ(Read(arena, offset, kSize), Guest(address, kSize));

    // The whole window is resident: every block's entry is the arena's address.
    const u64 first_block = kOrigin >> 16;
    // The table is indexed by guest address / 64 KiB, 8 bytes an entry. 1024 entries cover 64 MiB
    // from the window's start, far more than the range asked for.
    const std::vector<u8> table = Read(&cache.PageTable(), first_block * 8, 1024 * 8);
    std::vector<u64> entries(1024);
    std::memcpy(entries.data(), table.data(), table.size());
    for (u64 k = 0; k < entries.size(); ++k) {
        ASSERT_EQ(entries[k], arena->BufferDeviceAddress() + k * 65536) << "block " << k;
    }
    // The uploaded pages are write-watched now.
    EXPECT_EQ(GuestPages::Perms(address & ~u64{0xFFF}, 1), "r--");
}

TEST_F(BufferCacheTest, SmallReadsAreSnapshotsAndLargerOnesUseTheArena) {
    const VAddr address = kOrigin + kWindow;
    Map(address, 0x1'0000);
    Fill(address, 0x1'0000, 9);
    struct Row {
        u32 size;
        bool is_written;
        bool arena;
    };
    // 16384 bytes is the largest read served from the stream buffer, and a written binding goes to
    // the arena at any size. The written row has to come last: it marks the bytes as GPU data,
    // after which small reads no longer get a snapshot.
    const Row rows[] = {{16384, false, false}, {16385, false, true}, {4, true, true}};
    for (const Row& row : rows) {
        const auto [buffer, offset] = cache.ObtainBuffer(address, row.size, row.is_written);
        EXPECT_EQ(buffer != &cache.stream_buffer, row.arena) << row.size;
        EXPECT_EQ(Read(buffer, offset, row.size), Guest(address, row.size)) << row.size;
    }
    // The written binding is GPU data now: a small read of it takes the arena too.
    EXPECT_NE(cache.ObtainBuffer(address, 4, false).first, &cache.stream_buffer);
    EXPECT_FALSE(cache.gpu_modified_ranges.Empty());
}

TEST_F(BufferCacheTest, SectionsTimeTheLookupAndItsPaths) {
    if (!ZovSections::enabled) {
        GTEST_SKIP() << "needs ZOV_SECTIONS=1";
    }
    const VAddr address = kOrigin + 8 * kWindow;
    Map(address, 0x1'0000);
    Fill(address, 0x1'0000, 5);
    using enum ZovSections::Id;
    struct Row {
        const char* what;
        bool recording_thread;
        u32 size;
        bool is_written;
        std::vector<ZovSections::Id> timed;
    };
    // The first and third rows make the same request and differ only in the recording flag, so the
    // flag alone decides whether time is counted. The snapshot row must run before the write,
    // which would send it to the arena.
    const Row rows[] = {
        {"another thread", false, 16385, false, {}},
        {"snapshot", true, 16384, false, {ObtainBuffer, ObtainStream}},
        {"arena read", true, 16385, false, {ObtainBuffer, EnsureResident, ObtainVram}},
        {"arena write", true, 4, true, {ObtainBuffer, EnsureResident, ObtainVram}},
    };
    for (const Row& row : rows) {
        std::array<u64, ZovSections::kCount> before;
        for (u32 id = 0; id < ZovSections::kCount; ++id) {
            // The counters are running totals that earlier tests may have raised, so a section
            // counts as timed when its value changed across the call.
            before[id] = ZovSections::cycles[id].load();
        }
        ZovSections::recording_thread = row.recording_thread;
        cache.ObtainBuffer(address, row.size, row.is_written);
        // Cleared right after the call, so that nothing outside the measured request is timed.
        ZovSections::recording_thread = false;
        std::vector<ZovSections::Id> timed;
        for (u32 id = 0; id < ZovSections::kCount; ++id) {
            if (ZovSections::cycles[id].load() != before[id]) {
                timed.push_back(static_cast<ZovSections::Id>(id));
            }
        }
        // The list was filled in ascending id order, so each row has to name its sections in that
        // order.
        EXPECT_EQ(timed, row.timed) << row.what;
    }
}

TEST_F(BufferCacheTest, GpuBytesReachGuestMemoryWhenTheCpuWrites) {
    const VAddr address = kOrigin + 2 * kWindow + 0x1'0000;
    constexpr u64 kSize = 0x4000;
    Map(address, kSize);
    Fill(address, kSize, 1);
    const auto [arena, offset] = cache.ObtainBuffer(address, kSize, true);
    // ObtainBuffer with is_written only marks the range as GPU data; this fill supplies the bytes.
    // They differ from the CPU pattern, so the checks below can tell which side a byte came from.
    runtime.FillBuffer(arena, offset, kSize, 0xA5A5A5A5);
    scheduler.Finish();
    // GPU-modified pages are write-protected; the write faults, reads back
    // the GPU's bytes and then lands.
    EXPECT_EQ(GuestPages::Perms(address, 1), "r--");
    *reinterpret_cast<volatile u8*>(address + 1) = 0x11;
    // The store must land after the readback: the other way round, byte 1 would hold 0xA5 as well.
    // The last byte lies three pages past the faulting one, so the single fault brought back the
    // whole range.
    const std::vector<u8> guest = Guest(address, kSize);
    EXPECT_EQ(guest[0], 0xA5);
    EXPECT_EQ(guest[1], 0x11);
    EXPECT_EQ(guest[kSize - 1], 0xA5);
    EXPECT_TRUE(cache.gpu_modified_ranges.Empty());
}

TEST_F(BufferCacheTest, ASpanningRequestMergesWindowsAndKeepsTheirBytes) {
    const VAddr first = kOrigin + 5 * kWindow;
    const VAddr second = first + kWindow;
    // 256 KiB on each side of the boundary between the two windows.
    Map(first + kWindow - 0x4'0000, 0x8'0000);
    Fill(first + kWindow - 0x4'0000, 0x8'0000, 5);
    const auto [a, a_offset] = cache.ObtainBuffer(first + kWindow - 0x2'0000, 0x2'0000, true);
    const auto [b, b_offset] = cache.ObtainBuffer(second, 0x2'0000, true);
    ASSERT_NE(a, b);
    // Both fills are only recorded, not finished, when the merge is asked for. The merged arena
    // has to pick up their results all the same.
    runtime.FillBuffer(a, a_offset, 0x2'0000, 0x01020304);
    runtime.FillBuffer(b, b_offset, 0x2'0000, 0x05060708);

    // Starts 0x3'0000 before the boundary, which gives four parts: CPU bytes up to 0x1'0000, the
    // first fill up to 0x3'0000, the second fill up to 0x5'0000, then CPU bytes again.
    const VAddr across = first + kWindow - 0x3'0000;
    const auto [merged, offset] = cache.ObtainBuffer(across, 0x6'0000, false);
    EXPECT_EQ(merged->cpu_addr, first);
    EXPECT_EQ(merged->SizeBytes(), 2 * kWindow);
    const std::vector<u8> bytes = Read(merged, offset, 0x6'0000);
    const std::vector<u8> cpu = Guest(across, 0x1'0000);
    EXPECT_TRUE(std::equal(cpu.begin(), cpu.end(), bytes.begin()));
    // The fill words are stored little-endian, so the first byte of 0x01020304 is 0x04, and that
    // of 0x05060708 is 0x08.
    EXPECT_EQ(bytes[0x1'0000], 0x04);
    EXPECT_EQ(bytes[0x3'0000], 0x08);
    EXPECT_EQ(bytes[0x5'0000], Guest(across + 0x5'0000, 1)[0]);
    // Both windows now resolve to the merged arena; the page table follows it.
    EXPECT_EQ(cache.ObtainBuffer(second, 0x8000, true).first, merged);
    std::vector<u64> entries(2);
    const std::vector<u8> table = Read(&cache.PageTable(), (second >> 16) * 8, 16);
    std::memcpy(entries.data(), table.data(), 16);
    // The second window now begins kWindow into the merged arena, so its first block's entry is
    // the arena's address plus kWindow.
    EXPECT_EQ(entries[0], merged->BufferDeviceAddress() + kWindow);
    EXPECT_EQ(entries[1], merged->BufferDeviceAddress() + kWindow + 65536);
}

TEST_F(BufferCacheTest, ImageSourcesAreStagedUnlessTheGpuWroteThem) {
    const VAddr address = kOrigin + 6 * kWindow;
    Map(address, 0x20'0000);
    Fill(address, 0x20'0000, 6);
    // Under 1 MiB one small copy, at 1 MiB and above pieces on the copy pool.
    for (const u32 size : {0x1000u, 0xF'FFFFu, 0x10'0000u, 0x18'0000u}) {
        const auto [buffer, offset] = cache.ObtainBufferForImage(address, size);
        EXPECT_EQ(buffer->mem_type, MemoryType::HostUncached) << size;
        // Pieces handed to the copy pool may still be in flight when ObtainBufferForImage returns;
        // comparing before this wait could see a half-filled buffer.
        ZovCopy::WaitAsync();
        EXPECT_EQ(std::memcmp(buffer->mapped_data.data() + offset,
                              reinterpret_cast<const void*>(address), size),
                  0)
            << size;
    }
    // GPU data: the arena.
    const auto [arena, offset] = cache.ObtainBuffer(address, 0x100, true);
    // Only the first 0x100 of the 0x1000 bytes are GPU data, yet that overlap is enough to send
    // the whole request to the arena.
    EXPECT_EQ(cache.ObtainBufferForImage(address, 0x1000).first, arena);
}

TEST_F(BufferCacheTest, RangesReachingOneTebibyteAreTheAssertionStop) {
    // Four bytes below the limit, so an 8-byte request crosses it by four. The ReadMemory row
    // instead starts exactly at the limit with a single byte.
    constexpr VAddr kLast = (u64{1} << 40) - 4;
    const struct {
        const char* name;
        std::function<void()> call;
    } rows[] = {
        {"ObtainBuffer", [&] { cache.ObtainBuffer(kLast, 8, false); }},
        {"ObtainBufferForImage", [&] { cache.ObtainBufferForImage(kLast, 8); }},
        {"InvalidateMemory", [&] { cache.InvalidateMemory(kLast, 8, true); }},
        {"ReadMemory", [&] { cache.ReadMemory(u64{1} << 40, 1, false, true); }},
    };
    for (const auto& row : rows) {
        // The assertion ends the process, so each call runs in a child. The exit code alone could
        // come from some other crash, which is why the message is matched too, including the name
        // of the entry point.
        const auto child = TestSupport::RunToExit(row.call);
        EXPECT_NE(child.code, 0) << row.name;
        EXPECT_NE(child.err.find(std::string{row.name} + ": guest range"), std::string::npos)
            << child.err;
    }
}

// Run by their own test entries with ZOV_READBACKS=2 and ZOV_GPU_WRITE_TWINS=1.
bool EnvIs(const char* name, const char* value) {
    // An unset variable counts as no match, and the text must be equal: "02" is not "2".
    const char* set = std::getenv(name);
    return set != nullptr && std::strcmp(set, value) == 0;
}

TEST_F(BufferCacheTest, ReadbackMode2ReadsFaultAndSeeTheGpuBytes) {
    if (!EnvIs("ZOV_READBACKS", "2")) {
        GTEST_SKIP() << "needs ZOV_READBACKS=2";
    }
    const VAddr address = kOrigin + 3 * kWindow;
    Map(address, 0x4000);
    Fill(address, 0x4000, 2);
    const auto [arena, offset] = cache.ObtainBuffer(address, 0x2000, true);
    runtime.FillBuffer(arena, offset, 0x2000, 0x5A5A5A5A);
    scheduler.Finish();
    // GPU-modified pages are read-protected too.
    EXPECT_EQ(GuestPages::Perms(address, 3), "--- --- rw-");
    // This reads the last byte of the second page, yet both pages open: one fault brings back the
    // whole GPU range. They open for reading only, so later CPU writes are still noticed. The
    // third page was never requested and stays rw-.
    EXPECT_EQ(*reinterpret_cast<volatile u8*>(address + 0x1FFF), 0x5A);
    EXPECT_EQ(GuestPages::Perms(address, 3), "r-- r-- rw-");

    // A GPU-modified page whose bytes the range set no longer lists: the
    // read faults once, finds nothing to download, and the page opens.
    cache.ObtainBuffer(address + 0x3000, 0x100, true);
    // Takes the bytes out of the set by hand while the page keeps its protection, to produce the
    // mismatch.
    cache.gpu_modified_ranges.Subtract(address + 0x3000, 0x100);
    EXPECT_EQ(GuestPages::Perms(address + 0x3000, 1), "---");
    // 0x3000 * 7 is a multiple of 256, so the expected byte is the seed, 2: the CPU's own value,
    // untouched by any download.
    EXPECT_EQ(*reinterpret_cast<volatile u8*>(address + 0x3000),
              static_cast<u8>(2 + 0x3000 * 7));
    EXPECT_EQ(GuestPages::Perms(address + 0x3000, 1), "r--");
}

TEST_F(BufferCacheTest, WritesToPendingSmallGpuWritesMakeTwins) {
    if (!EnvIs("ZOV_GPU_WRITE_TWINS", "1")) {
        GTEST_SKIP() << "needs ZOV_GPU_WRITE_TWINS=1";
    }
    const VAddr address = kOrigin + 4 * kWindow;
    Map(address, 0x10000);
    Fill(address, 0x10000, 4);
    // The counter belongs to the process, so the checks look at its change from here.
    const u64 faults = VideoCore::twin_faults.load();
    // 100 GPU bytes, not yet submitted: the write goes ahead over twins.
    auto [arena, offset] = cache.ObtainBuffer(address, 100, true);
    runtime.FillBuffer(arena, offset, 100, 0x77777777);
    *reinterpret_cast<volatile u8*>(address + 200) = 0xEE;
    // The store at offset 200 misses the 100 GPU bytes but shares their page, which is what made
    // it fault.
    EXPECT_EQ(VideoCore::twin_faults.load(), faults + 1);
    {
        std::scoped_lock lock{VideoCore::twins_mutex};
        // The entry is keyed by the start of the GPU write, not by the faulting address, and
        // covers its 100 bytes. ASSERT keeps the at() below from throwing when there is no entry.
        ASSERT_EQ(VideoCore::twins.count(address), 1u);
        EXPECT_EQ(VideoCore::twins.at(address).size(), 100u);
    }
    // Still the CPU's first byte: had the fault downloaded the GPU data, this would be 0x77.
    EXPECT_EQ(Guest(address, 1)[0], static_cast<u8>(4));

    // 2,000 pending bytes are too many: the fault downloads only its page.
    const VAddr second = address + 0x8000;
    std::tie(arena, offset) = cache.ObtainBuffer(second, 2000, true);
    runtime.FillBuffer(arena, offset, 2000, 0x66666666);
    *reinterpret_cast<volatile u8*>(second + 3000) = 0xDD;
    // No new twin fault: this time the pending GPU bytes were fetched. Offsets 0 and 3000 lie in
    // the same page, so it must show the GPU's 0x66 and, on top of it, the CPU's 0xDD.
    EXPECT_EQ(VideoCore::twin_faults.load(), faults + 1);
    EXPECT_EQ(Guest(second, 1)[0], 0x66);
    EXPECT_EQ(Guest(second + 3000, 1)[0], 0xDD);
    // The twins table lives outside the fixture, so entries left here would outlast this test's
    // cache.
    cache.DropTwins(address, 0x10000);
}

TEST_F(BufferCacheTest, ReadbackLogHeaderLineAndWaitNote) {
    const char* path = std::getenv("ZOV_READBACK_LOG");
    if (path == nullptr) {
        GTEST_SKIP() << "needs ZOV_READBACK_LOG";
    }
    // 0x12'3000 into its window, so the 512 KiB readback window starts at 0x10'0000 and differs
    // from the address itself.
    const VAddr address = kOrigin + 7 * kWindow + 0x12'3000;
    Map(address, 0x1000);
    Fill(address, 0x1000, 8);
    const auto [arena, offset] = cache.ObtainBuffer(address, 0x100, true);
    runtime.FillBuffer(arena, offset, 0x100, 0x44444444);
    // The write faults while the GPU write is still pending.
    *reinterpret_cast<volatile u8*>(address + 0x800) = 1;
    EXPECT_EQ(Guest(address, 1)[0], 0x44);

    std::FILE* file = std::fopen(path, "r");
    ASSERT_NE(file, nullptr);
    std::string text(4096, '\0');
    // Cuts the text down to what was read, at most 4096 bytes; the header and the first lines are
    // all the checks need.
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    const std::string header = "t_s,requester,address,window_kb,downloaded_kb,copies,is_write,"
                               "wait_ms,ticks_since_write,write_done,readback_queue\n";
    // ASSERT, because the line below is cut out by the header's length and would be meaningless
    // after a different header.
    ASSERT_EQ(text.substr(0, header.size()), header);
    const std::string line = text.substr(header.size(), text.find('\n', header.size()) -
                                                            header.size());
    // Window 512 KiB at its aligned start, nothing whole in KiB, one copy, a
    // write, the tick not done, no readback queue.
    const std::string window = fmt::format(",{:#x},512,0,1,1,", address & ~u64{0x7'FFFF});
    // The mask clears the low 19 bits, which rounds down to 512 KiB. The 256 downloaded bytes show
    // as 0 because the column counts whole KiB.
    EXPECT_NE(line.find(",tid:"), std::string::npos) << line;
    EXPECT_NE(line.find(window), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 4), ",0,0") << line;
    EXPECT_NE(text.find(fmt::format("# waited for GPU write {:#x}+256 (", address)),
              std::string::npos)
        << text;
}

TEST(BufferCacheRules, FaultWindowFromTheSetting) {
    // The setting is rounded up to a power of two and kept between 4 KiB and 1 MiB: 5 becomes 8
    // KiB, 300 becomes 512 KiB, and 1025, which would round to 2 MiB, stays at 1 MiB.
    const struct {
        u64 kib;
        u64 bytes;
    } rows[] = {{0, 4096}, {1, 4096}, {4, 4096}, {5, 8192}, {256, 256 << 10},
                {300, 512 << 10}, {1024, 1 << 20}, {1025, 1 << 20}, {100000, 1 << 20}};
    for (const auto& row : rows) {
        EXPECT_EQ(BufferCache::FaultWindowBytes(row.kib), row.bytes) << row.kib;
    }
}

TEST(BufferCacheRules, UploadWaysAndBatches) {
    using Way = BufferCache::UploadWay;
    // Not deferred, the size decides, with batching from 1 MiB on. Deferred, the parallel way
    // needs both more than one run and 2 MiB in total: a single 4 MiB run stays serial, and so do
    // two runs one page short of 2 MiB together.
    const struct {
        const char* what;
        u64 total;
        std::size_t entries;
        bool deferred;
        Way way;
    } rows[] = {
        {"255 pages: small", 255 * 4096, 1, false, Way::Small},
        {"256 pages: batched", 256 * 4096, 1, false, Way::Batched},
        {"deferred, one 4 MiB run: serial", 4 << 20, 1, true, Way::Serial},
        {"deferred, two runs of 2 MiB: parallel", 2 << 20, 2, true, Way::Parallel},
        {"deferred, two runs under 2 MiB: serial", (2 << 20) - 4096, 2, true, Way::Serial},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(BufferCache::ChooseUploadWay(row.total, row.entries, row.deferred), row.way)
            << row.what;
    }
    // Three runs of 600 KiB: the first two together, the third alone.
    const std::vector<vk::BufferCopy> runs{
        {0, 0, 600 << 10}, {600 << 10, 0, 600 << 10}, {1200 << 10, 0, 600 << 10}};
    // The results are numbers of runs, not bytes. One run of 600 KiB leaves a batch open; the
    // second brings it to 1200 KiB and closes it.
    EXPECT_EQ(BufferCache::BatchSizes(runs), (std::vector<u32>{2, 1}));
}

TEST(BufferCacheRules, ReadbackWindows) {
    // The start is the address rounded down to 512 KiB, then raised to the arena's start if that
    // is higher. The end is counted from the clipped start, so 0x1'0011'0000 gives 0x1'0019'0000,
    // and is then cut at the arena's end. A request of 0x9'0000 bytes exceeds 512 KiB, so its own
    // end counts.
    const struct {
        const char* what;
        VAddr arena_start, arena_end, address;
        u64 size;
        VAddr start, end;
    } rows[] = {
        {"a small read gets its aligned 512 KiB", 0x1'0000'0000, 0x2'0000'0000, 0x1'0012'3458, 8,
         0x1'0010'0000, 0x1'0018'0000},
        {"clipped to the arena's end", 0x1'0000'0000, 0x1'0014'0000, 0x1'0012'3458, 8,
         0x1'0010'0000, 0x1'0014'0000},
        {"clipped to the arena's start, still 512 KiB", 0x1'0011'0000, 0x1'0100'0000,
         0x1'0012'3458, 8, 0x1'0011'0000, 0x1'0019'0000},
        {"a large request ends at its own end", 0x1'0000'0000, 0x2'0000'0000, 0x1'0010'0000,
         0x9'0000, 0x1'0010'0000, 0x1'0019'0000},
    };
    for (const auto& row : rows) {
        const auto [start, end] =
            BufferCache::ReadbackWindow(row.arena_start, row.arena_end, row.address, row.size);
        EXPECT_EQ(start, row.start) << row.what;
        EXPECT_EQ(end, row.end) << row.what;
    }
}

TEST(BufferCacheRules, PreuploadSweepsFromTheCursorAndWraps) {
    constexpr u64 M = 1 << 20;
    const std::vector<std::pair<VAddr, VAddr>> ranges{
        {0x1000'0000, 0x1000'0000 + 6 * M},
        {0x2000'0000 + 2 * M, 0x2000'0000 + 9 * M},
        {0x3000'0000, 0x3000'0000 + 4 * M}};
    // Runs one call and collects its steps. The callback returns false once stop_after steps are
    // in, which ends the sweep; the cursor is taken by reference because the call moves it.
    const auto sweep = [&](VAddr& cursor, u64 stop_after) {
        std::vector<std::pair<VAddr, VAddr>> steps;
        BufferCache::ForEachPreuploadStep(ranges, cursor, [&](VAddr s, VAddr e) {
            steps.emplace_back(s, e);
            return steps.size() < stop_after;
        });
        return steps;
    };
    // The cursor inside the second range: its rest, then the third, then the first.
    VAddr cursor = 0x2000'0000 + 3 * M;
    // Steps end at 4 MiB address boundaries, so the first one, starting at 3 MiB, is only 1 MiB
    // long. The stretch from 2 to 3 MiB, behind the cursor in the same range, is not visited in
    // this call.
    const std::vector<std::pair<VAddr, VAddr>> expected{
        {0x2000'0000 + 3 * M, 0x2000'0000 + 4 * M},
        {0x2000'0000 + 4 * M, 0x2000'0000 + 8 * M},
        {0x2000'0000 + 8 * M, 0x2000'0000 + 9 * M},
        {0x3000'0000, 0x3000'0000 + 4 * M},
        {0x1000'0000, 0x1000'0000 + 4 * M},
        {0x1000'0000 + 4 * M, 0x1000'0000 + 6 * M}};
    EXPECT_EQ(sweep(cursor, 100), expected);
    EXPECT_EQ(cursor, 0x1000'0000 + 6 * M);
    // A stop leaves the cursor at the end of the last step; the next sweep resumes there.
    cursor = 0;
    EXPECT_EQ(sweep(cursor, 1).size(), 1u);
    EXPECT_EQ(cursor, 0x1000'0000 + 4 * M);
    EXPECT_EQ(sweep(cursor, 1).front().first, 0x1000'0000 + 4 * M);
    // Past the last range the sweep starts again at the first.
    cursor = 0x4000'0000;
    EXPECT_EQ(sweep(cursor, 1).front().first, 0x1000'0000u);
    // At most 256 steps a call.
    const std::vector<std::pair<VAddr, VAddr>> big{{0, 2048 * M}};
    cursor = 0;
    u64 steps = 0;
    // The callback always returns true, so only the limit can end this sweep: 256 steps of 4 MiB
    // leave the cursor at 1024 MiB, halfway through the range.
    BufferCache::ForEachPreuploadStep(big, cursor, [&](VAddr, VAddr) { return ++steps > 0; });
    EXPECT_EQ(steps, 256u);
    EXPECT_EQ(cursor, 1024 * M);
}

} // namespace
