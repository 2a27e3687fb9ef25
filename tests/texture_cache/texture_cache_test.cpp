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

    // The image's levels as a linear buffer laid out like its guest bytes.
    std::vector<u8> Download(ImageId id) {
        VideoCore::Image& image = texture_cache.GetImage(id);
        const ImageInfo& info = image.info;
        VideoCore::Buffer host{instance, 0, info.guest_size, VideoCore::MemoryType::HostCached};
        std::vector<vk::BufferImageCopy> copies;
        for (u32 level = 0; level < info.resources.levels; ++level) {
            const auto& mip = info.mips_layout[level];
            copies.push_back({mip.offset, mip.pitch, mip.height,
                              {vk::ImageAspectFlagBits::eColor, level, 0, 1}, {},
                              {mip.pitch, mip.height, 1}});
        }
        runtime.DownloadImage(&image, &host, copies);
        scheduler.Finish();
        host.Invalidate(0, info.guest_size);
        return {host.mapped_data.begin(), host.mapped_data.begin() + info.guest_size};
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

    // Another format exactly: the reuse test refuses, and a second image is
    // made at the same address; both are then found there.
    ImageInfo uint = rgba;
    uint.pixel_format = vk::Format::eR32Uint;
    const ImageId other = Find(uint, BindingType::Texture, true);
    EXPECT_NE(other, id);
    EXPECT_EQ(texture_cache.ImagesOnPage(kGuest), (std::vector<ImageId>{id, other}));
    EXPECT_EQ(Find(uint, BindingType::Texture, true), other);
    EXPECT_EQ(Find(rgba, BindingType::Texture, true), id);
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

    // GPU-written levels whose guest bytes did not change are not uploaded again.
    image.flags |= ImageFlagBits::GpuModified | ImageFlagBits::CpuDirty;
    texture_cache.UpdateImage(id);
    EXPECT_FALSE(True(image.flags & ImageFlagBits::Dirty));
    EXPECT_EQ(Download(id), bytes);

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

// A display thread registers buffers while the recording thread looks images
// up, binds them and touches them: afterwards every registered image is on
// each of its pages once, in the LRU list once, and counted.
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
    for (u32 i = 0; i < kImages; ++i) {
        const ImageId id = Find(LinearInfo(kTextures + (i % 50) * kMiB, 64));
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
}

} // namespace
