/*
 * Makes the guest images and scene targets that the tests share and moves texels between them and
 * host memory. Build comes before any use of the targets, and Make hands out the ids that the
 * transfers and the targets' lookup callback resolve through the same slot list. Guest transfers
 * go through the runtime, so they also trigger the scene targets' own copies, while a proxy is
 * read by a command recorded directly. Each transfer waits for the GPU before it returns, which
 * lets the fixed host buffers be used again by the next call.
 */
#include "scene_targets_fixture.h"

#include <cstdlib>
#include <cstring>

namespace SceneTest {

VideoCore::ImageInfo ColorInfo(u32 width, u32 height, u32 levels, vk::Format format) {
    VideoCore::ImageInfo info{};
    info.type = AmdGpu::ImageType::Color2D;
    info.pixel_format = format;
    info.size = {width, height, 1};
    info.resources = {levels, 1};
    // Pitches halve per level and stop at 1: width 960 with 4 levels gives 960, 480, 240 and 120.
    for (u32 m = 0; m < levels; ++m) {
        info.mips_layout[m].pitch = std::max(width >> m, 1u);
    }
    return info;
}

VideoCore::ImageInfo DepthInfo(u32 width, u32 height, vk::Format format) {
    VideoCore::ImageInfo info = ColorInfo(width, height, 1, format);
    info.props.is_depth = 1;
    info.props.has_stencil = format == vk::Format::eD32SfloatS8Uint;
    return info;
}

// The device is shared, so messages left by earlier users are dropped here. Members are
// constructed before this body runs, so messages from their construction are dropped too.
Fixture::Fixture() {
    VulkanTest::LavapipeDevice::Get().TakeValidationMessages();
}

// Messages are taken last, so that those raised by destroying the targets or finishing the queued
// work still fail the test.
void Fixture::TearDown() {
    targets.reset();
    scheduler.Finish();
    EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
}

// The environment variable is set only around the constructor, so the choice doesn't leak into a
// later Build or another test.
void Fixture::Build(Size raster, bool stencil_bits) {
    if (stencil_bits) {
        setenv("ZOV_SCENE_STENCIL_BITS", "1", 1);
    } else {
        unsetenv("ZOV_SCENE_STENCIL_BITS");
    }
    // The lookup gives null for an id out of range or a uid that doesn't match the slot's image;
    // uid 0 skips the uid check.
    targets = std::make_unique<Vulkan::SceneTargets>(
        instance, scheduler, runtime, [this](VideoCore::ImageId id, u64 uid) -> VideoCore::Image* {
            if (id >= slots.size() || (uid != 0 && slots[id]->image_uid != uid)) {
                return nullptr;
            }
            return slots[id];
        });
    unsetenv("ZOV_SCENE_STENCIL_BITS");
    // GoogleTest allows one stdout capture at a time, so Build can't be called while another
    // capture is open.
    testing::internal::CaptureStdout();
    targets->SetSize(raster);
    testing::internal::GetCapturedStdout();
}

VideoCore::ImageId Fixture::Make(const VideoCore::ImageInfo& info) {
    // A deque keeps its elements in place when it grows, so the pointers in slots stay valid.
    // Nothing is removed, so an id holds for the whole test.
    slots.push_back(&images.emplace_back(instance, runtime, views, info));
    return static_cast<VideoCore::ImageId>(slots.size() - 1);
}

void Fixture::UploadGuest(VideoCore::ImageId id, u32 level, vk::ImageAspectFlagBits aspect,
                          const void* data, u32 bytes) {
    VideoCore::Image& image = Image(id);
    const u32 w = std::max(1u, image.info.size.width >> level);
    const u32 h = std::max(1u, image.info.size.height >> level);
    // The data must be tightly packed and fit the 4 MiB buffer, which isn't checked. Level 3 of a
    // 960x540 image at 4 bytes per texel takes 120 * 67 * 4 = 32160 bytes.
    std::memcpy(upload.mapped_data.data(), data, std::size_t{w} * h * bytes);
    const vk::BufferImageCopy region{0, 0, 0, {aspect, level, 0, 1}, {}, {w, h, 1}};
    runtime.UploadImage(&image, &upload, std::span{&region, 1});
    runtime.FlushBarriers();
    scheduler.Finish();
}

std::vector<u8> Fixture::DownloadGuest(VideoCore::ImageId id, u32 level,
                                       vk::ImageAspectFlagBits aspect, u32 bytes) {
    VideoCore::Image& image = Image(id);
    const u32 w = std::max(1u, image.info.size.width >> level);
    const u32 h = std::max(1u, image.info.size.height >> level);
    const vk::BufferImageCopy region{0, 0, 0, {aspect, level, 0, 1}, {}, {w, h, 1}};
    runtime.DownloadImage(&image, &download, std::span{&region, 1});
    runtime.FlushBarriers();
    scheduler.Finish();
    const u8* data = download.mapped_data.data();
    return {data, data + std::size_t{w} * h * bytes};
}

std::vector<u8> Fixture::DownloadProxy(Vulkan::SceneTargets::Entry& entry,
                                       vk::ImageAspectFlagBits aspect, u32 bytes) {
    const vk::Extent3D extent = entry.image.image_ci.extent;
    // A combined depth and stencil image changes layout in both aspects together, even though the
    // copy below reads one.
    targets->Transition(entry, entry.image.image_ci.format == vk::Format::eD32SfloatS8Uint
                                   ? vk::ImageAspectFlagBits::eDepth |
                                         vk::ImageAspectFlagBits::eStencil
                                   : vk::ImageAspectFlags{aspect},
                        vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eCopy,
                        vk::AccessFlagBits2::eTransferRead);
    const vk::BufferImageCopy region{0, 0, 0, {aspect, 0, 0, 1}, {}, extent};
    scheduler.Record([image = *entry.image, buffer = proxy_download.Handle(),
                      region](vk::CommandBuffer cmd) {
        // The last readback of this buffer came before.
        const vk::MemoryBarrier2 earlier{vk::PipelineStageFlagBits2::eAllCommands,
                                         vk::AccessFlagBits2::eMemoryWrite,
                                         vk::PipelineStageFlagBits2::eCopy,
                                         vk::AccessFlagBits2::eTransferWrite};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, earlier});
        cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, buffer, region);
    });
    scheduler.Finish();
    const u8* data = proxy_download.mapped_data.data();
    return {data, data + std::size_t{extent.width} * extent.height * bytes};
}

} // namespace SceneTest
