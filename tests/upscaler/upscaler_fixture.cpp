/*
 * Holds the shared helpers behind the upscaler tests: resetting global state, describing and
 * clearing guest images, and driving the upscaler. Both Build overloads end in the one that
 * replaces the fixture's upscaler, and FrameStarts then runs on that instance, so a Build has to
 * come first. Build and FrameStarts capture standard output themselves, and GoogleTest allows one
 * capture at a time, so callers must not have one open.
 */
#include "upscaler_fixture.h"



namespace UpscalerTest {

void ResetSettings() {
    auto& settings = ZovSettings::Get();
    settings.upscaler = 0;
    settings.preset = 0;
    settings.startup_preset = 0;
    settings.output_res = 1;
    settings.jitter = true;
    settings.sharpen = true;
    settings.sharpness = 0.3f;
    settings.reactive = false;
    settings.reactive_scale = 1.0f;
    settings.reactive_threshold = 0.2f;
    settings.reactive_max = 0.9f;
    settings.debug_view = 0;
    settings.fsr4_problem = nullptr;
    settings.fsr4_invert_jitter = false;
    settings.fsr4_auto_exposure = true;
    settings.dlss_preset = 0;
    // Lives outside the settings record, but would carry over between tests just the same.
    runtime_disabled_optimizations = 0;
}

VideoCore::ImageInfo LinearInfo(vk::Format format, u32 bytes, VAddr address, u32 width,
                                u32 height) {
    VideoCore::ImageInfo info{};
    info.type = AmdGpu::ImageType::Color2D;
    info.pixel_format = format;
    info.num_bits = bytes * 8;
    info.size = {width, height, 1};
    info.pitch = width;
    info.resources = {1, 1};
    info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    // Level 0 is the whole image: 64x48 at 4 bytes is 12288 bytes, with a pitch of 64 texels.
    info.mips_layout[0] = {width * height * bytes, width, height, 0};
    info.guest_address = address;
    info.guest_size = width * height * bytes;
    // These flags are what make an image a depth buffer; a format not listed stays a colour image.
    switch (format) {
    case vk::Format::eD16UnormS8Uint:
    case vk::Format::eD24UnormS8Uint:
    case vk::Format::eD32SfloatS8Uint:
        info.props.has_stencil = 1;
        info.props.is_depth = 1;
        break;
    case vk::Format::eD16Unorm:
    case vk::Format::eD32Sfloat:
        info.props.is_depth = 1;
        break;
    default:
        break;
    }
    return info;
}

void ClearDepth(Parts& parts, VideoCore::ImageId id, float depth, u32 stencil) {
    VideoCore::Image& image = parts.texture_cache.GetImage(id);
    // Vulkan forbids this clear inside a rendering scope, so an open one is ended first.
    parts.scheduler.EndRendering();
    parts.runtime.Transit(&image, vk::ImageLayout::eTransferDstOptimal,
                          vk::PipelineStageFlagBits2::eTransfer,
                          vk::AccessFlagBits2::eTransferWrite);
    // The transition must be recorded ahead of the clear, which names the transfer layout.
    parts.runtime.FlushBarriers();
    // Captures the handle and values by copy, because with workers the command runs after this
    // function may have returned.
    parts.scheduler.Record([target = image.GetImage(), aspect = image.aspect_mask, depth,
                            stencil](vk::CommandBuffer cmd) {
        cmd.clearDepthStencilImage(target, vk::ImageLayout::eTransferDstOptimal,
                                   vk::ClearDepthStencilValue{depth, stencil},
                                   vk::ImageSubresourceRange{aspect, 0, 1, 0, 1});
    });
}

std::string ValidationMessages() {
    return VulkanTest::LavapipeDevice::Get().TakeValidationMessagesButGeneralLayoutHints();
}

std::string Fixture::Build() {
    return Build(Vulkan::UpscalerSupport::Of(parts.instance));
}

std::string Fixture::Build(const Vulkan::UpscalerSupport& support) {
    testing::internal::CaptureStdout();
    // On a rebuild the new upscaler is constructed before the assignment destroys the old one, so
    // both exist for a moment.
    upscaler = std::make_unique<Vulkan::TemporalUpscaler>(
        parts.instance, parts.scheduler, parts.texture_cache, parts.runtime, parts.camera,
        parts.scene_targets, support);
    return testing::internal::GetCapturedStdout();
}

// The output of all the starts comes back as one string, empty when `count` is 0.
std::string Fixture::FrameStarts(int count) {
    testing::internal::CaptureStdout();
    for (int i = 0; i < count; ++i) {
        upscaler->OnFrameStart();
    }
    return testing::internal::GetCapturedStdout();
}

} // namespace UpscalerTest
