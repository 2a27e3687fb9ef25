// Image uploads, downloads and backing sample counts of the transfer runtime.

#include <fmt/format.h>

#include "common/assert.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scene_targets.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/blit_helper.h"
// After vk_common.h: the traits header needs the dispatcher it chooses.
#include <vulkan/vulkan_format_traits.hpp>

namespace Vulkan {

namespace {

// Rounds up, so 1921 over 4 gives 481. The divisor must not be zero.
u64 DivCeil(u64 value, u64 divisor) {
    return (value + divisor - 1) / divisor;
}

} // namespace

// Gives the number of buffer bytes from the region's offset to the end of its last texel block.
// UploadImage and DownloadImage need it to check and register exactly the range a copy touches. A
// tight 10x10 region in a format with 4x4 blocks of 8 bytes has a row pitch of 24 and 3 block
// rows, so it takes 24 * 2 + 24 = 72 bytes.
u64 BufferImageCopySize(const vk::BufferImageCopy& copy, vk::Format pixel_format) {
    // Vulkan reads a zero row length or image height as tightly packed, so the copy extent stands
    // in for it.
    const u64 row_length = copy.bufferRowLength != 0 ? copy.bufferRowLength : copy.imageExtent.width;
    const u64 height =
        copy.bufferImageHeight != 0 ? copy.bufferImageHeight : copy.imageExtent.height;
    const auto block = vk::blockExtent(pixel_format);
    const u64 block_size = vk::blockSize(pixel_format);
    const u64 row_pitch = DivCeil(row_length, block[0]) * block_size;
    const u64 slice_rows = DivCeil(height, block[1]);
    const u64 width_in_blocks = DivCeil(copy.imageExtent.width, block[0]);
    const u64 height_in_blocks = DivCeil(copy.imageExtent.height, block[1]);
    const u64 num_slices = u64{copy.imageSubresource.layerCount} * copy.imageExtent.depth;
    // Must come before the sum below: both subtractions of 1 are unsigned and would wrap for an
    // empty region.
    if (width_in_blocks == 0 || height_in_blocks == 0 || num_slices == 0) {
        return 0;
    }
    // The last row counts only its own width, not the full pitch, so padding after it is left out.
    // With 4-byte texels, a row length of 128 and a 100x10 extent this is 512 * 9 + 400 = 5008,
    // not 5120.
    return row_pitch * (slice_rows * (num_slices - 1) + height_in_blocks - 1) +
           width_in_blocks * block_size;
}

// Scoped marker around one transfer: the constructor writes a timestamp under a key for this
// transfer, and the destructor writes one under the key that was current before. If no profiler
// records this runtime's scheduler, both do nothing.
Runtime::TransferMark::TransferMark(Runtime& runtime, const char* what,
                                    const VideoCore::Image& image) {
    GpuProfiler* const candidate = GpuProfiler::Get();
    if (candidate == nullptr || !candidate->Records(&runtime.scheduler)) {
        return;
    }
    profiler = candidate;
    // Read before this mark writes its own key, so that the destructor can go back to the
    // enclosing one.
    resume = profiler->Current();
    // Mixes the address of the text, not its characters, with the pixel format and size. Repeated
    // transfers of the same kind, format and size therefore share a key.
    const u64 key = ((reinterpret_cast<u64>(what) << 20) | 0x7A5F) ^
                    (static_cast<u64>(image.info.pixel_format) << 40) ^
                    (u64{image.info.size.width} << 16) ^ u64{image.info.size.height};
    // The description is formatted once per key, which spares later transfers the string work.
    if (!profiler->described.contains(key)) {
        profiler->described.emplace(key, fmt::format("{} {} {}x{}", what,
                                                     vk::to_string(image.info.pixel_format),
                                                     image.info.size.width, image.info.size.height));
    }
    profiler->WriteTimestamp(key);
}

Runtime::TransferMark::~TransferMark() {
    // A resume key of 0 means there was nothing to go back to.
    if (profiler != nullptr && resume != 0) {
        profiler->WriteTimestamp(resume);
    }
}

// Records a copy of buffer regions into the image. Barriers come first, then the copy, then the
// registration of the buffer ranges it reads; later hazard checks depend on that order.
void Runtime::UploadImage(VideoCore::Image* dst, const VideoCore::Buffer* src,
                          std::span<const vk::BufferImageCopy> upload_copies) {
    // Callers pass regions; an empty list would only move the image's layout.
    if (upload_copies.empty()) {
        return;
    }
    // Passing false switches to the backing with the image's own sample count without carrying
    // over the content of the current one.
    SetBackingSamples(dst, dst->info.num_samples, false);
    // Vulkan does not allow buffer to image copies inside a render pass instance.
    scheduler.EndRendering();
    const TransferMark mark{*this, "image upload", *dst};
    BeforeImageAccess();
    // A dirty scene proxy is copied back before the upload is recorded, so its older content
    // cannot land on top of the new data later. The write access also marks the proxies as
    // overtaken.
    if (scene_targets != nullptr) {
        scene_targets->NativeAccess(*dst, vk::AccessFlagBits2::eTransferWrite);
    }
    // GetBarriers appends to a shared list, so growth past this count shows that the image itself
    // needs a barrier.
    const std::size_t queued = image_barriers.size();
    dst->GetBarriers(image_barriers, vk::ImageLayout::eTransferDstOptimal,
                     vk::AccessFlagBits2::eTransferWrite, vk::PipelineStageFlagBits2::eCopy,
                     std::nullopt);
    bool needs_flush = image_barriers.size() != queued;
    for (const vk::BufferImageCopy& copy : upload_copies) {
        const u64 size = BufferImageCopySize(copy, dst->info.pixel_format);
        // The last argument is false for this read of the buffer; DownloadImage passes true
        // because it writes.
        needs_flush |= IsBufferAccessed(src, copy.bufferOffset, size, false);
    }
    if (needs_flush) {
        FlushBarriers();
    }
    // The recorded command captures this span instead of upload_copies, whose storage belongs to
    // the caller and may be gone when the command runs.
    const std::span<const vk::BufferImageCopy> regions = scheduler.RecordData(upload_copies);
    scheduler.RecordCrumb(
        PassCrumb("runtime UploadImage"),
        [buffer = src->Handle(), image = dst->GetImage(), regions](vk::CommandBuffer cmd) {
            cmd.copyBufferToImage(buffer, image, vk::ImageLayout::eTransferDstOptimal,
                                  static_cast<u32>(regions.size()), regions.data());
        });
    // Registered only after the flush decision, otherwise the copy would find a conflict with
    // itself.
    for (const vk::BufferImageCopy& copy : upload_copies) {
        AccessBuffer(src, copy.bufferOffset, BufferImageCopySize(copy, dst->info.pixel_format),
                     vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferRead);
    }
    // Cleared only when a copy was recorded; the early return for an empty list leaves the flag as
    // it was.
    dst->flags &= ~VideoCore::ImageFlagBits::Dirty;
}

// Mirrors UploadImage with the roles swapped: the image is read and the buffer ranges are
// registered as written. The image's Dirty flag is not touched.
void Runtime::DownloadImage(VideoCore::Image* src, const VideoCore::Buffer* dst,
                            std::span<const vk::BufferImageCopy> download_copies) {
    if (download_copies.empty()) {
        return;
    }
    // Passing true carries the content into the backing that is about to be read. If the sample
    // count differs, the image must then be a color image with one level and one layer.
    SetBackingSamples(src, src->info.num_samples, true);
    scheduler.EndRendering();
    const TransferMark mark{*this, "image download", *src};
    BeforeImageAccess();
    // Brings a dirty scene proxy back into the image so the download sees the newest content. A
    // read leaves the proxies usable.
    if (scene_targets != nullptr) {
        scene_targets->NativeAccess(*src, vk::AccessFlagBits2::eTransferRead);
    }
    const std::size_t queued = image_barriers.size();
    src->GetBarriers(image_barriers, vk::ImageLayout::eTransferSrcOptimal,
                     vk::AccessFlagBits2::eTransferRead, vk::PipelineStageFlagBits2::eCopy,
                     std::nullopt);
    bool needs_flush = image_barriers.size() != queued;
    for (const vk::BufferImageCopy& copy : download_copies) {
        const u64 size = BufferImageCopySize(copy, src->info.pixel_format);
        needs_flush |= IsBufferAccessed(dst, copy.bufferOffset, size, true);
    }
    if (needs_flush) {
        FlushBarriers();
    }
    const std::span<const vk::BufferImageCopy> regions = scheduler.RecordData(download_copies);
    scheduler.RecordCrumb(
        PassCrumb("runtime DownloadImage"),
        [image = src->GetImage(), buffer = dst->Handle(), regions](vk::CommandBuffer cmd) {
            cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, buffer,
                                  static_cast<u32>(regions.size()), regions.data());
        });
    for (const vk::BufferImageCopy& copy : download_copies) {
        AccessBuffer(dst, copy.bufferOffset, BufferImageCopySize(copy, src->info.pixel_format),
                     vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite);
    }
}

// Makes the backing with the requested sample count current and creates it on first use. Backings
// stay in backing_images, so switching back and forth does not allocate again.
void Runtime::SetBackingSamples(VideoCore::Image* image, u32 num_samples, bool copy_backing) {
    BeforeImageAccess();
    if (image->backing == nullptr || image->backing->num_samples == num_samples) {
        return;
    }
    ASSERT_MSG(!image->info.props.is_depth, "Swapping samples is only valid for color images");
    using BackingImage = VideoCore::Image::BackingImage;
    BackingImage* target = nullptr;
    for (BackingImage& candidate : image->backing_images) {
        if (candidate.num_samples == num_samples) {
            target = &candidate;
            break;
        }
    }
    if (target == nullptr) {
        vk::ImageCreateInfo image_ci = image->backing->image.image_ci;
        u32 samples = num_samples;
        const auto supported = [&](u32 count) {
            return static_cast<bool>(image->supported_samples &
                                     LiverpoolToVK::RawNumSamples(count));
        };
        if (!supported(samples) && samples >= 2) {
            // 8 unsupported tries 4, then 2, then 1.
            do {
                // Stops at 1 at the latest, whether or not the mask lists it.
                samples /= 2;
            } while (!supported(samples) && samples >= 2);
        }
        image_ci.samples = LiverpoolToVK::RawNumSamples(samples);
        // target and image->backing point into this container, so its elements must keep their
        // addresses when it grows.
        target = &image->backing_images.emplace_back();
        // Stores the requested count, not the reduced one, so the next request for the same count
        // finds this backing.
        target->num_samples = num_samples;
        target->image = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
        target->image.Create(image_ci);
        const VideoCore::ImageInfo& info = image->info;
        SetObjectName(instance.GetDevice(), target->image.image,
                      "Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{} (backing)", info.size.width,
                      info.size.height, info.size.depth, AmdGpu::NameOf(info.tile_mode),
                      vk::to_string(info.pixel_format), info.guest_address, info.guest_size,
                      info.resources.layers, info.resources.levels, num_samples);
    }
    if (!copy_backing) {
        image->backing = target;
        return;
    }
    scheduler.EndRendering();
    ASSERT_MSG(image->info.resources.levels == 1 && image->info.resources.layers == 1,
               "Copying content across sample counts needs one level and one layer, not {} and {}",
               image->info.resources.levels, image->info.resources.layers);
    BeforeImageAccess();
    // The old backing is sampled below, so a dirty proxy has to reach it first.
    if (scene_targets != nullptr) {
        scene_targets->NativeAccess(*image, vk::AccessFlagBits2::eShaderRead);
    }
    image->GetBarriers(image_barriers, vk::ImageLayout::eShaderReadOnlyOptimal,
                       vk::AccessFlagBits2::eShaderRead, vk::PipelineStageFlagBits2::eFragmentShader,
                       std::nullopt);
    constexpr vk::AccessFlags2 attachment_access = vk::AccessFlagBits2::eColorAttachmentRead |
                                                   vk::AccessFlagBits2::eColorAttachmentWrite;
    // The target is not the image's backing yet, so its barrier is written by hand. Starting from
    // eUndefined discards its old content, which the copy replaces.
    image_barriers.push_back(vk::ImageMemoryBarrier2{
        vk::PipelineStageFlagBits2::eAllCommands,
        vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        vk::PipelineStageFlagBits2::eColorAttachmentOutput, attachment_access,
        vk::ImageLayout::eUndefined, vk::ImageLayout::eColorAttachmentOptimal,
        VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, target->image.image,
        vk::ImageSubresourceRange{image->aspect_mask, 0, 1, 0, image->info.resources.layers}});
    FlushBarriers();
    blit_helper->CopyBetweenMsImages(image->info.size.width, image->info.size.height,
                                     target->num_samples, image->info.pixel_format,
                                     image->backing->num_samples >= 2, image->GetImage(),
                                     target->image.image);
    // Must match the barrier above, since later barriers for this backing start from this state.
    // Clearing the subresource states leaves this one valid for the whole image.
    target->state = {vk::PipelineStageFlagBits2::eColorAttachmentOutput, attachment_access,
                     vk::ImageLayout::eColorAttachmentOptimal};
    target->subresource_states.clear();
    // Switched last, because the barriers and the copy above still need the old backing as their
    // source.
    image->backing = target;
}

} // namespace Vulkan
