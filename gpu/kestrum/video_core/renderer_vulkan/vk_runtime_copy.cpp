// Layout transitions and image-to-image copies, resolves and clears of the
// transfer runtime, with the planning of each copy region.

#include <algorithm>
#include <span>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/image_copy_region.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scene_targets.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/blit_helper.h"

namespace Vulkan {

namespace {

using VideoCore::ImageFlagBits;
using VideoCore::ImageInfo;
using Layout = vk::ImageLayout;
using Stage = vk::PipelineStageFlagBits2;
using AccessBit = vk::AccessFlagBits2;

// 128 MiB of device-local staging for a colour-depth copy.
constexpr u64 CopyBufferSize = 0x8000000;
// Leaves out bit 0x4, the stencil aspect, so that a combined depth-stencil image is copied through
// depth alone. Colour aspects pass through unchanged.
constexpr vk::ImageAspectFlags NoStencil{0x7FB};
// Requested count for copies that take as many layers as the two images allow.
constexpr u32 AllLayers = 0xFFFFFFFF;

// Inherits the limits of ConvertImageType: an image type it does not handle stops here too.
bool Is3D(const ImageInfo& info) {
    return ConvertImageType(info.type) == vk::ImageType::e3D;
}

// Levels never shrink below one texel: size 100 at mip 3 gives 12, and size 5 at mip 3 gives 1
// instead of 0. The shift is only defined for mip below 32, which SanitizeCopyLayers checks before
// it calls this.
u32 LevelSize(u32 size, u32 mip) {
    return std::max(size >> mip, 1u);
}

// Only words the log line. The first matching reason wins, so an empty plan is reported as such
// even if a 3D image also has an odd layer count.
const char* OverlapReason(const ImageInfo& src, const ImageInfo& dst, const CopyLayers& plan) {
    if (!plan) {
        return "empty/out-of-range subresource";
    }
    if ((Is3D(src) && src.resources.layers != 1) || (Is3D(dst) && dst.resources.layers != 1)) {
        return "sanitized invalid 3D array layer count";
    }
    return "subresource intersection";
}

// Copying into a destination makes it current and carries the source's GPU writes.
void MarkCopied(VideoCore::Image& src, VideoCore::Image& dst) {
    dst.flags &= ~ImageFlagBits::Dirty;
    // The flag is added but not taken away: a destination that already held GPU writes keeps it
    // even when the source has none.
    if (True(src.flags & ImageFlagBits::GpuModified)) {
        dst.flags |= ImageFlagBits::GpuModified;
    }
}

// For results the GPU itself produced, such as resolves and clears. Unlike MarkCopied it does not
// depend on the state of a source image.
void MarkWritten(VideoCore::Image& dst) {
    dst.flags &= ~ImageFlagBits::Dirty;
    dst.flags |= ImageFlagBits::GpuModified;
}

} // namespace

vk::ImageType ConvertImageType(AmdGpu::ImageType type) {
    switch (type) {
    case AmdGpu::ImageType::Color1D:
    case AmdGpu::ImageType::Color1DArray:
        return vk::ImageType::e1D;
    case AmdGpu::ImageType::Color2D:
    case AmdGpu::ImageType::Color2DArray:
    case AmdGpu::ImageType::Color2DMsaa:
        return vk::ImageType::e2D;
    case AmdGpu::ImageType::Color3D:
        return vk::ImageType::e3D;
    default:
        UNREACHABLE_MSG("Unexpected image type {}", static_cast<u32>(type));
    }
}

// Both levels are checked before anything is shifted by them. An image with 4 levels accepts mips
// 0 to 3, and mip 4 yields an empty plan, which callers test as false and skip.
CopyLayers SanitizeCopyLayers(const ImageInfo& src, const ImageInfo& dst, u32 src_mip, u32 dst_mip,
                              u32 src_base, u32 dst_base, u32 requested) {
    if (src_mip >= src.resources.levels || src_mip > 31 || dst_mip > 31 ||
        dst_mip >= dst.resources.levels) {
        return {};
    }
    // Depth is passed as it is at the chosen level, so a volume of depth 16 counts as 4 slices at
    // mip 2. Layer counts do not shrink with the level.
    const CopyLayers plan =
        PlanCopyLayers(Is3D(src), Is3D(dst), src.resources.layers, dst.resources.layers,
                       LevelSize(src.size.depth, src_mip), LevelSize(dst.size.depth, dst_mip),
                       src_base, dst_base, requested);
    // Logging comes after planning and does not influence the result.
    if (VideoCore::ImageOverlapLogging()) {
        LOG_INFO("Render.Vulkan",
                 "Image copy: src={:#x} size={} format={} type={} {}x{}x{} mips={} layers={} "
                 "mip={} base={} dst={:#x} size={} format={} type={} {}x{}x{} mips={} layers={} "
                 "mip={} base={} requested={} copy layers={}/{} depth={} reason={}",
                 src.guest_address, src.guest_size, vk::to_string(src.pixel_format),
                 static_cast<u32>(src.type), src.size.width, src.size.height, src.size.depth,
                 src.resources.levels, src.resources.layers, src_mip, src_base, dst.guest_address,
                 dst.guest_size, vk::to_string(dst.pixel_format), static_cast<u32>(dst.type),
                 dst.size.width, dst.size.height, dst.size.depth, dst.resources.levels,
                 dst.resources.layers, dst_mip, dst_base, requested, plan.source,
                 plan.destination, plan.depth, OverlapReason(src, dst, plan));
    }
    return plan;
}

vk::Extent3D CopyExtent(const ImageInfo& src, u32 src_mip, const ImageInfo& dst, u32 dst_mip,
                        u32 depth) {
    // Converts the destination's level size to source texels, where one 4x4 block stands for one
    // texel of an uncompressed image. A 256-wide block destination filled from a 64-wide
    // uncompressed source gives 256 / 4 = 64. The other way round, a 64-wide uncompressed
    // destination gives 64 * 4 = 256 texels of the block source.
    const auto side = [&](u32 src_size, u32 dst_size) {
        u32 d = LevelSize(dst_size, dst_mip);
        if (dst.props.is_block) {
            d = (d + 3) / 4;
        }
        if (src.props.is_block) {
            d *= 4;
        }
        // Rounding up to whole blocks can overshoot the level. With two block images 10 texels
        // wide, (10 + 3) / 4 = 3 blocks become 12 texels, and the minimum brings the side back to
        // 10.
        return std::min(d, LevelSize(src_size, src_mip));
    };
    return {side(src.size.width, dst.size.width), side(src.size.height, dst.size.height), depth};
}

bool Runtime::Transit(VideoCore::Image* image, vk::ImageLayout dst_layout,
                      vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access,
                      std::optional<VideoCore::SubresourceRange> range) {
    BeforeImageAccess();
    // Scene targets are optional. When present they are told of the access before the image's
    // barriers are worked out.
    if (scene_targets != nullptr) {
        scene_targets->NativeAccess(*image, dst_access);
    }
    // The queue may already hold barriers of other images, so growth is what tells whether this
    // call added one: going from 2 entries to 3 returns true.
    const std::size_t queued = image_barriers.size();
    image->GetBarriers(image_barriers, dst_layout, dst_access, dst_stage, range);
    return image_barriers.size() != queued;
}

// Both transitions are queued before the flush, so one barrier command covers them. If neither
// image needed a barrier nothing is flushed, and barriers queued earlier stay pending.
void Runtime::TransferTransitions(VideoCore::Image* src, VideoCore::Image* dst,
                                  vk::PipelineStageFlags2 stage) {
    scheduler.EndRendering();
    const bool src_moved = Transit(src, Layout::eTransferSrcOptimal, stage, AccessBit::eTransferRead);
    // Kept in its own variable: joining the two calls with || would skip the destination's
    // transition whenever the source had queued one.
    const bool dst_moved =
        Transit(dst, Layout::eTransferDstOptimal, stage, AccessBit::eTransferWrite);
    if (src_moved || dst_moved) {
        FlushBarriers();
    }
}

void Runtime::CopyImage(VideoCore::Image* src, VideoCore::Image* dst) {
    if (src->info.pixel_format != dst->info.pixel_format) {
        LOG_DEBUG("Render.Vulkan",
                  "Copy between different formats: src={}, dst={}. Result may be undefined.",
                  vk::to_string(src->info.pixel_format), vk::to_string(dst->info.pixel_format));
    }
    // The destination's old content is not carried to the new backing because the copy is about to
    // replace it. The source's content is carried because the copy reads it. Both calls come
    // before GetImage below, so the recorded handles belong to the chosen backings.
    SetBackingSamples(dst, dst->info.num_samples, false);
    SetBackingSamples(src, src->info.num_samples, true);
    // With 10 source levels and 7 destination levels, only levels 0 to 6 are considered.
    const u32 levels = std::min(src->info.resources.levels, dst->info.resources.levels);
    const vk::ImageAspectFlags src_aspects = src->aspect_mask & NoStencil;
    const vk::ImageAspectFlags dst_aspects = dst->aspect_mask & NoStencil;
    boost::container::small_vector<vk::ImageCopy, 8> regions;
    for (u32 m = 0; m < levels; ++m) {
        // Each level is planned on its own, as slice counts of volumes change with the level. A
        // level that does not fit is left out and the others are still copied.
        const CopyLayers plan = SanitizeCopyLayers(src->info, dst->info, m, m, 0, 0, AllLayers);
        if (!plan) {
            continue;
        }
        regions.push_back(vk::ImageCopy{
            {src_aspects, m, 0, plan.source}, {},
            {dst_aspects, m, 0, plan.destination}, {},
            CopyExtent(src->info, m, dst->info, m, plan.depth)});
    }
    // Returning here leaves the layouts and flags of both images as they were, so the destination
    // is not marked as current without having received data.
    if (regions.empty()) {
        return;
    }
    TransferTransitions(src, dst, Stage::eCopy);
    // The regions live on this function's stack, while the recorded function may run later; it
    // therefore uses the span returned by RecordData.
    const std::span<const vk::ImageCopy> recorded =
        scheduler.RecordData(std::span<const vk::ImageCopy>{regions.data(), regions.size()});
    scheduler.RecordCrumb(PassCrumb("runtime CopyImage"),
                          [src_image = src->GetImage(), dst_image = dst->GetImage(),
                           regions = recorded](vk::CommandBuffer cmd) {
                              cmd.copyImage(src_image, Layout::eTransferSrcOptimal, dst_image,
                                            Layout::eTransferDstOptimal,
                                            static_cast<u32>(regions.size()), regions.data());
                          });
    // Reached only when at least one region was recorded.
    MarkCopied(*src, *dst);
}

void Runtime::CopyMip(VideoCore::Image* src, VideoCore::Image* dst, u32 mip, u32 slice) {
    const CopyLayers plan = SanitizeCopyLayers(src->info, dst->info, 0, mip, 0, slice, AllLayers);
    // Leaves before mips_layout is indexed with mip. An empty plan also covers levels and layers
    // that the images do not have.
    if (mip > 15 || !plan) {
        return;
    }
    // A shift of 2 turns texels into 4-texel blocks. Level 2 of a 256-wide block image has 256 >>
    // (2 + 2) = 16 blocks, which matches a 16-texel uncompressed source.
    const u32 src_shift = src->info.props.is_block ? 2 : 0;
    const u32 dst_shift = dst->info.props.is_block ? 2 : 0;
    const auto blocks = [](u32 value, u32 shift) { return std::max(value >> shift, 1u); };
    // Width, height and pitch must agree in blocks. The pitch is shifted by the block size only,
    // because mips_layout already holds it per level.
    ASSERT_MSG(blocks(dst->info.size.width, mip + dst_shift) ==
                       blocks(src->info.size.width, src_shift) &&
                   blocks(dst->info.size.height, mip + dst_shift) ==
                       blocks(src->info.size.height, src_shift) &&
                   blocks(dst->info.mips_layout[mip].pitch, dst_shift) ==
                       blocks(src->info.mips_layout[0].pitch, src_shift),
               "Level {} of the destination differs from the source in blocks", mip);
    // Unlike CopyImage, the destination asks to keep its content: only one level and slice is
    // overwritten and the rest must survive.
    SetBackingSamples(dst, dst->info.num_samples, true);
    SetBackingSamples(src, src->info.num_samples, true);
    TransferTransitions(src, dst, Stage::eCopy);
    // The source's aspects are used on both sides, stencil included, so the destination must have
    // the same aspects.
    const vk::ImageCopy region{{src->aspect_mask, 0, 0, plan.source}, {},
                               {src->aspect_mask, mip, slice, plan.destination}, {},
                               CopyExtent(src->info, 0, dst->info, mip, plan.depth)};
    scheduler.RecordCrumb(PassCrumb("runtime CopyMip"),
                          [src_image = src->GetImage(), dst_image = dst->GetImage(),
                           region](vk::CommandBuffer cmd) {
                              cmd.copyImage(src_image, Layout::eTransferSrcOptimal, dst_image,
                                            Layout::eTransferDstOptimal, region);
                          });
    MarkCopied(*src, *dst);
}

// Chooses the path by sample counts. Two single-sampled images are copied directly or through a
// staging buffer, and a single-sampled source reaches a multisampled depth image through a draw.
void Runtime::CopyColorAndDepth(VideoCore::Image* src, VideoCore::Image* dst) {
    const u32 src_samples = src->info.num_samples;
    const u32 dst_samples = dst->info.num_samples;
    if (src_samples == 1 && dst_samples == 1) {
        // Without maintenance8 Vulkan does not let an image copy mix colour and depth aspects, so
        // only images of the same kind take the direct path.
        if (instance.IsMaintenance8Supported() ||
            src->info.props.is_depth == dst->info.props.is_depth) {
            CopyImage(src, dst);
            return;
        }
        // The request has a fixed size, independent of the images; CopyImageWithBuffer asserts
        // that the largest level fits.
        const StagingBufferRef copy_ref =
            staging_pool.Request(CopyBufferSize, VideoCore::MemoryType::DeviceLocal);
        CopyImageWithBuffer(src, dst, copy_ref.buffer, copy_ref.offset);
        return;
    }
    if (src_samples == 1 && dst_samples > 1 && dst->info.props.is_depth) {
        // This path samples the source in a fragment shader and writes the destination as a depth
        // attachment, hence these layouts and stages instead of the transfer ones.
        const bool src_moved = Transit(src, Layout::eShaderReadOnlyOptimal, Stage::eFragmentShader,
                                       AccessBit::eShaderRead);
        const bool dst_moved = Transit(dst, Layout::eDepthStencilAttachmentOptimal,
                                       Stage::eEarlyFragmentTests | Stage::eLateFragmentTests,
                                       AccessBit::eDepthStencilAttachmentWrite);
        if (src_moved || dst_moved) {
            FlushBarriers();
        }
        blit_helper->ReinterpretColorAsMsDepth(dst->info.size.width, dst->info.size.height,
                                               dst_samples, src->info.pixel_format,
                                               dst->info.pixel_format, src->GetImage(),
                                               dst->GetImage());
        return;
    }
    // Any other combination of sample counts is only logged, and no copy is recorded.
    LOG_WARNING("Render.Vulkan", "Unimplemented depth overlap copy");
}

// Carries each level through the staging bytes at offset: image to buffer, then buffer to image.
// The buffer step is what allows the aspect to change, because each half names only the aspect of
// its own image.
void Runtime::CopyImageWithBuffer(VideoCore::Image* src, VideoCore::Image* dst,
                                  const VideoCore::Buffer* buffer, u64 offset) {
    SetBackingSamples(dst, dst->info.num_samples, false);
    SetBackingSamples(src, src->info.num_samples, true);
    const u32 levels = std::min(src->info.resources.levels, dst->info.resources.levels);
    struct RegionPair {
        vk::BufferImageCopy to_buffer; // image to staging
        vk::BufferImageCopy to_image;  // staging to image
    };
    boost::container::small_vector<RegionPair, 8> regions;
    // Holds the largest level, not the sum, because every level reuses the same staging offset.
    // Levels of 4 MiB, 1 MiB and 256 KiB need 4 MiB.
    u64 copy_size = 0;
    for (u32 m = 0; m < levels; ++m) {
        const CopyLayers plan = SanitizeCopyLayers(src->info, dst->info, m, m, 0, 0, AllLayers);
        if (!plan) {
            continue;
        }
        const vk::Extent3D extent = CopyExtent(src->info, m, dst->info, m, plan.depth);
        // Zero row length and image height mean tightly packed rows in Vulkan, so both halves
        // agree on the layout in the buffer. Slices are counted in the extent's depth for a
        // volume; for other images the depth is 1 and the layer count carries them.
        const vk::BufferImageCopy to_buffer{
            offset, 0, 0, {src->aspect_mask & NoStencil, m, 0, plan.source}, {},
            {extent.width, extent.height, src->info.props.is_volume ? plan.depth : 1}};
        const vk::BufferImageCopy to_image{
            offset, 0, 0, {dst->aspect_mask & NoStencil, m, 0, plan.destination}, {},
            {extent.width, extent.height, dst->info.props.is_volume ? plan.depth : 1}};
        regions.push_back({to_buffer, to_image});
        copy_size = std::max(copy_size, BufferImageCopySize(to_buffer, src->info.pixel_format));
    }
    if (regions.empty()) {
        return;
    }
    // Checked before any command is recorded. The minimum in the message keeps the reported
    // remainder from wrapping when offset lies past the end of the buffer.
    ASSERT_MSG(copy_size <= CopyBufferSize && offset + copy_size <= buffer->SizeBytes(),
               "Colour-depth copy of a level of {:#x} bytes exceeds the staging limit of {:#x} "
               "bytes ({:#x} available)",
               copy_size, CopyBufferSize, buffer->SizeBytes() - std::min(offset, buffer->SizeBytes()));
    scheduler.EndRendering();
    // Written out instead of calling TransferTransitions, so that the staging range can take part
    // in the same flush decision.
    const bool src_moved =
        Transit(src, Layout::eTransferSrcOptimal, Stage::eCopy, AccessBit::eTransferRead);
    const bool dst_moved =
        Transit(dst, Layout::eTransferDstOptimal, Stage::eCopy, AccessBit::eTransferWrite);
    const bool staging_busy = IsBufferAccessed(buffer, offset, copy_size, false);
    if (src_moved || dst_moved || staging_busy) {
        FlushBarriers();
    }
    const std::span<const RegionPair> recorded =
        scheduler.RecordData(std::span<const RegionPair>{regions.data(), regions.size()});
    scheduler.RecordCrumb(
        PassCrumb("runtime CopyImageWithBuffer"),
        [src_image = src->GetImage(), dst_image = dst->GetImage(), staging = buffer->Handle(),
         regions = recorded](vk::CommandBuffer cmd) {
            // Recorded directly between the copies, as the tracker only acts between separate
            // operations. The second half of a level must see the bytes its first half wrote.
            const vk::MemoryBarrier2 write_to_read{Stage::eCopy, AccessBit::eTransferWrite,
                                                   Stage::eCopy, AccessBit::eTransferRead};
            // Keeps the next level from overwriting staging bytes that the current level is still
            // reading, which matters because all levels share one offset.
            const vk::MemoryBarrier2 read_to_write{Stage::eCopy, AccessBit::eTransferRead,
                                                   Stage::eCopy, AccessBit::eTransferWrite};
            for (const auto& [to_buffer, to_image] : regions) {
                cmd.copyImageToBuffer(src_image, Layout::eTransferSrcOptimal, staging, to_buffer);
                cmd.pipelineBarrier2(vk::DependencyInfo{{}, write_to_read});
                cmd.copyBufferToImage(staging, dst_image, Layout::eTransferDstOptimal, to_image);
                cmd.pipelineBarrier2(vk::DependencyInfo{{}, read_to_write});
            }
        });
    MarkCopied(*src, *dst);
}

void Runtime::CopyDepthStencil(VideoCore::Image* src, VideoCore::Image* dst,
                               const VideoCore::SubresourceRange& sub_range) {
    TransferTransitions(src, dst, Stage::eCopy);
    // Only aspects present in both images are copied: a depth-stencil source and a depth-only
    // destination exchange depth alone.
    const vk::ImageAspectFlags aspects = src->aspect_mask & dst->aspect_mask;
    // Works on level 0, and the same layers are used on both sides. The extent below comes from
    // the destination, so the source must be at least that large.
    const vk::ImageSubresourceLayers layers{aspects, 0, sub_range.base.layer,
                                            sub_range.extent.layers};
    const vk::ImageCopy region{layers, {}, layers, {},
                               {dst->info.size.width, dst->info.size.height, 1}};
    scheduler.RecordCrumb(PassCrumb("runtime CopyDepthStencil"),
                          [src_image = src->GetImage(), dst_image = dst->GetImage(),
                           region](vk::CommandBuffer cmd) {
                              cmd.copyImage(src_image, Layout::eTransferSrcOptimal, dst_image,
                                            Layout::eTransferDstOptimal, region);
                          });
    MarkWritten(*dst);
}

void Runtime::ResolveImage(VideoCore::Image* src, VideoCore::Image* dst,
                           const VideoCore::SubresourceRange& src_range,
                           const VideoCore::SubresourceRange& dst_range) {
    // A resolve or plain copy here ends in a single-sampled image. The old content is not carried
    // over.
    SetBackingSamples(dst, 1, false);
    // Decided by the backing in use and not by info.num_samples, since SetBackingSamples can make
    // the two differ.
    const bool resolve = src->backing->num_samples != 1;
    TransferTransitions(src, dst, resolve ? Stage::eResolve : Stage::eCopy);
    // The smaller of the two ranges is requested: 6 source layers and 4 destination layers ask for
    // 4.
    const CopyLayers plan = SanitizeCopyLayers(
        src->info, dst->info, src_range.base.level, dst_range.base.level, src_range.base.layer,
        dst_range.base.layer, std::min(src_range.extent.layers, dst_range.extent.layers));
    // Nothing was written in this case, so the destination's flags stay as they are.
    if (!plan) {
        return;
    }
    const vk::Extent3D extent =
        CopyExtent(src->info, src_range.base.level, dst->info, dst_range.base.level, plan.depth);
    // The aspect is fixed to colour, so this is for colour images only.
    const vk::ImageSubresourceLayers src_layers{vk::ImageAspectFlagBits::eColor,
                                                src_range.base.level, src_range.base.layer,
                                                plan.source};
    const vk::ImageSubresourceLayers dst_layers{vk::ImageAspectFlagBits::eColor,
                                                dst_range.base.level, dst_range.base.layer,
                                                plan.destination};
    // Vulkan resolves only from a multisampled image and copies only between equal sample counts,
    // so the two cases need different commands. The region is the same in both.
    if (resolve) {
        const vk::ImageResolve region{src_layers, {}, dst_layers, {}, extent};
        scheduler.RecordCrumb(PassCrumb("runtime ResolveImage"),
                              [src_image = src->GetImage(), dst_image = dst->GetImage(),
                               region](vk::CommandBuffer cmd) {
                                  cmd.resolveImage(src_image, Layout::eTransferSrcOptimal,
                                                   dst_image, Layout::eTransferDstOptimal, region);
                              });
    } else {
        const vk::ImageCopy region{src_layers, {}, dst_layers, {}, extent};
        scheduler.RecordCrumb(PassCrumb("runtime ResolveImage"),
                              [src_image = src->GetImage(), dst_image = dst->GetImage(),
                               region](vk::CommandBuffer cmd) {
                                  cmd.copyImage(src_image, Layout::eTransferSrcOptimal, dst_image,
                                                Layout::eTransferDstOptimal, region);
                              });
    }
    MarkWritten(*dst);
}

// Clears colour images only: both the aspect and the clear command are the colour ones.
void Runtime::ClearImage(VideoCore::Image* dst, const VideoCore::SubresourceRange& range,
                         const vk::ClearValue& clear_value) {
    scheduler.EndRendering();
    // Passing the range limits the transition to the cleared levels and layers, so the others can
    // keep their layout and content.
    if (Transit(dst, Layout::eTransferDstOptimal, Stage::eClear, AccessBit::eTransferWrite,
                range)) {
        FlushBarriers();
    }
    const vk::ImageSubresourceRange vk_range{vk::ImageAspectFlagBits::eColor, range.base.level,
                                             range.extent.levels, range.base.layer,
                                             range.extent.layers};
    // The clear value is captured by value because the caller's reference may be gone when the
    // command is recorded.
    scheduler.RecordCrumb(PassCrumb("runtime ClearImage"),
                          [image = dst->GetImage(), clear_value, vk_range](vk::CommandBuffer cmd) {
                              cmd.clearColorImage(image, Layout::eTransferDstOptimal,
                                                  clear_value.color, vk_range);
                          });
    MarkWritten(*dst);
}

} // namespace Vulkan
