// Saving a GPU-written tiled image into guest memory before the collector
// evicts it: the image is tiled over the current guest bytes, so padding and
// bytes between levels keep their values. Only plain thin colour surfaces
// whose layout we can reproduce exactly are written back.

#include <string_view>

#include "common/singleton.h"
#include "core/memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache_walk.h"

namespace VideoCore {

namespace {

// Accepts only the thin 1D and 2D modes for display and plain thin surfaces; any other mode is
// refused.
bool IsWriteBackTileMode(AmdGpu::TileMode mode) {
    using AmdGpu::TileMode;
    return mode == TileMode::Display1DThin || mode == TileMode::Display2DThin ||
           mode == TileMode::Thin1DThin || mode == TileMode::Thin2DThin;
}

} // namespace

// Returns the first reason that applies, and the order matters: the backing is tested for null
// before its format is read, the element size before it is used as a divisor, and the level count
// before it indexes mips_layout.
std::string_view WriteBackRefusal(const Image& image, u32 max_storage_range, u32 max_groups) {
    const ImageInfo& info = image.info;
    if (!info.props.is_tiled || info.guest_address == 0 || info.guest_size == 0) {
        return "not a tiled guest surface";
    }
    if (image.backing == nullptr || image.backing->image.image_ci.format != info.pixel_format) {
        return "no backing of the guest format";
    }
    const ImageInfo::MetaInfo& meta = info.meta_info;
    if (meta.cmask_addr != 0 || meta.fmask_addr != 0 || meta.htile_addr != 0 ||
        info.stencil_addr != 0) {
        return "metadata or stencil surfaces";
    }
    if (info.props.is_volume || info.props.is_block || info.props.is_depth ||
        info.props.has_stencil || info.num_samples != 1 || image.scene_proxy ||
        image.aspect_mask != vk::ImageAspectFlagBits::eColor) {
        return "not a plain colour surface";
    }
    if (AmdGpu::GetMicroTileThickness(info.array_mode) != 1) {
        return "thick tiling";
    }
    // A power of two has no bit in common with itself minus one, so 8, 16, 32, 64 and 128 pass,
    // while 96 & 95 gives 64 and is refused.
    if (info.num_bits < 8 || info.num_bits > 128 || (info.num_bits & (info.num_bits - 1)) != 0) {
        return "element size";
    }
    if (!IsWriteBackTileMode(info.tile_mode)) {
        return "tile mode";
    }
    const u32 bytes_per_element = info.num_bits / 8;
    // A micro tile is 8 by 8 elements, so 32-bit elements make tiles of 256 bytes.
    const u32 tile_bytes = bytes_per_element * 64;
    if (info.guest_size % tile_bytes != 0) {
        return "not whole tiles";
    }
    if (info.guest_size > max_storage_range || info.guest_size / tile_bytes > max_groups) {
        return "device limits";
    }
    const u32 levels = info.resources.levels;
    const u32 layers = info.resources.layers;
    if (levels > ImageInfo::MaxMips || layers == 0) {
        return "levels or layers";
    }
    // The levels must be packed without gaps. With 32-bit elements, one layer, pitch 64 and height
    // 64, level 0 takes 4 * 64 * 64 = 16384 bytes and level 1 must start at 16384. Since each size
    // is checked against what is left, the subtraction cannot wrap.
    u64 offset = 0;
    for (u32 m = 0; m < levels; ++m) {
        const ImageInfo::MipInfo& mip = info.mips_layout[m];
        if (mip.pitch == 0 || mip.height == 0 || mip.pitch % 8 != 0 || mip.height % 8 != 0 ||
            mip.offset != offset ||
            u64{mip.size} != u64{bytes_per_element} * layers * mip.pitch * mip.height ||
            mip.size > info.guest_size - offset) {
            return "mip layout";
        }
        offset += mip.size;
    }
    // The levels must fill the whole guest range. This also refuses zero levels, because
    // guest_size is not zero here.
    if (offset != info.guest_size) {
        return "mip layout";
    }
    return {};
}

// True means that guest memory needs nothing more from this image, either because the GPU did not
// write it or because all its bytes were written. The image's GpuModified flag is not changed
// here.
bool TextureCache::WriteBackTiledImage(ImageId id) {
    Image& image = slot_images[id];
    if (!True(image.flags & ImageFlagBits::GpuModified)) {
        return true;
    }
    const ImageInfo& info = image.info;
    if (!WriteBackRefusal(image, instance.MaxStorageBufferRange(),
                          instance.MaxComputeWorkGroupCountX())
             .empty()) {
        return false;
    }
    auto* memory = Common::Singleton<Core::MemoryManager>::Instance();
    const VAddr address = info.guest_address;
    const u64 size = info.guest_size;
    // The whole range must be available, and the buffer cache must hold no GPU writes to it, since
    // the guest bytes are read below as the base to tile over.
    if (memory->ClampRangeSize(address, size) != size ||
        buffer_cache.IsRegionGpuModified(address, size)) {
        return false;
    }
    // Another image the GPU wrote over the same bytes: which one is newer is unknown.
    bool competing = false;
    // Collected during the walk and marked only once the new bytes are in guest memory.
    boost::container::small_vector<ImageId, 16> others;
    ForEachImageInRegion(address, size, [&](ImageId other_id, Image& other) {
        if (other_id != id) {
            competing |= True(other.flags & ImageFlagBits::GpuModified);
            others.push_back(other_id);
        }
    });
    if (competing) {
        return false;
    }

    // One copy per level, in level order from 0, as TileImageOver counts its mips by the number of
    // copies. Rows are spaced by the pitch, but only the visible part is copied: a width of 100 at
    // level 2 copies 25 columns. Levels that shift down to zero still copy one.
    boost::container::small_vector<vk::BufferImageCopy, ImageInfo::MaxMips> copies;
    for (u32 m = 0; m < info.resources.levels; ++m) {
        const ImageInfo::MipInfo& mip = info.mips_layout[m];
        copies.push_back(vk::BufferImageCopy{
            mip.offset,
            mip.pitch,
            mip.height,
            {vk::ImageAspectFlagBits::eColor, m, 0, info.resources.layers},
            {0, 0, 0},
            {std::min(std::max(info.size.width >> m, 1u), mip.pitch),
             std::min(std::max(info.size.height >> m, 1u), mip.height), 1},
        });
    }
    // The alignment is at least 16 bytes, the size of the largest element accepted above.
    const Vulkan::StagingBufferRef staging = runtime.GetStagingPool().Request(
        size, MemoryType::HostCached, std::max<u64>(16, instance.StorageMinAlignment()));
    if (staging.mapped == nullptr) {
        return false;
    }
    // Bytes the copies do not reach (row padding, rows past the image) keep their values.
    memory->CopySparseMemory(address, staging.mapped, size);
    // Makes the bytes written by the CPU visible to the device before the GPU work that reads
    // them.
    staging.Flush();
    scheduler.EndRendering();
    tile_manager.TileImageOver(image, {copies.data(), copies.size()}, staging.buffer,
                               staging.offset);
    runtime.FlushBarriers();
    // The mapped bytes are read next, so the GPU must have finished writing them. Invalidate then
    // keeps the CPU from reading stale cache lines.
    scheduler.Finish();
    staging.Invalidate();
    const bool whole = WriteGuestBacking(buffer_cache, address, staging.mapped, size);
    // They upload from the new bytes at their next use.
    for (const ImageId other : others) {
        slot_images[other].flags |= ImageFlagBits::CpuDirty;
        UntrackImage(other);
    }
    return whole;
}

} // namespace VideoCore
