// The texture cache on lavapipe over guest direct memory: registration in the
// page table and the accounting, lookups through the memo and the reuse test,
// the refresh of a linear image from guest bytes (read back from the image)
// with its page watch seen in /proc/self/maps, unmapping with the deferred
// release of the image's slot, and the views bound for textures and targets
// with their view memo, metadata surfaces and stencil placeholders.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cache_parts.h"
#include "child_process.h"
#include "guest_pages.h"
#include "video_core/amdgpu/tiling_address.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "zov_stats.h"
#include "zov_toggles.h"

// The guest runtime's switch mask.
extern std::atomic<u64> runtime_disabled_optimizations;

namespace {

using VideoCore::ImageFlagBits;
using VideoCore::ImageId;
using VideoCore::ImageInfo;
using VideoCore::kInvalidImageId;
using BindingType = VideoCore::TextureCache::BindingType;
using ImageDesc = VideoCore::TextureCache::ImageDesc;

constexpr u64 kMiB = u64{1} << 20;
constexpr VAddr kGuest = GuestPages::kBase + 0x2000'0000;

// side x side RGBA8, linear, with levels one after another.
ImageInfo LinearInfo(VAddr address, u32 side, u32 levels = 1,
                     vk::Format format = vk::Format::eR8G8B8A8Unorm) {
    ImageInfo info{};
    info.type = AmdGpu::ImageType::Color2D;
    info.pixel_format = format;
    info.num_bits = 32;
    info.size = {side, side, 1};
    info.pitch = side;
    info.resources = {levels, 1};
    info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    u32 offset = 0;
    for (u32 level = 0; level < levels; ++level) {
        const u32 mip = std::max(side >> level, 1u);
        info.mips_layout[level] = {mip * mip * 4, mip, mip, offset};
        offset += mip * mip * 4;
    }
    info.guest_address = address;
    info.guest_size = offset;
    return info;
}

// A side x side D32 depth target, linear, seen through a depth view.
ImageDesc DepthDesc(VAddr address, u32 side) {
    ImageDesc desc{};
    desc.info = LinearInfo(address, side, 1, vk::Format::eD32Sfloat);
    desc.info.props.is_depth = 1;
    desc.view_info.format = vk::Format::eD32Sfloat;
    desc.type = BindingType::DepthTarget;
    return desc;
}

ImageDesc Desc(const ImageInfo& info, BindingType type = BindingType::Texture) {
    ImageDesc desc{};
    desc.info = info;
    desc.type = type;
    return desc;
}

class TextureCacheTest : public testing::Test, protected BufferCacheSupport::CacheParts {
protected:
    ~TextureCacheTest() override {
        runtime_disabled_optimizations.store(0);
    }
    void TearDown() override {
        scheduler.Finish();
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    ImageId Find(const ImageInfo& info, BindingType type = BindingType::Texture,
                 bool exact = false) {
        ImageDesc desc = Desc(info, type);
        return texture_cache.FindImage(desc, exact);
    }

    // One copy per level of the whole image (every layer or slice), laid out
    // like its guest bytes.
    static std::vector<vk::BufferImageCopy> Copies(const VideoCore::Image& image) {
        const ImageInfo& info = image.info;
        std::vector<vk::BufferImageCopy> copies;
        for (u32 level = 0; level < info.resources.levels; ++level) {
            const auto& mip = info.mips_layout[level];
            copies.push_back({mip.offset, mip.pitch, mip.height,
                              {image.aspect_mask & ~vk::ImageAspectFlagBits::eStencil, level, 0,
                               info.resources.layers},
                              {},
                              {mip.pitch, mip.height, std::max(info.size.depth >> level, 1u)}});
        }
        return copies;
    }

    // The image's levels as a linear buffer laid out like its guest bytes.
    std::vector<u8> Download(ImageId id) {
        VideoCore::Image& image = texture_cache.GetImage(id);
        const ImageInfo& info = image.info;
        VideoCore::Buffer host{instance, 0, info.guest_size, VideoCore::MemoryType::HostCached};
        runtime.DownloadImage(&image, &host, Copies(image));
        scheduler.Finish();
        host.Invalidate(0, info.guest_size);
        return {host.mapped_data.begin(), host.mapped_data.begin() + info.guest_size};
    }

    // Writes counting bytes from seed into the image as the GPU would (guest
    // memory keeps its bytes); returns them, laid out like the guest bytes.
    std::vector<u8> Upload(ImageId id, u32 seed) {
        VideoCore::Image& image = texture_cache.GetImage(id);
        const u32 size = image.info.guest_size;
        VideoCore::Buffer host{instance, 0, size, VideoCore::MemoryType::HostCached};
        std::vector<u8> bytes(size);
        for (u32 i = 0; i < size; ++i) {
            bytes[i] = static_cast<u8>(i * 5 + seed);
        }
        std::memcpy(host.mapped_data.data(), bytes.data(), size);
        host.Flush(0, size);
        runtime.UploadImage(&image, &host, Copies(image));
        scheduler.Finish();
        return bytes;
    }

    // Counting bytes from seed written into guest memory.
    static void FillGuest(VAddr address, u32 size, u32 seed) {
        u8* guest = reinterpret_cast<u8*>(address);
        for (u32 i = 0; i < size; ++i) {
            guest[i] = static_cast<u8>(i * 13 + seed);
        }
    }

    // Depth values in [0, 1) written into guest memory.
    static void FillDepth(VAddr address, u32 size) {
        float* guest = reinterpret_cast<float*>(address);
        for (u32 i = 0; i < size / 4; ++i) {
            guest[i] = static_cast<float>(i) / static_cast<float>(size / 4);
        }
    }

    VideoCore::BufferCache cache{instance, scheduler, runtime, nullptr, texture_cache,
                                 page_manager};
    VideoCore::TextureCache texture_cache{instance, scheduler, runtime, nullptr, cache,
                                          page_manager};
};

TEST_F(TextureCacheTest, RegistrationRoundsSizesAndListsEveryPage) {
    struct Row {
        u32 side;
        u64 rounded;
    };
    // 16x16 RGBA8 is exactly 1 KiB; 17x17 is 1156 bytes.
    for (const Row row : {Row{16, 1024}, Row{17, 2048}}) {
        const u64 before = texture_cache.TotalUsedMemory();
        const u64 live_before = ZovStats::live_image_bytes.load();
        const u64 generation = texture_cache.RegistryGeneration();
        const ImageId id = Find(LinearInfo(kGuest + row.side * kMiB, row.side));
        EXPECT_EQ(texture_cache.TotalUsedMemory() - before, row.rounded);
        EXPECT_EQ(ZovStats::live_image_bytes.load() - live_before, row.rounded);
        EXPECT_EQ(texture_cache.RegistryGeneration(), generation + 1);
        EXPECT_TRUE(True(texture_cache.GetImage(id).flags & ImageFlagBits::Registered));
    }

    // 2 MiB from 512 KiB below the first 1 GiB boundary: pages 1023 to 1025,
    // in two second-level arrays.
    const u64 arrays = texture_cache.PageTableArrays();
    constexpr VAddr kAcross = (u64{1} << 30) - 512 * 1024;
    const ImageId across = Find(LinearInfo(kAcross, 724));
    EXPECT_EQ(texture_cache.PageTableArrays(), arrays + 2);
    for (const VAddr page : {kAcross, kAcross + kMiB, kAcross + 2 * kMiB - 1}) {
        EXPECT_EQ(texture_cache.ImagesOnPage(page), std::vector<ImageId>{across}) << page;
    }
    // A lookup over all its pages meets it once and reuses it.
    runtime_disabled_optimizations.store(ZovToggle::FindImageCache);
    const u64 generation = texture_cache.RegistryGeneration();
    EXPECT_EQ(Find(LinearInfo(kAcross, 724)), across);
    EXPECT_EQ(texture_cache.RegistryGeneration(), generation);
    EXPECT_EQ(texture_cache.FindImageFromRange(kAcross, 724 * 724 * 4, false), across);
    EXPECT_EQ(texture_cache.FindImageFromRange(kAcross + 4, 64, false), kInvalidImageId);
}

TEST_F(TextureCacheTest, LookupsReuseOrMakeImagesByTheReuseTest) {
    const ImageInfo rgba = LinearInfo(kGuest, 32);
    const ImageId id = Find(rgba);
    const u64 generation = texture_cache.RegistryGeneration();
    struct Row {
        const char* what;
        vk::Format format;
        BindingType type;
        bool exact;
        bool same_image;
    };
    const Row rows[] = {
        {"again, from the memo", vk::Format::eR8G8B8A8Unorm, BindingType::Texture, false, true},
        {"as a render target", vk::Format::eR8G8B8A8Unorm, BindingType::RenderTarget, false,
         true},
        {"a compatible format", vk::Format::eR32Uint, BindingType::Texture, false, true},
        {"the same format exactly", vk::Format::eR8G8B8A8Unorm, BindingType::Storage, true, true},
    };
    for (const Row& row : rows) {
        ImageInfo info = rgba;
        info.pixel_format = row.format;
        EXPECT_EQ(Find(info, row.type, row.exact) == id, row.same_image) << row.what;
    }
    EXPECT_EQ(texture_cache.RegistryGeneration(), generation);

    // Another format exactly: the reuse test refuses, and the image grows
    // into one of that format holding its contents, which takes its place;
    // asking for the first format exactly again grows it back.
    GuestPages::Map(kGuest, rgba.guest_size);
    FillGuest(kGuest, rgba.guest_size, 1);
    texture_cache.UpdateImage(id);
    const std::vector<u8> drawn = Upload(id, 9);
    ImageInfo uint = rgba;
    uint.pixel_format = vk::Format::eR32Uint;
    const ImageId other = Find(uint, BindingType::Texture, true);
    EXPECT_NE(other, id);
    EXPECT_EQ(texture_cache.GetImage(other).info.pixel_format, vk::Format::eR32Uint);
    EXPECT_EQ(texture_cache.ImagesOnPage(kGuest), std::vector<ImageId>{other});
    EXPECT_EQ(Download(other), drawn);
    EXPECT_EQ(Find(uint, BindingType::Texture, true), other);
    const ImageId back = Find(rgba, BindingType::Texture, true);
    EXPECT_NE(back, other);
    EXPECT_EQ(texture_cache.ImagesOnPage(kGuest), std::vector<ImageId>{back});
}

TEST_F(TextureCacheTest, ImpossibleRangesStop) {
    struct Row {
        VAddr address;
        const char* message;
    };
    const Row rows[] = {
        {0, "FindImage at guest address 0"},
        {(u64{1} << 40) - 2048, "reaches past the 1 TiB page table"},
    };
    for (const Row& row : rows) {
        const auto child = TestSupport::RunToExit([&] { Find(LinearInfo(row.address, 32)); });
        EXPECT_EQ(child.code, 23) << row.message;
        EXPECT_NE(child.err.find(row.message), std::string::npos) << child.err;
    }
}

TEST_F(TextureCacheTest, UpdateUploadsGuestBytesWatchesThemAndSkipsUnchangedData) {
    constexpr VAddr kAddress = kGuest + 0x40'0000;
    const ImageInfo info = LinearInfo(kAddress, 32, 3); // 4096 + 1024 + 256 bytes
    GuestPages::Map(kAddress, info.guest_size);
    u8* guest = reinterpret_cast<u8*>(kAddress);
    for (u32 i = 0; i < info.guest_size; ++i) {
        guest[i] = static_cast<u8>(i * 13 + 5);
    }
    const std::vector<u8> bytes(guest, guest + info.guest_size);

    const ImageId id = Find(info);
    EXPECT_FALSE(texture_cache.IsUpToDate(id));
    const u64 uploaded = ZovStats::image_upload_bytes.load();
    texture_cache.UpdateImage(id);
    EXPECT_EQ(ZovStats::image_upload_bytes.load() - uploaded, info.guest_size);
    EXPECT_TRUE(texture_cache.IsUpToDate(id));
    EXPECT_EQ(Download(id), bytes);
    EXPECT_EQ(GuestPages::Perms(kAddress, 2), "r-- r--");

    // Only suspected dirty, and the bytes still hash the same: nothing is uploaded.
    VideoCore::Image& image = texture_cache.GetImage(id);
    image.flags |= ImageFlagBits::MaybeCpuDirty;
    image.hash = 0;
    texture_cache.UpdateImage(id); // hashes the range: differs from 0, uploads
    EXPECT_EQ(ZovStats::image_upload_bytes.load() - uploaded, 2 * info.guest_size);
    image.flags |= ImageFlagBits::MaybeCpuDirty;
    texture_cache.UpdateImage(id);
    EXPECT_EQ(ZovStats::image_upload_bytes.load() - uploaded, 2 * info.guest_size);
    EXPECT_TRUE(texture_cache.IsUpToDate(id));

    // GPU-written levels whose guest bytes did not change since their last
    // upload keep the GPU's contents; the level the CPU rewrote uploads.
    std::vector<u8> expected = Upload(id, 3);
    image.flags |= ImageFlagBits::GpuModified | ImageFlagBits::CpuDirty;
    const ImageInfo::MipInfo& level1 = info.mips_layout[1];
    texture_cache.InvalidateMemory(kAddress + level1.offset, level1.size);
    for (u32 i = level1.offset; i < level1.offset + level1.size; ++i) {
        guest[i] = static_cast<u8>(~guest[i]);
        expected[i] = guest[i];
    }
    texture_cache.UpdateImage(id);
    EXPECT_FALSE(True(image.flags & ImageFlagBits::Dirty));
    EXPECT_EQ(Download(id), expected);

    // A multisampled image is never refreshed from guest memory.
    ImageInfo msaa = LinearInfo(kAddress + 0x2000, 16);
    msaa.num_samples = 2;
    const ImageId multisampled = Find(msaa);
    const u64 before = ZovStats::image_upload_bytes.load();
    texture_cache.UpdateImage(multisampled);
    EXPECT_EQ(ZovStats::image_upload_bytes.load(), before);
    EXPECT_TRUE(True(texture_cache.GetImage(multisampled).flags & ImageFlagBits::Dirty));

    // Unmapping drops the watches, the registrations and, once the GPU is
    // past it, the slots.
    const u64 generation = texture_cache.RegistryGeneration();
    texture_cache.UnmapMemory(kAddress, 0x4000);
    EXPECT_EQ(GuestPages::Perms(kAddress, 2), "rw- rw-");
    EXPECT_EQ(texture_cache.RegistryGeneration(), generation + 2);
    EXPECT_TRUE(texture_cache.ImagesOnPage(kAddress).empty());
    EXPECT_NE(texture_cache.TryGetImage(id, 0), nullptr); // the GPU may still use it
    scheduler.Finish();
    scheduler.PopPendingOperations();
    texture_cache.ImagesOnPage(kAddress); // the next locked entry releases it
    EXPECT_EQ(texture_cache.TryGetImage(id, 0), nullptr);
    EXPECT_EQ(texture_cache.TryGetImage(multisampled, 0), nullptr);
    EXPECT_TRUE(texture_cache.LruOrder().empty());
    EXPECT_EQ(texture_cache.TotalUsedMemory(), 0u);
}

// A picture tiled into guest memory by the CPU walk comes out of the image
// row by row after a lookup and a refresh: the upload detiles on the GPU.
TEST_F(TextureCacheTest, TiledGuestSurfacesAreDetiledOnUpload) {
    struct Case {
        AmdGpu::TileMode mode;
        u32 bits;
        vk::Format format;
    };
    const Case cases[] = {
        {AmdGpu::TileMode::Thin2DThin, 32, vk::Format::eR8G8B8A8Unorm},
        {AmdGpu::TileMode::Display2DThin, 32, vk::Format::eB8G8R8A8Unorm},
        {AmdGpu::TileMode::Thin1DThin, 8, vk::Format::eR8Unorm},
        {AmdGpu::TileMode::Depth2DThin256, 16, vk::Format::eR16Unorm},
        {AmdGpu::TileMode::Thin3DThin, 64, vk::Format::eR32G32Uint},
        {AmdGpu::TileMode::Display2DThinPrt, 128, vk::Format::eR32G32B32A32Uint},
    };
    VAddr address = kGuest + 0x80'0000;
    for (const Case& c : cases) {
        ImageInfo info{};
        info.type = AmdGpu::ImageType::Color2D;
        info.pixel_format = c.format;
        info.num_bits = c.bits;
        info.size = {128, 128, 1};
        info.pitch = 128;
        info.tile_mode = c.mode;
        info.array_mode = AmdGpu::GetArrayMode(c.mode);
        info.props.is_tiled = 1;
        info.guest_address = address;
        info.UpdateSize();
        ASSERT_EQ(info.mips_layout[0].pitch, 128u);
        GuestPages::Map(address, info.guest_size);
        std::vector<u8> picture(info.guest_size);
        for (u32 i = 0; i < info.guest_size; ++i) {
            picture[i] = static_cast<u8>(i * 7 + i / 509);
        }
        const AmdGpu::TiledMip mip{info.mips_layout[0].size, 128, info.mips_layout[0].height,
                                   0};
        AmdGpu::TileSurface({c.mode, c.bits, 1, 0}, std::span{&mip, 1}, picture,
                            std::span{reinterpret_cast<u8*>(address), info.guest_size});
        const ImageId id = Find(info);
        texture_cache.UpdateImage(id);
        EXPECT_TRUE(Download(id) == picture) << AmdGpu::NameOf(c.mode) << " " << c.bits;
        address += (u64{info.guest_size} + 0xFFFF) & ~u64{0xFFFF};
    }
}

TEST_F(TextureCacheTest, TextureViewsComeFromTheMemoWhileTheBackingStays) {
    constexpr VAddr kAddress = kGuest + 0x80'0000;
    const ImageInfo info = LinearInfo(kAddress, 16);
    GuestPages::Map(kAddress, info.guest_size);
    VideoCore::ImageViewInfo rgba{};
    VideoCore::ImageViewInfo bgra{};
    bgra.mapping.r = vk::ComponentSwizzle::eB;
    bgra.mapping.b = vk::ComponentSwizzle::eR;

    // A storage binding marks the image GPU-written; a sampled one does not.
    for (const BindingType type : {BindingType::Texture, BindingType::Storage}) {
        ImageDesc desc = Desc(LinearInfo(kAddress + 0x1000 * static_cast<u32>(type), 16), type);
        GuestPages::Map(desc.info.guest_address, desc.info.guest_size);
        const ImageId id = texture_cache.FindImage(desc);
        texture_cache.FindTexture(id, desc, nullptr, true);
        EXPECT_EQ(True(texture_cache.GetImage(id).flags & ImageFlagBits::GpuModified),
                  type == BindingType::Storage);
        EXPECT_TRUE(texture_cache.IsUpToDate(id));
    }

    ImageDesc first = Desc(info);
    first.view_info = rgba;
    ImageDesc second = Desc(info);
    second.view_info = bgra;
    const ImageId id = texture_cache.FindImage(first);
    VideoCore::TextureCache::ViewMemo memo_first;
    VideoCore::TextureCache::ViewMemo memo_second;
    VideoCore::ImageView& view_first = texture_cache.FindTexture(id, first, &memo_first, false);
    // The second view is made after the first: not at the backing's last_view.
    VideoCore::ImageView& view_second = texture_cache.FindTexture(id, second, &memo_second, false);
    EXPECT_EQ(view_second.info, bgra);
    EXPECT_EQ(&texture_cache.FindTexture(id, second, &memo_second, false), &view_second);
    EXPECT_EQ(&texture_cache.FindTexture(id, first, &memo_first, false), &view_first);

    // The memo is trusted while it names this image and backing: swapping the
    // two memos swaps the views, unless the memo is switched off.
    EXPECT_EQ(&texture_cache.FindTexture(id, first, &memo_second, false), &view_second);
    runtime_disabled_optimizations.store(ZovToggle::TextureViewMemo);
    EXPECT_EQ(&texture_cache.FindTexture(id, first, &memo_second, false), &view_first);
    runtime_disabled_optimizations.store(0);
    // Made for another backing: refilled from a search.
    memo_second.backing = nullptr;
    EXPECT_EQ(&texture_cache.FindTexture(id, first, &memo_second, false), &view_first);
    EXPECT_EQ(memo_second.backing, texture_cache.GetImage(id).backing);
    EXPECT_EQ(&texture_cache.FindTexture(id, first, &memo_second, false), &view_first);
}

// A texture bound under 1,000 minimum LODs, as a game streaming its levels
// in moves it: the backing keeps the last kLodVariants of those views beside
// its view without one, each lookup gets a view of its own LOD, and a memo
// of a dropped view misses, also once its slot went to another view.
TEST_F(TextureCacheTest, ViewsUnderManyMinimumLodsStayBounded) {
    constexpr VAddr kAddress = kGuest + 0x90'0000;
    constexpr u32 kLodVariants = VideoCore::TextureCache::kLodVariants;
    ImageDesc desc = Desc(LinearInfo(kAddress, 64, 7));
    desc.view_info.range.extent.levels = 7;
    const ImageId id = texture_cache.FindImage(desc);
    const ImageDesc plain = desc;
    const vk::ImageView plain_view =
        *texture_cache.FindTexture(id, plain, nullptr, false).image_view;
    constexpr u32 kLastDropped = 1000 - kLodVariants;
    VideoCore::TextureCache::ViewMemo dropped_memo;
    for (u32 lod = 1; lod <= 1000; ++lod) {
        desc.view_info.min_lod = lod;
        const VideoCore::ImageView& view = texture_cache.FindTexture(
            id, desc, lod == kLastDropped ? &dropped_memo : nullptr, false);
        EXPECT_EQ(view.info.min_lod, lod);
    }
    const VideoCore::Image::BackingImage& backing = *texture_cache.GetImage(id).backing;
    ASSERT_EQ(backing.image_view_infos.size(), kLodVariants + 1);
    EXPECT_EQ(backing.image_view_infos[1].min_lod, kLastDropped + 1);
    EXPECT_EQ(*texture_cache.FindTexture(id, plain, nullptr, false).image_view, plain_view);

    // Once the GPU is past them the dropped views' slots are free, the last
    // dropped one first.
    scheduler.Finish();
    scheduler.PopPendingOperations();
    texture_cache.ImagesOnPage(kAddress); // the next locked entry releases them
    desc.view_info.min_lod = 2000;
    texture_cache.FindTexture(id, desc, nullptr, false);
    desc.view_info.min_lod = kLastDropped;
    EXPECT_EQ(texture_cache.FindTexture(id, desc, &dropped_memo, false).info.min_lod,
              kLastDropped);
    EXPECT_EQ(backing.image_view_infos.size(), kLodVariants + 1);
}

TEST_F(TextureCacheTest, TargetsRegisterTheirMetadataSurfaces) {
    constexpr VAddr kColor = kGuest + 0xA0'0000;
    constexpr VAddr kCMask = kGuest + 0xA1'0000;
    constexpr VAddr kFMask = kGuest + 0xA2'0000;
    constexpr VAddr kHTile = kGuest + 0xA3'0000;
    ImageDesc color = Desc(LinearInfo(kColor, 16), BindingType::RenderTarget);
    GuestPages::Map(kColor, color.info.guest_size);
    color.info.meta_info.cmask_addr = kCMask;
    color.info.meta_info.fmask_addr = kFMask;
    const ImageId color_id = texture_cache.FindImage(color);
    texture_cache.FindRenderTarget(color_id, color);
    const VideoCore::Image& color_image = texture_cache.GetImage(color_id);
    EXPECT_TRUE(True(color_image.flags & ImageFlagBits::GpuModified));
    EXPECT_TRUE(color_image.usage.render_target);
    EXPECT_EQ(color_image.info.meta_info.cmask_addr, kCMask);
    EXPECT_TRUE(texture_cache.IsUpToDate(color_id));

    constexpr VAddr kDepth = kGuest + 0xB0'0000;
    ImageDesc depth = DepthDesc(kDepth, 16);
    GuestPages::Map(kDepth, depth.info.guest_size);
    depth.info.meta_info.htile_addr = kHTile;
    depth.info.meta_info.htile_clear_mask = 0b101;
    const ImageId depth_id = texture_cache.FindImage(depth);
    texture_cache.FindDepthTarget(depth_id, depth);
    EXPECT_TRUE(texture_cache.GetImage(depth_id).usage.depth_target);
    EXPECT_TRUE(True(texture_cache.GetImage(depth_id).flags & ImageFlagBits::GpuModified));

    using VideoCore::MetaType;
    EXPECT_EQ(texture_cache.IsMeta(kCMask), MetaType::CMask);
    EXPECT_EQ(texture_cache.IsMeta(kFMask), MetaType::FMask);
    EXPECT_EQ(texture_cache.IsMeta(kHTile), MetaType::HTile);
    EXPECT_EQ(texture_cache.IsMeta(kColor), std::nullopt);

    // HTILE starts from the image's clear mask; an entry is never replaced.
    struct Row {
        VAddr address;
        u32 slice;
        bool cleared;
    };
    const auto expect = [&](std::initializer_list<Row> rows, const char* when) {
        for (const Row& row : rows) {
            EXPECT_EQ(texture_cache.IsMetaCleared(row.address, row.slice), row.cleared)
                << when << " " << std::hex << row.address << " slice " << row.slice;
        }
    };
    expect({{kHTile, 0, true}, {kHTile, 1, false}, {kHTile, 2, true}, {kCMask, 31, true},
            {kCMask, 32, false}, {kColor, 0, false}},
           "registered");
    texture_cache.GetImage(depth_id).info.meta_info.htile_clear_mask = -1;
    texture_cache.FindDepthTarget(depth_id, depth);
    expect({{kHTile, 1, false}}, "found again");

    EXPECT_TRUE(texture_cache.TouchMeta(kCMask, 3, false));
    EXPECT_TRUE(texture_cache.TouchMeta(kHTile, 1, true));
    expect({{kCMask, 3, false}, {kCMask, 2, true}, {kHTile, 1, true}}, "touched");
    EXPECT_TRUE(texture_cache.ClearMeta(kCMask));
    expect({{kCMask, 3, true}}, "cleared");
    EXPECT_FALSE(texture_cache.ClearMeta(kColor));
    EXPECT_FALSE(texture_cache.TouchMeta(kColor, 0, false));
    expect({{kColor, 0, false}}, "not a metadata surface");
}

TEST_F(TextureCacheTest, DepthTargetsShareTheStencilPlaceholderOfTheirStencilAddress) {
    constexpr VAddr kStencil = kGuest + 0xC0'0000;
    constexpr u32 kStencilSize = 16 * 16;
    std::vector<ImageId> depth_ids;
    for (const VAddr address : {kGuest + 0xD0'0000, kGuest + 0xE0'0000}) {
        ImageDesc depth = DepthDesc(address, 16);
        depth.info.stencil_addr = kStencil;
        depth.info.stencil_size = kStencilSize;
        GuestPages::Map(address, depth.info.guest_size);
        depth_ids.push_back(texture_cache.FindImage(depth));
        texture_cache.FindDepthTarget(depth_ids.back(), depth);
    }
    const std::vector<ImageId> on_page = texture_cache.ImagesOnPage(kStencil);
    ASSERT_EQ(on_page.size(), 1u);
    VideoCore::Image& placeholder = texture_cache.GetImage(on_page[0]);
    EXPECT_EQ(placeholder.info.pixel_format, vk::Format::eUndefined);
    EXPECT_EQ(placeholder.info.guest_size, kStencilSize);
    EXPECT_EQ(placeholder.info.size.width, 16u);
    EXPECT_EQ(texture_cache.GetAssociatedDepth(placeholder), depth_ids[1]);

    // Lookups of real surfaces never pick it.
    EXPECT_NE(Find(LinearInfo(kStencil, 8)), on_page[0]);

    // Gone with its depth image: the association is forgotten.
    texture_cache.UnmapMemory(kGuest + 0xE0'0000, 0x1000);
    EXPECT_EQ(texture_cache.GetAssociatedDepth(placeholder), kInvalidImageId);
    EXPECT_EQ(placeholder.depth_id, kInvalidImageId);
    EXPECT_EQ(placeholder.depth_uid, 0u);
}

// Range lookups: only an image starting at the address; with ensure_valid only
// one the GPU wrote and nobody dirtied since; among several there, the one of
// the size asked for, else none.
TEST_F(TextureCacheTest, RangeLookupsFindImagesStartingThereThatHoldValidData) {
    constexpr VAddr kAt = kGuest + 0x5400000;
    const ImageInfo info = LinearInfo(kAt, 32);
    GuestPages::Map(kAt, info.guest_size);
    const ImageId id = Find(info);
    texture_cache.UpdateImage(id);
    VideoCore::Image& image = texture_cache.GetImage(id);
    struct Row {
        const char* what;
        ImageFlagBits flags;
        VAddr address;
        bool ensure_valid;
        bool found;
    };
    const ImageFlagBits clean = ImageFlagBits::Registered;
    const ImageFlagBits written = clean | ImageFlagBits::GpuModified;
    const Row rows[] = {
        {"clean, any data", clean, kAt, false, true},
        {"never GPU-written", clean, kAt, true, false},
        {"GPU-written", written, kAt, true, true},
        {"GPU-written, then CPU-dirtied", written | ImageFlagBits::CpuDirty, kAt, true, false},
        {"GPU-written, maybe CPU-dirtied", written | ImageFlagBits::MaybeCpuDirty, kAt, true,
         false},
        {"inside the image", written, kAt + 0x100, false, false},
    };
    for (const Row& row : rows) {
        image.flags = row.flags;
        EXPECT_EQ(texture_cache.FindImageFromRange(row.address, info.guest_size, row.ensure_valid),
                  row.found ? id : kInvalidImageId)
            << row.what;
    }
    image.flags = clean;

    // A second image at the address, of another size and pitch (the lookup
    // refuses the first for it and makes one beside it).
    const ImageInfo smaller = LinearInfo(kAt, 16);
    const ImageId second = Find(smaller);
    ASSERT_NE(second, id);
    EXPECT_EQ(texture_cache.FindImageFromRange(kAt, info.guest_size, false), id);
    EXPECT_EQ(texture_cache.FindImageFromRange(kAt, smaller.guest_size, false), second);
    EXPECT_EQ(texture_cache.FindImageFromRange(kAt, 2048, false), kInvalidImageId);
}

// A display thread registers buffers while the recording thread looks images
// up, binds views of them (refreshing them and their view memos) and touches
// them: afterwards every registered image is on each of its pages once, in
// the LRU list once, counted, and every memo names its image's view.
TEST_F(TextureCacheTest, RegistrationAgainstLookupsFromAnotherThreadStaysConsistent) {
    constexpr u32 kImages = 200;
    constexpr VAddr kDisplay = kGuest + 0x1000'0000;
    constexpr VAddr kTextures = kGuest + 0x2000'0000;
    std::vector<ImageId> display_ids(kImages);
    std::thread display([&] {
        for (u32 i = 0; i < kImages; ++i) {
            // 2 MiB buffers every 1.5 MiB: each page holds parts of two.
            display_ids[i] =
                Find(LinearInfo(kDisplay + i * 3 * kMiB / 2, 724), BindingType::VideoOut);
        }
    });
    std::vector<ImageId> texture_ids;
    std::vector<VideoCore::TextureCache::ViewMemo> memos(50);
    for (u32 i = 0; i < 50; ++i) {
        GuestPages::Map(kTextures + i * kMiB, 64 * 64 * 4);
    }
    for (u32 i = 0; i < kImages; ++i) {
        ImageDesc desc = Desc(LinearInfo(kTextures + (i % 50) * kMiB, 64));
        desc.view_info.format = vk::Format::eR8G8B8A8Unorm;
        const ImageId id = texture_cache.FindImage(desc);
        const VideoCore::ImageView& view =
            texture_cache.FindTexture(id, desc, &memos[i % 50], true);
        EXPECT_EQ(view.info.format, vk::Format::eR8G8B8A8Unorm);
        EXPECT_TRUE(texture_cache.IsUpToDate(id));
        texture_cache.TouchImage(texture_cache.GetImage(id));
        texture_cache.FindImageFromRange(kDisplay + (i % 20) * 3 * kMiB / 2, 724 * 724 * 4,
                                         false);
        if (i < 50) {
            texture_ids.push_back(id);
        }
    }
    display.join();

    std::vector<ImageId> all = display_ids;
    all.insert(all.end(), texture_ids.begin(), texture_ids.end());
    std::vector<ImageId> lru = texture_cache.LruOrder();
    std::sort(all.begin(), all.end());
    std::sort(lru.begin(), lru.end());
    EXPECT_EQ(lru, all);
    EXPECT_EQ(texture_cache.TotalUsedMemory(),
              kImages * ((724u * 724 * 4 + 1023) & ~1023u) + 50 * 64 * 64 * 4);
    for (u32 i = 0; i < kImages; ++i) {
        const VAddr begin = kDisplay + i * 3 * kMiB / 2;
        for (const VAddr page : {begin, begin + 724 * 724 * 4 - 1}) {
            const auto ids = texture_cache.ImagesOnPage(page);
            EXPECT_EQ(std::count(ids.begin(), ids.end(), display_ids[i]), 1) << i;
        }
        EXPECT_EQ(texture_cache.FindImageFromRange(begin, 724 * 724 * 4, false), display_ids[i]);
    }
    for (u32 i = 0; i < 50; ++i) {
        const VideoCore::Image& image = texture_cache.GetImage(texture_ids[i]);
        EXPECT_EQ(memos[i].image_id, texture_ids[i]);
        EXPECT_EQ(memos[i].backing, image.backing);
        EXPECT_NE(std::find(image.backing->image_view_ids.begin(),
                            image.backing->image_view_ids.end(), memos[i].view_id),
                  image.backing->image_view_ids.end());
    }
}

// An image and its view found first stay where they are while 2,100 more
// images and views are made, so a reference held across lookups, on this
// thread or another, stays valid.
TEST_F(TextureCacheTest, ImagesAndViewsStayWhereTheyAreAsTheCacheGrows) {
    constexpr u32 kMore = 2100;
    constexpr VAddr kFirst = kGuest + 0x3000'0000;
    ImageDesc first = Desc(LinearInfo(kFirst, 16));
    const ImageId first_id = texture_cache.FindImage(first);
    VideoCore::Image& image = texture_cache.GetImage(first_id);
    VideoCore::ImageView& view = texture_cache.FindTexture(first_id, first, nullptr, false);
    const vk::ImageView handle = *view.image_view;
    for (u32 i = 1; i <= kMore; ++i) {
        ImageDesc desc = Desc(LinearInfo(kFirst + i * 0x1000, 16));
        texture_cache.FindTexture(texture_cache.FindImage(desc), desc, nullptr, false);
    }
    EXPECT_EQ(&texture_cache.GetImage(first_id), &image);
    EXPECT_EQ(image.info.guest_address, kFirst);
    EXPECT_EQ(&texture_cache.FindTexture(first_id, first, nullptr, false), &view);
    EXPECT_EQ(*view.image_view, handle);
}

// A request at level 1 of a registered image with three levels is a view of
// that image from level 1.
TEST_F(TextureCacheTest, OverlapARequestInsideAnImageIsAViewOfIt) {
    constexpr VAddr kAt = kGuest + 0x4000000;
    const ImageInfo whole = LinearInfo(kAt, 32, 3); // levels at 0, 4096, 5120
    GuestPages::Map(kAt, whole.guest_size);
    const ImageId id = Find(whole);
    ImageDesc desc = Desc(LinearInfo(kAt + 4096, 16));
    EXPECT_EQ(texture_cache.FindImage(desc, false), id);
    EXPECT_EQ(desc.view_info.range.base.level, 1u);
    // Again from the memo, with the same view offset.
    ImageDesc again = Desc(LinearInfo(kAt + 4096, 16));
    EXPECT_EQ(texture_cache.FindImage(again, false), id);
    EXPECT_EQ(again.view_info.range.base.level, 1u);
    EXPECT_EQ(texture_cache.ImagesOnPage(kAt), std::vector<ImageId>{id});
}

// A request whose level 1 is a registered image: a new image of the request,
// the old image's contents copied into its level 1, the old image retired.
TEST_F(TextureCacheTest, OverlapAChildImageIsMergedIntoANewParent) {
    constexpr VAddr kAt = kGuest + 0x4400000;
    const ImageInfo parent_info = LinearInfo(kAt, 32, 2);
    GuestPages::Map(kAt, parent_info.guest_size);
    FillGuest(kAt, parent_info.guest_size, 3);
    const ImageId child = Find(LinearInfo(kAt + 4096, 16));
    texture_cache.UpdateImage(child);
    texture_cache.GetImage(child).binding.is_target = 1;
    // What the GPU drew into the child, which guest memory does not hold yet.
    const std::vector<u8> drawn = Upload(child, 77);

    const ImageId parent = Find(parent_info);
    EXPECT_NE(parent, child);
    EXPECT_EQ(texture_cache.ImagesOnPage(kAt), std::vector<ImageId>{parent});
    EXPECT_TRUE(texture_cache.GetImage(parent).binding.is_target);
    EXPECT_TRUE(texture_cache.GetImage(child).binding.needs_rebind);
    const std::vector<u8> contents = Download(parent);
    const u8* guest = reinterpret_cast<const u8*>(kAt);
    EXPECT_TRUE(std::equal(contents.begin(), contents.begin() + 4096, guest));
    EXPECT_TRUE(std::equal(contents.begin() + 4096, contents.end(), drawn.begin()));
    EXPECT_EQ(GuestPages::Perms(kAt, 2), "r-- r--"); // the parent watches its range
}

// A 3D request over a 2D array with as many layers as its depth: a new 3D
// image holding the array's contents.
TEST_F(TextureCacheTest, OverlapA2DArrayGrowsIntoA3DImage) {
    constexpr VAddr kAt = kGuest + 0x4800000;
    ImageInfo flat = LinearInfo(kAt, 16);
    flat.resources.layers = 4;
    flat.mips_layout[0].size = 4 * 1024;
    flat.guest_size = 4 * 1024;
    ImageInfo volume = flat;
    volume.type = AmdGpu::ImageType::Color3D;
    volume.props.is_volume = 1;
    volume.resources.layers = 1;
    volume.size.depth = 4;
    GuestPages::Map(kAt, flat.guest_size);
    const ImageId array = Find(flat);
    texture_cache.UpdateImage(array);
    const std::vector<u8> drawn = Upload(array, 91);

    const ImageId grown = Find(volume);
    EXPECT_NE(grown, array);
    EXPECT_EQ(texture_cache.GetImage(grown).info.type, AmdGpu::ImageType::Color3D);
    EXPECT_EQ(texture_cache.ImagesOnPage(kAt), std::vector<ImageId>{grown});
    EXPECT_EQ(Download(grown), drawn);
}

// A sampled float view of a depth target uses the depth image itself; a
// storage view converts it into a colour image; a depth target over a colour
// image converts that into a depth image with a cleared HTILE mask.
TEST_F(TextureCacheTest, OverlapDepthAndColourConvertWhereTheBindingNeedsIt) {
    constexpr VAddr kAt = kGuest + 0x4c00000;
    const ImageDesc depth = DepthDesc(kAt, 16);
    // The colour surface on a page of its own: the storage image watches its page.
    const VAddr colour_address = kAt + 0x1'0000;
    GuestPages::Map(kAt, 0x1'0000 + depth.info.guest_size);
    FillDepth(kAt, depth.info.guest_size);
    FillDepth(colour_address, depth.info.guest_size);
    const ImageId depth_id = Find(depth.info, BindingType::DepthTarget);
    texture_cache.UpdateImage(depth_id);
    const std::vector<u8> depth_bytes = Download(depth_id);

    const ImageInfo sampled = LinearInfo(kAt, 16, 1, vk::Format::eR32Sfloat);
    EXPECT_EQ(Find(sampled), depth_id);
    const ImageId storage = Find(sampled, BindingType::Storage);
    EXPECT_NE(storage, depth_id);
    EXPECT_FALSE(texture_cache.GetImage(storage).info.props.is_depth);
    EXPECT_EQ(texture_cache.ImagesOnPage(kAt), std::vector<ImageId>{storage});
    EXPECT_EQ(Download(storage), depth_bytes);

    const ImageId colour = Find(LinearInfo(colour_address, 16, 1, vk::Format::eR32Sfloat));
    texture_cache.UpdateImage(colour);
    const std::vector<u8> colour_bytes = Download(colour);
    ImageDesc target = DepthDesc(colour_address, 16);
    target.info.meta_info.htile_clear_mask = 5;
    const ImageId converted = texture_cache.FindImage(target, false);
    EXPECT_NE(converted, colour);
    const VideoCore::Image& image = texture_cache.GetImage(converted);
    EXPECT_TRUE(image.info.props.is_depth);
    EXPECT_EQ(image.info.meta_info.htile_clear_mask, 0);
    EXPECT_EQ(Download(converted), colour_bytes);
}

// A render target grown into another format, or a colour image converted
// into a depth target, keeps the metadata surfaces registered for it, with
// what they know of cleared slices; deleting the replacement drops them.
TEST_F(TextureCacheTest, OverlapReplacedImagesKeepTheirMetadataSurfaces) {
    constexpr VAddr kAt = kGuest + 0x4e0'0000;
    constexpr VAddr kCMask = kAt + 0x10'0000;
    constexpr VAddr kFMask = kAt + 0x11'0000;
    constexpr VAddr kHTile = kAt + 0x12'0000;
    ImageDesc target = Desc(LinearInfo(kAt, 16), BindingType::RenderTarget);
    target.view_info.format = target.info.pixel_format;
    GuestPages::Map(kAt, 0x1'0000 + target.info.guest_size);
    target.info.meta_info.cmask_addr = kCMask;
    target.info.meta_info.fmask_addr = kFMask;
    const ImageId first = texture_cache.FindImage(target);
    texture_cache.FindRenderTarget(first, target);
    EXPECT_TRUE(texture_cache.TouchMeta(kCMask, 3, false));

    ImageInfo uint = target.info;
    uint.pixel_format = vk::Format::eR32Uint;
    uint.meta_info = {};
    const ImageId grown = Find(uint, BindingType::Texture, true);
    ASSERT_NE(grown, first);
    using VideoCore::MetaType;
    EXPECT_EQ(texture_cache.IsMeta(kCMask), MetaType::CMask);
    EXPECT_EQ(texture_cache.IsMeta(kFMask), MetaType::FMask);
    EXPECT_FALSE(texture_cache.IsMetaCleared(kCMask, 3));
    EXPECT_TRUE(texture_cache.IsMetaCleared(kCMask, 2));
    EXPECT_EQ(texture_cache.GetImage(grown).info.meta_info.cmask_addr, kCMask);

    // Converted into a depth target naming its own HTILE surface.
    const VAddr colour_address = kAt + 0x1'0000;
    ImageDesc colour = Desc(LinearInfo(colour_address, 16, 1, vk::Format::eR32Sfloat),
                            BindingType::RenderTarget);
    colour.view_info.format = colour.info.pixel_format;
    colour.info.meta_info.cmask_addr = kCMask + 0x1000;
    const ImageId colour_id = texture_cache.FindImage(colour);
    texture_cache.FindRenderTarget(colour_id, colour);
    ImageDesc depth = DepthDesc(colour_address, 16);
    depth.info.meta_info.htile_addr = kHTile;
    const ImageId converted = texture_cache.FindImage(depth, false);
    ASSERT_NE(converted, colour_id);
    texture_cache.FindDepthTarget(converted, depth);
    EXPECT_EQ(texture_cache.IsMeta(kCMask + 0x1000), MetaType::CMask);
    EXPECT_EQ(texture_cache.IsMeta(kHTile), MetaType::HTile);

    texture_cache.UnmapMemory(kAt, 0x1'0000 + target.info.guest_size);
    EXPECT_EQ(texture_cache.IsMeta(kCMask), std::nullopt);
    EXPECT_EQ(texture_cache.IsMeta(kCMask + 0x1000), std::nullopt);
    EXPECT_EQ(texture_cache.IsMeta(kHTile), std::nullopt);
}

// A candidate refused for crossed level and layer extents is discarded when
// it is unbound, never GPU-written and unused for 33 ticks or more; else it
// stays beside the new image.
TEST_F(TextureCacheTest, OverlapLongUnusedRefusedImagesAreDiscarded) {
    constexpr VAddr kAt = kGuest + 0x5000000;
    struct Row {
        const char* what;
        u32 ticks;
        bool gpu_modified;
        bool bound;
        bool stays;
    };
    const Row rows[] = {
        {"used 32 ticks ago", 32, false, false, true},
        {"unused for 33 ticks", 33, false, false, false},
        {"GPU-written", 40, true, false, true},
        {"bound", 40, false, true, true},
    };
    VAddr address = kAt;
    for (const Row& row : rows) {
        ImageInfo layers = LinearInfo(address, 16);
        layers.resources.layers = 2;
        layers.mips_layout[0].size = 2048;
        layers.guest_size = 2048;
        const ImageInfo levels = LinearInfo(address, 16, 2); // crosses the layers
        GuestPages::Map(address, layers.guest_size);
        const ImageId old_id = Find(layers);
        VideoCore::Image& old_image = texture_cache.GetImage(old_id);
        if (row.gpu_modified) {
            old_image.flags |= ImageFlagBits::GpuModified;
        }
        old_image.binding.is_bound = row.bound;
        for (u32 i = 0; i < row.ticks; ++i) {
            scheduler.Flush();
        }
        const ImageId new_id = Find(levels);
        EXPECT_NE(new_id, old_id) << row.what;
        const std::vector<ImageId> expected =
            row.stays ? std::vector<ImageId>{old_id, new_id} : std::vector<ImageId>{new_id};
        EXPECT_EQ(texture_cache.ImagesOnPage(address), expected) << row.what;
        address += 2 * kMiB;
    }
}

} // namespace
