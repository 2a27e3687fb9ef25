/*
 * Keeps proxy images at a selectable size for 1920x1080 and 960x540 render targets and keeps them
 * in step with the native images. Eligible tells which images qualify, and Get finds or creates
 * the proxy of one level and fills it from the native image when it is not valid. Attachment marks
 * a proxy as written; NativeAccess copies such a proxy back before the native image is used and
 * records native writes. Entries are keyed by image uid and level. Deletions are only queued, and
 * the next Get removes the entries, while SetSize writes everything back and starts over.
 */
#include "video_core/renderer_vulkan/vk_scene_targets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "zov_toggles.h"

namespace Vulkan {

namespace {

using Layout = vk::ImageLayout;
using StageBit = vk::PipelineStageFlagBits2;
using AccessBit = vk::AccessFlagBits2;

// Covers vertex, fragment and compute at once, so a proxy already in the sampling layout needs no
// further barrier when another of these stages samples it.
constexpr vk::PipelineStageFlags2 kSampleStages =
    StageBit::eVertexShader | StageBit::eFragmentShader | StageBit::eComputeShader;
// An access with one of these bits makes the native image newer than its proxies. NativeAccess
// tests against this mask.
constexpr vk::AccessFlags2 kNativeWrites = AccessBit::eShaderWrite |
                                           AccessBit::eColorAttachmentWrite |
                                           AccessBit::eDepthStencilAttachmentWrite |
                                           AccessBit::eTransferWrite | AccessBit::eMemoryWrite;
// The sum of the five bits: 0x40 + 0x100 + 0x400 + 0x1000 + 0x10000.
static_assert(static_cast<u64>(kNativeWrites) == 0x11540);

// Both bits are needed because content moves from image to proxy and back.
bool Blittable(vk::FormatFeatureFlags features) {
    constexpr auto both = vk::FormatFeatureFlagBits::eBlitSrc | vk::FormatFeatureFlagBits::eBlitDst;
    return (features & both) == both;
}

bool Is(const VideoCore::Image& image, u32 width, u32 height) {
    return image.info.size.width == width && image.info.size.height == height;
}

} // namespace

// Registers itself with the runtime, whose image transfers then call NativeAccess. The environment
// variable is read only here, and just its first character counts.
SceneTargets::SceneTargets(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_,
                           Lookup lookup_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, lookup{std::move(lookup_)} {
    runtime.scene_targets = this;
    const char* stencil_bits = std::getenv("ZOV_SCENE_STENCIL_BITS");
    force_stencil_bits = stencil_bits != nullptr && stencil_bits[0] == '1';
    CreateResampleResources();
}

SceneTargets::~SceneTargets() {
    // Recorded copies may still read the proxies; dirty proxies are dropped.
    scheduler.Finish();
    // The runtime tests this pointer before each use, so its transfers skip the proxies from here
    // on.
    runtime.scene_targets = nullptr;
}

// Asks the driver once per format. Core formats have small values and use the flat table;
// extension formats have very large ones and go to the map. format_known is separate because an
// empty feature set is also a valid answer.
vk::FormatFeatureFlags SceneTargets::Features(vk::Format format) {
    const auto raw = static_cast<u32>(format);
    if (raw < format_table.size() && format_known[raw]) {
        return format_table[raw];
    }
    if (raw >= format_table.size()) {
        if (const auto it = format_features.find(raw); it != format_features.end()) {
            return it->second;
        }
    }
    const vk::FormatFeatureFlags features =
        instance.GetPhysicalDevice().getFormatProperties(format).optimalTilingFeatures;
    if (raw < format_table.size()) {
        format_table[raw] = features;
        format_known[raw] = true;
    } else {
        format_features.emplace(raw, features);
    }
    return features;
}

// A 960x540 image gets a proxy of half the scene size, but only if both sides divide evenly and
// the toggle is not disabled. A 2560x1440 scene gives it 1280x720. In other cases the divisor is
// 1, which makes Eligible turn the 960x540 image down.
u32 SceneTargets::SizeDivisor(const VideoCore::Image& image) const {
    const bool even = size.width % 2 == 0 && size.height % 2 == 0;
    return Is(image, 960, 540) && even && !ZovToggle::Disabled(ZovToggle::SceneHalfRes) ? 2 : 1;
}

// Accepts single-sample, single-layer 2D images that are not block compressed, and only while the
// current backing is single-sampled too.
bool SceneTargets::Eligible(const VideoCore::Image& image) {
    const bool full = Is(image, 1920, 1080);
    const bool half = Is(image, 960, 540) && SizeDivisor(image) == 2;
    const auto& info = image.info;
    if ((!full && !half) || info.size.depth != 1 || info.resources.layers != 1 ||
        info.num_samples != 1 || info.props.is_block || image.backing == nullptr ||
        image.backing->num_samples != 1) {
        return false;
    }
    const bool blittable = Blittable(Features(image.backing->image.image_ci.format));
    // With one level, depth that cannot be blitted may still qualify through the shader path. Mip
    // chains are limited to half-size color images that can be blitted.
    if (info.resources.levels == 1) {
        return blittable || ShaderResampled(image);
    }
    // Sixteen levels is the most the four level bits of an entry key can hold.
    return half && !info.props.is_depth && info.resources.levels <= 16 && blittable;
}

bool SceneTargets::EligibleScene(const VideoCore::Image& image) {
    return Is(image, 1920, 1080) && Eligible(image);
}

// Tells whether a depth image has to be resampled by drawing instead of blitting. That applies
// when its format cannot be blitted both ways, or when the environment variable forces it, and the
// format must then be both sampled and usable as a depth attachment.
bool SceneTargets::ShaderResampled(const VideoCore::Image& image) {
    if (!image.info.props.is_depth || image.backing == nullptr) {
        return false;
    }
    const vk::FormatFeatureFlags features = Features(image.backing->image.image_ci.format);
    if (Blittable(features) && !force_stencil_bits) {
        return false;
    }
    constexpr auto needed =
        vk::FormatFeatureFlagBits::eSampledImage | vk::FormatFeatureFlagBits::eDepthStencilAttachment;
    if ((features & needed) != needed) {
        return false;
    }
    // A fragment shader can write stencil only with the export extension. Without it, the image is
    // accepted only in the forced mode.
    if (image.aspect_mask & vk::ImageAspectFlagBits::eStencil &&
        !instance.IsShaderStencilExportSupported()) {
        return force_stencil_bits;
    }
    return true;
}

// Each level halves the proxy, with a floor of 1. For a 960x540 image in a 2560x1440 scene, level
// 2 is 320x180 and level 10 is 1x1, because 720 >> 10 would be 0.
SceneResolution::Size SceneTargets::ProxySize(const VideoCore::Image& image, u32 level) const {
    const u32 divisor = SizeDivisor(image);
    return {std::max(1u, (size.width / divisor) >> level),
            std::max(1u, (size.height / divisor) >> level)};
}

// Returns the proxy of one level with valid content. The image must be live and have a backing.
// Entries are held by pointer, so the reference survives growth of the map, but not SetSize or the
// deletion of the image.
SceneTargets::Entry& SceneTargets::Get(VideoCore::ImageId id, u32 level) {
    // The flag lets the usual call skip the mutex.
    if (any_deleted.load(std::memory_order_acquire)) {
        DropDeleted();
    }
    VideoCore::Image* image = lookup(id, 0);
    ASSERT_MSG(image != nullptr, "Scene proxy of image slot {}, which is not live", id);
    // Four key bits: a deeper level would alias another image's entry.
    ASSERT_MSG(level < 16, "Scene proxy of level {}: only levels 0 to 15 have proxies", level);
    // Built from the uid and not the slot, so a new image in a reused slot does not pick up the
    // old one's proxy.
    const u64 key = Key(image->image_uid, level);
    Entry* entry = nullptr;
    // A short list of recent entries avoids the map lookup for targets that are used again and
    // again.
    for (const auto& [recent_key, recent_entry] : recent) {
        if (recent_entry != nullptr && recent_key == key) {
            entry = recent_entry;
            break;
        }
    }
    if (entry == nullptr) {
        auto& slot = entries[key];
        // Lets NativeAccess and ProxyCurrent dismiss images without proxies before any map lookup.
        image->scene_proxy = true;
        if (!slot) {
            slot = std::make_unique<Entry>();
            slot->source = id;
            slot->uid = image->image_uid;
            slot->level = level;
            const vk::ImageCreateInfo& backing = image->backing->image.image_ci;
            const SceneResolution::Size extent = ProxySize(*image, level);
            // Takes format, usage and samples from the native backing, but has one level and one
            // layer: each mip level gets a separate proxy image.
            vk::ImageCreateInfo info{backing.flags,
                                     backing.imageType,
                                     backing.format,
                                     {extent.width, extent.height, 1},
                                     1,
                                     1,
                                     backing.samples,
                                     backing.tiling,
                                     backing.usage,
                                     backing.sharingMode,
                                     backing.queueFamilyIndexCount,
                                     backing.pQueueFamilyIndices,
                                     backing.initialLayout};
            slot->image = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
            slot->image.Create(info);
            tracked.insert(image->image_uid);
        }
        entry = slot.get();
        // Overwrites the slots in turn, so the oldest insertion is replaced first.
        recent[recent_next++ % recent.size()] = {key, entry};
    }
    // Reached for a new proxy and for one overtaken by a native write. Attachments are filled as
    // well, since a draw may cover only part of them.
    if (!entry->state.valid) {
        Copy(*entry, *image, false);
    }
    return *entry;
}

// Views are cached in the entry and owned by it, so a returned handle lives as long as the proxy
// does.
vk::ImageView SceneTargets::View(Entry& entry, const VideoCore::Image& image,
                                 const VideoCore::ImageViewInfo& info) {
    for (const auto& [view_info, view] : entry.views) {
        if (view_info == info) {
            return *view;
        }
    }
    const bool depth = image.info.props.is_depth;
    vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor;
    if (depth) {
        // For depth, is_storage selects the full aspect. Attachment sets it for that purpose, and
        // this also gives the two kinds of view separate cache entries.
        aspect = info.is_storage ? image.aspect_mask : vk::ImageAspectFlagBits::eDepth;
    }
    // The range in info is ignored because a proxy has only level 0 and layer 0, whichever native
    // level it stands for. Depth views take the proxy's own format.
    const vk::ImageViewCreateInfo view_ci{{},
                                          *entry.image,
                                          vk::ImageViewType::e2D,
                                          depth ? entry.image.image_ci.format : info.format,
                                          info.mapping,
                                          {aspect, 0, 1, 0, 1}};
    auto view = Check<"create scene proxy view">(
        instance.GetDevice().createImageViewUnique(view_ci));
    const vk::ImageView handle = *view;
    entry.views.emplace_back(info, std::move(view));
    return handle;
}

// Waits for all earlier work and changes the layout of the whole proxy. Rendering has to end
// first, as such a barrier is not allowed inside it. Equal queue family indices mean no ownership
// transfer.
void SceneTargets::Transition(Entry& entry, vk::ImageAspectFlags aspect, vk::ImageLayout layout,
                              vk::PipelineStageFlags2 stages, vk::AccessFlags2 access) {
    scheduler.EndRendering();
    const vk::ImageMemoryBarrier2 barrier{StageBit::eAllCommands,
                                          AccessBit::eMemoryRead | AccessBit::eMemoryWrite,
                                          stages,
                                          access,
                                          entry.layout,
                                          layout,
                                          0,
                                          0,
                                          *entry.image,
                                          {aspect, 0, 1, 0, 1}};
    scheduler.Record([barrier](vk::CommandBuffer cmd) {
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
    });
    // Tracks the layout at recording time, so transitions must be requested in the order in which
    // the commands are recorded.
    entry.layout = layout;
}

// Prepares a proxy for rendering. The barrier is skipped when the layout already fits, so
// successive draws to the same target do not end rendering each time.
SceneTargets::Target SceneTargets::Attachment(VideoCore::ImageId id,
                                              const VideoCore::ImageViewInfo& info) {
    const VideoCore::Image& image = *lookup(id, 0);
    Entry& entry = Get(id, info.range.base.level);
    if (image.info.props.is_depth) {
        if (entry.layout != Layout::eDepthStencilAttachmentOptimal) {
            Transition(entry, image.aspect_mask, Layout::eDepthStencilAttachmentOptimal,
                       StageBit::eEarlyFragmentTests | StageBit::eLateFragmentTests,
                       AccessBit::eDepthStencilAttachmentRead |
                           AccessBit::eDepthStencilAttachmentWrite);
        }
    } else if (entry.layout != Layout::eColorAttachmentOptimal) {
        Transition(entry, image.aspect_mask, Layout::eColorAttachmentOptimal,
                   StageBit::eColorAttachmentOutput,
                   AccessBit::eColorAttachmentRead | AccessBit::eColorAttachmentWrite);
    }
    // Comes after Get, which may still have refilled the proxy from the native image. From here
    // the proxy holds the newer content until it is copied back.
    entry.state.ProxyWrite();
    // A depth attachment view covers stencil too; a sampled depth view never does.
    VideoCore::ImageViewInfo attachment_info = info;
    attachment_info.is_storage = true;
    return {*entry.image, View(entry, image, attachment_info), entry.layout,
            entry.image.image_ci.usage};
}

SceneTargets::Target SceneTargets::Read(VideoCore::ImageId id, const VideoCore::ImageViewInfo& info,
                                        vk::PipelineStageFlags2 stages, vk::AccessFlags2 access) {
    const VideoCore::Image& image = *lookup(id, 0);
    Entry& entry = Get(id, 0);
    // Issued even if the layout is already eGeneral, because the barrier also makes earlier writes
    // visible to the given stages.
    Transition(entry, image.aspect_mask, Layout::eGeneral, stages, access);
    return {*entry.image, View(entry, image, info), Layout::eGeneral, entry.image.image_ci.usage};
}

// Looks up without creating or refilling, so the result may be null or hold outdated content.
SceneTargets::Entry* SceneTargets::Find(const VideoCore::Image& image, u32 level) const {
    const auto it = entries.find(Key(image.image_uid, level));
    return it == entries.end() ? nullptr : it->second.get();
}

// Says whether a view can be served from the proxy. Depth images and views of several levels are
// refused, and so is everything while a proxy copy is in progress.
bool SceneTargets::ProxyCurrent(const VideoCore::Image& image, u32 level, u32 levels) const {
    if (copying || !image.scene_proxy || levels != 1 || image.info.props.is_depth) {
        return false;
    }
    const Entry* entry = Find(image, level);
    return entry != nullptr && entry->state.valid;
}

// An empty result means that no current proxy fits the view. Otherwise the check guarantees that
// Find succeeds, and the proxy is ready for sampling on return.
std::optional<SceneTargets::Target> SceneTargets::SampleProxy(
    const VideoCore::Image& image, const VideoCore::ImageViewInfo& info) {
    const u32 level = info.range.base.level;
    if (!ProxyCurrent(image, level, info.range.extent.levels)) {
        return std::nullopt;
    }
    Entry& entry = *Find(image, level);
    PrepareSample(image, level);
    return Target{*entry.image, View(entry, image, info), Layout::eShaderReadOnlyOptimal,
                  entry.image.image_ci.usage};
}

vk::ImageLayout SceneTargets::PrepareSample(const VideoCore::Image& image, u32 level) {
    Entry* entry = Find(image, level);
    ASSERT_MSG(entry != nullptr, "Sampling a scene proxy of level {} that does not exist", level);
    if (entry->layout != Layout::eShaderReadOnlyOptimal) {
        Transition(*entry, image.aspect_mask, Layout::eShaderReadOnlyOptimal, kSampleStages,
                   AccessBit::eShaderSampledRead);
    }
    return Layout::eShaderReadOnlyOptimal;
}

// Must be called before the native access is recorded. The copying guard keeps the proxy copies,
// which use the native image themselves, from coming back in here.
void SceneTargets::NativeAccess(VideoCore::Image& image, vk::AccessFlags2 access) {
    if (copying || !image.scene_proxy) {
        return;
    }
    const u32 levels = std::min(image.info.resources.levels, 16u);
    for (u32 level = 0; level < levels; ++level) {
        Entry* entry = Find(image, level);
        if (entry == nullptr) {
            continue;
        }
        // Copied back even ahead of a native write, since that write may cover only part of the
        // image. This has to happen before NativeWrite changes the state.
        if (entry->state.dirty) {
            Copy(*entry, image, true);
        }
        if (access & kNativeWrites) {
            entry->state.NativeWrite();
        }
    }
}

// Only queues the uid under the mutex and leaves the entries alone; the next Get removes them.
void SceneTargets::GuestImageDeleted(u64 uid) {
    std::scoped_lock lock{deleted_mutex};
    deleted_uids.push_back(uid);
    any_deleted.store(true, std::memory_order_release);
}

void SceneTargets::DropDeleted() {
    std::vector<u64> uids;
    {
        // List and flag change under the same lock, so a uid queued after the swap sets the flag
        // again and is not lost.
        std::scoped_lock lock{deleted_mutex};
        uids.swap(deleted_uids);
        any_deleted.store(false, std::memory_order_relaxed);
    }
    std::vector<std::unique_ptr<Entry>> dropped;
    for (const u64 uid : uids) {
        // Most deleted images may never have had a proxy; the tracked set spares them sixteen map
        // lookups.
        if (tracked.erase(uid) == 0) {
            continue;
        }
        for (u32 level = 0; level < 16; ++level) {
            if (const auto it = entries.find(Key(uid, level)); it != entries.end()) {
                dropped.push_back(std::move(it.value()));
                entries.erase(it);
            }
        }
    }
    if (dropped.empty()) {
        return;
    }
    // These are plain pointers into the entries just removed and would dangle.
    recent = {};
    // Work recorded so far may still render into or sample them.
    scheduler.DeferOperation([dropped = std::move(dropped)] {});
}

// Copies each dirty proxy back to its native image. Entries whose image is no longer found are
// skipped.
void SceneTargets::ResolveAll() {
    for (auto& [key, entry] : entries) {
        if (!entry->state.dirty) {
            continue;
        }
        if (VideoCore::Image* image = lookup(entry->source, entry->uid)) {
            Copy(*entry, *image, true);
        }
    }
}

// Returns false if nothing changes. Otherwise newer content is saved first, then the GPU work is
// finished, and only then are the proxies destroyed, as recorded copies still read them. Later Get
// calls create them again at the new size.
bool SceneTargets::SetSize(SceneResolution::Size new_size) {
    if (new_size == size) {
        return false;
    }
    ResolveAll();
    scheduler.Finish();
    entries.clear();
    tracked.clear();
    // Has to be cleared together with entries, or Get would return destroyed proxies.
    recent = {};
    ++generation;
    size = new_size;
    std::printf("Scene resolution: raster %ux%u, half-resolution targets %ux%u, UI 1920x1080 "
                "(live)\n",
                size.width, size.height, size.width >> 1, size.height >> 1);
    std::fflush(stdout);
    return true;
}

} // namespace Vulkan
