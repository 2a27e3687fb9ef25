// The collector on lavapipe with an injected clock, a replaced memory report
// (lavapipe reports no budget) and thresholds set by the test: which images
// go, which stay, how many per run, the saving of GPU-written images, the
// report, and the samplers' eviction with their destruction after the GPU.

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "coherency_fixture.h"
#include "gpu_submit.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/tiling_address.h"
#include "video_core/texture_cache/texture_cache_walk.h"
#include "zov_stats.h"
#include "zov_toggles.h"

extern std::atomic<u64> runtime_disabled_optimizations;

namespace CoherencyTest {
namespace {

using VideoCore::ImageFlagBits;
using VideoCore::ImageId;

constexpr VAddr kCollector = GuestPages::kBase + 0x5000'0000;
constexpr u64 kHuge = ~u64{0} >> 1;

TEST(CollectorIdleTest, IdleSecondsAreReadWithinOneToSixtyThree) {
    struct Row {
        const char* value;
        u64 seconds;
    };
    for (const Row row : {Row{nullptr, 20}, Row{"0", 1}, Row{"5", 5}, Row{"63", 63},
                          Row{"100", 63}}) {
        EXPECT_EQ(VideoCore::GcIdleSeconds(row.value), row.seconds)
            << (row.value ? row.value : "unset");
    }
}

class CollectorTest : public Fixture {
protected:
    CollectorTest() {
        texture_cache.SetCollectorHooks({
            .now = [this] { return now; },
            .memory =
                [this] {
                    ++memory_queries;
                    return report;
                },
        });
    }
    ~CollectorTest() override {
        runtime_disabled_optimizations.store(0);
    }

    // 32x32 RGBA8 (4 KiB) images, registered at this GC tick and never used by the GPU.
    std::vector<ImageId> Register(u32 count, VAddr base) {
        std::vector<ImageId> ids;
        for (u32 i = 0; i < count; ++i) {
            ImageDesc desc{};
            desc.info = LinearInfo(base + i * 0x1000, 32);
            ids.push_back(texture_cache.FindImage(desc));
            texture_cache.GetImage(ids.back()).tick_accessed_last = 0;
        }
        return ids;
    }

    void Run(u32 runs, bool flush = false) {
        for (u32 i = 0; i < runs; ++i) {
            texture_cache.RunGarbageCollector();
            now += std::chrono::seconds{1};
            if (flush) {
                scheduler.Flush();
            }
        }
    }

    u32 Remaining(const std::vector<ImageId>& ids) {
        const std::vector<ImageId> lru = texture_cache.LruOrder();
        u32 count = 0;
        for (const ImageId id : ids) {
            count += std::count(lru.begin(), lru.end(), id) != 0;
        }
        return count;
    }

    std::chrono::steady_clock::time_point now{std::chrono::seconds{1000}};
    VideoCore::TextureCache::MemoryReport report{};
    u32 memory_queries = 0;
};

TEST_F(CollectorTest, BelowTheTriggerNothingGoesButTheSecondsAndTheBudgetMoveOn) {
    const auto ids = Register(4, kCollector);
    report = {.supported = true, .integrated = false, .usage = 4096, .budget = u64{8} << 30};
    texture_cache.SetMemoryThresholds(kHuge, kHuge, kHuge);
    texture_cache.RunGarbageCollector();
    EXPECT_EQ(texture_cache.TotalUsedMemory(), 4096u); // the device's usage
    EXPECT_EQ(texture_cache.gc_second, 1000u);
    EXPECT_EQ(ZovStats::coarse_second.load(), 1000u);
    EXPECT_EQ(memory_queries, 2u); // usage, then the once-a-second budget
    texture_cache.RunGarbageCollector(); // the same second: usage only
    EXPECT_EQ(memory_queries, 3u);
    Run(100);
    EXPECT_EQ(texture_cache.gc_second, 1099u);
    EXPECT_EQ(Remaining(ids), 4u);
}

TEST_F(CollectorTest, TheToggleKeepsEveryImageButSamplersStillGo) {
    const auto ids = Register(4, kCollector + 0x10'0000);
    texture_cache.SetMemoryThresholds(0, 0, kHuge);
    runtime_disabled_optimizations.store(ZovToggle::TextureCollector);
    AmdGpu::Sampler sampler{};
    for (u32 lod = 0; lod < 3; ++lod) {
        sampler.max_lod = lod;
        texture_cache.GetSampler(sampler, {}, false, 0.0f);
    }
    texture_cache.SetSamplerThresholds(1, kHuge, kHuge);
    Run(20);
    EXPECT_EQ(Remaining(ids), 4u);
    EXPECT_EQ(texture_cache.SamplerCount(), 0u);
}

// A stand-in for vkDestroySampler that counts.
PFN_vkDestroySampler g_real_destroy_sampler = nullptr;
u32 g_destroyed_samplers = 0;
void VKAPI_CALL CountedDestroySampler(VkDevice device, VkSampler sampler,
                                      const VkAllocationCallbacks* allocator) {
    ++g_destroyed_samplers;
    g_real_destroy_sampler(device, sampler, allocator);
}

TEST_F(CollectorTest, EvictedSamplersAreDestroyedOnceTheGpuPassed) {
    g_real_destroy_sampler = VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroySampler;
    VulkanTest::ScopedEntry entry{VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroySampler,
                                  &CountedDestroySampler};
    g_destroyed_samplers = 0;
    AmdGpu::Sampler sampler{};
    for (u32 lod = 0; lod < 12; ++lod) {
        sampler.max_lod = lod;
        texture_cache.GetSampler(sampler, {}, false, 0.0f);
    }
    // Over the trigger, not pressured: at most 10 a run.
    texture_cache.SetSamplerThresholds(4, kHuge, kHuge);
    texture_cache.RunGarbageCollector();
    EXPECT_EQ(texture_cache.SamplerCount(), 2u);
    EXPECT_EQ(g_destroyed_samplers, 0u);
    scheduler.Finish();
    scheduler.PopPendingOperations();
    EXPECT_EQ(g_destroyed_samplers, 10u);
}

TEST_F(CollectorTest, TheRecordingThreadsSamplerMemoNeverHandsOutAnEvictedSampler) {
    AmdGpu::Sampler sampler{};
    sampler.max_lod = 7;
    const vk::Sampler first = texture_cache.GetSamplerOnRecordingThread(sampler, {}, false, 0.0f);
    // A different depth flag or bias is another sampler.
    EXPECT_NE(texture_cache.GetSamplerOnRecordingThread(sampler, {}, true, 0.0f), first);
    EXPECT_NE(texture_cache.GetSamplerOnRecordingThread(sampler, {}, false, 0.5f), first);
    // Asked again within one collector tick, twice, the first is the same sampler.
    EXPECT_EQ(texture_cache.GetSamplerOnRecordingThread(sampler, {}, false, 0.0f), first);
    EXPECT_EQ(texture_cache.GetSamplerOnRecordingThread(sampler, {}, false, 0.0f), first);
    EXPECT_EQ(texture_cache.SamplerCount(), 3u);
    // Unused for 16 runs: the collector evicts all three.
    texture_cache.SetSamplerThresholds(1, kHuge, kHuge);
    Run(20);
    ASSERT_EQ(texture_cache.SamplerCount(), 0u);
    // The memo's entry went with its tick: the sampler is made again.
    texture_cache.GetSamplerOnRecordingThread(sampler, {}, false, 0.0f);
    EXPECT_EQ(texture_cache.SamplerCount(), 1u);
}

TEST_F(CollectorTest, AnImageTheGpuUsedTenRunsAgoStays) {
    const auto ids = Register(2, kCollector + 0x20'0000);
    texture_cache.SetMemoryThresholds(0, 0, kHuge); // pressured: bound 80 runs back
    runtime_disabled_optimizations.store(ZovToggle::TextureCollector);
    Run(90, true);
    // Used by the GPU now, without touching its LRU entry (tick 0).
    texture_cache.GetImage(ids[0]).tick_accessed_last = scheduler.CurrentTick();
    scheduler.Flush();
    runtime_disabled_optimizations.store(0);
    Run(10, true);
    EXPECT_EQ(Remaining(ids), 1u);
    EXPECT_EQ(Remaining({ids[0]}), 1u);
}

TEST_F(CollectorTest, EvictionsPastThePressureLineHalveTheRestOfTheBudgetOnce) {
    const auto ids = Register(30, kCollector + 0x30'0000);
    const u64 total = texture_cache.TotalUsedMemory();
    // The fourth eviction brings memory under pressure: 16 left become 8.
    texture_cache.SetMemoryThresholds(0, total - 4 * 4096 + 1, kHuge);
    Run(1);
    EXPECT_EQ(Remaining(ids), 30u - 12u);
}

TEST_F(CollectorTest, GpuWrittenLinearImagesAreSavedOnlyUnderPressure) {
    const VAddr base = kCollector + 0x40'0000;
    GuestPages::Map(base, 0x4000);
    const ImageId kept = Tracked(LinearInfo(base, 32), 0x11, BindingType::RenderTarget);
    const ImageId saved = Tracked(LinearInfo(base + 0x2000, 32), 0x22, BindingType::RenderTarget);
    for (const ImageId id : {kept, saved}) {
        Clear(id, vk::ClearColorValue{1.0f, 0.0f, 0.0f, 1.0f});
        texture_cache.GetImage(id).tick_accessed_last = 0;
    }
    scheduler.Finish();

    // Not pressured: idle long enough, but guest memory lacks its data.
    texture_cache.SetMemoryThresholds(0, kHuge, kHuge);
    const u64 kept_before = ZovStats::gc_kept_images.load();
    Run(40);
    EXPECT_EQ(Remaining({kept, saved}), 2u);
    EXPECT_GE(ZovStats::gc_kept_images.load() - kept_before, 2u);
    EXPECT_EQ(Fixture::Bytes(base, 4), std::vector<u8>(4, 0x11));

    // Pressured: downloaded, then evicted; the report follows at most every 5 s.
    texture_cache.SetMemoryThresholds(0, 0, kHuge);
    testing::internal::CaptureStdout();
    Run(200);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Remaining({kept, saved}), 0u);
    EXPECT_EQ(Fixture::Bytes(base, 4), (std::vector<u8>{0xFF, 0, 0, 0xFF}));
    EXPECT_EQ(Fixture::Bytes(base + 0x2000, 4), (std::vector<u8>{0xFF, 0, 0, 0xFF}));
    EXPECT_NE(out.find("images evicted, 2 written back since the last report"), std::string::npos)
        << out;
    // One report per 5 s over 200 s of runs.
    u32 reports = 0;
    for (std::size_t at = out.find("Texture cache: memory pressure"); at != std::string::npos;
         at = out.find("Texture cache: memory pressure", at + 1)) {
        ++reports;
    }
    EXPECT_EQ(reports, 40u);
}

// GPU-written images left maybe-dirty by a write beside them: one whose
// bytes kept their hash is saved before it goes, one the CPU wrote unseen
// goes with the CPU's bytes left.
TEST_F(CollectorTest, MaybeDirtyGpuWrittenImagesAreSavedWhenTheirBytesKeptTheirHash) {
    const VAddr base = kCollector + 0x48'0000;
    GuestPages::Map(base, 0x2000);
    const auto unchanged_info = LinearInfo(base + 0x400, 16);
    const auto changed_info = LinearInfo(base + 0x1400, 16);
    const ImageId unchanged = Tracked(unchanged_info, 0x11, BindingType::RenderTarget);
    const ImageId changed = Tracked(changed_info, 0x22, BindingType::RenderTarget);
    for (const ImageId id : {unchanged, changed}) {
        Clear(id, vk::ClearColorValue{1.0f, 0.0f, 0.0f, 1.0f});
        texture_cache.GetImage(id).tick_accessed_last = 0;
    }
    scheduler.Finish();
    texture_cache.InvalidateMemory(base, 16);
    texture_cache.InvalidateMemory(base + 0x1000, 16);
    std::memset(reinterpret_cast<void*>(changed_info.guest_address), 0x5A, 64);
    for (const ImageId id : {unchanged, changed}) {
        ASSERT_EQ(texture_cache.GetImage(id).flags & ImageFlagBits::Dirty,
                  ImageFlagBits::MaybeCpuDirty);
    }

    texture_cache.SetMemoryThresholds(0, 0, kHuge);
    testing::internal::CaptureStdout();
    Run(200);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Remaining({unchanged, changed}), 0u);
    EXPECT_EQ(Fixture::Bytes(unchanged_info.guest_address, 4),
              (std::vector<u8>{0xFF, 0, 0, 0xFF}));
    EXPECT_EQ(Fixture::Bytes(changed_info.guest_address, 4), std::vector<u8>(4, 0x5A));
}

TEST_F(CollectorTest, OneTiledWriteBackPerRun) {
    std::vector<ImageId> ids;
    for (u32 i = 0; i < 2; ++i) {
        ImageDesc desc{};
        desc.info = LinearInfo(kCollector + 0x50'0000 + i * 0x1000, 32);
        desc.info.props.is_tiled = 1;
        desc.info.tile_mode = AmdGpu::TileMode::Display2DThin;
        desc.info.array_mode = AmdGpu::ArrayMode::Array2DTiledThin1;
        ids.push_back(texture_cache.FindImage(desc));
        VideoCore::Image& image = texture_cache.GetImage(ids.back());
        image.tick_accessed_last = 0;
        image.flags = ImageFlagBits::GpuModified | ImageFlagBits::Registered;
    }
    // Critical: neither is kept for being recently used.
    texture_cache.SetMemoryThresholds(0, 0, 0);
    Run(1);
    // The first was tried (and failed: retried in 600 runs); the second only touched.
    EXPECT_EQ(texture_cache.GetImage(ids[0]).writeback_retry_tick, 600u);
    EXPECT_EQ(texture_cache.GetImage(ids[1]).writeback_retry_tick, 0u);
    EXPECT_EQ(Remaining(ids), 2u);
}

using WriteBackTest = Fixture;

TEST_F(WriteBackTest, SurfacesOutsideTheReproducibleLayoutsAreRefused) {
    ImageDesc desc{};
    desc.info = LinearInfo(kCollector + 0x60'0000, 32);
    desc.info.props.is_tiled = 1;
    desc.info.tile_mode = AmdGpu::TileMode::Display2DThin;
    desc.info.array_mode = AmdGpu::ArrayMode::Array2DTiledThin1;
    VideoCore::Image& image = texture_cache.GetImage(texture_cache.FindImage(desc));
    const VideoCore::ImageInfo plain = image.info;
    using Info = VideoCore::ImageInfo;
    struct Row {
        const char* what;
        void (*change)(Info&);
        const char* reason; // empty: accepted
    };
    const Row rows[] = {
        {"a plain thin 32-bit surface", [](Info&) {}, ""},
        {"96-bit elements", [](Info& i) { i.num_bits = 96; }, "element size"},
        {"depth", [](Info& i) { i.props.is_depth = 1; }, "not a plain colour surface"},
        {"multisampled", [](Info& i) { i.num_samples = 2; }, "not a plain colour surface"},
        {"a stencil address", [](Info& i) { i.stencil_addr = 0x1000; },
         "metadata or stencil surfaces"},
        {"a CMASK address", [](Info& i) { i.meta_info.cmask_addr = 0x1000; },
         "metadata or stencil surfaces"},
        {"thick tiling", [](Info& i) { i.array_mode = AmdGpu::ArrayMode::Array2DTiledThick; },
         "thick tiling"},
        {"a 3D tile mode", [](Info& i) { i.tile_mode = AmdGpu::TileMode::Thin3DThin; },
         "tile mode"},
        {"17 levels", [](Info& i) { i.resources.levels = 17; }, "levels or layers"},
        {"a gap before the second level",
         [](Info& i) {
             i.resources.levels = 2;
             i.mips_layout[1] = {1024, 16, 16, 4096 + 256};
             i.guest_size = 4096 + 256 + 1024;
         },
         "mip layout"},
        {"a part of a tile", [](Info& i) { i.guest_size -= 4; }, "not whole tiles"},
    };
    for (const Row& row : rows) {
        image.info = plain;
        row.change(image.info);
        EXPECT_EQ(VideoCore::WriteBackRefusal(image, ~0u, ~0u), row.reason) << row.what;
    }
    image.info = plain;
    EXPECT_EQ(VideoCore::WriteBackRefusal(image, 4095, ~0u), "device limits");
    EXPECT_EQ(VideoCore::WriteBackRefusal(image, ~0u, 15), "device limits");
}

TEST_F(WriteBackTest, RefusedWriteBacksLeaveGuestMemoryUntouched) {
    const VAddr base = kCollector + 0x70'0000;
    GuestPages::Map(base, 0x4000);
    std::memset(reinterpret_cast<void*>(base), 0x3C, 0x4000);
    std::vector<ImageId> ids;
    for (const u32 bits : {32u, 96u}) {
        ImageDesc desc{};
        desc.info = LinearInfo(base, 32);
        desc.info.props.is_tiled = 1;
        desc.info.tile_mode = AmdGpu::TileMode::Display2DThin;
        desc.info.array_mode = AmdGpu::ArrayMode::Array2DTiledThin1;
        if (bits == 96) {
            // A second image at the address: another tiling flag keeps the
            // lookup from growing the first into it.
            desc.info.pixel_format = vk::Format::eR32Uint;
            desc.info.alt_tile = true;
        }
        ids.push_back(texture_cache.FindImage(desc, true));
        VideoCore::Image& image = texture_cache.GetImage(ids.back());
        image.flags |= ImageFlagBits::GpuModified;
        image.info.num_bits = bits;
    }
    // The 32-bit one meets another GPU-written image over its bytes; the
    // other has 96-bit elements.
    for (const ImageId id : ids) {
        EXPECT_FALSE(texture_cache.WriteBackTiledImage(id));
    }
    EXPECT_EQ(Fixture::Bytes(base, 0x4000), std::vector<u8>(0x4000, 0x3C));
    // Nothing GPU-written: nothing to save.
    texture_cache.GetImage(ids[0]).flags &= ~ImageFlagBits::GpuModified;
    EXPECT_TRUE(texture_cache.WriteBackTiledImage(ids[0]));
}

// A GPU-written tiled image narrower than its pitch is tiled over the guest
// bytes: guest memory then holds exactly what the CPU walk makes of the old
// bytes with the image's texels written in (row padding keeps its bytes), and
// another image over the range uploads again from them.
TEST_F(WriteBackTest, GpuWrittenTiledImagesLandAsTheCpuWalkTilesThem) {
    const VAddr base = kCollector + 0x80'0000;
    constexpr u32 kWidth = 100;
    constexpr u32 kHeight = 60;
    VideoCore::ImageInfo info{};
    info.type = AmdGpu::ImageType::Color2D;
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    info.num_bits = 32;
    info.size = {kWidth, kHeight, 1};
    info.pitch = kWidth;
    info.tile_mode = AmdGpu::TileMode::Thin2DThin;
    info.array_mode = AmdGpu::GetArrayMode(info.tile_mode);
    info.props.is_tiled = 1;
    info.guest_address = base;
    info.UpdateSize();
    const VideoCore::ImageInfo::MipInfo& mip = info.mips_layout[0];
    ASSERT_GT(mip.pitch, kWidth);
    GuestPages::Map(base, info.guest_size);
    u8* guest = reinterpret_cast<u8*>(base);
    for (u32 i = 0; i < info.guest_size; ++i) {
        guest[i] = static_cast<u8>(i * 7 + i / 251);
    }
    const std::vector<u8> before = Fixture::Bytes(base, info.guest_size);

    const ImageId id = Bind(info, BindingType::Texture);
    // What the GPU drew, rows of the image's width.
    std::vector<u8> texels(u64{kWidth} * kHeight * 4);
    for (u32 i = 0; i < texels.size(); ++i) {
        texels[i] = static_cast<u8>(i * 5 + 3);
    }
    VideoCore::Buffer host{instance, 0, texels.size(), VideoCore::MemoryType::HostCached};
    std::memcpy(host.mapped_data.data(), texels.data(), texels.size());
    host.Flush(0, texels.size());
    const vk::BufferImageCopy upload{
        0, kWidth, kHeight, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {0, 0, 0},
        {kWidth, kHeight, 1}};
    runtime.UploadImage(&texture_cache.GetImage(id), &host, {&upload, 1});
    scheduler.Finish();
    texture_cache.GetImage(id).flags |= ImageFlagBits::GpuModified;
    // A linear image over the range's first bytes, refused beside the tiled one.
    const ImageId other = Bind(LinearInfo(base, 16), BindingType::Texture);
    ASSERT_NE(other, id);

    const AmdGpu::TiledSurface surface{info.tile_mode, info.num_bits, 1, info.bank_swizzle};
    const AmdGpu::TiledMip mips[] = {{mip.size, mip.pitch, mip.height, mip.offset}};
    std::vector<u8> linear(info.guest_size);
    AmdGpu::DetileSurface(surface, mips, before, linear);
    for (u32 y = 0; y < kHeight; ++y) {
        std::memcpy(&linear[u64{y} * mip.pitch * 4], &texels[u64{y} * kWidth * 4], kWidth * 4);
    }
    std::vector<u8> expected = before;
    AmdGpu::TileSurface(surface, mips, linear, expected);

    EXPECT_TRUE(texture_cache.WriteBackTiledImage(id));
    EXPECT_TRUE(Fixture::Bytes(base, info.guest_size) == expected);
    EXPECT_NE(expected, before);
    const VideoCore::Image& other_image = texture_cache.GetImage(other);
    EXPECT_TRUE(True(other_image.flags & ImageFlagBits::CpuDirty));
    EXPECT_EQ(other_image.track_addr, 0u);
}

} // namespace
} // namespace CoherencyTest
