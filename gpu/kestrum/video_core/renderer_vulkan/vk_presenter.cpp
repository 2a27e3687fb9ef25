/*
 * Turns guest display buffers into frames and shows the frames in the window. GetRenderFrame takes
 * a frame from the free queue, PrepareFrame or PrepareBlankFrame draws it and stamps it with a
 * semaphore and tick, and Present submits a blit that waits for that tick, then gives the frame
 * back. The present_done fence closes the circle: the next take waits until the last present has
 * finished reading the image. The picture's aspect ratio goes from PrepareFrame to Present, which
 * turns it and the swapchain extent into the size of later frames. Swapchain changes and the final
 * present hold Scheduler::submit_mutex.
 */
#include "video_core/renderer_vulkan/vk_presenter.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/emulator_settings.h"
#include "overlay/zov_overlay.h"
#include "video_core/renderer_vulkan/vk_frame_dump.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_presenter_rules.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/texture_cache.h"
#include "window.h"
#include "zov_stats.h"
#include "zov_timeline.h"

namespace Vulkan {

namespace {

// One mip and one layer, which is the whole of a frame image as RecreateFrame makes it.
constexpr vk::ImageSubresourceRange ColorRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

// ZOV_FRAMES_AHEAD as leading digits (0 for a non-number), 1 when unset; read once.
int FramesAhead() {
    static const int value = [] {
        const char* text = std::getenv("ZOV_FRAMES_AHEAD");
        // atoi keeps a sign and stops at the first non-digit: "2x" gives 2 and "-1" gives -1.
        // ThrottleFramesAhead takes 0 and below as no limit.
        return text == nullptr ? 1 : std::atoi(text);
    }();
    return value;
}

} // namespace

// The texture cache and the upscaler are borrowed from the rasterizer, which must exist before
// them. The frames get only an id and a fence here; their images are made by GetRenderFrame, when
// a frame's size or HDR state differs from what is wanted.
Presenter::Presenter(Frontend::WindowSDL& window_, AmdGpu::Liverpool* liverpool_)
    : window{window_},
      instance{window.GetWindowInfo(), EmulatorSettingsImpl::GetGpuId(),
               EmulatorSettingsImpl::IsVkValidationEnabled(), false},
      liverpool{liverpool_}, draw_scheduler{instance, true}, present_scheduler{instance, false},
      swapchain{instance, window}, runtime{instance, draw_scheduler},
      rasterizer{std::make_unique<Rasterizer>(instance, draw_scheduler, runtime, liverpool)},
      texture_cache{rasterizer->GetTextureCache()}, upscaler{&rasterizer->GetUpscaler()} {
    const u32 count =
        PresentFrameCount(std::getenv("ZOV_PRESENT_FRAMES"), swapchain.GetImageCount());
    std::printf("Presenter: %u presentation frames (%u swapchain images)\n", count,
                swapchain.GetImageCount());
    // Pushes the line out at once, since stdout may be buffered when it is not a terminal.
    std::fflush(stdout);
    // Sized before the queue takes pointers to the elements; a later resize could move the frames
    // and leave those pointers dangling.
    present_frames.resize(count);
    const vk::Device device = instance.GetDevice();
    for (u32 i = 0; i < count; ++i) {
        Frame& frame = present_frames[i];
        frame.id = static_cast<u8>(i);
        // Created signalled because no present has used the frame yet. Otherwise the first
        // GetRenderFrame would wait on a fence that nothing is going to signal.
        frame.present_done = Check<"create present done fence">(
            device.createFence({vk::FenceCreateFlagBits::eSignaled}));
        free_queue.push(&frame);
    }
    fsr_settings = ConfiguredFsr();
    fsr_pass.Create(device, instance.GetAllocator(), count);
    // This pass draws into the frame images, which RecreateFrame creates in the same surface
    // format.
    pp_pass.Create(device, swapchain.GetSurfaceFormat().format);
    ZovOverlay::Init(instance, swapchain.GetSurfaceFormat().format, swapchain.GetImageCount());
}

// Work of either scheduler may still use the frames' images, views and fences, so both must finish
// before anything is destroyed.
Presenter::~Presenter() {
    draw_scheduler.Finish();
    present_scheduler.Finish();
    const vk::Device device = instance.GetDevice();
    for (Frame& frame : present_frames) {
        // A frame that was never taken has no image. The view below needs no such test, as Vulkan
        // ignores the destruction of a null handle.
        if (frame.image || frame.allocation) {
            vmaDestroyImage(instance.GetAllocator(), frame.image, frame.allocation);
        }
        device.destroyImageView(frame.image_view);
        device.destroyFence(frame.present_done);
    }
}

// Hands out a frame whose image has the expected size and format. Without wait it returns null
// when the queue is empty, but the fence wait below applies in both modes. The caller owns the
// frame until ReturnFrame or Present puts it back.
Frame* Presenter::GetRenderFrame(bool wait) {
    Frame* frame = nullptr;
    {
        std::unique_lock lock{free_mutex};
        if (!wait && free_queue.empty()) {
            return nullptr;
        }
        // The predicate is tested first, so the mode without wait, which has just seen a frame
        // under this lock, does not sleep here.
        free_cv.wait(lock, [this] { return !free_queue.empty(); });
        LOG_DEBUG("Render.Vulkan", "Got render frame, remaining {}", free_queue.size() - 1);
        frame = free_queue.front();
        free_queue.pop();
    }
    const vk::Device device = instance.GetDevice();
    for (;;) {
        // Present returns a frame right after submitting it, while the GPU may still read its
        // image. Waiting outside free_mutex lets other threads return frames in the meantime.
        const vk::Result result = device.waitForFences(frame->present_done, VK_TRUE, ~u64{0});
        if (result == vk::Result::eSuccess) {
            break;
        }
        if (result == vk::Result::eTimeout) {
            continue;
        }
        // The result is looked at here instead of in Check, so that a timeout can loop and the
        // device-lost report names this wait. The report must come before the assertion, which
        // ends the run.
        if (result == vk::Result::eErrorDeviceLost) {
            Breadcrumbs::ReportDeviceLost("waiting for a frame");
            ASSERT_MSG(false, "Device lost during waiting for a frame");
        }
        ASSERT_MSG(false, "Waiting for a frame failed: {}", vk::to_string(result));
    }
    const u32 width = expected_frame_width.load(std::memory_order_relaxed);
    const u32 height = expected_frame_height.load(std::memory_order_relaxed);
    // The one place where a frame's image is remade: the frame is out of the queue and its last
    // present is done. A resize or an HDR switch therefore reaches each frame when it is next
    // taken.
    if (frame->width != width || frame->height != height ||
        frame->is_hdr != swapchain.NeedsHdr()) {
        RecreateFrame(*frame, width, height);
    }
    return frame;
}

// Destroys the old image and view at once, without deferring, so the caller must know that the GPU
// has finished with them.
void Presenter::RecreateFrame(Frame& frame, u32 width, u32 height) {
    const vk::Device device = instance.GetDevice();
    if (frame.image_view) {
        device.destroyImageView(frame.image_view);
    }
    if (frame.image || frame.allocation) {
        vmaDestroyImage(instance.GetAllocator(), frame.image, frame.allocation);
    }
    const vk::Format format = swapchain.GetSurfaceFormat().format;
    // Colour attachment use serves the clear and the post-processing pass, transfer source the
    // blit in Present.
    const VkImageCreateInfo image_info = vk::ImageCreateInfo{
        vk::ImageCreateFlagBits::eMutableFormat,
        vk::ImageType::e2D,
        format,
        vk::Extent3D{width, height, 1},
        1,
        1,
        vk::SampleCountFlagBits::e1,
        vk::ImageTiling::eOptimal,
        vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
            vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eColorAttachment};
    // With the within-budget flag VMA fails the allocation rather than exceed the heap's budget,
    // and a failure is fatal below.
    const VmaAllocationCreateInfo alloc_info{
        .flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT,
        .usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE,
        .requiredFlags = 0,
        .preferredFlags = 0,
        .memoryTypeBits = 0,
    };
    // VMA works with the C handle, so the image is created into a plain VkImage and then stored in
    // the frame.
    VkImage image = VK_NULL_HANDLE;
    const VkResult result = vmaCreateImage(instance.GetAllocator(), &image_info, &alloc_info,
                                           &image, &frame.allocation, nullptr);
    if (result != VK_SUCCESS) {
        LOG_CRITICAL("Render.Vulkan", "Failed allocating texture with error {}",
                     vk::to_string(vk::Result{result}));
        UNREACHABLE();
    }
    frame.image = image;
    SetObjectName(device, frame.image, "Frame image #{}", frame.id);
    frame.image_view = Check<"create frame image view">(device.createImageView(
        vk::ImageViewCreateInfo{{}, frame.image, vk::ImageViewType::e2D, format, {}, ColorRange}));
    // GetRenderFrame compares these three with what is wanted. They must describe the image just
    // made, or a fitting image would be remade on each take.
    frame.width = width;
    frame.height = height;
    frame.is_hdr = swapchain.NeedsHdr();
}

// The frame's fence may still be unsignalled, since the next take waits for it. Notifying after
// the unlock spares the woken thread from running into a held mutex.
void Presenter::ReturnFrame(Frame* frame) {
    {
        std::scoped_lock lock{free_mutex};
        free_queue.push(frame);
    }
    free_cv.notify_one();
}

// Combines the given size with the aspect ratio of the last prepared picture. Without a usable
// result the old size stays. No image changes here; the next GetRenderFrame acts on the new
// values.
void Presenter::SetExpectedGameSize(s32 width, s32 height) {
    const auto size =
        ExpectedFrameSize(width, height, expected_ratio.load(std::memory_order_relaxed));
    if (!size) {
        return;
    }
    expected_frame_width.store(size->width, std::memory_order_relaxed);
    expected_frame_height.store(size->height, std::memory_order_relaxed);
}

// The returned id is dropped. PrepareFrame later builds its description from the same two kinds of
// argument, so an equal group and address describe the same image.
void Presenter::RegisterDisplayBuffer(const Libraries::VideoOut::BufferAttributeGroup& group,
                                      VAddr address) {
    VideoCore::TextureCache::ImageDesc desc{group, address};
    texture_cache.FindImage(desc, false);
}

// The flag picks the scheduler and also whether to wait for a frame. On the present thread the
// call returns null when none is free, because waiting there could hold up the very presents that
// give frames back.
Frame* Presenter::PrepareBlankFrame(bool present_thread) {
    Frame* frame = GetRenderFrame(!present_thread);
    if (frame == nullptr) {
        return nullptr;
    }
    Scheduler& scheduler = present_thread ? present_scheduler : draw_scheduler;
    // The barriers and the new rendering below cannot be recorded inside a rendering that is still
    // open.
    scheduler.EndRendering();
    // Handles and extent are captured by value, so the command does not depend on the frame's
    // fields when it runs.
    scheduler.Record([image = frame->image, view = frame->image_view,
                      extent = vk::Extent2D{frame->width, frame->height}](vk::CommandBuffer cmd) {
        // The undefined old layout drops the previous picture, which the clear would overwrite
        // anyway, and so fits whatever layout the image was in.
        const vk::ImageMemoryBarrier2 to_attachment{
            vk::PipelineStageFlagBits2::eColorAttachmentOutput,
            vk::AccessFlagBits2::eColorAttachmentRead,
            vk::PipelineStageFlagBits2::eColorAttachmentOutput,
            vk::AccessFlagBits2::eColorAttachmentWrite,
            vk::ImageLayout::eUndefined,
            vk::ImageLayout::eColorAttachmentOptimal,
            0,
            0,
            image,
            ColorRange};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_attachment});
        // The load operation does the clearing, which is why nothing is drawn between begin and
        // end.
        const vk::RenderingAttachmentInfo attachment{
            view,
            vk::ImageLayout::eColorAttachmentOptimal,
            vk::ResolveModeFlagBits::eNone,
            {},
            vk::ImageLayout::eUndefined,
            vk::AttachmentLoadOp::eClear,
            vk::AttachmentStoreOp::eStore,
            vk::ClearValue{vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 0.0f}}}};
        cmd.beginRendering(vk::RenderingInfo{{}, {{0, 0}, extent}, 1, 0, 1, &attachment});
        cmd.endRendering();
        // Present's first barrier names eGeneral as the frame's old layout, so a blank frame has
        // to end in it.
        const vk::ImageMemoryBarrier2 to_general{
            vk::PipelineStageFlagBits2::eColorAttachmentOutput,
            vk::AccessFlagBits2::eColorAttachmentWrite,
            vk::PipelineStageFlagBits2::eFragmentShader,
            vk::AccessFlagBits2::eShaderRead,
            vk::ImageLayout::eColorAttachmentOptimal,
            vk::ImageLayout::eGeneral,
            0,
            0,
            image,
            ColorRange};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_general});
    });
    // Taken before the flush, while CurrentTick still names the work recorded above. Present and
    // WaitDrawn use the semaphore to tell which scheduler drew the frame, and the tick to wait for
    // it.
    frame->ready_semaphore = scheduler.GetWorkSemaphore()->Handle();
    frame->ready_tick = scheduler.CurrentTick();
    SubmitInfo info{};
    scheduler.Flush(info);
    return frame;
}

// Picks the source, which is the upscaler's image if it has one for this address and else the
// texture cache's, then records the FSR and post-processing passes into a frame and submits them.
// It can block twice: for a free frame, and at the end in ThrottleFramesAhead.
Frame* Presenter::PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& attribute,
                               VAddr cpu_address) {
    ZovTimeline::Note(ZovTimeline::Event::PipeTask, 4, draw_scheduler.CurrentTick());
    const Libraries::VideoOut::BufferAttribute& attrib = attribute.attrib;
    const auto view_format = FrameViewFormat(attrib.pixel_format);
    if (!view_format) {
        UNREACHABLE_MSG("Unknown format={}", static_cast<u32>(attrib.pixel_format));
    }
    // A side of 0 has no aspect to keep, and one beyond the device's limit no
    // image: such a buffer shows black and leaves the frame size alone.
    if (attrib.width == 0 || attrib.height == 0 ||
        attrib.pitch_in_pixel > instance.GetMaxFramebufferWidth() ||
        attrib.height > instance.GetMaxFramebufferHeight()) {
        LOG_WARNING("Render.Vulkan", "Display buffer {:#x} of {}x{} (pitch {}) cannot be shown; "
                                     "showing black",
                    cpu_address, attrib.width, attrib.height, attrib.pitch_in_pixel);
        return PrepareBlankFrame(false);
    }
    RetireFsrImages();
    DisplayUpscaler::Display display{};
    // When the upscaler supplies the picture, display describes it and the guest image is neither
    // looked up nor updated.
    const bool upscaled = upscaler != nullptr && upscaler->DisplayOverride(cpu_address, display);
    VideoCore::ImageId image_id = VideoCore::kInvalidImageId;
    if (!upscaled) {
        VideoCore::TextureCache::ImageDesc desc{attribute, cpu_address};
        image_id = texture_cache.FindImage(desc, false);
        texture_cache.UpdateImage(image_id);
    }
    // With wait set this does not return null, so the frame needs no test.
    Frame* frame = GetRenderFrame(true);
    draw_scheduler.EndRendering();
    vk::ImageView image_view;
    vk::Extent2D image_size;
    if (upscaled) {
        image_view = ShowHostImage(display, *view_format);
        image_size = vk::Extent2D{display.width, display.height};
    } else {
        VideoCore::Image& image = texture_cache.GetImage(image_id);
        texture_cache.TouchImage(image);
        VideoCore::ImageViewInfo view_info{};
        view_info.format = *view_format;
        image_view = *image.FindView(view_info, true).image_view;
        image_size = vk::Extent2D{image.info.size.width, image.info.size.height};
        // The dump reads the image as a transfer source, so it has its own transition and comes
        // before the one that readies the image for the passes.
        if (upscaler != nullptr && upscaler->PresentDumpDue()) {
            if (runtime.Transit(&image, vk::ImageLayout::eGeneral,
                                vk::PipelineStageFlagBits2::eTransfer,
                                vk::AccessFlagBits2::eTransferRead)) {
                // The barrier has to be recorded ahead of the dump's own commands.
                runtime.FlushBarriers();
            }
            upscaler->DumpPresented(image.GetImage(), image_size.width, image_size.height,
                                    *view_format);
        }
        // The FSR pass samples it in a compute shader, the post-processing
        // pass in a fragment shader.
        if (runtime.Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal,
                            vk::PipelineStageFlagBits2::eFragmentShader |
                                vk::PipelineStageFlagBits2::eComputeShader,
                            vk::AccessFlagBits2::eShaderRead)) {
            runtime.FlushBarriers();
        }
    }
    // A picture of 1920 by 1080 stores about 1.78, which the next SetExpectedGameSize uses to
    // shape the frames.
    expected_ratio.store(static_cast<float>(image_size.width) /
                             static_cast<float>(image_size.height),
                         std::memory_order_relaxed);
    pp_settings.srgb_input.store(
        attrib.pixel_format == Libraries::VideoOut::PixelFormat::A2R10G10B10Srgb ? 1 : 0,
        std::memory_order_relaxed);
    // A snapshot for the recorded command, which may run after the settings have changed.
    // srgb_input was stored just above, so it matches this buffer's format.
    const HostPasses::PostProcessingPass::Settings post{
        UsableGamma(pp_settings.gamma.load(std::memory_order_relaxed)),
        pp_settings.hdr.load(std::memory_order_relaxed),
        pp_settings.srgb_input.load(std::memory_order_relaxed)};
    // The crumb ids stay 0 when breadcrumbs are off, and the recorded command takes 0 to mean that
    // there is nothing to mark.
    const u32 stream = draw_scheduler.CrumbStream();
    u32 fsr_crumb = 0;
    u32 pp_crumb = 0;
    if (Breadcrumbs::Enabled()) {
        fsr_crumb = Breadcrumbs::Note(stream, {Breadcrumbs::Kind::Pass, "presenter FSR"});
        pp_crumb = Breadcrumbs::Note(stream, {Breadcrumbs::Kind::Pass, "presenter post process"});
    }
    // The frame and the presenter are captured as pointers and must outlive the command; the
    // destructor finishes the scheduler before it frees the frames.
    draw_scheduler.Record([this, frame, view = image_view, image_size, fsr = fsr_settings, post,
                           stream, fsr_crumb, pp_crumb](vk::CommandBuffer cmd) {
        // The command may run on another thread than the one that calls RetireFsrImages, and both
        // use fsr_pass.
        std::scoped_lock lock{passes_mutex};
        const vk::ImageMemoryBarrier2 to_attachment{
            vk::PipelineStageFlagBits2::eColorAttachmentOutput,
            vk::AccessFlagBits2::eColorAttachmentRead,
            vk::PipelineStageFlagBits2::eColorAttachmentOutput,
            vk::AccessFlagBits2::eColorAttachmentWrite,
            vk::ImageLayout::eUndefined,
            vk::ImageLayout::eColorAttachmentOptimal,
            0,
            0,
            frame->image,
            {vk::ImageAspectFlagBits::eColor, 0, 1, 0, VK_REMAINING_ARRAY_LAYERS}};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_attachment});
        if (fsr_crumb != 0) {
            // The last argument is false ahead of a pass and true after it, so each pass is
            // bracketed by two marks.
            Breadcrumbs::Mark(cmd, stream, fsr_crumb, false);
        }
        // Post-processing reads the view returned here, which fixes the order of the two passes.
        const vk::ImageView input = fsr_pass.Render(cmd, view, image_size,
                                                    {frame->width, frame->height}, fsr,
                                                    frame->is_hdr);
        if (fsr_crumb != 0) {
            Breadcrumbs::Mark(cmd, stream, fsr_crumb, true);
            Breadcrumbs::Mark(cmd, stream, pp_crumb, false);
        }
        pp_pass.Render(cmd, input, image_size, *frame, post);
        if (pp_crumb != 0) {
            Breadcrumbs::Mark(cmd, stream, pp_crumb, true);
        }
    });
    ZovStats::frame_number.fetch_add(1, std::memory_order_relaxed);
    // Stamped before the flush, as in PrepareBlankFrame.
    frame->ready_semaphore = draw_scheduler.GetWorkSemaphore()->Handle();
    frame->ready_tick = draw_scheduler.CurrentTick();
    SubmitInfo info{};
    draw_scheduler.Flush(info);
    ZovTimeline::Note(ZovTimeline::Event::PipeTask, 5, frame->ready_tick);
    // Comes after the flush, so the GPU already has this frame while the caller waits for an older
    // one.
    ThrottleFramesAhead(frame->ready_tick);
    return frame;
}

// Makes a view of the upscaler's image for this flip and records the transition that lets the
// passes sample it. The view is temporary, and the caller must not destroy it.
vk::ImageView Presenter::ShowHostImage(const DisplayUpscaler::Display& display,
                                       vk::Format view_format) {
    // Alpha reads as 1, as for a guest buffer.
    const vk::ImageView view = Check(instance.GetDevice().createImageView(vk::ImageViewCreateInfo{
        {},
        display.image,
        vk::ImageViewType::e2D,
        view_format,
        {vk::ComponentSwizzle::eIdentity, vk::ComponentSwizzle::eIdentity,
         vk::ComponentSwizzle::eIdentity, vk::ComponentSwizzle::eOne},
        ColorRange}));
    // The destruction is queued before the caller has used the view, and it waits for the work now
    // being recorded. The view must therefore be used before the next flush.
    draw_scheduler.DeferOperation(
        [device = instance.GetDevice(), view] { device.destroyImageView(view); });
    draw_scheduler.Record([image = display.image](vk::CommandBuffer cmd) {
        // Expects the image in eGeneral after colour writes and leaves it in
        // eShaderReadOnlyOptimal, the layout the guest path also gives its image.
        const vk::ImageMemoryBarrier2 to_read{vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                              vk::AccessFlagBits2::eColorAttachmentWrite,
                                              vk::PipelineStageFlagBits2::eAllCommands,
                                              vk::AccessFlagBits2::eShaderRead,
                                              vk::ImageLayout::eGeneral,
                                              vk::ImageLayout::eShaderReadOnlyOptimal,
                                              0,
                                              0,
                                              image,
                                              ColorRange};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_read});
    });
    return view;
}

// Takes over the images the FSR pass no longer needs and keeps them alive until the GPU is done
// with them. PrepareFrame calls it before recording its own passes. The lock covers only the
// handover, not the deferral.
void Presenter::RetireFsrImages() {
    std::vector<HostPasses::FsrPass::Img> retired;
    {
        std::scoped_lock lock{passes_mutex};
        retired = fsr_pass.TakeRetired();
    }
    // The deferred lambda has an empty body because it only holds the images: they live until the
    // scheduler drops it.
    if (!retired.empty()) {
        // The work recorded so far includes every flip that read them.
        draw_scheduler.DeferOperation([retired = std::move(retired)] {});
    }
}

// Blocks the CPU until the frame's drawing is complete, on whichever scheduler stamped it. A frame
// whose semaphore matches neither is not waited for.
void Presenter::WaitDrawn(const Frame& frame) {
    if (frame.ready_semaphore == draw_scheduler.GetWorkSemaphore()->Handle()) {
        draw_scheduler.Wait(frame.ready_tick);
    } else if (frame.ready_semaphore == present_scheduler.GetWorkSemaphore()->Handle()) {
        present_scheduler.Wait(frame.ready_tick);
    }
}

// Keeps the CPU at most the configured number of frames ahead of the GPU. With 1, the first frame
// only enters its tick and the second waits for the first; with 2, the third waits for the first.
void Presenter::ThrottleFramesAhead(u64 ready_tick) {
    const int ahead = FramesAhead();
    if (ahead <= 0) {
        return;
    }
    recent_frame_ticks.push_back(ready_tick);
    while (recent_frame_ticks.size() > static_cast<std::size_t>(ahead)) {
        const u64 oldest = recent_frame_ticks.front();
        recent_frame_ticks.pop_front();
        // Waits only for the last tick dropped. Ticks rise, so reaching that one covers the
        // earlier ones too.
        if (recent_frame_ticks.size() == static_cast<std::size_t>(ahead)) {
            const auto start = std::chrono::steady_clock::now();
            draw_scheduler.Wait(oldest);
            const auto waited = std::chrono::steady_clock::now() - start;
            // Adds the time spent blocked, in nanoseconds, to a running total.
            ZovStats::present_wait_ns.fetch_add(
                static_cast<u64>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()),
                std::memory_order_relaxed);
        }
    }
}

// Present calls this when the window size no longer matches, when there is no usable swapchain,
// and when acquiring or presenting fails. Success is not reported, so a caller that goes on to
// draw has to test the extent and the handle itself.
void Presenter::RecreateSwapchain(u32 width, u32 height) {
    // The device-idle wait and the destruction must not meet a submission of
    // the draw scheduler on the same queue.
    {
        std::scoped_lock lock{Scheduler::submit_mutex};
        swapchain.Recreate(width, height);
    }
    // A zero extent keeps the old swapchain, whose views the overlay's
    // framebuffers stay good for; no wait let a present in flight finish
    // with them. Outside the submit mutex: the overlay's lock comes first.
    if (!swapchain.IsZeroExtent()) {
        ZovOverlay::DropTargets(swapchain.GetImageFormat());
    }
}

// Does nothing when the mode is already right. The frames are not touched: GetRenderFrame sees
// that is_hdr differs and remakes each one as it is taken.
void Presenter::SetHDR(bool hdr) {
    if (swapchain.NeedsHdr() == hdr) {
        return;
    }
    {
        std::scoped_lock lock{Scheduler::submit_mutex};
        swapchain.SetHDR(hdr);
    }
    // The overlay follows the images into their new format.
    ZovOverlay::DropTargets(swapchain.GetImageFormat());
}

// Shows a drawn frame: gets a swapchain image, records the copy on the present scheduler, submits
// it behind the frame's drawing and presents. On every way out the frame returns to the free
// queue, unless is_reusing_frame says that the caller keeps it.
void Presenter::Present(Frame* frame, bool is_reusing_frame, bool) {
    // For a frame that was submitted. It needs no wait, because the fence of that submission holds
    // back the next take.
    const auto give_back = [&] {
        if (!is_reusing_frame) {
            ReturnFrame(frame);
        }
    };
    // No present waits for the drawing of a skipped frame, and the next
    // take may remake its image.
    const auto skip = [&] {
        if (!is_reusing_frame) {
            // The fence is not yet reset when a frame is skipped, so it still stands signalled
            // from before and would hold nothing back. This wait takes its place.
            WaitDrawn(*frame);
            ReturnFrame(frame);
        }
    };
    const s32 window_width = window.GetWidth();
    const s32 window_height = window.GetHeight();
    // A window without area, as when minimised, has nothing to present to.
    if (window_width <= 0 || window_height <= 0) {
        skip();
        return;
    }
    const u32 width = static_cast<u32>(window_width);
    const u32 height = static_cast<u32>(window_height);
    if (width != swapchain.GetWidth() || height != swapchain.GetHeight() ||
        swapchain.IsZeroExtent() || !swapchain.GetHandle()) {
        RecreateSwapchain(width, height);
        // The frame is dropped when there is still no usable swapchain. The test above includes
        // these conditions, so the next present tries again.
        if (swapchain.IsZeroExtent() || !swapchain.GetHandle()) {
            skip();
            return;
        }
    }
    // A failed acquire gets one rebuild and one more try, so an unusable surface cannot keep this
    // thread in a loop.
    if (!swapchain.AcquireNextImage()) {
        RecreateSwapchain(width, height);
        if (swapchain.IsZeroExtent() || !swapchain.GetHandle() || !swapchain.AcquireNextImage()) {
            LOG_WARNING("Render.Vulkan", "Skipping frame!");
            skip();
            return;
        }
    }
    const vk::Device device = instance.GetDevice();
    // Reset only now that an image is acquired and no skip can follow. A frame skipped with its
    // fence reset would go back to the queue unsignalled, and its next take would wait forever.
    const vk::Result reset = device.resetFences(frame->present_done);
    ASSERT_MSG(reset == vk::Result::eSuccess, "Unexpected error resetting present done fence: {}",
               vk::to_string(reset));

    const vk::Image swap_image = swapchain.GetImage();
    const vk::CommandBuffer cmdbuf = present_scheduler.CommandBuffer();
    // Recorded before the barriers below, while the frame image is still in eGeneral.
    DumpFinalFrameIfDue(instance, present_scheduler, cmdbuf, frame->image, frame->width,
                        frame->height, swapchain.GetSurfaceFormat().format);
    // Read once, so the label is ended exactly when it was begun, even if the setting changes in
    // between.
    const bool markers = EmulatorSettingsImpl::IsVkHostMarkersEnabled();
    if (markers) {
        cmdbuf.beginDebugUtilsLabelEXT(vk::DebugUtilsLabelEXT{"Present", {0.0f, 0.0f, 0.0f, 0.0f}});
    }
    const vk::Extent2D extent = swapchain.GetExtent();
    // Affects frames taken from now on. The frame in hand keeps its size, and the blit below
    // scales it to the extent.
    SetExpectedGameSize(static_cast<s32>(extent.width), static_cast<s32>(extent.height));

    const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0,
                                          VK_REMAINING_ARRAY_LAYERS};
    // The swapchain image comes from an undefined layout, as its old contents are cleared next.
    // The frame must keep its picture, so its barrier names the true old layout.
    const std::array to_transfer{
        vk::ImageMemoryBarrier{{},
                               vk::AccessFlagBits::eTransferWrite,
                               vk::ImageLayout::eUndefined,
                               vk::ImageLayout::eTransferDstOptimal,
                               VK_QUEUE_FAMILY_IGNORED,
                               VK_QUEUE_FAMILY_IGNORED,
                               swap_image,
                               range},
        vk::ImageMemoryBarrier{vk::AccessFlagBits::eColorAttachmentWrite,
                               vk::AccessFlagBits::eTransferRead,
                               vk::ImageLayout::eGeneral,
                               vk::ImageLayout::eTransferSrcOptimal,
                               VK_QUEUE_FAMILY_IGNORED,
                               VK_QUEUE_FAMILY_IGNORED,
                               frame->image,
                               range},
    };
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                           vk::PipelineStageFlagBits::eTransfer, vk::DependencyFlagBits::eByRegion,
                           {}, {}, to_transfer);
    // Gives opaque black to whatever the blit rectangle leaves uncovered.
    cmdbuf.clearColorImage(swap_image, vk::ImageLayout::eTransferDstOptimal,
                           vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 1.0f}}, range);
    // The clear and the blit both write the swapchain image. Without this barrier their order is
    // not guaranteed, and the clear could land on top of the picture.
    const vk::MemoryBarrier after_clear{vk::AccessFlagBits::eTransferWrite,
                                        vk::AccessFlagBits::eTransferWrite};
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                           vk::PipelineStageFlagBits::eTransfer, vk::DependencyFlagBits::eByRegion,
                           after_clear, {}, {});
    const FitRect fit = FitImage(static_cast<s32>(frame->width), static_cast<s32>(frame->height),
                                 static_cast<s32>(extent.width), static_cast<s32>(extent.height));
    const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    // Blit regions are given by two corners, not by corner and size: a fit of 1920 by 1080 at (0,
    // 60) has the corners (0, 60) and (1920, 1140).
    const vk::ImageBlit blit{
        layers,
        {vk::Offset3D{0, 0, 0},
         vk::Offset3D{static_cast<s32>(frame->width), static_cast<s32>(frame->height), 1}},
        layers,
        {vk::Offset3D{fit.x, fit.y, 0}, vk::Offset3D{fit.x + fit.width, fit.y + fit.height, 1}}};
    cmdbuf.blitImage(frame->image, vk::ImageLayout::eTransferSrcOptimal, swap_image,
                     vk::ImageLayout::eTransferDstOptimal, blit, vk::Filter::eLinear);
    // The overlay draws over the finished image as a colour attachment.
    const bool overlay = ZovOverlay::Visible();
    // The answer is kept because the final barrier has to name the layout this branch left behind;
    // asking again could give another one.
    if (overlay) {
        const vk::ImageMemoryBarrier to_attachment{vk::AccessFlagBits::eTransferWrite,
                                                   vk::AccessFlagBits::eColorAttachmentRead |
                                                       vk::AccessFlagBits::eColorAttachmentWrite,
                                                   vk::ImageLayout::eTransferDstOptimal,
                                                   vk::ImageLayout::eColorAttachmentOptimal,
                                                   VK_QUEUE_FAMILY_IGNORED,
                                                   VK_QUEUE_FAMILY_IGNORED,
                                                   swap_image,
                                                   range};
        cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                               vk::PipelineStageFlagBits::eColorAttachmentOutput,
                               vk::DependencyFlagBits::eByRegion, {}, {}, to_attachment);
        ZovOverlay::Render(cmdbuf, swapchain.GetImageView(), extent);
    }
    // Sends the swapchain image to presentation from the layout it is really in, and puts the
    // frame back into eGeneral, where the next Present of a reused frame expects it.
    const std::array to_present{
        vk::ImageMemoryBarrier{overlay ? vk::AccessFlagBits::eColorAttachmentWrite
                                       : vk::AccessFlagBits::eTransferWrite,
                               {},
                               overlay ? vk::ImageLayout::eColorAttachmentOptimal
                                       : vk::ImageLayout::eTransferDstOptimal,
                               vk::ImageLayout::ePresentSrcKHR,
                               VK_QUEUE_FAMILY_IGNORED,
                               VK_QUEUE_FAMILY_IGNORED,
                               swap_image,
                               range},
        vk::ImageMemoryBarrier{vk::AccessFlagBits::eTransferRead,
                               vk::AccessFlagBits::eColorAttachmentWrite,
                               vk::ImageLayout::eTransferSrcOptimal,
                               vk::ImageLayout::eGeneral,
                               VK_QUEUE_FAMILY_IGNORED,
                               VK_QUEUE_FAMILY_IGNORED,
                               frame->image,
                               range},
    };
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer |
                               vk::PipelineStageFlagBits::eColorAttachmentOutput,
                           vk::PipelineStageFlagBits::eAllCommands,
                           vk::DependencyFlagBits::eByRegion, {}, {}, to_present);
    if (markers) {
        cmdbuf.endDebugUtilsLabelEXT();
    }
    // Waits until the drawing is submitted, not until it is done. Both schedulers submit to the
    // same queue, where a wait placed ahead of its signal would block the queue and the signal
    // behind it. A blank frame of the present scheduler was already flushed there.
    if (frame->ready_semaphore == draw_scheduler.GetWorkSemaphore()->Handle()) {
        draw_scheduler.WaitSubmitted(frame->ready_tick);
    }
    SubmitInfo info{};
    // Acquire and present work with binary semaphores, for which Vulkan ignores the value, so the
    // 1 carries no meaning. The frame's tick on the next line is a real value to wait for.
    info.AddWait(swapchain.GetImageAcquiredSemaphore(), 1);
    info.AddWait(frame->ready_semaphore, frame->ready_tick);
    info.AddSignal(swapchain.GetPresentReadySemaphore(), 1);
    // Signalled when the copy has finished, which lets GetRenderFrame hand the frame out again.
    info.AddSignal(frame->present_done);
    present_scheduler.Flush(info);
    bool presented = false;
    {
        // Vulkan wants access to a queue serialised by the application, and presenting uses the
        // queue just as a submission does.
        std::scoped_lock lock{Scheduler::submit_mutex};
        presented = swapchain.Present();
    }
    // The picture is not tried again; the rebuilt swapchain serves the next call. The frame can
    // still be given back, as its submission signals the fence whether or not the present
    // succeeded.
    if (!presented) {
        RecreateSwapchain(width, height);
    }
    give_back();
}

} // namespace Vulkan
