/*
 * Gives a test an upscaler whose frame has already started, zeroed guest memory for its targets,
 * and the UI depth image read back to the CPU. SetUp maps the memory and builds the upscaler;
 * Guest then turns a slot's address into a texture cache image, which the clear methods fill
 * through the GPU. UiDepth and UiStencil both go through ReadAspect, which finishes the recorded
 * work before copying, so they can be called straight after a draw.
 */
#include "ui_fixture.h"

#include <cstring>

#include "gpu_submit.h"
#include "guest_pages.h"

namespace UpscalerTest {

namespace {

constexpr VAddr kFirst = GuestPages::kBase + 0x1000000;
// 16 MiB per slot, so images in different slots never overlap: 2048x2048 texels of 4 bytes fill
// one exactly.
constexpr u64 kSlotBytes = 0x1000000;
constexpr u32 kSlots = 6;

// Formats not named here count as 4 bytes, so a colour format given to Guest must be a 32-bit one.
u32 TexelBytes(vk::Format format) {
    return format == vk::Format::eD32SfloatS8Uint ? 8 : format == vk::Format::eD16Unorm ? 2 : 4;
}

bool HasStencil(vk::Format format) {
    return format == vk::Format::eD16UnormS8Uint || format == vk::Format::eD24UnormS8Uint ||
           format == vk::Format::eD32SfloatS8Uint;
}

// The UI depth image's one aspect as tightly packed texels.
std::vector<u8> ReadAspect(Vulkan::Scheduler& scheduler, const Vulkan::TemporalUpscaler& upscaler,
                           vk::ImageAspectFlagBits aspect, u32 texel_bytes) {
    // What the upscaler recorded comes first.
    scheduler.Finish();
    const auto& instance = VulkanTest::LavapipeDevice::Get().Instance();
    const u32 w = upscaler.ui_width;
    const u32 h = upscaler.ui_height;
    // Widened before multiplying; a 32x32 image at 4 bytes gives 4096.
    const u64 bytes = u64{w} * h * texel_bytes;
    const VideoCore::Buffer download{instance, 0, bytes, VideoCore::MemoryType::HostCached};
    const vk::Image image = *upscaler.ui_depth_image;
    vk::ImageAspectFlags all = vk::ImageAspectFlagBits::eDepth;
    // A layout barrier on a combined depth-stencil image names both aspects, even though the copy
    // below takes just one.
    if (HasStencil(upscaler.ui_depth_format)) {
        all |= vk::ImageAspectFlagBits::eStencil;
    }
    const auto barrier = [&](vk::CommandBuffer cmd, vk::ImageLayout from, vk::ImageLayout to) {
        const vk::ImageMemoryBarrier2 b{vk::PipelineStageFlagBits2::eAllCommands,
                                        vk::AccessFlagBits2::eMemoryWrite,
                                        vk::PipelineStageFlagBits2::eAllCommands,
                                        vk::AccessFlagBits2::eMemoryRead |
                                            vk::AccessFlagBits2::eMemoryWrite,
                                        from,
                                        to,
                                        VK_QUEUE_FAMILY_IGNORED,
                                        VK_QUEUE_FAMILY_IGNORED,
                                        image,
                                        {all, 0, 1, 0, 1}};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, b});
    };
    VulkanTest::RecordAndSubmit(scheduler, [&](vk::CommandBuffer cmd) {
        // The image is expected in the general layout and is put back there after the copy, so
        // later passes find it as they left it.
        barrier(cmd, vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferSrcOptimal);
        // Zero row length and image height mean rows without padding, which is what makes `bytes`
        // the exact size.
        cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, download.Handle(),
                              vk::BufferImageCopy{0, 0, 0, {aspect, 0, 0, 1}, {}, {w, h, 1}});
        // Makes the copy's writes available to the host; the invalidate below is the CPU's half,
        // needed when cached memory isn't coherent.
        const vk::MemoryBarrier2 to_host{
            vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, to_host, {}, {}});
        barrier(cmd, vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral);
    });
    download.Invalidate(0, bytes);
    const u8* data = download.mapped_data.data();
    return {data, data + bytes};
}

} // namespace

// The memory is mapped before anything can create an image over it, and the frame start comes last
// because it needs the built upscaler.
void UiFixture::SetUp() {
    Fixture::SetUp();
    GuestPages::Map(kFirst, kSlots * kSlotBytes);
    std::memset(reinterpret_cast<void*>(kFirst), 0, kSlots * kSlotBytes);
    Build();
    FrameStarts();
}

// Pending GPU work and downloads are completed while the upscaler still exists, since the base
// class destroys it.
void UiFixture::TearDown() {
    parts.scheduler.Finish();
    parts.texture_cache.FinishDownloads();
    Fixture::TearDown();
}

VAddr UiFixture::Address(u32 slot) const {
    return kFirst + u64{slot} * kSlotBytes;
}

// The format alone decides the binding: LinearInfo marks depth formats, and that mark selects a
// depth or a colour target. The slot must be below kSlots, as nothing past that is mapped here.
VideoCore::ImageId UiFixture::Guest(u32 slot, u32 width, u32 height, vk::Format format) {
    const VideoCore::ImageInfo info =
        LinearInfo(format, TexelBytes(format), Address(slot), width, height);
    VideoCore::TextureCache::ImageDesc desc{};
    desc.info = info;
    desc.view_info.format = format;
    desc.type = info.props.is_depth ? VideoCore::TextureCache::BindingType::DepthTarget
                                     : VideoCore::TextureCache::BindingType::RenderTarget;
    return parts.texture_cache.FindImage(desc);
}

void UiFixture::ClearColour(VideoCore::ImageId id, float value) {
    parts.runtime.ClearImage(&parts.texture_cache.GetImage(id), {},
                             vk::ClearValue{vk::ClearColorValue{value, value, value, 1.0f}});
}

void UiFixture::ClearDepth(VideoCore::ImageId id, float value) {
    // Qualified because the member of the same name hides the free function; the stencil is
    // cleared to its default of 0.
    UpscalerTest::ClearDepth(parts, id, value);
}

// Depth is copied without its stencil, so D32S8 also yields 4 bytes per texel, already floats. D24
// yields an integer in the low 24 bits with undefined bits above, hence the mask: 0xffffff becomes
// 1.0 and 0 stays 0.0.
std::vector<float> UiFixture::UiDepth() {
    const std::vector<u8> bytes =
        ReadAspect(parts.scheduler, *upscaler, vk::ImageAspectFlagBits::eDepth, 4);
    std::vector<float> depth(bytes.size() / 4);
    std::memcpy(depth.data(), bytes.data(), bytes.size());
    if (upscaler->ui_depth_format == vk::Format::eD24UnormS8Uint) {
        for (std::size_t i = 0; i < depth.size(); ++i) {
            u32 bits;
            std::memcpy(&bits, bytes.data() + i * 4, 4);
            depth[i] = static_cast<float>(bits & 0xffffff) / 16777215.0f;
        }
    }
    return depth;
}

// Stencil copies as one byte per texel whatever the depth part is; the UI format must have a
// stencil aspect.
std::vector<u8> UiFixture::UiStencil() {
    return ReadAspect(parts.scheduler, *upscaler, vk::ImageAspectFlagBits::eStencil, 1);
}

} // namespace UpscalerTest
