// What a lookup makes of the registered images its guest range meets: reuse
// one, view into a larger one, merge smaller ones into a new image, grow one,
// convert between depth and colour, or reject one (discarding it when it has
// long been unused). Runs under the cache lock, from FindImage.

#include <utility>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/host_compatibility.h"
#include "video_core/texture_cache/texture_cache_overlap.h"

namespace VideoCore {

namespace {

// An empty reason means the image was accepted, so each refusal text here has to stay non-empty.
// They are views of string literals, which live as long as the program and can be returned or
// stored freely.
constexpr std::string_view kNotContained = "not an aligned, contained mip/slice";
constexpr std::string_view kOtherBacking = "format or binding requires another backing image";
constexpr std::string_view kFootprint = "different block dimensions or sample footprint";
constexpr std::string_view kTiling = "different guest tiling layout";
constexpr std::string_view kImageType = "different image type";
constexpr std::string_view kCrossed = "crossed mip/layer extents; neither image contains the other";
constexpr std::string_view kNotChild = "cached image is not a covered child subresource";
constexpr std::string_view kDepthLayout =
    "depth conversion has incompatible guest subresource layout";

// An unbound image never GPU-written and unused for this many scheduler ticks
// is discarded when a lookup refuses it.
constexpr u64 kDiscardTicks = 33;

// Shift from texels to 4x4 blocks, so that a block-compressed image can be measured against a
// plain one: 256 texels >> 2 gives 64 blocks, while a plain width of 64 stays 64.
u32 BlockShift(const ImageInfo& info) {
    return info.props.is_block ? 2 : 0;
}

// Whether outer's levels and layers cover inner's, none of them zero.
bool Contains(const ImageInfo& outer, const ImageInfo& inner) {
    const SubresourceExtent& o = outer.resources;
    const SubresourceExtent& i = inner.resources;
    return o.levels != 0 && o.layers != 0 && i.levels != 0 && i.layers != 0 &&
           i.levels <= o.levels && i.layers <= o.layers;
}

// A 3D surface whose slices are the layers of a 2D one of the same size.
bool Is2D3DPair(const ImageInfo& a, const ImageInfo& b) {
    using AmdGpu::ImageType;
    // When neither is 3D, volume falls to b and the type test below fails; when both are, flat is
    // not 2D and it fails too. A volume of depth 8 pairs with a 2D image of 8 layers, given equal
    // guest size and level count.
    const ImageInfo* volume = a.type == ImageType::Color3D ? &a : &b;
    const ImageInfo* flat = a.type == ImageType::Color3D ? &b : &a;
    return volume->type == ImageType::Color3D && flat->type == ImageType::Color2D &&
           volume->size.depth == flat->resources.layers && a.guest_size == b.guest_size &&
           a.resources.levels == b.resources.levels;
}

// The old image hands over to its replacement: a bound image or target must
// be bound again, and the target mark moves.
void HandOver(Image& old_image, Image& replacement) {
    // Work already prepared with the old image still refers to its backing, hence the rebind mark.
    // It goes on the old image because that is the one the binding holds.
    if (old_image.binding.is_bound || old_image.binding.is_target) {
        old_image.binding.needs_rebind = 1;
    }
    replacement.binding.is_target = old_image.binding.is_target;
}

} // namespace

// Places the request inside the cached image first, then asks ViewRejection about the layout and
// compares formats last, so the reason names the earliest test that failed. Both out parameters
// are written whatever the result and can be -1 after a refusal, so callers look at the returned
// text before using them.
std::string_view ReuseRejection(const ImageInfo& requested, const ImageInfo& cached,
                                TextureCache::BindingType binding, bool exact, int& mip,
                                int& slice) {
    using BindingType = TextureCache::BindingType;
    mip = 0;
    slice = 0;
    // Equal addresses mean level 0, slice 0. Otherwise the request has to start exactly where some
    // level and slice of the cached image starts.
    if (requested.guest_address != cached.guest_address) {
        mip = requested.MipOf(cached);
        if (mip < 0) {
            slice = -1;
            return kNotContained;
        }
        slice = requested.SliceOf(cached, mip);
        if (slice < 0) {
            return kNotContained;
        }
    }
    const std::string_view reason =
        requested.ViewRejection(cached, {static_cast<u32>(mip), static_cast<u32>(slice)});
    if (!reason.empty()) {
        return reason;
    }
    // With exact set, a merely compatible format is not enough: the formats have to be identical.
    if (cached.pixel_format == vk::Format::eUndefined ||
        (exact && cached.pixel_format != requested.pixel_format)) {
        return kOtherBacking;
    }
    switch (binding) {
    case BindingType::DepthTarget:
        // Depth targets are decided here without the general format compatibility test: the image
        // must be depth already, agree on stencil and have the same bit count. A 16-bit cached
        // image is refused for a 32-bit request.
        return cached.props.is_depth && cached.props.has_stencil == requested.props.has_stencil &&
                       cached.num_bits == requested.num_bits
                   ? std::string_view{}
                   : kOtherBacking;
    case BindingType::Storage:
    case BindingType::RenderTarget:
        // Depth images are refused for these bindings whatever the format. At the same address
        // ResolveDepthOverlap can convert them instead.
        if (cached.props.is_depth) {
            return kOtherBacking;
        }
        break;
    case BindingType::Texture:
        if (cached.props.is_depth) {
            // Sampling a depth image through one of these single-channel formats is accepted
            // without the compatibility test at the end, which other formats still have to pass.
            switch (requested.pixel_format) {
            case vk::Format::eR16Unorm:
            case vk::Format::eR32Uint:
            case vk::Format::eR32Sfloat:
            case vk::Format::eD16Unorm:
            case vk::Format::eD32Sfloat:
                return {};
            default:
                break;
            }
        }
        break;
    case BindingType::VideoOut:
        break;
    }
    return IsVulkanFormatCompatible(cached.pixel_format, requested.pixel_format)
               ? std::string_view{}
               : kOtherBacking;
}

// Chooses by address. With no merge under way, a candidate at the request's address goes to
// ResolveSameAddress, one that starts lower may contain the request and is tried as a parent, and
// one that starts higher is tried as a child. Once a merge has begun, later candidates are all
// treated as children of the merged image. An empty result means this candidate contributes
// nothing.
TextureCache::OverlapResult TextureCache::ResolveOverlap(const ImageInfo& info,
                                                         BindingType binding, ImageId candidate,
                                                         ImageId merged, bool exact) {
    const Image& image = slot_images[candidate];
    // An earlier step of the same lookup may have freed the candidate: its slot can outlive its
    // registration, so the flag is tested before anything else.
    if (!True(image.flags & ImageFlagBits::Registered) ||
        image.info.pixel_format == vk::Format::eUndefined) {
        return {};
    }
    if (merged == kInvalidImageId && image.info.guest_address == info.guest_address) {
        return ResolveSameAddress(info, binding, candidate, exact);
    }
    if (merged == kInvalidImageId && image.info.guest_address < info.guest_address) {
        int mip = 0;
        int slice = 0;
        const std::string_view reason =
            ReuseRejection(info, image.info, binding, exact, mip, slice);
        if (!reason.empty()) {
            return RejectOverlap(info, binding, candidate, reason);
        }
        TraceOverlap(info, binding, candidate, &image, "view", "contained subresource", mip,
                     slice);
        return {candidate, mip, slice};
    }
    return MergeImage(info, binding, candidate, merged);
}

// Tests run from cheap and final to costly: footprint, tiling, type, extents, depth conversion,
// plain reuse, then growth. The first three compare guest layout, so a mismatch there cannot be
// cured by a new format. Steps that create an image return its id with level and slice -1.
TextureCache::OverlapResult TextureCache::ResolveSameAddress(const ImageInfo& info,
                                                             BindingType binding,
                                                             ImageId candidate, bool exact) {
    // A copy, because the conversions below retire the candidate, and ReplaceImage clears metadata
    // addresses in its slot.
    const ImageInfo cached = slot_images[candidate].info;
    // Sizes are compared in blocks and bits per texel over all samples, so different formats over
    // the same bytes agree. A block image of 256x256 matches a plain one of 64x64, and 4 samples
    // of 32 bits match 1 sample of 128.
    if (info.pitch >> BlockShift(info) != cached.pitch >> BlockShift(cached) ||
        info.size.height >> BlockShift(info) != cached.size.height >> BlockShift(cached) ||
        info.num_samples * info.num_bits != cached.num_samples * cached.num_bits) {
        return RejectOverlap(info, binding, candidate, kFootprint);
    }
    if (info.array_mode != cached.array_mode || info.tile_mode != cached.tile_mode ||
        info.alt_tile != cached.alt_tile) {
        return RejectOverlap(info, binding, candidate, kTiling);
    }
    if (info.type != cached.type) {
        if (!Is2D3DPair(info, cached) || !info.IsCompatible(cached)) {
            return RejectOverlap(info, binding, candidate, kImageType);
        }
        TraceOverlap(info, binding, candidate, &slot_images[candidate], "expand",
                     "2D/3D backing conversion", -1, -1);
        return {ExpandImage(info, candidate), -1, -1};
    }
    // Example of crossed extents: 10 levels with 1 layer against 1 level with 6 layers. Growing to
    // either one would lose part of the other.
    if (!Contains(cached, info) && !Contains(info, cached)) {
        return RejectOverlap(info, binding, candidate, kCrossed);
    }
    // Has to come before the plain reuse test, which would refuse a depth image for a colour
    // binding instead of converting it.
    const ImageId depth = ResolveDepthOverlap(info, binding, candidate, exact);
    if (depth != kInvalidImageId) {
        // The candidate may already be freed here, yet its slot can still be read: FreeImage
        // defers the erasure to ReleaseRetiredImages.
        TraceOverlap(info, binding, candidate, &slot_images[candidate],
                     depth == candidate ? "view" : "expand", "depth/color binding", -1, -1);
        return {depth, -1, -1};
    }
    int mip = 0;
    int slice = 0;
    const std::string_view reason = ReuseRejection(info, cached, binding, exact, mip, slice);
    if (reason.empty()) {
        TraceOverlap(info, binding, candidate, &slot_images[candidate], "view",
                     "covering backing", -1, -1);
        return {candidate, mip, slice};
    }
    // Growth needs the request to cover the cached image and the cached image to fit at its level
    // 0, layer 0. With several levels the layer counts must also match: 3 levels of 1 layer are
    // not grown to 3 levels of 6 layers, but a single level of 1 layer is.
    if (Contains(info, cached) && info.IsCompatible(cached) &&
        cached.ViewRejection(info, {0, 0}).empty() &&
        (cached.resources.levels == 1 || cached.resources.layers == info.resources.layers)) {
        TraceOverlap(info, binding, candidate, &slot_images[candidate], "expand", reason, -1,
                     -1);
        return {ExpandImage(info, candidate), -1, -1};
    }
    return RejectOverlap(info, binding, candidate, reason);
}

// Copies the candidate into one level and slice of a larger image and then frees it. The first
// accepted child creates that parent from the request; the returned id is meant to come back as
// merged for the next candidate, so several children gather in one image.
TextureCache::OverlapResult TextureCache::MergeImage(const ImageInfo& info, BindingType binding,
                                                     ImageId candidate, ImageId merged) {
    const ImageInfo& merged_info = merged != kInvalidImageId ? slot_images[merged].info : info;
    const ImageInfo& cached = slot_images[candidate].info;
    // The roles are reversed compared with ReuseRejection: here the cached image has to lie inside
    // the request or the merged parent.
    const int mip = cached.MipOf(merged_info);
    const int slice = mip < 0 ? -1 : cached.SliceOf(merged_info, mip);
    if (mip < 0 || slice < 0 ||
        !cached.ViewRejection(merged_info, {static_cast<u32>(mip), static_cast<u32>(slice)})
             .empty() ||
        !IsVulkanFormatCompatible(merged_info.pixel_format, cached.pixel_format)) {
        return RejectOverlap(info, binding, candidate, kNotChild);
    }
    // The parent is created only after the child passed its tests, so a refused first candidate
    // leaves no empty image behind. It is refreshed from guest memory before any child is copied
    // in; refreshing later could overwrite the copied contents.
    ImageId target = merged;
    if (target == kInvalidImageId) {
        target = slot_images.insert(instance, runtime, slot_image_views, info);
        RegisterImage(target);
        RefreshImage(slot_images[target]);
    }
    // Looked up after the insertion above, together with the parent, rather than carried across
    // it.
    Image& child = slot_images[candidate];
    Image& parent = slot_images[target];
    // Pending CPU writes must reach the child before its contents are copied.
    RefreshImage(child);
    runtime.CopyMip(&child, &parent, static_cast<u32>(mip), static_cast<u32>(slice));
    if (child.binding.is_bound || child.binding.is_target) {
        child.binding.needs_rebind = 1;
    }
    // Or-ed rather than assigned as in HandOver: a later child that is no target must not clear
    // the mark an earlier one left.
    parent.binding.is_target |= child.binding.is_target;
    TraceOverlap(merged_info, binding, candidate, &child, "merge",
                 "copy child before retiring backing", mip, slice);
    // The download state has to move before FreeImage, which cancels the downloads of the
    // candidate.
    InheritDownload(candidate, target);
    FreeImage(candidate);
    TrackImage(target);
    return {target, -1, -1};
}

// Logs the refusal and returns the empty result. It may free the candidate as well, so callers
// must not rely on its registration afterwards.
TextureCache::OverlapResult TextureCache::RejectOverlap(const ImageInfo& info,
                                                        BindingType binding, ImageId candidate,
                                                        std::string_view reason) {
    const Image& image = slot_images[candidate];
    TraceOverlap(info, binding, candidate, &image, "reject", reason, -1, -1);
    // Discarding is limited to images that are unbound and hold no GPU-written contents, since
    // those would be lost. An image last used at tick 100 goes at tick 133 or later.
    if (!image.binding.is_bound && !image.binding.is_target &&
        !True(image.flags & ImageFlagBits::GpuModified) &&
        scheduler.CurrentTick() >= image.tick_accessed_last + kDiscardTicks) {
        FreeImage(candidate);
    }
    return {};
}

// Returns the candidate if it can serve as it is, a new image if it had to be converted, or the
// invalid id if depth plays no part or conversion is impossible. After the invalid id the caller
// goes on with its ordinary reuse and growth tests.
ImageId TextureCache::ResolveDepthOverlap(const ImageInfo& info, BindingType binding,
                                          ImageId candidate, bool exact) {
    const ImageInfo cached = slot_images[candidate].info;
    if (!info.props.is_depth && !cached.props.is_depth) {
        return kInvalidImageId;
    }
    // A layout mismatch, or a differing format under exact, forces a new image for any binding;
    // the switch adds the reasons that depend on the use.
    const bool needs_conversion = !info.ViewRejection(cached, {0, 0}).empty() ||
                                  (exact && info.pixel_format != cached.pixel_format);
    bool convert = needs_conversion;
    switch (binding) {
    case BindingType::Texture:
        // The other direction, a colour request over a cached depth image, is left to
        // ReuseRejection, which accepts several formats for sampling.
        convert |= info.props.is_depth && !cached.props.is_depth;
        break;
    case BindingType::RenderTarget:
        ASSERT_MSG(!info.props.is_depth,
                   "ResolveDepthOverlap: a colour target request is a depth surface");
        [[fallthrough]];
    case BindingType::Storage:
        // For a render target this always holds here: the request is not depth, so the early
        // return above leaves a cached depth image as the sole case.
        convert |= static_cast<bool>(cached.props.is_depth);
        break;
    case BindingType::DepthTarget:
        convert |= !cached.props.is_depth || info.props.has_stencil != cached.props.has_stencil ||
                   info.num_bits != cached.num_bits;
        break;
    case BindingType::VideoOut:
        break;
    }
    int mip = 0;
    int slice = 0;
    if (!convert) {
        return ReuseRejection(info, cached, binding, exact, mip, slice).empty() ? candidate
                                                                                : kInvalidImageId;
    }
    // Gives the cached description the request's bits and samples, so that the view tests below
    // compare extents and layout. The caller has already checked that bits times samples agree.
    ImageInfo copy = cached;
    copy.num_bits = info.num_bits;
    copy.num_samples = info.num_samples;
    // If the cached extents fit into the request, the new image takes the request's description;
    // otherwise it keeps the cached, larger extents, so levels and layers outside the request
    // survive the conversion.
    const bool copy_fits = copy.ViewRejection(info, {0, 0}).empty();
    if (!copy_fits && !info.ViewRejection(copy, {0, 0}).empty()) {
        TraceOverlap(info, binding, candidate, &slot_images[candidate], "reject", kDepthLayout,
                     -1, -1);
        return kInvalidImageId;
    }
    ImageInfo converted = copy_fits ? info : copy;
    converted.pixel_format = info.pixel_format;
    converted.props.is_depth = info.props.is_depth;
    converted.props.has_stencil = info.props.has_stencil;
    converted.meta_info = info.meta_info;
    converted.stencil_addr = info.stencil_addr;
    converted.stencil_size = info.stencil_size;
    // Checked on the description alone, before any image is inserted or the candidate touched, so
    // failure here needs no undoing.
    if (!ReuseRejection(info, converted, binding, exact, mip, slice).empty()) {
        return kInvalidImageId;
    }
    const ImageId new_id = slot_images.insert(instance, runtime, slot_image_views, converted);
    RegisterImage(new_id);
    Image& old_image = slot_images[candidate];
    Image& new_image = slot_images[new_id];
    new_image.usage = old_image.usage;
    // Both are brought up to date before the copy: the new image so that a later refresh does not
    // cover the copied contents, the old one so that the copy carries pending CPU writes.
    RefreshImage(new_image);
    RefreshImage(old_image);
    new_image.info.meta_info.htile_clear_mask = 0;
    runtime.CopyColorAndDepth(&old_image, &new_image);
    HandOver(old_image, new_image);
    ReplaceImage(candidate, new_id);
    return new_id;
}

// Replaces the candidate with an image built from the request. Whatever the old image does not
// cover comes from the refresh from guest memory, then the old contents are copied over it.
// ReplaceImage comes last because it frees the source.
ImageId TextureCache::ExpandImage(const ImageInfo& info, ImageId candidate) {
    const ImageId new_id = slot_images.insert(instance, runtime, slot_image_views, info);
    RegisterImage(new_id);
    Image& old_image = slot_images[candidate];
    Image& new_image = slot_images[new_id];
    RefreshImage(new_image);
    RefreshImage(old_image);
    runtime.CopyImage(&old_image, &new_image);
    HandOver(old_image, new_image);
    ReplaceImage(candidate, new_id);
    return new_id;
}

// Moves metadata ownership and downloads to the new image, retires the old one and starts watching
// the new range. Both images have to be registered and the contents already copied.
void TextureCache::ReplaceImage(ImageId old_id, ImageId new_id) {
    ImageInfo::MetaInfo& old_meta = slot_images[old_id].info.meta_info;
    ImageInfo::MetaInfo& new_meta = slot_images[new_id].info.meta_info;
    for (const auto& [from, to] : {std::pair{&old_meta.cmask_addr, &new_meta.cmask_addr},
                                   std::pair{&old_meta.fmask_addr, &new_meta.fmask_addr},
                                   std::pair{&old_meta.htile_addr, &new_meta.htile_addr}}) {
        // An address the new image already has wins. If it differs from the old one, the old
        // address stays in place and DeleteImage erases its entry.
        if (*to == 0) {
            *to = *from;
        }
        // The entry belongs to the new image now: deleting the old one keeps it.
        if (*from == *to) {
            *from = 0;
        }
    }
    // Must precede FreeImage, which cancels what is still attached to the old id.
    InheritDownload(old_id, new_id);
    FreeImage(old_id);
    TrackImage(new_id);
}

} // namespace VideoCore
