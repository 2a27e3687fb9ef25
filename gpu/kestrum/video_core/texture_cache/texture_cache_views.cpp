/*
 * Resolves image ids to the views that draws bind, as textures, colour targets or depth targets,
 * and keeps the table of metadata surfaces with a clear bit per slice. Binding a target or storage
 * image marks it GPU-modified before its view is looked up. Texture lookups can be answered from a
 * caller's memo, which stays valid while the image keeps its backing and that backing drops no
 * view. Dropping surplus minimum-LOD variants therefore raises a per-backing counter and the
 * global registry generation. The metadata table has its own mutex, which each access to it takes.
 */
#include "video_core/texture_cache/texture_cache.h"

#include <algorithm>

#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image_view.h"
#include "zov_toggles.h"

namespace VideoCore {

ImageView& TextureCache::FindTexture(ImageId id, const ImageDesc& desc, ViewMemo* memo,
                                     bool refresh) {
    Image& image = slot_images[id];
    if (desc.type == BindingType::Storage) {
        image.flags |= ImageFlagBits::GpuModified;
        // An image without a guest address has no guest memory to download into.
        if (image.info.guest_address != 0) {
            QueueDownload(id);
        }
    }
    if (refresh) {
        UpdateImage(id);
    }
    if (memo == nullptr || ZovToggle::Disabled(ZovToggle::TextureViewMemo)) {
        ImageView& view = image.FindView(desc.view_info, true);
        DropLodVariants(image, desc.view_info);
        return view;
    }
    // The id alone is not enough: the backing may have been replaced, or a view dropped from it,
    // since the memo was filled. Either change sends the call through FindView again.
    if (memo->image_id == id && memo->backing == image.backing &&
        memo->dropped_views == image.backing->dropped_views &&
        slot_image_views.contains(memo->view_id)) {
        return slot_image_views[memo->view_id];
    }
    ImageView& view = image.FindView(desc.view_info, true);
    // This runs before the memo is filled because it can erase entries, move last_view and raise
    // dropped_views. The view just found survives, as only views with a different min_lod are
    // dropped.
    DropLodVariants(image, desc.view_info);
    const Image::BackingImage& backing = *image.backing;
    const auto& ids = backing.image_view_ids;
    // FindView moves last_view to a view it found, not to one it just made (the last).
    const bool at_last_view =
        backing.last_view < ids.size() && &slot_image_views[ids[backing.last_view]] == &view;
    *memo = ViewMemo{
        .image_id = id,
        .backing = image.backing,
        .dropped_views = backing.dropped_views,
        .view_id = at_last_view ? ids[backing.last_view] : ids.back(),
    };
    return view;
}

void TextureCache::DropLodVariants(Image& image, const ImageViewInfo& info) {
    // Views with a minimum LOD of zero are neither counted nor dropped as variants.
    if (info.min_lod == 0) {
        return;
    }
    Image::BackingImage& backing = *image.backing;
    auto& infos = backing.image_view_infos;
    auto& ids = backing.image_view_ids;
    // Another view of the same levels, layers, format and swizzle under
    // another minimum LOD: games that stream levels in move the LOD a little
    // every frame.
    const auto other_lod = [&](const ImageViewInfo& view) {
        // Copying the view and overwriting its min_lod makes the comparison demand equality in
        // everything else.
        ImageViewInfo same_lod = view;
        same_lod.min_lod = info.min_lod;
        return view.min_lod != 0 && view.min_lod != info.min_lod && same_lod == info;
    };
    u32 others = static_cast<u32>(std::count_if(infos.begin(), infos.end(), other_lod));
    // Dropping starts at the front and stops when fewer than kLodVariants others remain, so
    // exactly kLodVariants others lose one. The index stays put after an erase because the next
    // entry has moved into it.
    for (u32 i = 0; others >= kLodVariants && i < infos.size();) {
        if (!other_lod(infos[i])) {
            ++i;
            continue;
        }
        const ImageViewId dropped = ids[i];
        // Both vectors are indexed alike, so they must lose the same position together.
        infos.erase(infos.begin() + i);
        ids.erase(ids.begin() + i);
        // Keeps last_view on the same view after the shift: with last_view 5 and entry 2 erased it
        // becomes 4. If its own view went, it falls back to 0.
        if (backing.last_view > i) {
            --backing.last_view;
        } else if (backing.last_view == i) {
            backing.last_view = 0;
        }
        ++backing.dropped_views;
        --others;
        // Texture sets hold the Vulkan view: the new generation retires them.
        dropped_views.fetch_add(1);
        registry_generation.fetch_add(1);
        // The GPU may still sample the view: its slot goes with the retired images.
        scheduler.DeferOperation([retired = retired, dropped] {
            std::scoped_lock lock{retired->mutex};
            retired->view_ids.push_back(dropped);
        });
    }
}

ImageView& TextureCache::FindRenderTarget(ImageId id, const ImageDesc& desc) {
    Image& image = slot_images[id];
    image.flags |= ImageFlagBits::GpuModified;
    QueueDownload(id);
    image.usage.render_target = 1;
    UpdateImage(id);
    const ImageInfo::MetaInfo& meta = desc.info.meta_info;
    if (meta.cmask_addr != 0) {
        // A mask of -1 starts all 32 slices as cleared. This matters only for an address not yet
        // in the table, since AddMeta leaves existing entries alone.
        AddMeta(meta.cmask_addr, MetaType::CMask, -1);
        image.info.meta_info.cmask_addr = meta.cmask_addr;
    }
    if (meta.fmask_addr != 0) {
        AddMeta(meta.fmask_addr, MetaType::FMask, -1);
        image.info.meta_info.fmask_addr = meta.fmask_addr;
    }
    return image.FindView(desc.view_info, false);
}

// Works like FindRenderTarget but queues no download, and the HTile entry starts from the image's
// own clear mask instead of -1.
ImageView& TextureCache::FindDepthTarget(ImageId id, const ImageDesc& desc) {
    Image& image = slot_images[id];
    image.flags |= ImageFlagBits::GpuModified;
    image.usage.depth_target = 1;
    UpdateImage(id);
    const VAddr htile = desc.info.meta_info.htile_addr;
    if (htile != 0) {
        AddMeta(htile, MetaType::HTile, image.info.meta_info.htile_clear_mask);
        image.info.meta_info.htile_addr = htile;
    }
    if (desc.info.stencil_addr != 0) {
        TieStencilPlaceholder(id, desc);
    }
    return image.FindView(desc.view_info, false);
}

ImageId TextureCache::GetAssociatedDepth(Image& image) {
    if (slot_images.contains(image.depth_id)) {
        const Image& depth = slot_images[image.depth_id];
        // The uid shows whether the slot still holds the image that was linked, not a later one
        // under the same id. A link that fails is reset below.
        if (depth.image_uid == image.depth_uid && True(depth.flags & ImageFlagBits::Registered)) {
            return image.depth_id;
        }
    }
    image.depth_id = kInvalidImageId;
    image.depth_uid = 0;
    return kInvalidImageId;
}

void TextureCache::AddMeta(VAddr address, MetaType type, s32 clear_mask) {
    std::scoped_lock lock{meta_mutex};
    // try_emplace keeps an existing entry, so binding the same target again does not undo clear
    // bits changed since.
    surface_metas.try_emplace(address, MetaDataInfo{.type = type, .clear_mask = clear_mask});
}

std::optional<MetaType> TextureCache::IsMeta(VAddr address) {
    std::scoped_lock lock{meta_mutex};
    const auto it = surface_metas.find(address);
    return it == surface_metas.end() ? std::nullopt : std::optional{it->second.type};
}

bool TextureCache::IsMetaCleared(VAddr address, u32 slice) {
    std::scoped_lock lock{meta_mutex};
    const auto it = surface_metas.find(address);
    // The slice is tested first because shifting a 32-bit value by 32 or more is undefined. With
    // mask 0b0101, slice 2 is cleared and slice 1 is not.
    return it != surface_metas.end() && slice < 32 &&
           ((static_cast<u32>(it->second.clear_mask) >> slice) & 1) != 0;
}

bool TextureCache::ClearMeta(VAddr address) {
    std::scoped_lock lock{meta_mutex};
    const auto it = surface_metas.find(address);
    if (it == surface_metas.end()) {
        return false;
    }
    it->second.clear_mask = -1;
    return true;
}

bool TextureCache::TouchMeta(VAddr address, u32 slice, bool is_clear) {
    std::scoped_lock lock{meta_mutex};
    const auto it = surface_metas.find(address);
    if (it == surface_metas.end() || slice >= 32) {
        return false;
    }
    const u32 bit = u32{1} << slice;
    u32 mask = static_cast<u32>(it->second.clear_mask);
    // Only the given slice changes: from a mask of -1, writing slice 3 without a clear leaves
    // 0xfffffff7.
    mask = is_clear ? (mask | bit) : (mask & ~bit);
    it->second.clear_mask = static_cast<s32>(mask);
    return true;
}

} // namespace VideoCore
