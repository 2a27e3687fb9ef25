// A stage's images and samplers as push descriptors: each T# through the
// texture cache, memoised per descriptor while the cache's registry stays,
// each image moved into the layout its use needs; each S# through the
// sampler cache.

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scene_targets.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "zov_sections.h"
#include "zov_toggles.h"

namespace Vulkan {

namespace {

using VideoCore::ImageId;
using VideoCore::kInvalidImageId;
using Layout = vk::ImageLayout;

// Turns the images and samplers of a shader stage into descriptor writes. BindTextures resolves
// the T#s to cached images in a first loop that also marks how they are used; a second loop picks
// layouts from those marks, transitions the images and fills image_infos. The writes are then
// built over those infos, and BindSamplers appends the samplers. CachedImageDescEntry keeps
// descriptions and lookup results between binds; a stored image id counts only while the registry
// generation is unchanged. TexturesReadyForHelper checks the same T#s for work that must stay on
// the recording thread.
constexpr VAddr kGuestSpace = VAddr{1} << 40;

// Packs the three properties that, besides the T# itself, tell cache entries apart: a written
// array gives 1 + 4 = 5. Both the hash and the entry comparison use it, so they agree on what
// makes two uses different.
u32 ResourceFlags(const Shader::ImageResource& resource) {
    return (resource.is_written ? 1u : 0u) + (resource.is_depth ? 2u : 0u) +
           (resource.is_array ? 4u : 0u);
}

// Copies the first 32 bytes of the T# as four words, so that it can be hashed and compared bit for
// bit.
std::array<u64, 4> SharpWords(const AmdGpu::Image& sharp) {
    std::array<u64, 4> words;
    std::memcpy(words.data(), &sharp, sizeof(words));
    return words;
}

// Whether image i of a stage leaves its samplers' anisotropy alone: unbound,
// a single level or multisampled. Only the first 32 images count.
bool SingleLevelImage(const AmdGpu::Image& sharp, u32 i) {
    if (i >= 32 || sharp.base_address == 0) {
        return true;
    }
    const AmdGpu::ImageType type = sharp.GetType();
    return type == AmdGpu::ImageType::Color2DMsaa || type == AmdGpu::ImageType::Color2DMsaaArray ||
           sharp.last_level == 0;
}

// Only the variable's presence counts, whatever its value, and it is read once per process.
bool WarnMetaTexture() {
    static const bool warn = std::getenv("ZOV_WARN_META_TEXTURE") != nullptr;
    return warn;
}

// The level is 16 when the variable is unset. Text without a leading number parses as 0, which is
// below the minimum of 2 in ForceAnisotropy and so turns forcing off.
u32 ForcedAnisoLevel() {
    static const u32 level = [] {
        const char* text = std::getenv("ZOV_ANISO");
        return text != nullptr ? static_cast<u32>(std::strtoul(text, nullptr, 10)) : 16u;
    }();
    return level;
}

// Why the texture cache cannot serve a T# (empty when it can), as far as its
// address and formats tell: outside guest space, or a format pair without a
// Vulkan format (which the image description would stop on). The layout is
// judged once per descriptor, in its description memo.
std::string_view Refusal(const AmdGpu::Image& sharp, const Shader::ImageResource& resource) {
    // The T# holds its address in units of 256 bytes: a base_address of 0x1000 means 0x100000.
    const VAddr address = VAddr{sharp.base_address} << 8;
    const auto data_format =
        AmdGpu::RemapDataFormat(static_cast<AmdGpu::DataFormat>(sharp.data_format));
    // The number format is remapped against the already remapped data format, so the data format
    // has to come first.
    const auto number_format =
        AmdGpu::RemapNumberFormat(static_cast<AmdGpu::NumberFormat>(sharp.num_format), data_format);
    // The limit is 1 << 40 bytes, so a base_address from 1 << 32 upwards is refused.
    if (address >= kGuestSpace) {
        return "outside guest memory";
    }
    if (LiverpoolToVK::TrySurfaceFormat(data_format, number_format) == vk::Format::eUndefined) {
        return "no host format";
    }
    // Storage views read sRGB as UNORM.
    if (resource.is_written && number_format == AmdGpu::NumberFormat::Srgb &&
        LiverpoolToVK::TrySurfaceFormat(data_format, AmdGpu::NumberFormat::Unorm) ==
            vk::Format::eUndefined) {
        return "no host storage format";
    }
    return {};
}

} // namespace

// Mixes the flags and the four T# words into 64 bits. CachedImageDescEntry only picks a set with
// the result and then compares the full words, so a collision there costs a slot and never yields
// a wrong description.
u64 ImageDescHash(const AmdGpu::Image& sharp, const Shader::ImageResource& resource) {
    constexpr u64 M = 0xff51afd7ed558ccdULL;
    constexpr u64 K = 0x9e3779b97f4a7c15ULL;
    const std::array<u64, 4> q = SharpWords(sharp);
    u64 h = q[0] ^ (u64{ResourceFlags(resource)} * K);
    for (u32 i = 1; i < 4; ++i) {
        h *= M;
        // A multiplication carries only towards the high bits, so the high half is folded down
        // before the next word goes in. Otherwise the low bits would miss much of the input.
        h = h ^ (h >> 32) ^ q[i];
    }
    h *= M;
    return h ^ (h >> 32);
}

// A two-way set-associative lookup. A hit returns the entry with its remembered image; a miss
// refills the less recently used way, or an overflow entry when both ways are pinned by the
// current bind. With the toggle off nothing matches, so the description is rebuilt on each call.
Rasterizer::ImageDescCacheEntry& Rasterizer::CachedImageDescEntry(
    const AmdGpu::Image& sharp, const Shader::ImageResource& resource, u64 hash) {
    const u32 flags = ResourceFlags(resource);
    const std::array<u64, 4> words = SharpWords(sharp);
    const bool cache_on = !ZovToggle::Disabled(ZovToggle::ImageDescCache);
    // The two ways of a set lie side by side: set 5 is slots 10 and 11.
    ImageDescCacheEntry* ways = &image_desc_cache[(hash % kImageDescSets) * 2];
    const auto matches = [&](const ImageDescCacheEntry& entry) {
        return cache_on && entry.flags == flags && entry.sharp == words;
    };
    ImageDescCacheEntry* entry = nullptr;
    for (u32 way = 0; way < 2 && entry == nullptr; ++way) {
        if (matches(ways[way])) {
            entry = &ways[way];
        }
    }
    if (entry == nullptr) {
        // The smaller last_use is the older one; on a tie way 0 is taken.
        entry = ways[0].last_use <= ways[1].last_use ? &ways[0] : &ways[1];
        // A pinned entry is still pointed to by a binding of this bind, through found_desc and
        // view_memo. Refilling it would change that binding before the second loop of BindTextures
        // reads it, so the other way is tried even though it was used more recently.
        if (entry->pinned == bind_epoch) {
            entry = entry == &ways[0] ? &ways[1] : &ways[0];
        }
        if (entry->pinned == bind_epoch) {
            ASSERT_MSG(image_desc_overflow.size() < kImageDescOverflow,
                       "More than {} image descriptions pinned in one bind",
                       kImageDescOverflow);
            entry = &image_desc_overflow.emplace_back();
        }
    }
    entry->last_use = ++desc_use_counter;
    // True for a hit. A reused way still holds another descriptor and goes on to be refilled.
    if (matches(*entry)) {
        return *entry;
    }
    // A layout the cache cannot describe stays a refusal, with no description.
    entry->refusal = VideoCore::ImageInfo::TextureRefusal(sharp);
    entry->desc = {};
    if (entry->refusal.empty()) {
        entry->desc.info = VideoCore::ImageInfo{sharp, resource};
        entry->desc.view_info = VideoCore::ImageViewInfo{sharp, resource};
    }
    entry->desc.type = resource.is_written ? BindingType::Storage : BindingType::Texture;
    entry->sharp = words;
    entry->flags = flags;
    // The image found for the previous descriptor must not survive the refill. With the invalid
    // generation BindTextures looks the image up again, and TexturesReadyForHelper declines the
    // stage until that has happened.
    entry->found_generation = kInvalidGeneration;
    entry->found_id = kInvalidImageId;
    entry->view_memo = {};
    return *entry;
}

// Works in two passes because a layout depends on all uses of an image: the first loop has to see
// each binding before the second can choose. image_infos and set_writes are only appended to, so
// the results of stages bound earlier stay in place. barrier is only ever raised here, never
// cleared.
void Rasterizer::BindTextures(const Shader::Info& stage, const PreparedStage* prepared,
                              Shader::Backend::Bindings& bindings, u32& write_index,
                              bool& barrier, bool on_helper) {
    ZovSections::Scope section{ZovSections::BindTextures};
    const u32 count = static_cast<u32>(stage.images.size());
    const AmdGpu::Image* sharps = prepared != nullptr ? prepared->image_sharps : nullptr;
    const u64* hashes = prepared != nullptr ? prepared->image_hashes : nullptr;
    // The whole set from its memo, else recorded into it below.
    TextureSet* recording = nullptr;
    // The set memo is left to the recording thread, to prepared stages that carry hashes or to
    // unprepared ones, and to stages that only read. A memo hit returns before the loops below, so
    // it is also off during a frame capture, which has to be told of each sampled image.
    const bool set_memo =
        !on_helper && (prepared == nullptr || hashes != nullptr) && count != 0 &&
        count <= kTextureSetImages && !ZovToggle::Disabled(ZovToggle::TextureSetMemo) &&
        !FrameCapture::Active() &&
        std::none_of(stage.images.begin(), stage.images.end(),
                     [](const Shader::ImageResource& resource) {
                         return resource.is_written || resource.mip_fallback_mode !=
                                                           Shader::MipStorageFallbackMode::None;
                     });
    // Unprepared T#s are read from guest memory here, once: the memo and the
    // loop below see the same ones.
    std::array<AmdGpu::Image, kTextureSetImages> read_sharps;
    std::array<u64, kTextureSetImages> read_hashes;
    if (set_memo && prepared == nullptr) {
        for (u32 i = 0; i < count; ++i) {
            read_sharps[i] = stage.images[i].GetSharp(stage);
            read_hashes[i] = ImageDescHash(read_sharps[i], stage.images[i]);
        }
        sharps = read_sharps.data();
        hashes = read_hashes.data();
    }
    // True means the stage is finished, samplers included, as nothing below runs. On false,
    // recording may point to a set that the second loop fills.
    if (set_memo && BindTexturesFromSet(stage, {sharps, count}, {hashes, count}, prepared,
                                        bindings, write_index, barrier, recording)) {
        return;
    }
    // With no images there is no mip chain to filter, so the samplers are bound as single-level
    // and keep their own anisotropy.
    if (stage.images.empty()) {
        BindSamplers(stage, prepared, true, bindings, write_index);
        return;
    }
    bool recording_on = recording != nullptr;
    image_bindings.clear();
    image_binding_entries.clear();
    image_desc_overflow.clear();
    image_desc_storage.clear();
    // Raising the epoch unpins the entries of earlier binds in one step, since an entry counts as
    // pinned only while its pinned value equals bind_epoch.
    ++bind_epoch;

    // Bindings keep pointers to these copies until the writes are built, so the copies have to
    // stay where they are; the assert stops a shader that would exceed the storage.
    const auto store_desc = [&](const ImageDesc& desc) -> ImageDesc& {
        ASSERT_MSG(image_desc_storage.size() < MaxImageDescCopies,
                   "Shader {:#x} needs more than {} image descriptions", stage.pgm_hash,
                   MaxImageDescCopies);
        return image_desc_storage.emplace_back(desc);
    };
    // Whether a binding may sample its image's reduced-size scene proxy.
    boost::container::static_vector<bool, MaxImageInfos> proxies;
    // The three lists grow together, so that one index reaches a binding, its memo entry and its
    // proxy permission.
    const auto add_binding = [&](ImageBinding binding, ImageDescCacheEntry* entry, bool proxy) {
        ASSERT_MSG(image_bindings.size() < MaxImageInfos,
                   "Shader {:#x} binds more than {} images", stage.pgm_hash, MaxImageInfos);
        image_bindings.push_back(binding);
        image_binding_entries.push_back(entry);
        proxies.push_back(proxy);
    };
    // The helper never samples proxies: sampling one may record a transition.
    const bool scene_reduced = !on_helper &&
                               !ZovToggle::Disabled(ZovToggle::SampleSceneProxies) &&
                               scene_targets->Reduced();

    boost::container::static_vector<u32, Shader::MaxImages> counts;
    bool single_lod = true;
    for (u32 i = 0; i < stage.images.size(); ++i) {
        const Shader::ImageResource& resource = stage.images[i];
        const AmdGpu::Image sharp = sharps != nullptr ? sharps[i] : resource.GetSharp(stage);
        // One image with several levels among the first 32 is enough to clear this for the whole
        // stage.
        single_lod &= SingleLevelImage(sharp, i);
        const VAddr address = VAddr{sharp.base_address} << 8;
        if (WarnMetaTexture() && address != 0 && texture_cache.IsMeta(address)) {
            LOG_WARNING("Render.Vulkan", "Unexpected metadata read by a shader (texture)");
        }
        const auto data_format =
            AmdGpu::RemapDataFormat(static_cast<AmdGpu::DataFormat>(sharp.data_format));
        const bool unbound = address == 0 || data_format == AmdGpu::DataFormat::FormatInvalid;
        std::string_view refusal = unbound ? std::string_view{} : Refusal(sharp, resource);
        const u64 hash = hashes != nullptr ? hashes[i] : ImageDescHash(sharp, resource);
        ImageDescCacheEntry* const entry_found =
            unbound || !refusal.empty() ? nullptr : &CachedImageDescEntry(sharp, resource, hash);
        // A layout refusal kept in the entry is treated like one found from the address or
        // formats.
        if (entry_found != nullptr) {
            refusal = entry_found->refusal;
        }
        if (unbound || !refusal.empty()) {
            if (!refusal.empty()) {
                LOG_WARNING("Render.Vulkan",
                            "Rejecting invalid T# address={:#x}, pitch={}, width={}, "
                            "data_format={}, num_format={}: {}",
                            address, static_cast<u32>(sharp.pitch), static_cast<u32>(sharp.width),
                            static_cast<u32>(data_format),
                            static_cast<u32>(AmdGpu::RemapNumberFormat(
                                static_cast<AmdGpu::NumberFormat>(sharp.num_format),
                                data_format)),
                            refusal);
            }
            // An unbound or refused image still takes one descriptor. It has no image and no memo
            // entry, and the second loop turns it into a null view.
            add_binding({kInvalidImageId, &store_desc(ImageDesc{})}, nullptr, false);
            counts.push_back(1);
            continue;
        }

        const u32 n = resource.NumBindings(sharp);
        ImageDescCacheEntry& entry = *entry_found;
        const bool fallback = resource.mip_fallback_mode != Shader::MipStorageFallbackMode::None;
        // A proxy has a reduced size, so it is offered only to a plain read through a single
        // binding that does not insist on the native image.
        const bool proxy = n == 1 && scene_reduced && !resource.needs_native &&
                           !resource.is_written && !fallback;
        for (u32 k = 0; k < n; ++k) {
            ImageId id;
            // Read before the lookup, because FindImage may itself change the registry. Comparing
            // again afterwards shows whether the result belongs to this generation.
            const u64 generation = texture_cache.RegistryGeneration();
            if (fallback || entry.found_generation != generation ||
                ZovToggle::Disabled(ZovToggle::TextureBindingMemo)) {
                // The lookup works on a copy, since the mip fallbacks below narrow the view and
                // the cached description must keep its full range.
                ImageDesc& copy = store_desc(entry.desc);
                if (resource.mip_fallback_mode == Shader::MipStorageFallbackMode::ConstantIndex) {
                    ASSERT(n == 1);
                    // The view is cut down to the one level the shader names: base level 2 with a
                    // constant index of 3 gives level 5.
                    copy.view_info.range.base.level += resource.constant_mip_index;
                    copy.view_info.range.extent.levels = 1;
                } else if (resource.mip_fallback_mode ==
                           Shader::MipStorageFallbackMode::DynamicIndex) {
                    // Each binding of the array shows one level: with base level 1 and n = 4 the
                    // bindings show levels 1, 2, 3 and 4.
                    copy.view_info.range.base.level += k;
                    copy.view_info.range.extent.levels = 1;
                }
                id = texture_cache.FindImage(copy, false);
                // The result is remembered only if it holds for the whole T#, if the lookup left
                // the registry as it was, and if no earlier binding of this bind points into the
                // entry. The last can happen when the same T# appears twice and a lookup in
                // between changed the generation.
                if (!fallback && texture_cache.RegistryGeneration() == generation &&
                    entry.pinned != bind_epoch) {
                    entry.found_generation = generation;
                    entry.found_id = id;
                    entry.found_desc = copy;
                    entry.view_memo = {};
                }
                add_binding({id, &copy}, nullptr, proxy);
            } else {
                // Pinned before the next image is looked at, since the binding now points into
                // this entry and a later miss in the same set could otherwise refill it.
                entry.pinned = bind_epoch;
                id = entry.found_id;
                add_binding({id, &entry.found_desc}, &entry, proxy);
            }
            VideoCore::Image& found = texture_cache.GetImage(id);
            found.tick_accessed_last = scheduler.CurrentTick();
            texture_cache.TouchImage(found);

            // Where the found image has an associated depth image, that one is bound in its place.
            // Only the id changes; the description stays that of the T#.
            const ImageId depth_id = texture_cache.GetAssociatedDepth(found);
            if (depth_id != kInvalidImageId) {
                image_bindings.back().id = depth_id;
                texture_cache.TouchImage(texture_cache.GetImage(depth_id));
            }
            // Fetched again after the substitution, so the usage marks land on the image that is
            // really bound.
            VideoCore::Image& bound = texture_cache.GetImage(image_bindings.back().id);
            if (scene_debug_frame && !proxy && bound.scene_proxy) {
                std::printf("Scene native read: %s %016llx %s %ux%u needs_native %d written %d "
                            "bindings %u mip_fallback %d\n",
                            stage.sw_stage == Shader::SwStage::Compute ? "cs" : "gfx",
                            static_cast<unsigned long long>(stage.pgm_hash),
                            vk::to_string(bound.info.pixel_format).c_str(), bound.info.size.width,
                            bound.info.size.height, resource.needs_native ? 1 : 0,
                            resource.is_written ? 1 : 0, n,
                            static_cast<int>(resource.mip_fallback_mode));
            }
            // Sampled and written in one draw, in either order: both
            // descriptors must name the one layout both can use.
            if (bound.binding.is_bound && (resource.is_written || bound.binding.is_written)) {
                // For example, an image read through binding 0 and written through binding 2 is
                // marked when binding 2 is reached. Two reads leave it unmarked and keep the
                // read-only layout.
                bound.binding.force_general = 1;
            }
            bound.binding.is_bound = 1;
            bound.binding.is_written |= resource.is_written ? 1 : 0;
        }
        counts.push_back(n);
    }

    const bool feedback_loops = instance.IsAttachmentFeedbackLoopLayoutSupported();
    for (u32 b = 0; b < image_bindings.size(); ++b) {
        ImageBinding& binding = image_bindings[b];
        ASSERT_MSG(image_infos.size() < MaxImageInfos,
                   "Shader {:#x} binds more than {} images and samplers in one draw",
                   stage.pgm_hash, MaxImageInfos);
        if (binding.id == kInvalidImageId) {
            // A null image needs no transition, and its null view goes out with the general
            // layout.
            image_infos.emplace_back(VK_NULL_HANDLE, VK_NULL_HANDLE, Layout::eGeneral);
            if (recording_on && b < kTextureSetImages) {
                recording->entries[b] = {};
            }
            continue;
        }
        VideoCore::Image& image = texture_cache.GetImage(binding.id);
        texture_cache.TouchImage(image);
        ImageDescCacheEntry* entry = image_binding_entries[b];
        // The image may no longer serve as found, so its marks are dropped and the lookup is
        // repeated. The view memo belongs to the earlier result and is not used, and the set is
        // not memoised.
        if (image.binding.needs_rebind) {
            image.binding = {};
            ImageDesc& copy = store_desc(*binding.desc);
            binding.id = texture_cache.FindImage(copy, false);
            binding.desc = &copy;
            entry = nullptr;
            recording_on = false;
        }
        // Taken after the rebind, which may have changed the id.
        VideoCore::Image& target = texture_cache.GetImage(binding.id);
        bound_images.push_back(binding.id);
        VideoCore::ImageView& view = texture_cache.FindTexture(
            binding.id, *binding.desc, entry != nullptr ? &entry->view_memo : nullptr,
            !on_helper);

        const bool storage = binding.desc->type == BindingType::Storage;
        const bool is_depth = target.info.props.is_depth != 0;
        // The image is also an attachment, or is both read and written through descriptors, so its
        // layout has to suit the other use as well.
        const bool target_bound = target.binding.is_target || target.binding.force_general;
        if (proxies[b] && !storage && !target_bound && !IsDisplayRedirect(binding.id)) {
            // Without a proxy the code falls through to the native image. With one, the descriptor
            // takes the proxy's own view and layout, and the transit of the native image is
            // skipped.
            if (const auto proxy = scene_targets->SampleProxy(target, view.info)) {
                target.usage.texture = 1;
                image_infos.emplace_back(VK_NULL_HANDLE, proxy->view, proxy->layout);
                if (recording_on && b < kTextureSetImages) {
                    recording->entries[b] = {binding.id, proxy->view, target.backing,
                                             view.info.range, true};
                }
                ++proxy_samples;
                continue;
            }
        }
        Layout layout;
        vk::AccessFlags2 access;
        vk::PipelineStageFlags2 stages = vk::PipelineStageFlagBits2::eAllCommands;
        std::optional<VideoCore::SubresourceRange> range = view.info.range;
        // Sampled images get a read-only layout and storage images the general one. A colour image
        // that is also a target gets the feedback loop layout where supported; otherwise a shared
        // colour image falls back to general. Depth images keep to the first two cases even while
        // they are targets.
        if (!storage && (!target_bound || is_depth)) {
            layout = is_depth ? Layout::eDepthStencilReadOnlyOptimal
                              : Layout::eShaderReadOnlyOptimal;
            access = vk::AccessFlagBits2::eShaderRead;
        } else if (!target_bound || is_depth) {
            layout = Layout::eGeneral;
            access = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite;
        } else if (feedback_loops && target.binding.is_target) {
            layout = Layout::eAttachmentFeedbackLoopOptimalEXT;
            access = vk::AccessFlagBits2::eShaderRead;
            stages = vk::PipelineStageFlagBits2::eAllGraphics;
            // The layout has to hold for the other use too, which may cover more than this view,
            // so the transit is not limited to the view's range.
            range.reset();
        } else {
            layout = Layout::eGeneral;
            access = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite;
            range.reset();
        }
        // Rendering into its proxy left the guest image behind: the transit
        // resolves it first.
        barrier |= runtime.Transit(&target, layout, stages, access, range);
        if (storage) {
            target.usage.storage = 1;
        } else {
            target.usage.texture = 1;
        }
        if (FrameCapture::Active()) {
            FrameCapture::Sampled(target.info, storage);
        }
        vk::ImageView shown = *view.image_view;
        // Read after the transit, so the descriptor names the layout the image is tracked in now.
        Layout shown_layout = target.backing->state.layout;
        // The UI images stand in for redirected targets; never memoised.
        if (!on_helper && upscaler->enabled &&
            upscaler->RedirectSampled(binding.id, view.info, shown, shown_layout)) {
            recording_on = false;
        }
        image_infos.emplace_back(VK_NULL_HANDLE, shown, shown_layout);
        if (recording_on && b < kTextureSetImages) {
            recording->entries[b] = {binding.id, *view.image_view, target.backing, view.info.range};
        }
        // Storage images and images shared with a target have layouts that depend on the rest of
        // the draw, so a set with one of them cannot be replayed. Entries already written are
        // given up below.
        recording_on &= !storage && !target_bound;
    }
    if (recording != nullptr) {
        // Recorded entries are indexed by binding, so they match the stage's images only when each
        // image produced exactly one. A set given up on the way has its key cleared instead.
        if (recording_on && image_bindings.size() == stage.images.size()) {
            FinishTextureSet(*recording, stage);
        } else {
            recording->key = 0;
        }
    }

    // This stage's infos are the tail of image_infos: with 10 infos and 4 bindings they start at
    // 6. This has to be worked out before BindSamplers appends more.
    u32 first_info = static_cast<u32>(image_infos.size() - image_bindings.size());
    u32 first_binding = 0;
    for (u32 i = 0; i < counts.size(); ++i) {
        const bool storage = image_bindings[first_binding].desc->type == BindingType::Storage;
        // One write covers all bindings of an image, and the binding number moves on by their
        // count: counts of 1, 3 and 1 starting from 0 land at 0, 1 and 4. The write points into
        // image_infos, whose elements must not move until the descriptors are pushed.
        set_writes[write_index] = vk::WriteDescriptorSet{
            VK_NULL_HANDLE,
            bindings.unified,
            0,
            counts[i],
            storage ? vk::DescriptorType::eStorageImage : vk::DescriptorType::eSampledImage,
            &image_infos[first_info]};
        ++write_index;
        bindings.unified += counts[i];
        first_info += counts[i];
        first_binding += counts[i];
    }
    // Samplers come last, so their binding numbers follow those of the stage's images.
    BindSamplers(stage, prepared, single_lod, bindings, write_index);
}

bool Rasterizer::IsDisplayRedirect(ImageId id) const {
    return upscaler->enabled && upscaler->display_redirect && upscaler->ui_color == id;
}

// Answers whether BindTextures could run on the helper with remembered images alone. It gives up
// at the first image that needs a lookup, an update or recorded commands. A T# new to the cache
// gets its entry here but no image, so the answer is false until a bind on the recording thread
// has filled it.
bool Rasterizer::TexturesReadyForHelper(const Shader::Info& stage, const PreparedStage* prepared) {
    const u64 generation = texture_cache.RegistryGeneration();
    for (u32 i = 0; i < stage.images.size(); ++i) {
        const Shader::ImageResource& resource = stage.images[i];
        // A written image may need the general layout, and so a transition.
        if (resource.is_written) {
            return false;
        }
        const AmdGpu::Image sharp =
            prepared != nullptr ? prepared->image_sharps[i] : resource.GetSharp(stage);
        const auto data_format =
            AmdGpu::RemapDataFormat(static_cast<AmdGpu::DataFormat>(sharp.data_format));
        if (sharp.base_address == 0 || data_format == AmdGpu::DataFormat::FormatInvalid ||
            !Refusal(sharp, resource).empty()) {
            continue; // a null binding
        }
        const u64 hash = prepared != nullptr && prepared->image_hashes != nullptr
                             ? prepared->image_hashes[i]
                             : ImageDescHash(sharp, resource);
        const ImageDescCacheEntry& entry = CachedImageDescEntry(sharp, resource, hash);
        if (!entry.refusal.empty()) {
            continue; // a null binding
        }
        if (entry.found_generation != generation) {
            return false; // a lookup, which may create or refresh images
        }
        ImageId id = entry.found_id;
        // The same substitution as in BindTextures, so that the checks below judge the image that
        // would be bound.
        const ImageId depth_id = texture_cache.GetAssociatedDepth(texture_cache.GetImage(id));
        if (depth_id != kInvalidImageId) {
            id = depth_id;
        }
        const VideoCore::Image& image = texture_cache.GetImage(id);
        // A proxied image may need a resolve, the display redirect a barrier:
        // both are recorded, which only the recording thread does.
        const bool proxied = scene_targets->tracked.contains(image.image_uid) &&
                             !scene_targets->copying;
        if (image.binding.needs_rebind || !texture_cache.IsUpToDate(id) || proxied ||
            IsDisplayRedirect(id)) {
            return false;
        }
        texture_cache.TouchImage(image);
    }
    return true;
}

// The same test that BindTextures applies while it walks the images, for callers that hold only
// the T#s. An empty span counts as single-level.
bool Rasterizer::SingleLod(std::span<const AmdGpu::Image> sharps) {
    bool single_lod = true;
    for (u32 i = 0; i < sharps.size(); ++i) {
        single_lod &= SingleLevelImage(sharps[i], i);
    }
    return single_lod;
}

// Appends one descriptor per sampler, continuing the stage's binding numbers: with unified at 5,
// two samplers take 5 and 6. single_lod comes from the stage's images and decides whether
// anisotropy may be raised.
void Rasterizer::BindSamplers(const Shader::Info& stage, const PreparedStage* prepared,
                              bool single_lod, Shader::Backend::Bindings& bindings,
                              u32& write_index) {
    const bool on_helper = BindHelper::OnHelper();
    for (u32 i = 0; i < stage.samplers.size(); ++i) {
        const Shader::SamplerResource& resource = stage.samplers[i];
        AmdGpu::Sampler sharp =
            prepared != nullptr ? prepared->sampler_sharps[i] : resource.GetSharp(stage);
        // Depth samplers are left out of the report, the forced anisotropy and the bias, so their
        // comparisons filter as the guest set them.
        if (!resource.is_depth) {
            if (!pipeline_is_compute) {
                ReportSamplerUse(sharp);
            }
            ForceAnisotropy(sharp, single_lod);
        }
        const float lod_bias = resource.is_depth ? 0.0f : sampler_lod_bias;
        // The helper and the recording thread enter the sampler cache through different calls, so
        // the thread decides which one is used.
        const vk::Sampler sampler =
            on_helper ? texture_cache.GetSampler(sharp, Regs().ta_bc_base, resource.is_depth,
                                                 lod_bias)
                      : texture_cache.GetSamplerOnRecordingThread(sharp, Regs().ta_bc_base,
                                                                  resource.is_depth, lod_bias);
        ASSERT_MSG(image_infos.size() < MaxImageInfos,
                   "Shader {:#x} binds more than {} images and samplers in one draw",
                   stage.pgm_hash, MaxImageInfos);
        image_infos.emplace_back(sampler, VK_NULL_HANDLE, Layout::eGeneral);
        // The write keeps a pointer to the info just added, which is why the limit is checked
        // before the append.
        set_writes[write_index] = vk::WriteDescriptorSet{
            VK_NULL_HANDLE, bindings.unified, 0, 1, vk::DescriptorType::eSampler,
            &image_infos.back()};
        ++write_index;
        ++bindings.unified;
    }
}

// Prints each filter combination once per process, with one bit per combination in a 64-bit mask.
void Rasterizer::ReportSamplerUse(const AmdGpu::Sampler& sharp) {
    static std::atomic<u64> reported{0};
    // Min filter 1, mip filter 2 and max_aniso 4 give 15 + 10 + 4 = 29. Combinations stay distinct
    // while mip_filter is below 3 and max_aniso below 5.
    const u32 index = static_cast<u32>(sharp.xy_min_filter) * 15 +
                      static_cast<u32>(sharp.mip_filter) * 5 + static_cast<u32>(sharp.max_aniso);
    // Shifting a 64-bit value by 64 or more is undefined, so larger indices go unreported.
    if (index >= 64) {
        return;
    }
    const u64 bit = u64{1} << index;
    // A plain load first: the locked write is only for a combination not yet seen.
    if ((reported.load(std::memory_order_relaxed) & bit) == 0 &&
        (reported.fetch_or(bit, std::memory_order_relaxed) & bit) == 0) {
        std::printf("Sampler: game uses min filter %u, mip filter %u, anisotropy %.0fx\n",
                    static_cast<u32>(sharp.xy_min_filter), static_cast<u32>(sharp.mip_filter),
                    static_cast<double>(sharp.MaxAniso()));
    }
}

// Raises the anisotropy of a sampler that already filters linearly between texels and uses mips.
// It edits the S# passed in, which in BindSamplers is a local copy, so the guest's own descriptor
// stays as it is.
void Rasterizer::ForceAnisotropy(AmdGpu::Sampler& sharp, bool single_lod) const {
    const u32 level = ForcedAnisoLevel();
    const auto min_filter = static_cast<AmdGpu::Filter>(sharp.xy_min_filter);
    if (level < 2 || pipeline_is_compute || single_lod ||
        ZovToggle::Disabled(ZovToggle::ForcedAniso) || sharp.mip_filter == 0 ||
        (min_filter != AmdGpu::Filter::Bilinear && min_filter != AmdGpu::Filter::AnisoLinear)) {
        return;
    }
    // The code is the power of two at or below the level, up to 16x: 16 gives 4, 12 gives 3 (8x),
    // 4 gives 2, and 2 or 3 gives 1.
    const u32 code = level > 15 ? 4 : level > 7 ? 3 : level >= 4 ? 2 : 1;
    // A sampler that already asks for at least this much is left alone, so forcing never lowers
    // it.
    if (min_filter == AmdGpu::Filter::AnisoLinear && sharp.MaxAniso() >= static_cast<float>(level)) {
        return;
    }
    sharp.max_aniso = code;
    sharp.xy_min_filter = static_cast<u64>(AmdGpu::Filter::AnisoLinear);
    // Only a bilinear magnification filter is changed; point magnification keeps its hard texel
    // edges.
    if (static_cast<AmdGpu::Filter>(sharp.xy_mag_filter) == AmdGpu::Filter::Bilinear) {
        sharp.xy_mag_filter = static_cast<u64>(AmdGpu::Filter::AnisoLinear);
    }
}

} // namespace Vulkan
