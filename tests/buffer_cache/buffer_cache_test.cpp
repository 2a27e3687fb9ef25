// The buffer cache on lavapipe (dense fallback) with validation on, over real
// guest direct memory: CPU bytes reach the arena, GPU bytes reach guest
// memory through the fault path, page-table entries are the arena's device
// addresses, and a request spanning two windows keeps both windows' bytes.

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "guest_pages.h"
#include "lavapipe_device.h"
#include "null_rasterizer.h"
#include "proc_maps.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "win32_crash.h"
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
    BufferCache* cache = nullptr;

    void MapMemory(VAddr address, u64 size) override {
        std::scoped_lock lock{mutex};
        mapped[address] = address + size;
    }
    bool IsMapped(VAddr address, u64 size) override {
        std::scoped_lock lock{mutex};
        auto it = mapped.upper_bound(address);
        if (size == 0 || it == mapped.begin()) {
            return false;
        }
        --it;
        return address >= it->first && address + size <= it->second;
    }
    bool OnWriteFault(VAddr address, bool assume_locks, u64 guest_rip) override {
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
        rasterizer.cache = &cache;
        // Access faults reach the page manager as in the running system.
        static std::once_flag installed;
        std::call_once(installed, [] {
            crash_win_install();
            crash_win_set_fault_dispatch(zovgpu_handle_fault);
        });
    }
    void TearDown() override {
        scheduler.Finish();
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    void Map(VAddr address, u64 size) {
        GuestPages::Map(address, size);
        rasterizer.MapMemory(address, size);
    }

    // The buffer's bytes [offset, + size) once the GPU has run what is recorded.
    std::vector<u8> Read(const Buffer* buffer, u64 offset, u64 size) {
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
            bytes[i] = static_cast<u8>(seed + i * 7);
        }
    }
    static std::vector<u8> Guest(VAddr address, u64 size) {
        const u8* bytes = reinterpret_cast<const u8*>(address);
        return {bytes, bytes + size};
    }

    const Vulkan::Instance& instance = VulkanTest::LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    CacheRasterizer rasterizer;
    VideoCore::PageManager page_manager{&rasterizer};
    BufferCache cache{instance, scheduler, runtime, nullptr, page_manager};
};

TEST_F(BufferCacheTest, ConstructionOnLavapipeTakesTheDenseFallback) {
    EXPECT_TRUE(cache.IsDense());
    EXPECT_EQ(cache.block_size, 65536u);
    EXPECT_EQ(cache.block_shift, 16u);
    EXPECT_EQ(cache.blocks_per_arena_page, 65536u);
    EXPECT_EQ(cache.PageTable().SizeBytes(), u64{128} << 20);
    EXPECT_EQ(cache.GdsBuffer().SizeBytes(), u64{64} << 10);
    EXPECT_FALSE(cache.IsInPlace(kOrigin, 4));
    EXPECT_FALSE(cache.CommandWriteTarget(kOrigin, 4).has_value());
}

TEST_F(BufferCacheTest, CpuBytesReachTheArenaAndThePageTableNamesIt) {
    constexpr u64 kSize = 3 * 65536 + 100;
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

TEST_F(BufferCacheTest, GpuBytesReachGuestMemoryWhenTheCpuWrites) {
    const VAddr address = kOrigin + 2 * kWindow + 0x1'0000;
    constexpr u64 kSize = 0x4000;
    Map(address, kSize);
    Fill(address, kSize, 1);
    const auto [arena, offset] = cache.ObtainBuffer(address, kSize, true);
    runtime.FillBuffer(arena, offset, kSize, 0xA5A5A5A5);
    scheduler.Finish();
    // GPU-modified pages are write-protected; the write faults, reads back
    // the GPU's bytes and then lands.
    EXPECT_EQ(GuestPages::Perms(address, 1), "r--");
    *reinterpret_cast<volatile u8*>(address + 1) = 0x11;
    const std::vector<u8> guest = Guest(address, kSize);
    EXPECT_EQ(guest[0], 0xA5);
    EXPECT_EQ(guest[1], 0x11);
    EXPECT_EQ(guest[kSize - 1], 0xA5);
    EXPECT_TRUE(cache.gpu_modified_ranges.Empty());
}

TEST_F(BufferCacheTest, ASpanningRequestMergesWindowsAndKeepsTheirBytes) {
    const VAddr first = kOrigin + 5 * kWindow;
    const VAddr second = first + kWindow;
    Map(first + kWindow - 0x4'0000, 0x8'0000);
    Fill(first + kWindow - 0x4'0000, 0x8'0000, 5);
    const auto [a, a_offset] = cache.ObtainBuffer(first + kWindow - 0x2'0000, 0x2'0000, true);
    const auto [b, b_offset] = cache.ObtainBuffer(second, 0x2'0000, true);
    ASSERT_NE(a, b);
    runtime.FillBuffer(a, a_offset, 0x2'0000, 0x01020304);
    runtime.FillBuffer(b, b_offset, 0x2'0000, 0x05060708);

    const VAddr across = first + kWindow - 0x3'0000;
    const auto [merged, offset] = cache.ObtainBuffer(across, 0x6'0000, false);
    EXPECT_EQ(merged->cpu_addr, first);
    EXPECT_EQ(merged->SizeBytes(), 2 * kWindow);
    const std::vector<u8> bytes = Read(merged, offset, 0x6'0000);
    const std::vector<u8> cpu = Guest(across, 0x1'0000);
    EXPECT_TRUE(std::equal(cpu.begin(), cpu.end(), bytes.begin()));
    EXPECT_EQ(bytes[0x1'0000], 0x04);
    EXPECT_EQ(bytes[0x3'0000], 0x08);
    EXPECT_EQ(bytes[0x5'0000], Guest(across + 0x5'0000, 1)[0]);
    // Both windows now resolve to the merged arena; the page table follows it.
    EXPECT_EQ(cache.ObtainBuffer(second, 0x8000, true).first, merged);
    std::vector<u64> entries(2);
    const std::vector<u8> table = Read(&cache.PageTable(), (second >> 16) * 8, 16);
    std::memcpy(entries.data(), table.data(), 16);
    EXPECT_EQ(entries[0], merged->BufferDeviceAddress() + kWindow);
    EXPECT_EQ(entries[1], merged->BufferDeviceAddress() + kWindow + 65536);
}

TEST(BufferCacheRules, FaultWindowFromTheSetting) {
    const struct {
        u64 kib;
        u64 bytes;
    } rows[] = {{0, 4096}, {1, 4096}, {4, 4096}, {5, 8192}, {256, 256 << 10},
                {300, 512 << 10}, {1024, 1 << 20}, {1025, 1 << 20}, {100000, 1 << 20}};
    for (const auto& row : rows) {
        EXPECT_EQ(BufferCache::FaultWindowBytes(row.kib), row.bytes) << row.kib;
    }
}

} // namespace
