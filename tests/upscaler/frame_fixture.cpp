/*
 * Plays synthetic game frames against the upscaler and predicts the picture they leave. MakeImages
 * lays the images out in guest memory and keeps their cache ids, and the frame steps pass those
 * ids to the hooks and to Draw, which paints with clears instead of shaders. KnownScene computes
 * the same rectangles on the CPU for comparison with what ReadGuest returns. The hooks come before
 * the draws because Draw asks the upscaler at call time whether to use a proxy or the guest image.
 * The frame number, which Frame advances last, sets the camera position.
 */
#include "frame_fixture.h"

#include "camera_block.h"
#include "guest_pages.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"

namespace UpscalerTest {

namespace {

using Layout = vk::ImageLayout;
using StageBit = vk::PipelineStageFlagBits2;
using AccessBit = vk::AccessFlagBits2;

// Each image gets 32 MiB of guest memory.
constexpr VAddr kImages = GuestPages::kBase + 0x4000000;
// A 1920x1080 image at 64 bits per pixel takes 16,588,800 bytes, about half a span. An image
// larger than a span would run into the next one's addresses.
constexpr u64 kImageSpan = 32ULL << 20;

// Describes a linear, single-layer 2D image whose pitch equals its width. A depth image is also
// marked as having stencil.
VideoCore::ImageInfo GuestInfo(vk::Format format, u32 bits, u32 width, u32 height, u32 levels,
                               VAddr address, bool is_depth) {
    VideoCore::ImageInfo info{};
    info.type = AmdGpu::ImageType::Color2D;
    info.pixel_format = format;
    info.num_bits = bits;
    info.size = {width, height, 1};
    info.pitch = width;
    info.resources = {levels, 1};
    info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    info.guest_address = address;
    info.props.is_depth = is_depth;
    info.props.has_stencil = is_depth;
    // Comes after the other fields are filled in, so that the sizes are worked out from their
    // final values.
    info.UpdateSize();
    return info;
}

// The quad's and the blended draw's rectangles of a w x h attachment.
vk::Rect2D QuadRect(u32 width, u32 height) {
    // The extent is the difference of the two rounded edges, not width / 4, so the right edge
    // lands exactly on width / 2. At width 214 the quad starts at 53 and is 54 wide, ending at
    // 107.
    return {{static_cast<s32>(width / 4), static_cast<s32>(height / 4)},
            {width / 2 - width / 4, height / 2 - height / 4}};
}

// Starts at the corner where the quad ends, so the two rectangles touch but never overlap. At
// width 214 it covers 107 up to, not including, 160.
vk::Rect2D BlendedRect(u32 width, u32 height) {
    return {{static_cast<s32>(width / 2), static_cast<s32>(height / 2)},
            {width * 3 / 4 - width / 2, height * 3 / 4 - height / 2}};
}

VideoCore::ImageId Find(VideoCore::TextureCache& cache, const VideoCore::ImageInfo& info,
                        VideoCore::TextureCache::BindingType type) {
    VideoCore::TextureCache::ImageDesc desc{};
    desc.info = info;
    desc.view_info.format = info.pixel_format;
    desc.type = type;
    return cache.FindImage(desc);
}

// The right and bottom edges are exclusive, as in a Vulkan rectangle. The casts need offsets that
// are not negative, which both rectangle helpers give.
bool Inside(const vk::Rect2D& rect, u32 x, u32 y) {
    return x >= static_cast<u32>(rect.offset.x) && x < rect.offset.x + rect.extent.width &&
           y >= static_cast<u32>(rect.offset.y) && y < rect.offset.y + rect.extent.height;
}

} // namespace

// Uses the same rectangle helpers as Draw, so the prediction and the GPU's clears round alike at
// any size.
Texels FrameFixture::KnownScene(u32 width, u32 height) {
    Texels texels = MakeTexels(width, height);
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            const std::array<float, 4>& color = Inside(BlendedRect(width, height), x, y) ? kBlended
                                                : Inside(QuadRect(width, height), x, y)
                                                    ? kQuad
                                                    : kBackground;
            for (u32 c = 0; c < 4; ++c) {
                texels.At(x, y, c) = color[c];
            }
        }
    }
    return texels;
}

// GPU work has to end before the downloads are completed and the base fixture is torn down. The
// runtime's pointer to the scene targets, set by MakeImages, is dropped last.
void FrameFixture::TearDown() {
    parts.scheduler.Finish();
    parts.texture_cache.FinishDownloads();
    Fixture::TearDown();
    parts.runtime.scene_targets = nullptr;
}

void FrameFixture::MakeImages(const FrameImages& images) {
    // Eight spans: four for the images made here and four for AddImage.
    GuestPages::Map(kImages, 8 * kImageSpan);
    parts.runtime.scene_targets = &parts.scene_targets;
    // Hides the namespace's function of the same name, hence the qualified call inside.
    const auto Find = [this](const VideoCore::ImageInfo& info,
                             VideoCore::TextureCache::BindingType type) {
        return UpscalerTest::Find(parts.texture_cache, info, type);
    };
    using Type = VideoCore::TextureCache::BindingType;
    scene = Find(GuestInfo(vk::Format::eR16G16B16A16Sfloat, 64, images.width, images.height,
                           images.color_levels, kImages, false),
                 Type::RenderTarget);
    depth = Find(GuestInfo(vk::Format::eD32SfloatS8Uint, 32, images.width, images.height, 1,
                           kImages + kImageSpan, true),
                 Type::DepthTarget);
    ldr = Find(GuestInfo(vk::Format::eR8G8B8A8Unorm, 32, images.width, images.height, 1,
                         kImages + 2 * kImageSpan, false),
               Type::RenderTarget);
    display_address = kImages + 3 * kImageSpan;
    // The display buffer stays 1920x1080 whatever size the other images have.
    display = Find(GuestInfo(vk::Format::eB8G8R8A8Unorm, 32, 1920, 1080, 1, display_address, false),
                   Type::RenderTarget);
    Vulkan::FrameCapture::AddDisplayBuffer(display_address);
}

VideoCore::ImageId FrameFixture::AddImage(vk::Format format, u32 bits, u32 width, u32 height) {
    // Spans 0 to 3 belong to MakeImages, so the first added image takes span 4 and the fourth span
    // 7. A fifth would start at span 8, where the mapping ends.
    const VAddr address = kImages + (4 + added_images++) * kImageSpan;
    return Find(parts.texture_cache, GuestInfo(format, bits, width, height, 1, address, false),
                VideoCore::TextureCache::BindingType::RenderTarget);
}

// The position comes from the frame number alone, not from a running sum, so a test can recompute
// any frame's block. Frame 3 is at 0.15.
std::array<float, 216> FrameFixture::CameraBlock(u32 frame, u32 render_width, u32 render_height) {
    return MotionTest::SlidingCameraBlock(kStep * static_cast<float>(frame),
                                          static_cast<float>(render_width),
                                          static_cast<float>(render_height));
}

// Without the trigger the post-processing hook still runs, so the upscaler meets the LDR target
// with no dispatch before it. A test that calls the steps singly has to advance frame_number
// itself if the camera is to move.
void FrameFixture::Frame(bool trigger) {
    DisplayPass();
    GBufferPass();
    ScenePass();
    BlendedDrawAndComposite();
    if (trigger) {
        Trigger();
    }
    PostProcess();
    ++frame_number;
}

void FrameFixture::DisplayPass() {
    parts.camera.OnDisplayPass(display);
    upscaler->OnFrameStart();
}

void FrameFixture::GBufferPass() {
    parts.camera.OnGBufferPass(depth, 1.0f, 1.0f);
    // The frame start can change this size, so DisplayPass has to run first for the block to match
    // the frame's render size.
    const auto size = parts.scene_targets.Size();
    parts.camera.OnConstants(CameraBlock(frame_number, size.width, size.height).data());
    Draw(depth, true);
}

void FrameFixture::ScenePass() {
    upscaler->OnColorTarget(scene);
    upscaler->OnSceneColor(scene);
    Draw(scene, false);
}

void FrameFixture::BlendedDrawAndComposite() {
    upscaler->OnBlendedSceneDraw();
    Draw(scene, false, true);
    upscaler->OnSceneComposite();
}

void FrameFixture::Trigger() {
    // Passes the upscaler's own hash back to it, so the dispatch matches whichever trigger is set.
    upscaler->OnDispatch(upscaler->trigger_hash);
}

// Only announces the target and draws nothing; LdrPass is the variant that also fills it.
void FrameFixture::PostProcess() {
    upscaler->OnColorTarget(ldr);
}

// The UNORM format does the clamping: the quad's red of 2.0 is stored as 1.0, and so is the
// blended rectangle's blue of 3.0.
void FrameFixture::LdrPass() {
    upscaler->OnColorTarget(ldr);
    Draw(ldr, false);
    Draw(ldr, false, true);
}

// Covers one mip level and one layer even if the image has more, since an attachment view may hold
// only a single level.
vk::UniqueImageView FrameFixture::GuestAttachmentView(const VideoCore::Image& image) {
    return parts.instance.GetDevice()
        .createImageViewUnique({{},
                                *image.backing->image,
                                vk::ImageViewType::e2D,
                                image.backing->image.image_ci.format,
                                {},
                                {image.aspect_mask, 0, 1, 0, 1}})
        .value;
}

// Picks the proxy or the guest image, then records one rendering pass that clears the attachment
// to the background and one rectangle to its own value. The blended variant keeps the contents and
// clears only its rectangle.
void FrameFixture::Draw(VideoCore::ImageId id, bool is_depth, bool blended) {
    VideoCore::Image& image = parts.texture_cache.GetImage(id);
    // The barriers below and the new beginRendering must not fall inside a rendering pass that is
    // still open.
    parts.scheduler.EndRendering();
    vk::ImageView view;
    Layout layout;
    u32 width = image.info.size.width;
    u32 height = image.info.size.height;
    vk::UniqueImageView own;
    if (upscaler->RasterScaling() && parts.scene_targets.EligibleScene(image)) {
        VideoCore::ImageViewInfo info{};
        info.format = image.info.pixel_format;
        const Vulkan::SceneTargets::Target target = parts.scene_targets.Attachment(id, info);
        view = target.view;
        layout = target.layout;
        // The rectangles are fractions of the size actually drawn to: in a 1280x720 proxy the quad
        // spans 320 to 640 across and 180 to 360 down.
        const auto size = parts.scene_targets.ProxySize(image, 0);
        width = size.width;
        height = size.height;
    } else {
        layout =
            is_depth ? Layout::eDepthStencilAttachmentOptimal : Layout::eColorAttachmentOptimal;
        if (is_depth) {
            parts.runtime.Transit(&image, layout,
                                  StageBit::eEarlyFragmentTests | StageBit::eLateFragmentTests,
                                  AccessBit::eDepthStencilAttachmentWrite);
        } else {
            parts.runtime.Transit(&image, layout, StageBit::eColorAttachmentOutput,
                                  AccessBit::eColorAttachmentWrite);
        }
        parts.runtime.FlushBarriers();
        own = GuestAttachmentView(image);
        view = *own;
    }
    // Captures by value, so the recorded commands do not depend on this call's locals.
    parts.scheduler.Record([view, layout, width, height, is_depth, blended](vk::CommandBuffer cmd) {
        const vk::ClearValue background =
            is_depth ? vk::ClearValue{vk::ClearDepthStencilValue{kBackgroundDepth, 0}}
                     : vk::ClearValue{vk::ClearColorValue{kBackground}};
        vk::ClearValue quad = is_depth ? vk::ClearValue{vk::ClearDepthStencilValue{kQuadDepth, 0}}
                                       : vk::ClearValue{vk::ClearColorValue{kQuad}};
        // Replaces the value with a colour, so blended is meant for colour attachments only.
        if (blended) {
            quad = vk::ClearValue{vk::ClearColorValue{kBlended}};
        }
        const vk::RenderingAttachmentInfo attachment{view,
                                                     layout,
                                                     {},
                                                     {},
                                                     {},
                                                     blended ? vk::AttachmentLoadOp::eLoad
                                                             : vk::AttachmentLoadOp::eClear,
                                                     vk::AttachmentStoreOp::eStore,
                                                     background};
        vk::RenderingInfo rendering{{}, {{0, 0}, {width, height}}, 1, 0};
        if (is_depth) {
            rendering.setPDepthAttachment(&attachment);
        } else {
            rendering.setColorAttachments(attachment);
        }
        cmd.beginRendering(rendering);
        // A clear inside the pass needs no pipeline and writes its value as it is. No blend
        // arithmetic takes place, so the rectangle holds exactly kBlended, alpha included.
        const vk::ClearAttachment clear{
            is_depth ? vk::ImageAspectFlagBits::eDepth : vk::ImageAspectFlagBits::eColor, 0, quad};
        const vk::ClearRect rect{blended ? BlendedRect(width, height) : QuadRect(width, height), 0,
                                 1};
        cmd.clearAttachments(clear, rect);
        cmd.endRendering();
    });
    // The recorded commands still refer to the view, so its destruction is handed to the
    // scheduler. A proxy's view is not owned here and leaves this empty.
    if (own) {
        parts.scheduler.DeferOperation([view = std::move(own)]() mutable {
            view.reset();
        });
    }
}

Texels FrameFixture::ReadGuest(VideoCore::ImageId id) {
    VideoCore::Image& image = parts.texture_cache.GetImage(id);
    parts.scheduler.EndRendering();
    parts.runtime.Transit(&image, Layout::eGeneral, StageBit::eTransfer, AccessBit::eTransferRead);
    parts.runtime.FlushBarriers();
    // The draws and the transition have to be complete before Read copies the image. The size read
    // is the guest image's, even when the drawing went to smaller proxies.
    parts.scheduler.Finish();
    return Read(parts.scheduler, *image.backing->image, image.info.pixel_format,
                image.info.size.width, image.info.size.height);
}

} // namespace UpscalerTest
