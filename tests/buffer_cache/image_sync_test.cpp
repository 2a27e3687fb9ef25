// Texel buffers over image memory on lavapipe: an HTile surface fills the
// range with 0xF words, other metadata warns and goes on, a lookup that found
// no image is not repeated until the image registry changes, and a linear
// image's levels that fit the arena arrive as its texels.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "cache_parts.h"
#include "guest_pages.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "zov_toggles.h"

// The guest runtime's switch mask.
extern std::atomic<u64> runtime_disabled_optimizations;

namespace {

using VideoCore::Buffer;
using VideoCore::BufferCache;
using VideoCore::ImageId;
using VideoCore::ImageInfo;
using VideoCore::MemoryType;
using VideoCore::MetaType;

// A stand-alone arena mirroring guest memory from kArenaBase; the texel
// buffer lies kOffset into it.
constexpr VAddr kArenaBase = 0x20'0000'0000;
constexpr u64 kOffset = 0x1000;
constexpr VAddr kAddress = kArenaBase + kOffset;
constexpr u8 kBackgroundByte = 0xAA;
constexpr u32 kBackground = 0xAAAAAAAA;

// 16x16 RGBA8, linear, three levels one after another: 1024, 256 and 64 bytes.
ImageInfo LinearInfo(VAddr address) {
    ImageInfo info{};
    info.type = AmdGpu::ImageType::Color2D;
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    info.size = {16, 16, 1};
    info.resources = {3, 1};
    info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    u32 offset = 0;
    for (u32 level = 0; level < 3; ++level) {
        const u32 side = 16 >> level;
        info.mips_layout[level] = {side * side * 4, side, side, offset};
        offset += side * side * 4;
    }
    info.guest_address = address;
    info.guest_size = offset;
    return info;
}

std::string Captured(const std::function<void()>& body) {
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
}

class ImageSyncTest : public testing::Test, protected BufferCacheSupport::CacheParts {
protected:
    ~ImageSyncTest() override {
        runtime_disabled_optimizations.store(0);
    }
    void TearDown() override {
        scheduler.Finish();
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    const Buffer& Arena(u64 size) {
        arenas.emplace_back(instance, kArenaBase, size, MemoryType::DeviceLocal);
        runtime.FillBuffer(&arenas.back(), 0, size, kBackground);
        return arenas.back();
    }

    // A linear image the GPU wrote, holding a counting pattern; the pattern.
    std::pair<ImageId, std::vector<u8>> AddImage(VAddr address) {
        VideoCore::TextureCache::ImageDesc desc{};
        desc.info = LinearInfo(address);
        const ImageId id = texture_cache.FindImage(desc);
        VideoCore::Image& image = texture_cache.GetImage(id);
        image.flags = VideoCore::ImageFlagBits::Registered | VideoCore::ImageFlagBits::GpuModified;
        std::vector<u8> texels(image.info.guest_size);
        std::iota(texels.begin(), texels.end(), u8{1});
        Buffer upload{instance, 0, texels.size(), MemoryType::HostUncached};
        std::memcpy(upload.mapped_data.data(), texels.data(), texels.size());
        std::vector<vk::BufferImageCopy> regions;
        for (u32 level = 0; level < 3; ++level) {
            const auto& mip = image.info.mips_layout[level];
            regions.push_back({mip.offset, mip.pitch, mip.height,
                               {vk::ImageAspectFlagBits::eColor, level, 0, 1}, {},
                               {mip.pitch, mip.height, 1}});
        }
        runtime.UploadImage(&image, &upload, regions);
        scheduler.Finish();
        return {id, texels};
    }

    std::vector<u8> Read(const Buffer& buffer, u64 offset, u64 size) {
        Buffer host{instance, 0, size, MemoryType::HostCached};
        const vk::BufferCopy copy{offset, 0, size};
        runtime.CopyBuffer(&buffer, &host, std::span{&copy, 1});
        scheduler.Finish();
        host.Invalidate(0, size);
        return {host.mapped_data.begin(), host.mapped_data.end()};
    }
    // size is a multiple of 4.
    static std::vector<u8> Words(u32 value, u64 size) {
        std::vector<u8> bytes(size);
        for (u64 i = 0; i < size; i += 4) {
            std::memcpy(bytes.data() + i, &value, 4);
        }
        return bytes;
    }

    BufferCache cache{instance, scheduler, runtime, nullptr, texture_cache, page_manager};
    VideoCore::TextureCache texture_cache{instance, scheduler, runtime, nullptr, cache,
                                          page_manager};
    std::deque<Buffer> arenas;
};

TEST_F(ImageSyncTest, MetadataSurfaces) {
    const Buffer& arena = Arena(0x10000);
    struct Row {
        MetaType type;
        bool filled;
        const char* warning; // null: none
    };
    const Row rows[] = {
        {MetaType::HTile, true, nullptr},
        {MetaType::CMask, false, "Unhandled metadata type CMask"},
        {MetaType::FMask, false, "Unhandled metadata type FMask"},
    };
    for (const Row& row : rows) {
        texture_cache.surface_metas[kAddress] = {row.type};
        bool result = false;
        const std::string err =
            Captured([&] { result = cache.SynchronizeMemoryFromImage(&arena, kAddress, 0x202); });
        EXPECT_EQ(result, row.filled) << NameOf(row.type);
        EXPECT_EQ(err.find("Unhandled metadata type") != std::string::npos, row.warning != nullptr)
            << err;
        if (row.warning != nullptr) {
            EXPECT_NE(err.find(row.warning), std::string::npos) << err;
        }
        // Whole words only: the ragged tail keeps its bytes.
        std::vector<u8> expected =
            row.filled ? Words(0xF, 0x200) : std::vector<u8>(0x200, kBackgroundByte);
        expected.resize(0x204, kBackgroundByte);
        EXPECT_EQ(Read(arena, kOffset, 0x204), expected) << NameOf(row.type);
        runtime.FillBuffer(&arena, 0, arena.SizeBytes(), kBackground);
    }
}

TEST_F(ImageSyncTest, TexelReadsThroughObtainBufferTakeTheHTileFill) {
    constexpr VAddr address = GuestPages::kBase + 40 * (u64{1} << BufferCache::kWindowBits);
    constexpr u32 kSize = 0x8000; // above the stream snapshots' limit
    GuestPages::Map(address, kSize);
    std::memset(reinterpret_cast<void*>(address), 0x5C, kSize);
    texture_cache.surface_metas[address] = {MetaType::HTile};
    struct Row {
        bool is_written;
        bool is_texel_buffer;
        bool filled;
    };
    // Not filled first, so that each row is told apart from the one before.
    const Row rows[] = {{false, false, false}, {true, true, false}, {false, true, true}};
    for (const Row& row : rows) {
        const auto [arena, offset] =
            cache.ObtainBuffer(address, kSize, row.is_written, row.is_texel_buffer);
        const std::vector<u8> expected =
            row.filled ? Words(0xF, kSize) : std::vector<u8>(kSize, 0x5C);
        EXPECT_EQ(Read(*arena, offset, kSize), expected)
            << row.is_written << " " << row.is_texel_buffer;
    }
}

TEST_F(ImageSyncTest, LookupsThatFoundNoImageWaitForTheRegistryToChange) {
    const Buffer& arena = Arena(0x10000);
    constexpr u32 kSize = 1344;
    ASSERT_FALSE(cache.SynchronizeMemoryFromImage(&arena, kAddress, kSize));
    // An image appears, but the registry generation the miss was stored under
    // is put back: only a lookup can find the image.
    const u64 generation = texture_cache.registry_generation.load();
    AddImage(kAddress);
    struct Row {
        const char* what;
        bool registry_moved;
        bool memo_off;
        bool found;
    };
    const Row rows[] = {
        {"same generation: the miss stands", false, false, false},
        {"same generation, memo switched off: looked up", false, true, true},
        {"new generation: looked up", true, false, true},
    };
    for (const Row& row : rows) {
        texture_cache.registry_generation.store(row.registry_moved ? generation + 1 : generation);
        runtime_disabled_optimizations.store(row.memo_off ? u64{ZovToggle::TextureBindingMemo} : 0);
        EXPECT_EQ(cache.SynchronizeMemoryFromImage(&arena, kAddress, kSize), row.found)
            << row.what;
    }
    // Another size at the same address has an entry of its own.
    texture_cache.registry_generation.store(generation);
    runtime_disabled_optimizations.store(0);
    EXPECT_TRUE(cache.SynchronizeMemoryFromImage(&arena, kAddress, kSize - 4));
}

TEST_F(ImageSyncTest, LevelsThatFitTheArenaArriveAsTheImageTexels) {
    const auto [id, texels] = AddImage(kAddress);
    const auto [other, other_texels] = AddImage(kAddress + 0x10000);
    texture_cache.gc_second = 7;
    texture_cache.gc_tick = 3;
    struct Row {
        u64 arena_end; // past kAddress
        bool result;
        u32 levels;
    };
    const Row rows[] = {
        {1344, true, 3},  // the three levels end exactly at the arena's end
        {1340, true, 2},  // level 2 reaches past it
        {1020, false, 0}, // level 0 does not fit: nothing is copied
    };
    for (const Row& row : rows) {
        const Buffer& arena = Arena(kOffset + row.arena_end);
        EXPECT_EQ(cache.SynchronizeMemoryFromImage(&arena, kAddress, 1344), row.result)
            << row.arena_end;
        const u64 copied = row.levels == 0 ? 0 : u64{1024} + 256 * (row.levels > 1) +
                                                     64 * (row.levels > 2);
        std::vector<u8> expected(texels.begin(), texels.begin() + copied);
        expected.resize(row.arena_end, kBackgroundByte);
        EXPECT_EQ(Read(arena, kOffset, row.arena_end), expected) << row.arena_end;
    }
    // The found image was touched for the collector and the LRU order.
    const VideoCore::Image& image = texture_cache.GetImage(id);
    EXPECT_EQ(image.gc_last_use_second, 7u);
    EXPECT_EQ(image.lru_touched_tick, 3u);
    EXPECT_EQ(texture_cache.LruOrder(), (std::vector<ImageId>{other, id}));
}

TEST_F(ImageSyncTest, ImagesItCannotServeAreFatal) {
    const Buffer& arena = Arena(0x10000);
    AddImage(kAddress);
    struct Row {
        const char* what;
        void (*hook)(void*);
        std::string message;
    };
    // The access hook runs between the lookup and the address check: moving
    // the image there stands for an image found at another address.
    const Row rows[] = {
        {"alias",
         [](void* image) { static_cast<VideoCore::Image*>(image)->info.guest_address += 0x40; },
         fmt::format("Texel buffer aliases image subresources {:x} : {:x}", kAddress,
                     kAddress + 0x40)},
    };
    VideoCore::Image& image = texture_cache.GetImage(0);
    for (const Row& row : rows) {
        const auto child = TestSupport::RunToExit([&] {
            runtime.SetImageAccessHook(row.hook, &image);
            cache.SynchronizeMemoryFromImage(&arena, kAddress, 1344);
        });
        EXPECT_NE(child.code, 0) << row.what;
        EXPECT_NE(child.err.find(row.message), std::string::npos) << row.what << ": " << child.err;
    }
}

} // namespace
