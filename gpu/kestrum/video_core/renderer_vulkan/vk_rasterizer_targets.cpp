// The draw's render targets: the colour and depth images found through a
// two-level memo keyed by the raw target registers, and the dynamic-rendering
// state built over them, itself memoised while the scheduler keeps rendering
// with it. Scene passes render into the scene targets' reduced-size
// proxies while the upscaler scales the raster, and UI passes into the
// upscaler's images while it composes the UI at the output size.

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include <fmt/format.h>
#include <unordered_set>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scene_targets.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "zov_sections.h"
#include "zov_settings.h"
#include "zov_stats.h"
#include "zov_toggles.h"

namespace Vulkan {

namespace {

using VideoCore::ImageId;
using VideoCore::kInvalidImageId;

// The tag is the first part of a target's memo key. Colour and depth keys share the target_memo
// table, and different leading tags keep a colour key from ever comparing equal to a depth key.
constexpr u32 kColorTag = 1;
// PA_CL_CLIP_CNTL.
constexpr u32 kClipDisable = 1u << 16;
// PA_CL_VTE_CNTL: the viewport's X and Y scales are applied.
constexpr u32 kXScaleEnable = 1u << 0;
constexpr u32 kYScaleEnable = 1u << 2;
// The limit counts over the whole run, not per frame, because the counter in ComposeRedirectedPass
// is a static that is not reset.
constexpr u32 kMaxRedirectWarnings = 8;
constexpr u32 kDepthTag = 2;
constexpr u32 kModeDisable = 0;

// The span points at the caller's object and copies nothing, so the value must stay alive while
// the span is used. Padding bytes of a struct are part of the view and so take part in the key
// comparison.
template <typename T>
std::span<const u8> Bytes(const T& value) {
    return {reinterpret_cast<const u8*>(&value), sizeof(value)};
}

// The key is read in 8-byte words, so the last word may run past key_size: a size of 20 reads at
// 0, 8 and 16, and the final word holds 4 key bytes and 4 bytes of filler. The caller must zero
// that filler, or equal keys would hash differently. A collision costs a lookup but gives no wrong
// image, since the caller compares the full key.
u64 KeyHash(const std::array<u8, 256>& key, u32 key_size) {
    constexpr u64 Prime = 0x100000001b3;
    u64 h = 0;
    for (u32 at = 0; at < key_size; at += 8) {
        u64 word;
        std::memcpy(&word, key.data() + at, sizeof(word));
        h = at == 0 ? (word ^ 0xcbf29ce484222325) * Prime : ((h >> 29) ^ word ^ h) * Prime;
    }
    return h;
}

// This is the index of the highest set bit plus one, not the number of bits: mask 0b101 gives 3,
// so loops over the targets also visit the empty slot 1 and must handle it. A mask of 0 gives 0.
u32 BitWidth(u32 mask) {
    return static_cast<u32>(std::bit_width(mask));
}

// The device's largest render area: a pass without targets renders with it.
std::pair<u16, u16> MaxFramebuffer(const Instance& instance) {
    // The limits are queried once, with the instance of the first call. They are capped at 0xFFFF
    // because the render state's size is handled in 16 bits, and a larger limit would wrap in the
    // cast.
    static const std::pair<u16, u16> size = [&instance] {
        const vk::PhysicalDeviceLimits limits = instance.GetPhysicalDevice().getProperties().limits;
        return std::pair{static_cast<u16>(std::min<u32>(limits.maxFramebufferWidth, 0xFFFF)),
                         static_cast<u16>(std::min<u32>(limits.maxFramebufferHeight, 0xFFFF))};
    }();
    return size;
}

// The depth layout by stencil presence, stencil test and depth writes.
vk::ImageLayout DepthLayout(bool has_stencil, bool stencil_enable, bool depth_writes) {
    if (!has_stencil) {
        return depth_writes ? vk::ImageLayout::eDepthAttachmentOptimal
                            : vk::ImageLayout::eDepthReadOnlyOptimal;
    }
    if (!stencil_enable) {
        return depth_writes ? vk::ImageLayout::eDepthStencilAttachmentOptimal
                            : vk::ImageLayout::eDepthStencilReadOnlyOptimal;
    }
    // With the stencil test on, the stencil aspect stays writable even when depth is read-only,
    // hence the mixed layout here instead of the fully read-only one above.
    return depth_writes ? vk::ImageLayout::eDepthStencilAttachmentOptimal
                        : vk::ImageLayout::eDepthReadOnlyStencilAttachmentOptimal;
}

} // namespace

// The first level is the slot's own last lookup, the second the shared target_memo table. A
// first-level hit returns without writing desc, which relies on desc still being what the lookup
// recorded in last left there. Code that changes a slot's desc by another path must therefore
// invalidate its last entry too. Entries hold for one registry generation.
template <typename Builder>
ImageId Rasterizer::FindTargetMemoized(ImageDesc& desc, LastTarget& last,
                                       std::initializer_list<std::span<const u8>> parts,
                                       Builder&& build) {
    // The zero fill supplies the filler bytes that KeyHash reads after the last part. All parts
    // together must fit in these 256 bytes, as the copy below does not check.
    std::array<u8, 256> key{};
    u32 key_size = 0;
    for (const std::span<const u8> part : parts) {
        std::memcpy(key.data() + key_size, part.data(), part.size());
        key_size += static_cast<u32>(part.size());
    }
    const u64 generation = texture_cache.RegistryGeneration();
    const bool memo_on = !ZovToggle::Disabled(ZovToggle::TextureBindingMemo);
    const auto same = [&](const std::array<u8, 256>& other, u32 other_size, u64 other_gen) {
        return other_gen == generation && other_size == key_size &&
               std::memcmp(other.data(), key.data(), key_size) == 0;
    };
    if (memo_on && same(last.key, last.key_size, last.generation)) {
        texture_cache.MarkFound(last.image_id);
        return last.image_id;
    }
    const u64 h = KeyHash(key, key_size);
    // The mask works as a modulo only while the table size is a power of two. Each hash has
    // exactly one place, so two keys that share it simply overwrite each other.
    TargetMemo& entry = target_memo[((h >> 29) ^ h) & (target_memo.size() - 1)];
    if (memo_on && same(entry.key, entry.key_size, entry.generation)) {
        // Unlike a first-level hit, this one must restore desc, because the slot may have held
        // another target since. The entry is then copied to last so that the next draw with the
        // same target stops at the first level.
        desc = entry.desc;
        texture_cache.MarkFound(entry.image_id);
        last = {key, key_size, generation, entry.image_id};
        return entry.image_id;
    }
    build(desc);
    const ImageId id = texture_cache.FindImage(desc, false);
    // A lookup that changed the registry may have replaced images the key
    // named: nothing is remembered from it.
    if (texture_cache.RegistryGeneration() == generation) {
        entry = {key, key_size, generation, id, desc};
        last = {key, key_size, generation, id};
    } else {
        // By now build has overwritten desc, so it no longer belongs to the key stored in last.
        // Making the generation invalid prevents a first-level hit from pairing that old key with
        // the new desc.
        last.generation = kInvalidGeneration;
    }
    return id;
}

void Rasterizer::PrepareRenderState(const GraphicsPipeline* pipeline) {
    ZovSections::Scope section{ZovSections::PrepareRenderState};
    PrepareRenderTargets(pipeline->GetGraphicsKey());
    NoteRenderHooks(pipeline->GetGraphicsKey());
}

// This fills cb_descs and db_desc from the registers, and BeginRendering and MarkPass read them
// later, so it has to run first for each draw. Slots at or past the width of mrt_mask are not
// written and keep the image of an earlier draw, so readers have to bound their loops by that
// width.
void Rasterizer::PrepareRenderTargets(const GraphicsPipelineKey& key) {
    const AmdGpu::Regs& regs = Regs();
    if (regs.color_control.degamma_enable) {
        LOG_WARNING("Render.Vulkan", "Color buffers require gamma correction");
    }
    const bool skip_cb_binding = regs.color_control.mode == kModeDisable;
    for (u32 cb = 0; cb < BitWidth(key.mrt_mask); ++cb) {
        const AmdGpu::ColorBuffer& col_buf = regs.color_buffers[cb];
        const u32 target_mask = (regs.color_target_mask >> (cb * 4)) & 0xF;
        // Each target owns four bits of the write mask: for slot 2 a mask of 0x0F00 is shifted by
        // 8 and gives 0xF. A slot the shader skips, one with all channels masked off and one
        // without an address or format are all marked invalid, so that no image of an earlier draw
        // stays attached.
        if (skip_cb_binding || target_mask == 0 || col_buf.base_address == 0 ||
            col_buf.info.format == 0 || (key.mrt_mask & (1u << cb)) == 0) {
            cb_descs[cb].first = kInvalidImageId;
            continue;
        }
        const AmdGpu::CbDbExtent hint = CbExtent(cb);
        const ImageId id = FindTargetMemoized(
            cb_descs[cb].second, last_targets[cb], {Bytes(kColorTag), Bytes(col_buf), Bytes(hint)},
            [&](ImageDesc& desc) { desc = ImageDesc{col_buf, hint}; });
        bound_images.push_back(id);
        cb_descs[cb].first = id;
        texture_cache.GetImage(id).binding.is_target = 1;
    }

    const auto control = std::bit_cast<AmdGpu::DepthControl>(regs.depth_control);
    const AmdGpu::DepthBuffer& depth = regs.depth_buffer;
    // Either aspect is enough: a draw with just the stencil test on still gets the depth-stencil
    // image. Each input of the descriptor built below is also part of the key, since an input left
    // out would let the memo return a descriptor built from other register values. Slot 8 of
    // last_targets follows the eight colour slots.
    if ((control.depth_enable && depth.DepthValid()) ||
        (control.stencil_enable && depth.StencilValid())) {
        const VAddr htile_address = VAddr{regs.depth_htile_data_base} << 8;
        const AmdGpu::CbDbExtent hint = DbExtent();
        const auto view = std::bit_cast<AmdGpu::DepthView>(regs.depth_view);
        const ImageId id = FindTargetMemoized(
            db_desc.second, last_targets[8],
            {Bytes(kDepthTag), Bytes(depth), Bytes(view), Bytes(control), Bytes(htile_address),
             Bytes(hint)},
            [&](ImageDesc& desc) {
                desc = ImageDesc{depth, view, control, htile_address, hint, false};
            });
        bound_images.push_back(id);
        db_desc.first = id;
        texture_cache.GetImage(id).binding.is_target = 1;
    } else {
        db_desc.first = kInvalidImageId;
    }
    gbuffer_draw = false;
}

// The signature gathers what a memoised render state depends on. It is taken after
// BeginRenderingFull has run, so it sees the image ids, scene_started and registry generation as
// that call left them. A new input of the full path needs a field here and a matching comparison
// in BeginMemoMatches, or stale states would be reused.
Rasterizer::BeginSignature Rasterizer::MakeBeginSignature(const GraphicsPipelineKey& key) const {
    BeginSignature signature{};
    for (u32 cb = 0; cb < BitWidth(key.mrt_mask); ++cb) {
        signature.ids[cb] = cb_descs[cb].first;
        if (cb_descs[cb].first != kInvalidImageId) {
            signature.views[cb] = cb_descs[cb].second.view_info;
        }
        signature.color_samples[cb] = key.color_samples[cb];
    }
    signature.ids[8] = db_desc.first;
    if (db_desc.first != kInvalidImageId) {
        signature.views[8] = db_desc.second.view_info;
    }
    const AmdGpu::Regs& regs = Regs();
    signature.mrt_mask = key.mrt_mask;
    signature.num_samples = key.num_samples;
    signature.motion = key.motion_vectors != 0;
    signature.scene_started = scene_started;
    signature.raster_scaling = upscaler->RasterScaling();
    signature.upscaler_flags = upscaler->RedirectState() & 0xFF;
    signature.ui_color = upscaler->ui_color;
    signature.ui_depth = upscaler->ui_depth;
    signature.generation = texture_cache.RegistryGeneration();
    signature.depth_control = regs.depth_control;
    signature.depth_valid = regs.depth_buffer.DepthValid();
    signature.stencil_valid = regs.depth_buffer.StencilValid();
    return signature;
}

// MakeBeginSignature(key) == begin_memo.signature, without building the
// signature: the fields are compared where they are, the likeliest to differ
// first. Slots past the targets' width were left empty under the same mask.
bool Rasterizer::BeginMemoMatches(const GraphicsPipelineKey& key) const {
    const BeginSignature& memo = begin_memo.signature;
    // The current value is converted to the stored field's type before comparing. Where the field
    // is narrower than its source, both sides are then cut the same way, just as the assignment in
    // MakeBeginSignature cut it.
    const auto same = [](const auto& stored, const auto& now) {
        return stored == static_cast<std::remove_cvref_t<decltype(stored)>>(now);
    };
    const AmdGpu::Regs& regs = Regs();
    if (!same(memo.mrt_mask, key.mrt_mask) ||
        !same(memo.generation, texture_cache.RegistryGeneration()) ||
        !same(memo.depth_control, regs.depth_control) ||
        !same(memo.num_samples, key.num_samples) ||
        !same(memo.motion, key.motion_vectors != 0) ||
        !same(memo.scene_started, scene_started) ||
        !same(memo.raster_scaling, upscaler->RasterScaling()) ||
        !same(memo.upscaler_flags, upscaler->RedirectState() & 0xFF) ||
        !same(memo.ui_color, upscaler->ui_color) || !same(memo.ui_depth, upscaler->ui_depth) ||
        !same(memo.depth_valid, regs.depth_buffer.DepthValid()) ||
        !same(memo.stencil_valid, regs.depth_buffer.StencilValid())) {
        return false;
    }
    for (u32 cb = 0; cb < BitWidth(key.mrt_mask); ++cb) {
        const auto& [id, desc] = cb_descs[cb];
        // The view is compared for bound slots alone: an invalid slot keeps an old descriptor,
        // which the signature did not record, and comparing it would cause needless misses.
        if (memo.ids[cb] != id || !same(memo.color_samples[cb], key.color_samples[cb]) ||
            (id != kInvalidImageId && !(memo.views[cb] == desc.view_info))) {
            return false;
        }
    }
    return memo.ids[8] == db_desc.first &&
           (db_desc.first == kInvalidImageId || memo.views[8] == db_desc.second.view_info);
}

RenderState Rasterizer::BeginRendering(const GraphicsPipeline* pipeline) {
    const Shader::Info* vs = pipeline->HasStage(Shader::SwStage::Vertex)
                                 ? &pipeline->GetStage(Shader::SwStage::Vertex)
                                 : nullptr;
    const Shader::Info* ps = pipeline->HasStage(Shader::SwStage::Fragment)
                                 ? &pipeline->GetStage(Shader::SwStage::Fragment)
                                 : nullptr;
    // A stage the pipeline lacks passes a hash of 0. The hashes end up in the scene-debug text and
    // do not influence the render state.
    return BeginRenderingFor(pipeline->GetGraphicsKey(), vs != nullptr ? vs->pgm_hash : 0,
                             ps != nullptr ? ps->pgm_hash : 0);
}

// A hit returns the stored state and skips the image updates, layout transitions and fast-clear
// lookups of BeginRenderingFull. That is why the stored state is usable only while the scheduler
// still renders with it, and why draws that ask for a clear go the full way.
RenderState Rasterizer::BeginRenderingFor(const GraphicsPipelineKey& key, u64 vs_hash,
                                          u64 ps_hash) {
    ZovSections::Scope section{ZovSections::BeginRendering};
    // The list describes the latest call alone, so KeepClearsPending can give back the clears of
    // this pass but not those of an earlier one.
    taken_clears.clear();
    // A capture sees every pass begin.
    const bool memo_on =
        !ZovToggle::Disabled(ZovToggle::RenderStateMemo) && !FrameCapture::Active();
    // The report comes when the counted calls reach kMemoReportCalls - 1, and ReportMemoStats then
    // sets both counters to zero. Calls made with the memo off count as neither hit nor miss.
    if (ZovStats::enabled && (begin_memo_hits + begin_memo_misses) % kMemoReportCalls ==
                                 kMemoReportCalls - 1) {
        ReportMemoStats();
    }
    const AmdGpu::Regs& regs = Regs();
    if (memo_on) {
        // Bits 0 and 1 are the depth and stencil clear requests that BeginRenderingFull reads one
        // by one.
        const bool clear_requested = (regs.depth_render_control & 3) != 0;
        bool usable = begin_memo.valid && scheduler.IsRenderingWith(begin_memo.state) &&
                      !clear_requested && BeginMemoMatches(key);
        const BeginSignature& memo = begin_memo.signature;
        // The binding flags can change from draw to draw without changing the signature. A target
        // that is also bound by this draw may need a feedback layout, and one marked for rebinding
        // needs a new lookup; both are decided in the full path.
        for (u32 slot = 0; usable && slot < memo.ids.size(); ++slot) {
            if (memo.ids[slot] != kInvalidImageId) {
                const VideoCore::Image& image = texture_cache.GetImage(memo.ids[slot]);
                usable = !image.binding.is_bound && !image.binding.needs_rebind;
            }
        }
        if (usable) {
            ++begin_memo_hits;
            // The full path also leaves results in members, so a hit has to put those back, or the
            // draw would use the scale and offset of whatever pass ran before. The feedback flag
            // is simply false because a state with a feedback loop is not stored.
            attachment_feedback_loop = false;
            push_data.scene_size = begin_memo.scene_size;
            target_offset = begin_memo.target_offset;
            target_scale = begin_memo.target_scale;
            return begin_memo.state;
        }
        ++begin_memo_misses;
    }
    // The old memo is dropped first, so that a pass which may not be stored below leaves no valid
    // memo behind.
    begin_memo.valid = false;
    const RenderState state = BeginRenderingFull(key, vs_hash, ps_hash);
    bool clears = state.depth_stencil_attachment.depth_clear ||
                  state.depth_stencil_attachment.stencil_clear;
    for (u32 cb = 0; cb < state.num_color_attachments; ++cb) {
        clears = clears || state.color_attachments[cb].is_clear != 0;
    }
    // A state with a clear in it must not be handed out again, since the clear belongs to one
    // pass. A feedback loop depends on what this draw samples, so it is worked out anew each time.
    if (memo_on && !attachment_feedback_loop && !clears) {
        // The values follow the order of the memo's fields, with the scale before the offset. Both
        // are pairs of floats, so a swap could compile without complaint.
        begin_memo = {true,  MakeBeginSignature(key), state, push_data.scene_size,
                      target_scale, target_offset};
    }
    return state;
}

// This undoes the TouchMeta(..., false) calls of the latest BeginRenderingFor by marking the same
// slices as cleared again. It has to run before the next BeginRenderingFor, which empties the
// list. A second call in a row does nothing.
void Rasterizer::KeepClearsPending() {
    for (const auto& [address, slice] : taken_clears) {
        texture_cache.TouchMeta(address, slice, true);
    }
    taken_clears.clear();
}

// The numbers cover the time since the last report, because the counters are reset after printing.
// The texture set counters follow the same rhythm although they are counted elsewhere.
void Rasterizer::ReportMemoStats() {
    std::printf("Render state memo: %llu hits, %llu misses; texture sets: %llu hits, %llu misses\n",
                static_cast<unsigned long long>(begin_memo_hits),
                static_cast<unsigned long long>(begin_memo_misses),
                static_cast<unsigned long long>(texture_set_hits),
                static_cast<unsigned long long>(texture_set_misses));
    std::printf("  texture set misses: other key %llu, generation %llu, image check %llu, other "
                "%llu\n",
                static_cast<unsigned long long>(texture_set_why[0]),
                static_cast<unsigned long long>(texture_set_why[1]),
                static_cast<unsigned long long>(texture_set_why[2]),
                static_cast<unsigned long long>(texture_set_why[3]));
    std::printf("  scene proxies sampled directly: %llu bindings\n",
                static_cast<unsigned long long>(proxy_samples));
    std::fflush(stdout);
    begin_memo_hits = 0;
    begin_memo_misses = 0;
    texture_set_hits = 0;
    texture_set_misses = 0;
    texture_set_why = {};
    proxy_samples = 0;
}

// The path first decides whether the pass renders into the reduced proxies, then collects the
// colour and depth attachments while shrinking the render area to the smallest of them. Afterwards
// a redirect by the upscaler or the reduced size may replace that area. Frame capture and motion
// attachment come last. Besides the returned state it sets target_scale, target_offset,
// push_data.scene_size, attachment_feedback_loop and taken_clears, and the memo in
// BeginRenderingFor must account for each of them.
RenderState Rasterizer::BeginRenderingFull(const GraphicsPipelineKey& key, u64 vs_hash,
                                           u64 ps_hash) {
    const AmdGpu::Regs& regs = Regs();
    attachment_feedback_loop = false;

    // A G-buffer pass over an eligible 1920x1080 depth starts the scene.
    if (std::popcount(key.mrt_mask & 0x7F) >= 5 && db_desc.first != kInvalidImageId &&
        scene_targets->EligibleScene(texture_cache.GetImage(db_desc.first))) {
        // Only the low seven slots count: mask 0x1F has five targets and qualifies, while 0x8F has
        // four in that range and does not. The flag is a member and this function does not clear
        // it, so the passes that follow count as scene passes too.
        scene_started = true;
    }
    std::optional<std::pair<u32, u32>> pass_size;
    bool reduced = scene_started && upscaler->RasterScaling() && key.num_samples == 1;
    // The frame the scene-debug trigger marked tells why each scene pass is
    // reduced or not.
    const bool debug_pass = scene_started && scene_debug_frame;
    std::string why;
    if (debug_pass) {
        why = fmt::format("pass vs {:08x} ps {:08x} mrt {:#x} samples {} raster_scaling {}:",
                          vs_hash, key.mrt_mask != 0 ? ps_hash : 0, key.mrt_mask,
                          key.num_samples, upscaler->RasterScaling());
    }
    if (reduced || debug_pass) {
        // SceneReducible stands on the left so that it also runs, and fills in the debug text,
        // when reduced is already false. The second operand keeps debugging from turning a pass
        // reduced.
        reduced = SceneReducible(key, pass_size, debug_pass ? &why : nullptr) && reduced;
    }
    if (debug_pass) {
        std::printf("Scene pass: reduced %d %s\n", reduced ? 1 : 0, why.c_str());
        std::fflush(stdout);
    }
    const SceneResolution::Size scene_size = scene_targets->Size();
    // Zero tells that the pass is not reduced.
    push_data.scene_size = reduced ? SceneResolution::Pack(scene_size) : 0;
    if (ZovStats::enabled) {
        ZovStats::reduced_draws.fetch_add(reduced ? 1 : 0, std::memory_order_relaxed);
        ZovStats::scene_draws.fetch_add(scene_started ? 1 : 0, std::memory_order_relaxed);
    }

    RenderState state{};
    // The size starts at the maximum and each attachment lowers it with std::min, so a pass
    // without attachments keeps the device's limit. The layer count starts at 0xFFFF for the same
    // reason, but is set to 1 further down if nothing lowered it.
    std::tie(state.width, state.height) = MaxFramebuffer(instance);
    state.num_layers = 0xFFFF;
    state.num_color_attachments = static_cast<u16>(BitWidth(key.mrt_mask));
    std::pair<u32, u32> guest_extent{1, 1};
    bool color_redirected = false;
    bool depth_redirected = false;
    RenderAttachment saved_color{};
    TemporalUpscaler::Target redirect{};

    for (u32 cb = 0; cb < state.num_color_attachments; ++cb) {
        auto& [id, desc] = cb_descs[cb];
        if (id == kInvalidImageId) {
            continue;
        }
        VideoCore::Image* image = &texture_cache.GetImage(id);
        // The slot's memo still names the old image, so it is invalidated before the new lookup.
        // Since id is a reference into cb_descs, the new image also reaches the signature and
        // MarkPass. The image pointer must be fetched again, as it refers to the old one.
        if (image->binding.needs_rebind) {
            last_targets[cb].generation = kInvalidGeneration;
            id = texture_cache.FindImage(desc, false);
            bound_images.push_back(id);
            image = &texture_cache.GetImage(id);
        }
        texture_cache.UpdateImage(id);
        runtime.SetBackingSamples(image, key.color_samples[cb], true);
        const VideoCore::ImageView& view = texture_cache.FindRenderTarget(id, desc);
        const u32 slice = view.info.range.base.layer;
        const u32 mip = view.info.range.base.level;
        const AmdGpu::ColorBuffer& col_buf = regs.color_buffers[cb];
        // A fast clear the cache recorded clears the first pass over the
        // slice and no later one.
        const bool is_clear = texture_cache.IsMetaCleared(col_buf.CmaskAddress(), slice);
        // This uses up the recorded clear, so it must come after the query above. The slice is
        // noted in taken_clears so that KeepClearsPending can restore it.
        texture_cache.TouchMeta(col_buf.CmaskAddress(), slice, false);
        if (is_clear) {
            taken_clears.emplace_back(col_buf.CmaskAddress(), slice);
        }
        constexpr auto Stage = vk::PipelineStageFlagBits2::eColorAttachmentOutput;
        constexpr auto Access = vk::AccessFlagBits2::eColorAttachmentRead |
                                vk::AccessFlagBits2::eColorAttachmentWrite;
        if (reduced) {
            // The proxy is the attachment; the guest image is not touched.
        } else if (image->binding.is_bound) {
            // Sampled by the same draw. A target also bound as storage keeps
            // GENERAL for both uses.
            if (image->binding.force_general) {
                WarnStorageTarget(*image);
            }
            runtime.FlushBarriers();
            const vk::ImageLayout layout =
                instance.IsAttachmentFeedbackLoopLayoutSupported() && !image->binding.force_general
                    ? vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT
                    : vk::ImageLayout::eGeneral;
            // No range is given here, unlike in the branch below, which limits the transition to
            // the view's range. Setting the feedback flag also keeps BeginRenderingFor from
            // memoising this state.
            needs_barrier |= runtime.Transit(image, layout, Stage, Access);
            attachment_feedback_loop = true;
        } else {
            needs_barrier |=
                runtime.Transit(image, vk::ImageLayout::eColorAttachmentOptimal, Stage, Access,
                                view.info.range);
        }
        // The size is that of the attached level: 1920 wide at level 2 gives 480. The lower bound
        // of 1 covers small levels, where the shift would reach 0.
        state.width = std::min<u16>(state.width, std::max<u32>(1, image->info.size.width >> mip));
        state.height =
            std::min<u16>(state.height, std::max<u32>(1, image->info.size.height >> mip));
        state.num_layers = std::min<u16>(state.num_layers, view.info.range.extent.layers);
        RenderAttachment& attachment = state.color_attachments[cb];
        attachment.image_view = *view.image_view;
        // The layout is read back from the image's tracked state, so this has to follow the
        // transitions above.
        attachment.image_layout = image->backing->state.layout;
        if (is_clear) {
            const vk::ClearColorValue clear = LiverpoolToVK::ColorBufferClearValue(col_buf);
            std::memcpy(attachment.clear_value.data(), &clear, sizeof(attachment.clear_value));
        }
        attachment.is_clear = is_clear ? 1 : 0;
        if (reduced) {
            const SceneTargets::Target proxy = scene_targets->Attachment(id, desc.view_info);
            attachment.image_view = proxy.view;
            attachment.image_layout = proxy.layout;
        }
        image->usage.render_target = 1;
        // Colour redirection applies to slot 0 alone. The attachment is saved first because
        // ComposeRedirectedPass may have to put the original view and layout back once the depth
        // target is known.
        if (cb == 0 && upscaler->enabled && upscaler->RedirectColor(id, desc.view_info, redirect)) {
            saved_color = attachment;
            attachment.image_view = redirect.view;
            attachment.image_layout = redirect.layout;
            guest_extent = {image->info.size.width, image->info.size.height};
            color_redirected = true;
        }
    }

    if (db_desc.first != kInvalidImageId) {
        const auto& [id, desc] = db_desc;
        const VAddr htile_address = VAddr{regs.depth_htile_data_base} << 8;
        const VideoCore::ImageView& view = texture_cache.FindDepthTarget(id, desc);
        VideoCore::Image& image = texture_cache.GetImage(id);
        const u32 slice = view.info.range.base.layer;
        const auto control = std::bit_cast<AmdGpu::DepthControl>(regs.depth_control);
        const bool register_clear = (regs.depth_render_control & 1) != 0;
        const bool meta_clear = texture_cache.IsMetaCleared(htile_address, slice);
        // The register clear takes effect only with the depth test and depth writes both enabled,
        // while a clear recorded for the depth metadata applies regardless. The stencil clear
        // further down looks at its register bit alone.
        const bool is_depth_clear =
            (register_clear && control.depth_enable && control.depth_write_enable) || meta_clear;
        texture_cache.TouchMeta(htile_address, slice, false);
        if (meta_clear) {
            taken_clears.emplace_back(htile_address, slice);
        }
        const bool is_stencil_clear = (regs.depth_render_control & 2) != 0;
        // The depth path has no second lookup as the colour path does, so a depth image that needs
        // rebinding must not get this far.
        ASSERT(desc.view_info.range.extent.levels == 1 && !image.binding.needs_rebind);
        const bool has_stencil = static_cast<bool>(image.aspect_mask &
                                                   vk::ImageAspectFlagBits::eStencil);
        // The view's is_storage flag is what serves as the depth-write flag here.
        const vk::ImageLayout layout =
            DepthLayout(has_stencil, control.stencil_enable, desc.view_info.is_storage);
        if (!reduced) {
            needs_barrier |= runtime.Transit(
                &image, layout,
                vk::PipelineStageFlagBits2::eEarlyFragmentTests |
                    vk::PipelineStageFlagBits2::eLateFragmentTests,
                vk::AccessFlagBits2::eDepthStencilAttachmentRead |
                    vk::AccessFlagBits2::eDepthStencilAttachmentWrite,
                desc.view_info.range);
        }
        state.width = std::min<u16>(state.width, image.info.size.width);
        state.height = std::min<u16>(state.height, image.info.size.height);
        state.num_layers = std::min<u16>(state.num_layers, view.info.range.extent.layers);
        RenderAttachment& attachment = state.depth_stencil_attachment;
        attachment.image_view = *view.image_view;
        attachment.image_layout = image.backing->state.layout;
        // Element 0 of the clear value holds the raw bits of the depth value and element 1 the
        // stencil value. An aspect that is not valid in the registers keeps its zeroed fields,
        // even when the image has it.
        if (regs.depth_buffer.DepthValid()) {
            attachment.clear_value[0] = is_depth_clear ? std::bit_cast<u32>(regs.depth_clear) : 0;
            attachment.has_depth = true;
            attachment.depth_clear = is_depth_clear;
        }
        if (regs.depth_buffer.StencilValid()) {
            attachment.clear_value[1] = is_stencil_clear ? regs.stencil_clear : 0;
            attachment.has_stencil = true;
            attachment.stencil_clear = is_stencil_clear;
        }
        if (reduced) {
            const SceneTargets::Target proxy = scene_targets->Attachment(id, desc.view_info);
            attachment.image_view = proxy.view;
            attachment.image_layout = proxy.layout;
        }
        image.usage.depth_target = 1;
        // The colour slot and the depth use the same redirect variable. When both are redirected,
        // the size and native_ui passed on below are the ones it holds after this call.
        if (upscaler->enabled && upscaler->RedirectDepth(id, redirect)) {
            attachment.image_view = redirect.view;
            attachment.image_layout = redirect.layout;
            guest_extent = {image.info.size.width, image.info.size.height};
            depth_redirected = true;
        }
    }

    // Both are members that still hold the values of the previous pass, so they go back to
    // identity before a redirect or a reduced pass sets them.
    target_offset = {0.0f, 0.0f};
    target_scale = {1.0f, 1.0f};
    if (color_redirected || depth_redirected) {
        ComposeRedirectedPass(state, saved_color, guest_extent, color_redirected,
                              depth_redirected, redirect.width, redirect.height,
                              redirect.native_ui);
    }
    if (state.num_layers == 0xFFFF) {
        state.num_layers = 1;
    }
    // This comes after the attachments and the redirect so that the proxies' size replaces the
    // guest size found above. A pass without targets has no pass_size and takes the full scene
    // size.
    if (reduced) {
        const auto [width, height] =
            pass_size.value_or(std::pair{scene_size.width, scene_size.height});
        state.width = static_cast<u16>(width);
        state.height = static_cast<u16>(height);
        // The scale comes from the whole scene size, not from the size of this pass. With a
        // 1280x720 scene it is 2/3 on both axes, and a pass over level 1 uses the same factor: the
        // guest's 960x540 viewport becomes 640x360, which is the size of that level in the proxy.
        target_scale = {static_cast<float>(scene_size.width) / 1920.0f,
                        static_cast<float>(scene_size.height) / 1080.0f};
    }
    if (FrameCapture::Active()) {
        std::array<const VideoCore::ImageInfo*, 8> colors{};
        for (u32 cb = 0; cb < state.num_color_attachments; ++cb) {
            if (cb_descs[cb].first != kInvalidImageId) {
                colors[cb] = &texture_cache.GetImage(cb_descs[cb].first).info;
            }
        }
        const VideoCore::ImageInfo* depth = db_desc.first != kInvalidImageId
                                                ? &texture_cache.GetImage(db_desc.first).info
                                                : nullptr;
        FrameCapture::BeginPass(colors.data(), state.num_color_attachments, depth);
    }
    // The motion target is attached last because it needs the final width and height of the pass.
    if (key.motion_vectors != 0) {
        object_motion->Attach(state, state.width, state.height);
    }
    return state;
}

// A pass is reducible when each of its targets is eligible and their proxies all have one size,
// which is returned in pass_size. The loops do not stop at the first failure, so that the debug
// text lists all the targets. Without any target the result is true and pass_size stays empty.
bool Rasterizer::SceneReducible(const GraphicsPipelineKey& key,
                                std::optional<std::pair<u32, u32>>& pass_size, std::string* why) {
    // With the toggle disabled all eight slots are examined, including those past the mask's width
    // that may still hold images of earlier draws; one of those can then make the pass
    // irreducible.
    const u32 slots =
        ZovToggle::Disabled(ZovToggle::SceneAttachmentsOnly) ? 8 : BitWidth(key.mrt_mask);
    bool reducible = true;
    // The first target that gets here sets the size and later ones must equal it. The call stands
    // last in the conditions below, so a target that fails an earlier test does not set the size.
    const auto same_size = [&pass_size](SceneResolution::Size size) {
        const std::pair<u32, u32> extent{size.width, size.height};
        if (!pass_size) {
            pass_size = extent;
        }
        return *pass_size == extent;
    };
    for (u32 cb = 0; cb < slots; ++cb) {
        const auto& [id, desc] = cb_descs[cb];
        if (id == kInvalidImageId) {
            continue;
        }
        const VideoCore::Image& image = texture_cache.GetImage(id);
        const bool eligible = scene_targets->Eligible(image);
        const u32 level = desc.view_info.range.base.level;
        const u32 layer = desc.view_info.range.base.layer;
        if (!eligible || image.binding.is_bound || image.binding.needs_rebind || layer != 0 ||
            !same_size(scene_targets->ProxySize(image, level))) {
            reducible = false;
        }
        if (why != nullptr) {
            *why += fmt::format(" [{} {}x{} eligible {} bound {} rebind {} level {} layer {}]",
                                vk::to_string(image.info.pixel_format), image.info.size.width,
                                image.info.size.height, eligible, u32{image.binding.is_bound},
                                u32{image.binding.needs_rebind}, level, layer);
        }
    }
    if (db_desc.first != kInvalidImageId) {
        const VideoCore::Image& depth = texture_cache.GetImage(db_desc.first);
        const bool eligible = scene_targets->Eligible(depth);
        if (!eligible || !same_size(scene_targets->ProxySize(depth, 0))) {
            reducible = false;
        }
        if (why != nullptr) {
            *why += fmt::format(" depth [{} {}x{} eligible {}]",
                                vk::to_string(depth.info.pixel_format), depth.info.size.width,
                                depth.info.size.height, eligible);
        }
    }
    return reducible;
}

// Redirection is all or nothing: attachments of one pass must not mix upscaler images with guest
// images. Either the pass takes the redirected size and a scale that maps guest coordinates onto
// it, or the guest views are put back and the size, scale and offset stay as they were.
void Rasterizer::ComposeRedirectedPass(RenderState& state, const RenderAttachment& saved_color,
                                       std::pair<u32, u32> guest_extent, bool color_redirected,
                                       bool depth_redirected, u32 redirect_width,
                                       u32 redirect_height, bool native_ui) {
    u32 color_targets = 0;
    for (u32 cb = 0; cb < state.num_color_attachments; ++cb) {
        color_targets += state.color_attachments[cb].image_view ? 1 : 0;
    }
    const bool has_depth = db_desc.first != kInvalidImageId;
    // More than one colour target can't work because only slot 0 is ever redirected. The other two
    // conditions catch a pass with colour and depth where just one of them was redirected.
    if ((color_targets != 0 && !color_redirected) || color_targets > 1 ||
        (has_depth && !depth_redirected)) {
        static u32 warned = 0;
        if (warned < kMaxRedirectWarnings) {
            ++warned;
            const auto describe = [this](VideoCore::ImageId id) {
                if (id == kInvalidImageId) {
                    return std::string{"--"};
                }
                const VideoCore::Image& image = texture_cache.GetImage(id);
                return fmt::format("{:#x} {}x{} {}", image.info.guest_address,
                                   image.info.size.width, image.info.size.height,
                                   vk::to_string(image.info.pixel_format));
            };
            std::printf("Upscaler: pass not redirected (color %s: %s, depth %s: %s, %u targets)\n",
                        color_redirected ? "yes" : "no", describe(cb_descs[0].first).c_str(),
                        depth_redirected ? "yes" : "no", describe(db_desc.first).c_str(),
                        u32{state.num_color_attachments});
            std::fflush(stdout);
        }
        // Only the view and layout are restored, as the redirect changed nothing else; the clear
        // settings of the attachment remain valid.
        if (color_redirected) {
            state.color_attachments[0].image_view = saved_color.image_view;
            state.color_attachments[0].image_layout = saved_color.image_layout;
        }
        if (depth_redirected) {
            const auto& [id, desc] = db_desc;
            state.depth_stencil_attachment.image_view =
                *texture_cache.FindDepthTarget(id, desc).image_view;
            state.depth_stencil_attachment.image_layout =
                texture_cache.GetImage(id).backing->state.layout;
        }
        return;
    }
    state.width = static_cast<u16>(redirect_width);
    state.height = static_cast<u16>(redirect_height);
    const float w = static_cast<float>(redirect_width);
    const float h = static_cast<float>(redirect_height);
    // Two scales are prepared. For a 3840x2160 redirect, to_guest is 3 on both axes when the guest
    // image is 1280x720, while to_native is 2 because it assumes coordinates laid out for
    // 1920x1080.
    const std::array<float, 2> to_guest{w / static_cast<float>(guest_extent.first),
                                        h / static_cast<float>(guest_extent.second)};
    const std::array<float, 2> to_native{w / 1920.0f, h / 1080.0f};
    const AmdGpu::Regs& regs = Regs();
    const AmdGpu::ViewportBounds& viewport = regs.viewports[0];
    // A viewport scale is half the extent, so 960 means 1920 pixels wide. The absolute value
    // accepts a flipped axis, such as a Y scale of -540, and the tolerance of half a pixel absorbs
    // rounding.
    const bool native_viewport =
        std::abs(2.0f * std::abs(viewport.xscale) - 1920.0f) <= 0.5f &&
        std::abs(2.0f * std::abs(viewport.yscale) - 1080.0f) <= 0.5f;
    const bool screen_space = (regs.clipper_control & kClipDisable) != 0 ||
                              regs.primitive_type == static_cast<u32>(AmdGpu::PrimitiveType::RectList);
    bool fit = false;
    if (native_ui && native_viewport) {
        target_scale = to_native;
        fit = true;
    } else if (native_ui && screen_space && (regs.viewport_control & kXScaleEnable) == 0) {
        // Screen-space draws with both viewport scales off supply positions in pixels, which are
        // taken as 1920x1080 UI coordinates. If just the X scale is off, the pass falls back to
        // the guest image's scale.
        fit = (regs.viewport_control & kYScaleEnable) == 0;
        target_scale = fit ? to_native : to_guest;
    } else {
        target_scale = to_guest;
    }
    // The 16:9 UI keeps its shape, centred.
    if (fit && ZovSettings::Get().widescreen.load()) {
        // The smaller factor fits the UI on both axes and the offset splits the rest. At 3440x1440
        // the factors are 1.79 and 1.33, so the UI is scaled by 1.33 to 2560x1440 and starts 440
        // pixels from the left and 0 from the top.
        const float s = std::min(w / 1920.0f, h / 1080.0f);
        target_scale = {s, s};
        target_offset = {(w - 1920.0f * s) / 2.0f, (h - 1080.0f * s) / 2.0f};
    }
}

// A timestamp is written when the scheduler would begin a new pass for this state, so the call
// belongs before rendering begins; draws that continue the current pass add none.
void Rasterizer::MarkPass(const GraphicsPipeline* pipeline, const RenderState& state) {
    GpuProfiler* profiler = GpuProfiler::Get();
    if (profiler == nullptr || !profiler->Records(&scheduler) ||
        !scheduler.WillBeginRendering(state)) {
        return;
    }
    const GraphicsPipelineKey& key = pipeline->GetGraphicsKey();
    const u64 vs_hash = pipeline->HasStage(Shader::SwStage::Vertex)
                            ? pipeline->GetStage(Shader::SwStage::Vertex).pgm_hash
                            : 0;
    const u64 ps_hash = pipeline->HasStage(Shader::SwStage::Fragment)
                            ? pipeline->GetStage(Shader::SwStage::Fragment).pgm_hash
                            : 0;
    // Slots past the shader's outputs (the motion target's) hold no image
    // of this pass.
    const auto slot_image = [&](u32 cb) -> const VideoCore::Image* {
        // The slot is read before its width is checked, so callers must keep cb within the array.
        // The loops below do so by capping the count at 8.
        const ImageId id = cb_descs[cb].first;
        return cb < BitWidth(key.mrt_mask) && id != kInvalidImageId ? &texture_cache.GetImage(id)
                                                                    : nullptr;
    };
    const VideoCore::Image* depth =
        db_desc.first != kInvalidImageId ? &texture_cache.GetImage(db_desc.first) : nullptr;
    const u32 num_colors = std::min<u32>(state.num_color_attachments, 8);
    // Four words describe the size, shaders and depth, and up to eight the colour formats, so the
    // last two stay zero. The zero fill matters because the whole array is hashed, unused slots
    // included.
    std::array<u64, 14> words{};
    words[0] = u64{state.width} | u64{state.height} << 32;
    words[1] = vs_hash;
    words[2] = ps_hash;
    words[3] = depth != nullptr ? static_cast<u64>(depth->info.pixel_format) : 0;
    for (u32 cb = 0; cb < num_colors; ++cb) {
        const VideoCore::Image* image = slot_image(cb);
        // Adding 1 keeps an empty slot, stored as 0, apart from an image whose format has the
        // value 0.
        words[4 + cb] = image != nullptr ? static_cast<u64>(image->info.pixel_format) + 1 : 0;
    }
    const u64 pass_key = XXH3_64bits(words.data(), sizeof(words));
    // The description is built once per key and stored, while the timestamp below carries just the
    // key. As the size is part of the key, the same shaders at another resolution count as a
    // separate pass.
    if (!profiler->described.contains(pass_key)) {
        std::string targets;
        for (u32 cb = 0; cb < num_colors; ++cb) {
            const VideoCore::Image* image = slot_image(cb);
            targets += image != nullptr ? vk::to_string(image->info.pixel_format) : "--";
            targets += ' ';
        }
        profiler->described.emplace(
            pass_key, fmt::format("pass {}x{} [{}] depth {} vs {:016x} ps {:016x}", state.width,
                                  state.height, targets,
                                  depth != nullptr ? vk::to_string(depth->info.pixel_format)
                                                   : std::string{"--"},
                                  vs_hash, ps_hash));
    }
    profiler->WriteTimestamp(pass_key);
}

// One warning per image, not per draw.
void Rasterizer::WarnStorageTarget(const VideoCore::Image& image) {
    // The set lives as long as the process and is keyed by the image's uid, not its address, so a
    // different image at the same address gets a warning of its own.
    static std::unordered_set<u64> warned;
    if (warned.insert(image.image_uid).second) {
        LOG_WARNING("Render.Vulkan",
                    "Image {:#x} is both a storage image and a render target of one draw; both "
                    "use the general layout",
                    image.info.guest_address);
    }
}

} // namespace Vulkan
