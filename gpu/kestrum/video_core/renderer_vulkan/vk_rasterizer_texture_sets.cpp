// The texture-set memo: a stage whose T#s hash as they did when its images
// were last bound binds the recorded views again, without a lookup
// of images or views, while the registry and scene generations stay and
// every image is still clean, on the same backing, not a render target and
// sampled the way it was (its scene proxy while that is current, else the
// image itself while it has no proxy).

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scene_targets.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "zov_toggles.h"

namespace Vulkan {

namespace {

// With the overlap trace on: the first 256 sets whose registry changed, then
// every 1024th.
void TraceSetGeneration(const Rasterizer::TextureSet& set, u64 key, u64 generation,
                        u64 scene_generation) {
    if (!VideoCore::ImageOverlapLogging()) {
        return;
    }
    // One counter is shared by all calls, and fetch_add gives each call its own number; nothing
    // else depends on its order, so relaxed is enough.
    static std::atomic<u64> traced{0};
    const u64 n = traced.fetch_add(1, std::memory_order_relaxed);
    // Numbers 0 to 255 print; after them the next to print is 1024, then 2048.
    if (n >= 256 && n % 1024 != 0) {
        return;
    }
    // The old values come from the slot itself, so the trace has to run before the caller
    // overwrites it for a new recording.
    std::printf("TextureDiag set-generation[%llu]: key=0x%llx old_gen=%llu new_gen=%llu "
                "old_scene_gen=%llu new_scene_gen=%llu count=%u\n",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(key),
                static_cast<unsigned long long>(set.generation),
                static_cast<unsigned long long>(generation),
                static_cast<unsigned long long>(set.scene_generation),
                static_cast<unsigned long long>(scene_generation), set.count);
    for (u32 i = 0; i < set.count; ++i) {
        const Rasterizer::TextureSetEntry& entry = set.entries[i];
        std::printf("  TextureDiag entry[%u]: image=%u backing=%p view=0x%llx mip=%u+%u "
                    "layer=%u+%u proxy=%u\n",
                    i, entry.id, static_cast<const void*>(entry.backing),
                    static_cast<unsigned long long>(
                        std::bit_cast<u64>(static_cast<VkImageView>(entry.view))),
                    entry.range.base.level, entry.range.extent.levels, entry.range.base.layer,
                    entry.range.extent.layers, entry.proxy ? 1u : 0u);
    }
    std::fflush(stdout);
}

} // namespace

// Returns true once images and samplers are all bound. On false nothing has been bound: a non-null
// recording is the slot to fill and then pass to FinishTextureSet, while a null one means a
// recorded image failed its check and this draw is not recorded.
bool Rasterizer::BindTexturesFromSet(const Shader::Info& stage,
                                     std::span<const AmdGpu::Image> sharps,
                                     std::span<const u64> hashes, const PreparedStage* prepared,
                                     Shader::Backend::Bindings& bindings, u32& write_index,
                                     bool& barrier, TextureSet*& recording) {
    recording = nullptr;
    const u32 count = static_cast<u32>(stage.images.size());
    ASSERT(sharps.size() == count && hashes.size() == count);
    // The stage address is the seed, so equal hashes in two stages give different keys. The forced
    // low bit means a key is never zero.
    const u64 key = XXH3_64bits_withSeed(hashes.data(), hashes.size_bytes(),
                                         reinterpret_cast<u64>(&stage)) |
                    1;
    if (texture_sets.empty()) {
        texture_sets.resize(kTextureSets);
    }
    // Each key has exactly one slot, and a different key with the same remainder simply replaces
    // what was there.
    TextureSet& set = texture_sets[key % kTextureSets];
    const u64 generation = texture_cache.RegistryGeneration();
    const bool same = set.key == key && set.stage == &stage && set.count == count;
    // Index into texture_set_why: 0 is another key in the slot, 1 a changed registry generation, 2
    // an image that failed its check, and 3 the same key with a different stage, count, scene
    // generation or hash list.
    u32 why = set.key == key ? 3 : 0;
    if (same && set.generation != generation) {
        TraceSetGeneration(set, key, generation, scene_targets->generation);
        why = 1;
    } else if (same && set.scene_generation == scene_targets->generation &&
               std::equal(hashes.begin(), hashes.end(), set.hashes.begin())) {
        const bool sample_proxies = !ZovToggle::Disabled(ZovToggle::SampleSceneProxies);
        // Each image looked up once: the bindings below take what the checks found.
        std::array<VideoCore::Image*, kTextureSetImages> images;
        // True if the recorded view may be bound again for this image. The backing must match
        // because the view was recorded together with it.
        const auto usable = [&](const TextureSetEntry& entry, VideoCore::Image& image) {
            texture_cache.TouchImage(image);
            if (image.backing != entry.backing || image.binding.is_target ||
                image.binding.needs_rebind || !texture_cache.IsUpToDate(image) ||
                IsDisplayRedirect(entry.id)) {
                return false;
            }
            // An entry recorded with a proxy needs proxies still enabled and this one current for
            // the recorded mips.
            if (entry.proxy) {
                return sample_proxies && scene_targets->ProxyCurrent(image, entry.range.base.level,
                                                                     entry.range.extent.levels);
            }
            // An entry recorded without a proxy fails as soon as the image has one that should be
            // sampled instead.
            return !(sample_proxies && image.scene_proxy);
        };
        // All entries are checked before any is bound, so a failure at the last image leaves the
        // infos, writes and bindings untouched. The loop stops at the first failure, and the
        // unfilled rest of images is then never read.
        bool valid = true;
        for (u32 i = 0; i < count && valid; ++i) {
            const TextureSetEntry& entry = set.entries[i];
            images[i] = nullptr;
            if (entry.id != VideoCore::kInvalidImageId) {
                images[i] = &texture_cache.GetImage(entry.id);
                valid = usable(entry, *images[i]);
            }
        }
        if (!valid) {
            ++texture_set_misses;
            ++texture_set_why[2];
            // Spoils the generation, so the next call with this key takes the registry branch
            // above and records the set afresh.
            set.generation = kInvalidGeneration;
            return false;
        }
        ++texture_set_hits;
        // Checked before the first append, since the writes below keep pointers into image_infos.
        ASSERT_MSG(image_infos.size() + count <= MaxImageInfos,
                   "Shader {:#x} binds more than {} images and samplers in one draw",
                   stage.pgm_hash, MaxImageInfos);
        const u64 tick = scheduler.CurrentTick();
        // Infos of earlier stages may come first: with 3 already present and a count of 2, the
        // writes point at infos 3 and 4.
        const std::size_t first_info = image_infos.size();
        for (u32 i = 0; i < count; ++i) {
            const TextureSetEntry& entry = set.entries[i];
            // An empty slot still gets an info, so that image i keeps descriptor i.
            if (images[i] == nullptr) {
                image_infos.emplace_back(VK_NULL_HANDLE, VK_NULL_HANDLE, vk::ImageLayout::eGeneral);
                continue;
            }
            VideoCore::Image& image = *images[i];
            image.tick_accessed_last = tick; // touched by the checks above
            image.binding.is_bound = 1;
            bound_images.push_back(entry.id);
            image.usage.texture = 1;
            // The proxy is what gets sampled, so its layout comes from PrepareSample and the image
            // itself is not transitioned.
            if (entry.proxy) {
                image_infos.emplace_back(
                    VK_NULL_HANDLE, entry.view,
                    scene_targets->PrepareSample(image, entry.range.base.level));
                ++proxy_samples;
                continue;
            }
            const vk::ImageLayout layout = image.info.props.is_depth
                                               ? vk::ImageLayout::eDepthStencilReadOnlyOptimal
                                               : vk::ImageLayout::eShaderReadOnlyOptimal;
            // Or-ed in, so a barrier asked for by an earlier image is kept. The info below reads
            // the layout back from the backing after this call.
            barrier |= runtime.Transit(&image, layout, vk::PipelineStageFlagBits2::eAllCommands,
                                       vk::AccessFlagBits2::eShaderRead, entry.range);
            image_infos.emplace_back(VK_NULL_HANDLE, entry.view, image.backing->state.layout);
        }
        // One write and one binding number per image: with unified at 4 and a count of 3, images
        // take 4 to 6 and 7 is next.
        for (u32 i = 0; i < count; ++i) {
            set_writes[write_index] = vk::WriteDescriptorSet{
                VK_NULL_HANDLE, bindings.unified,  0, 1, vk::DescriptorType::eSampledImage,
                &image_infos[first_info + i]};
            ++write_index;
            ++bindings.unified;
        }
        // Samplers are not memoised. They continue from the binding and write index the loop above
        // left, so this call must come after it.
        BindSamplers(stage, prepared, SingleLod(sharps), bindings, write_index);
        return true;
    }
    ++texture_set_misses;
    ++texture_set_why[why];
    set.key = key;
    set.stage = &stage;
    // With a zero count and an invalid generation, a recording that is never finished cannot be
    // reused for a stage that has images.
    set.count = 0;
    set.generation = kInvalidGeneration;
    // Taken before any view is recorded, so FinishTextureSet can tell whether one was dropped in
    // between.
    set.dropped_views = texture_cache.DroppedViews();
    std::copy(hashes.begin(), hashes.end(), set.hashes.begin());
    recording = &set;
    return false;
}

// Makes a recorded slot usable; call it only after its entries are filled. Both generations are
// read here rather than at the start, so changes made by the recording itself do not spoil the
// set.
void Rasterizer::FinishTextureSet(TextureSet& set, const Shader::Info& stage) {
    // A view dropped while the set was recorded may be one it holds.
    set.generation = texture_cache.DroppedViews() == set.dropped_views
                         ? texture_cache.RegistryGeneration()
                         : kInvalidGeneration;
    set.scene_generation = scene_targets->generation;
    set.count = static_cast<u32>(stage.images.size());
}

} // namespace Vulkan
