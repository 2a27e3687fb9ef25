// Image uploads, downloads, backing sample counts, copies, resolves and
// clears of the transfer runtime on lavapipe, read back and validation clean.

#include <cstring>
#include <deque>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_submit.h"
#include "lavapipe_device.h"
#include "scheduler_fixture.h"
#include "stop_in_child.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VulkanTest {
namespace {

using VideoCore::Image;
using VideoCore::ImageFlagBits;
using VideoCore::ImageInfo;
using VideoCore::MemoryType;
using VideoCore::SubresourceRange;

// The pitch of each level is its width, kept at 1 or more once the shift reaches zero: a width of
// 4 with 4 levels gives 4, 2, 1, 1. The is_block and volume properties stay unset, so callers with
// such images set them afterwards.
ImageInfo ColorInfo(u32 width, u32 height, u32 levels = 1, u32 layers = 1,
                    vk::Format format = vk::Format::eR8G8B8A8Unorm) {
    ImageInfo info{};
    info.type = AmdGpu::ImageType::Color2D;
    info.pixel_format = format;
    info.size = {width, height, 1};
    info.resources = {levels, layers};
    for (u32 m = 0; m < levels; ++m) {
        info.mips_layout[m].pitch = std::max(width >> m, 1u);
    }
    return info;
}

// Builds on ColorInfo with one level and one layer. Only the three combined formats listed set
// has_stencil; eD32Sfloat is depth alone.
ImageInfo DepthInfo(u32 width, u32 height, vk::Format format) {
    ImageInfo info = ColorInfo(width, height, 1, 1, format);
    info.props.is_depth = 1;
    info.props.has_stencil = format == vk::Format::eD32SfloatS8Uint ||
                             format == vk::Format::eD16UnormS8Uint ||
                             format == vk::Format::eD24UnormS8Uint;
    return info;
}

// Tightly packed regions of every level and layer, one after another.
std::vector<vk::BufferImageCopy> AllLevels(const Image& image, u32 texel_bytes,
                                           vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor) {
    std::vector<vk::BufferImageCopy> regions;
    u64 offset = 0;
    for (u32 m = 0; m < image.info.resources.levels; ++m) {
        const u32 w = std::max(image.info.size.width >> m, 1u);
        const u32 h = std::max(image.info.size.height >> m, 1u);
        // One region takes every layer of a level. Row length and image height of 0 mean tightly
        // packed, so layers follow each other without gaps. The depth is fixed at 1, which suits
        // the 2D images used here.
        regions.push_back({offset, 0, 0, {aspect, m, 0, image.info.resources.layers}, {}, {w, h, 1}});
        // Widening to u64 first keeps the product from overflowing 32 bits. For 8x8 with 3 levels,
        // 8 layers and 4 bytes a texel, the offsets are 0, 2048 and 2560.
        offset += u64{w} * h * texel_bytes * image.info.resources.layers;
    }
    return regions;
}

// Two entries for each recorded copy, source aspect then destination aspect. It is a global
// because the hook is a plain function without state of its own.
std::vector<VkImageAspectFlags> g_copy_aspects;
// Must hold the driver's entry before the hook is installed, as the hook calls through it.
PFN_vkCmdCopyImage g_real_copy_image = nullptr;

// Has the exact signature of vkCmdCopyImage so it can stand in the dispatch table. It notes the
// aspects of the first region and forwards the call unchanged, so the copy still happens.
VKAPI_ATTR void VKAPI_CALL RecordCopyAspects(VkCommandBuffer cmd, VkImage src, VkImageLayout src_layout,
                                             VkImage dst, VkImageLayout dst_layout, uint32_t count,
                                             const VkImageCopy* regions) {
    g_copy_aspects.push_back(regions[0].srcSubresource.aspectMask);
    g_copy_aspects.push_back(regions[0].dstSubresource.aspectMask);
    g_real_copy_image(cmd, src, src_layout, dst, dst_layout, count, regions);
}

// Members are destroyed in reverse order of declaration: buffers, then images, views, runtime and
// scheduler. Each object therefore goes before the ones it was built from, and TearDown has
// already waited for the GPU by then.
class RuntimeImageTest : public testing::Test {
protected:
    // Finishing first lets messages raised while submitting or running the last commands arrive
    // before they are collected.
    void TearDown() override {
        scheduler.Finish();
        EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
    }
    // Compares the access epoch before and after the operation. The tests read a change as a sign
    // that pending barriers had to be flushed, so they call FlushBarriers beforehand when older
    // accesses must not influence the answer.
    template <typename F>
    bool Flushes(F&& operation) {
        const u32 epoch = runtime.AccessEpoch();
        operation();
        return runtime.AccessEpoch() != epoch;
    }
    // Uploads a counting pattern into every level and layer; returns it.
    std::vector<u8> Fill(Image& image, u8 seed, u32 texel_bytes = 4) {
        const auto regions = AllLevels(image, texel_bytes);
        // The same size as the upload buffer, which is overwritten as a whole. The regions of the
        // image must fit into these 256 KiB.
        std::vector<u8> bytes(256 * 1024);
        // The bytes wrap at 256: with seed 7 the pattern runs from 7 to 255, then goes on from 0.
        std::iota(bytes.begin(), bytes.end(), seed);
        // The copy reads this memory when the GPU runs it, not when it is recorded. Changing the
        // buffer again before the scheduler has finished could alter an upload still under way.
        std::memcpy(upload.mapped_data.data(), bytes.data(), bytes.size());
        runtime.UploadImage(&image, &upload, regions);
        return bytes;
    }
    // Downloads the regions and waits for them.
    const u8* Read(Image& image, std::span<const vk::BufferImageCopy> regions) {
        runtime.DownloadImage(&image, &download, regions);
        // Barriers still pending after the download are recorded now, so that they are part of the
        // work Finish waits for.
        runtime.FlushBarriers();
        scheduler.Finish();
        // The pointer leads into the shared download buffer, so the next Read overwrites what it
        // shows.
        return download.mapped_data.data();
    }

    // Images outlive the commands recorded on them: they go after TearDown.
    Image& Make(const ImageInfo& info) {
        // A deque keeps earlier elements in place when it grows, so references returned by
        // previous calls stay valid.
        return images.emplace_back(instance, runtime, views, info);
    }

    // The order of the following members matters: the runtime is built from the scheduler, and
    // each image from the runtime and the views.
    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    Common::SlotVector<VideoCore::ImageView> views;
    std::deque<Image> images;
    VideoCore::Buffer upload{instance, 0, 256 * 1024, MemoryType::HostUncached};
    VideoCore::Buffer download{instance, 0, 256 * 1024, MemoryType::HostCached};
};

// The validation layer acts as the judge of the computed size: a buffer of exactly that many bytes
// must pass, and one byte less must draw a complaint.
TEST(BufferImageCopySizeTest, MatchesWhatValidationAccepts) {
    struct Case {
        const char* name;
        vk::Format format;
        vk::Extent3D extent;
        u32 layers;
        u32 row_length;
        u32 image_height;
        u64 size;
    };
    // The last row and the last layer count only what they hold. Rows of 8 texels take 3 * 32 + 16
    // = 112 bytes; the layered case takes two strides of 16 * 8 plus 64 bytes, 320 in all.
    // Compressed sizes count blocks: 6x6 BC3 is 2x2 blocks of 16 bytes, 64 in total.
    const Case cases[] = {
        {"4x4 RGBA8", vk::Format::eR8G8B8A8Unorm, {4, 4, 1}, 1, 0, 0, 64},
        {"4x4 RGBA8 in rows of 8", vk::Format::eR8G8B8A8Unorm, {4, 4, 1}, 1, 8, 0, 112},
        {"16x16 BC1", vk::Format::eBc1RgbaUnormBlock, {16, 16, 1}, 1, 0, 0, 128},
        {"6x6 BC3 rounds up to blocks", vk::Format::eBc3UnormBlock, {6, 6, 1}, 1, 0, 0, 64},
        {"3 layers of 4x4 R32 with image height 8", vk::Format::eR32Sfloat, {4, 4, 1}, 3, 0, 8,
         16 * 8 * 2 + 16 * 3 + 16},
        {"4x4x5 volume of R16", vk::Format::eR16Unorm, {4, 4, 5}, 1, 0, 0, 4 * 2 * 4 * 5},
    };
    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance};
    for (const Case& c : cases) {
        // The buffer offset is 0, so the computed size is also the smallest buffer that holds the
        // copy.
        const vk::BufferImageCopy region{0, c.row_length, c.image_height,
                                         {vk::ImageAspectFlagBits::eColor, 0, 0, c.layers},
                                         {}, c.extent};
        EXPECT_EQ(Vulkan::BufferImageCopySize(region, c.format), c.size) << c.name;
        ImageInfo info = ColorInfo(c.extent.width, c.extent.height, 1, c.layers, c.format);
        info.props.is_block = c.format == vk::Format::eBc1RgbaUnormBlock ||
                              c.format == vk::Format::eBc3UnormBlock;
        // The volume puts its 5 slices into the size and keeps a single layer.
        if (c.extent.depth > 1) {
            info.type = AmdGpu::ImageType::Color3D;
            info.props.is_volume = 1;
            info.size.depth = c.extent.depth;
        }
        Vulkan::Runtime runtime{instance, scheduler};
        Common::SlotVector<VideoCore::ImageView> views;
        const Image image{instance, runtime, views, info};
        // The exact size runs first, then the one a byte short.
        for (const u64 size : {c.size, c.size - 1}) {
            const VideoCore::Buffer buffer{instance, 0, size, MemoryType::DeviceLocal};
            // Waiting inside the loop lets the buffer be destroyed at the end of each round, and
            // makes the messages collected next belong to this size.
            scheduler.Wait(RecordAndSubmit(scheduler, [&](vk::CommandBuffer cmd) {
                const vk::ImageMemoryBarrier2 to_source{
                    vk::PipelineStageFlagBits2::eNone, {}, vk::PipelineStageFlagBits2::eCopy,
                    vk::AccessFlagBits2::eTransferRead, vk::ImageLayout::eUndefined,
                    vk::ImageLayout::eTransferSrcOptimal, VK_QUEUE_FAMILY_IGNORED,
                    VK_QUEUE_FAMILY_IGNORED, image.GetImage(),
                    {vk::ImageAspectFlagBits::eColor, 0, 1, 0, info.type == AmdGpu::ImageType::Color3D ? 1 : c.layers}};
                cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_source});
                cmd.copyImageToBuffer(image.GetImage(), vk::ImageLayout::eTransferSrcOptimal,
                                      buffer.Handle(), region);
            }));
            const std::string messages = LavapipeDevice::Get().TakeValidationMessages();
            // Holds in both directions: silence for the exact size and at least one message for
            // the smaller one.
            EXPECT_EQ(messages.empty(), size == c.size) << c.name << " with " << size << " bytes";
        }
    }
}

// Follows one image through upload and download, using the epoch to tell which accesses have to
// wait for an earlier one and which may go ahead.
TEST_F(RuntimeImageTest, UploadDownloadRoundTripAndTheirBarriers) {
    Image& image = Make(ColorInfo(16, 16));
    // Both flags are set so that the check after the upload shows CpuDirty being dropped while
    // GpuModified remains.
    image.flags = ImageFlagBits::CpuDirty | ImageFlagBits::GpuModified;
    const auto regions = AllLevels(image, 4);
    const std::vector<u8> bytes = Fill(image, 7);
    EXPECT_EQ(image.flags, ImageFlagBits::GpuModified);
    // The last access was a transfer write: a second upload waits for it.
    EXPECT_TRUE(Flushes([&] { runtime.UploadImage(&image, &upload, regions); }));
    const u8* read = Read(image, regions);
    // The second upload took the same unchanged buffer, so the first pattern is still what must
    // come back.
    EXPECT_EQ(std::memcmp(read, bytes.data(), 16 * 16 * 4), 0);
    // Reading again needs no barrier: the image is already a transfer source.
    runtime.FlushBarriers();
    vk::BufferImageCopy elsewhere = regions[0];
    // The first download wrote bytes 0 to 1023. Moving to 4096 avoids a second write to that
    // range, which leaves only the state of the image to decide whether a barrier is needed.
    elsewhere.bufferOffset = 4096;
    EXPECT_FALSE(Flushes([&] { runtime.DownloadImage(&image, &download, std::span{&elsewhere, 1}); }));
    // Into a range a draw reads: it waits.
    runtime.AccessBuffer(&download, 0, 64, vk::PipelineStageFlagBits2::eVertexShader,
                         vk::AccessFlagBits2::eShaderRead);
    // The region writes bytes 0 to 1023 and so overlaps the 64 bytes just declared as read by the
    // vertex stage.
    EXPECT_TRUE(Flushes([&] { runtime.DownloadImage(&image, &download, regions); }));
    // No region: nothing at all.
    runtime.FlushBarriers();
    EXPECT_FALSE(Flushes([&] { runtime.UploadImage(&image, &upload, {}); }));
}

// Moves one image between backings of different sample counts, comparing pointers and the number
// of backings to see when one is made and when an existing one is reused.
TEST_F(RuntimeImageTest, BackingSampleCounts) {
    Image& image = Make(ColorInfo(8, 8));
    // Kept to recognise the backing the image was created with after later switches.
    Image::BackingImage* const own = image.backing;
    // The remaining steps need 4 samples, so the test stops here on a device without them.
    ASSERT_TRUE(static_cast<bool>(image.supported_samples & vk::SampleCountFlagBits::e4));
    runtime.SetBackingSamples(&image, 4, false);
    // The original backing stays in the list beside the new one.
    ASSERT_EQ(image.backing_images.size(), 2u);
    EXPECT_EQ(image.backing->image.image_ci.samples, vk::SampleCountFlagBits::e4);
    // Uploading returns to the image's own count without copying.
    Fill(image, 1);
    EXPECT_EQ(image.backing, own);
    // Downloading from a 4-sample backing copies its content into the own one first.
    runtime.SetBackingSamples(&image, 4, false);
    Read(image, AllLevels(image, 4));
    EXPECT_EQ(image.backing, own);
    // Still two: the second request for 4 samples found the backing made by the first.
    EXPECT_EQ(image.backing_images.size(), 2u);

    // This branch needs a device without 8-sample support for the image; elsewhere the request
    // would not fall back to 4.
    if (!(image.supported_samples & vk::SampleCountFlagBits::e8)) {
        // 8 is made as 4 and found again by the next request for 8.
        runtime.SetBackingSamples(&image, 8, false);
        Image::BackingImage* const eight = image.backing;
        // The backing remembers the requested 8 although its image has 4 samples. That is what
        // lets a later request for 8 find it.
        EXPECT_EQ(eight->num_samples, 8u);
        EXPECT_EQ(eight->image.image_ci.samples, vk::SampleCountFlagBits::e4);
        runtime.SetBackingSamples(&image, 1, false);
        runtime.SetBackingSamples(&image, 8, false);
        EXPECT_EQ(image.backing, eight);
        // The original, the one asked for as 4 and the one asked for as 8. The last two have equal
        // sample counts but are kept apart by the request.
        EXPECT_EQ(image.backing_images.size(), 3u);
    }

    Image& depth = Make(DepthInfo(8, 8, vk::Format::eD32Sfloat));
    // The assertion ends the process, so the call on a depth image runs in a child.
    const TestSupport::ChildExit exit =
        StopInChild(nullptr, [&] { runtime.SetBackingSamples(&depth, 4, false); });
    EXPECT_EQ(exit.code, 23);
    EXPECT_NE(exit.err.find("Assertion Failed!\nSwapping samples is only valid for color images"),
              std::string::npos)
        << exit.err;
}

// The source has 5 levels and the destination 3, so the copy must stop at the shorter chain.
TEST_F(RuntimeImageTest, CopyImageCopiesTheCommonLevels) {
    Image& src = Make(ColorInfo(32, 32, 5));
    Image& dst = Make(ColorInfo(32, 32, 3));
    src.flags = ImageFlagBits::GpuModified;
    dst.flags = ImageFlagBits::CpuDirty;
    const std::vector<u8> bytes = Fill(src, 3);
    runtime.CopyImage(&src, &dst);
    // The copy replaced the contents on the GPU, so the pending CPU data no longer counts and
    // CpuDirty is gone.
    EXPECT_EQ(dst.flags, ImageFlagBits::GpuModified);
    const auto regions = AllLevels(dst, 4);
    const u8* read = Read(dst, regions);
    // 1024 + 256 + 64 texels of 4 bytes, 5376 bytes. Both images have the same base size and one
    // layer, so the packed offsets of these levels agree and one comparison covers them.
    const u64 three_levels = (32 * 32 + 16 * 16 + 8 * 8) * 4;
    EXPECT_EQ(std::memcmp(read, bytes.data(), three_levels), 0);

    // Again: the source is already a transfer source, the destination was written.
    runtime.FlushBarriers();
    EXPECT_TRUE(Flushes([&] { runtime.CopyImage(&src, &dst); }));

    // Nothing to copy: nothing recorded or queued, flags kept.
    dst.flags = ImageFlagBits::CpuDirty;
    // Changes the description alone; the Vulkan image keeps its 3 levels. The count is put back
    // below before the image is used further.
    dst.info.resources.levels = 0;
    runtime.FlushBarriers();
    runtime.CopyImage(&src, &dst);
    EXPECT_EQ(dst.flags, ImageFlagBits::CpuDirty);
    // A barrier queued by the empty copy would be flushed here and move the epoch.
    EXPECT_FALSE(Flushes([&] { runtime.FlushBarriers(); }));
    dst.info.resources.levels = 3;

    // Depth-stencil images are copied through the depth aspect alone.
    Image& depth_stencil = Make(DepthInfo(16, 16, vk::Format::eD32SfloatS8Uint));
    Image& other = Make(DepthInfo(16, 16, vk::Format::eD32SfloatS8Uint));
    // Saved before the table entry is replaced; otherwise the hook would call itself.
    g_real_copy_image = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyImage;
    ScopedEntry entry{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyImage, &RecordCopyAspects};
    g_copy_aspects.clear();
    runtime.CopyImage(&depth_stencil, &other);
    // Exactly two entries also show that a single copy command was recorded.
    EXPECT_EQ(g_copy_aspects, (std::vector<VkImageAspectFlags>{VK_IMAGE_ASPECT_DEPTH_BIT,
                                                               VK_IMAGE_ASPECT_DEPTH_BIT}));
}

// Copies a whole single-level image into one level and layer of a larger one.
TEST_F(RuntimeImageTest, CopyMipPlacesALevelAndSlice) {
    Image& src = Make(ColorInfo(16, 16));
    Image& dst = Make(ColorInfo(64, 64, 3, 8));
    const std::vector<u8> bytes = Fill(src, 11);
    runtime.FlushBarriers();
    // The flush is part of the measured operation, so a barrier that was merely queued would be
    // noticed too.
    EXPECT_FALSE(Flushes([&] {
        runtime.CopyMip(&src, &dst, 16, 0);
        runtime.FlushBarriers();
    })) << "mip 16 does nothing";
    // Level 2 of the 64x64 destination is 64 >> 2 = 16 texels wide, the size of the source.
    runtime.CopyMip(&src, &dst, 2, 3);
    // Reads back just level 2 of layer 3, placed at offset 0 so it lines up with the pattern.
    const vk::BufferImageCopy level2_layer3{0, 0, 0, {vk::ImageAspectFlagBits::eColor, 2, 3, 1},
                                            {}, {16, 16, 1}};
    const u8* read = Read(dst, std::span{&level2_layer3, 1});
    EXPECT_EQ(std::memcmp(read, bytes.data(), 16 * 16 * 4), 0);

    // A level of another size is a broken invariant of the caller.
    const TestSupport::ChildExit exit = StopInChild(nullptr, [&] { runtime.CopyMip(&src, &dst, 1, 0); });
    EXPECT_EQ(exit.code, 23);
}

TEST_F(RuntimeImageTest, ColourIntoDepthThroughStaging) {
    Image& color = Make(ColorInfo(8, 8, 1, 1, vk::Format::eR32Sfloat));
    Image& depth = Make(DepthInfo(8, 8, vk::Format::eD32Sfloat));
    std::vector<float> values(64);
    for (u32 i = 0; i < values.size(); ++i) {
        // Multiples of 1/64 are exact in a float and stay within 0 to 1, the ordinary depth range,
        // so the result can be compared byte for byte.
        values[i] = static_cast<float>(i) / 64.0f;
    }
    std::memcpy(upload.mapped_data.data(), values.data(), values.size() * 4);
    const auto color_regions = AllLevels(color, 4);
    runtime.UploadImage(&color, &upload, color_regions);
    runtime.CopyColorAndDepth(&color, &depth);
    // The depth aspect of eD32Sfloat is read as 4-byte floats, the same layout the colour values
    // had on upload.
    const u8* read = Read(depth, AllLevels(depth, 4, vk::ImageAspectFlagBits::eDepth));
    EXPECT_EQ(std::memcmp(read, values.data(), values.size() * 4), 0);

    // Unsupported sample combinations only warn.
    ImageInfo four = ColorInfo(8, 8);
    four.num_samples = 4;
    Image& multisampled = Make(four);
    Image& plain = Make(ColorInfo(8, 8));
    runtime.CopyColorAndDepth(&multisampled, &plain);
    runtime.CopyColorAndDepth(&plain, &multisampled);
    // Neither of the refused copies left a barrier waiting.
    EXPECT_FALSE(Flushes([&] { runtime.FlushBarriers(); }));
}

TEST_F(RuntimeImageTest, ResolveOrCopy) {
    ImageInfo four = ColorInfo(8, 8);
    four.num_samples = 4;
    Image& multisampled = Make(four);
    Image& single = Make(ColorInfo(8, 8));
    Image& target = Make(ColorInfo(8, 8));
    // Base level and layer first, then the number of levels and layers: the single level and layer
    // these images have.
    const SubresourceRange all{{0, 0}, {1, 1}};
    vk::ClearValue red{};
    red.color.float32[0] = 1.0f;
    red.color.float32[3] = 1.0f;
    runtime.ClearImage(&multisampled, all, red);
    // The 4-sample source is resolved into the single-sample target. Every sample was cleared to
    // red, so each resolved texel is exactly red.
    runtime.ResolveImage(&multisampled, &target, all, all);
    EXPECT_EQ(target.flags, ImageFlagBits::GpuModified);
    const auto regions = AllLevels(target, 4);
    const u8* read = Read(target, regions);
    for (u32 i = 0; i < 64; ++i) {
        // Four bytes a texel with red first. The assertion stops at the first wrong texel instead
        // of reporting up to 64.
        ASSERT_EQ(read[i * 4], 255) << i;
        ASSERT_EQ(read[i * 4 + 1], 0) << i;
    }
    vk::ClearValue green{};
    green.color.float32[1] = 1.0f;
    runtime.ClearImage(&single, all, green);
    // Source and target both have one sample here, so this goes through the copy path. Green over
    // the earlier red proves the target was written again.
    runtime.ResolveImage(&single, &target, all, all);
    read = Read(target, regions);
    EXPECT_EQ(read[0], 0);
    EXPECT_EQ(read[1], 255);
    // A base level past the source records nothing but leaves the transitions.
    target.flags = ImageFlagBits::CpuDirty;
    runtime.ResolveImage(&single, &target, {{1, 0}, {1, 1}}, all);
    EXPECT_EQ(target.flags, ImageFlagBits::CpuDirty);
}

TEST_F(RuntimeImageTest, ClearTouchesOnlyItsRange) {
    Image& image = Make(ColorInfo(8, 8, 3, 8));
    vk::ClearValue blue{};
    blue.color.float32[2] = 1.0f;
    vk::ClearValue white{};
    white.color.float32[0] = white.color.float32[1] = white.color.float32[2] = 1.0f;
    // Blue goes over the whole image first, so texels outside the second clear have a known
    // colour.
    runtime.ClearImage(&image, {{0, 0}, {3, 8}}, blue);
    // Levels 1 and 2, layers 4 to 6.
    runtime.ClearImage(&image, {{1, 4}, {2, 3}}, white);
    const auto regions = AllLevels(image, 4);
    const u8* read = Read(image, regions);
    for (u32 m = 0; m < 3; ++m) {
        const u32 texels = std::max(8u >> m, 1u) * std::max(8u >> m, 1u);
        for (u32 layer = 0; layer < 8; ++layer) {
            // Finds the first texel of a layer within its level: level 1 starts at 2048 and holds
            // 16 texels a layer, so layer 4 begins at 2048 + 4 * 16 * 4 = 2304.
            const u8* first = read + regions[m].bufferOffset + u64{layer} * texels * 4;
            const bool inside = m >= 1 && layer >= 4 && layer < 7;
            // Red tells the clears apart, 255 in white and 0 in blue. The blue channel is 255 in
            // both, so the next check holds everywhere and catches texels that no clear reached.
            EXPECT_EQ(first[0], inside ? 255 : 0) << m << " " << layer;
            EXPECT_EQ(first[2], 255) << m << " " << layer;
        }
    }
}

} // namespace
} // namespace VulkanTest
