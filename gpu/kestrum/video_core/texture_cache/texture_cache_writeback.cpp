// Saving a GPU-written tiled image into guest memory before the collector
// evicts it: the image is tiled over the current guest bytes, so padding and
// bytes between levels keep their values. Only plain thin colour surfaces
// whose layout we can reproduce exactly are written back.

#include <string_view>

#include "common/singleton.h"
#include "core/memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/texture_cache_walk.h"

namespace VideoCore {

namespace {

bool IsWriteBackTileMode(AmdGpu::TileMode mode) {
    using AmdGpu::TileMode;
    return mode == TileMode::Display1DThin || mode == TileMode::Display2DThin ||
           mode == TileMode::Thin1DThin || mode == TileMode::Thin2DThin;
}

} // namespace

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
    if (info.num_bits < 8 || info.num_bits > 128 || (info.num_bits & (info.num_bits - 1)) != 0) {
        return "element size";
    }
    if (!IsWriteBackTileMode(info.tile_mode)) {
        return "tile mode";
    }
    const u32 bytes_per_element = info.num_bits / 8;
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
    if (offset != info.guest_size) {
        return "mip layout";
    }
    return {};
}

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
    if (memory->ClampRangeSize(address, size) != size ||
        buffer_cache.IsRegionGpuModified(address, size)) {
        return false;
    }
    // Another image the GPU wrote over the same bytes: which one is newer is unknown.
    bool competing = false;
    ForEachImageInRegion(address, size, [&](ImageId other_id, Image& other) {
        competing |= other_id != id && True(other.flags & ImageFlagBits::GpuModified);
    });
    if (competing) {
        return false;
    }

    // The GPU tilers that tile the image over the guest bytes come with the
    // tile manager; until then the image stays cached and is retried.
    return false;
}

} // namespace VideoCore
