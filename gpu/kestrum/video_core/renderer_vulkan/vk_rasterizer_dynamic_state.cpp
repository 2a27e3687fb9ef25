// The dynamic state of a draw from its registers: viewports and scissors,
// depth and stencil, primitive restart and culling, line width and blending,
// recorded only where a value changed since the command buffer last saw it.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "common/logging/log.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "zov_sections.h"

namespace Vulkan {

namespace {

// Extracts count bits starting at first. The mask is built with a 32-bit shift, so count has to
// stay below 32. Bits(0x00050003, 16, 15) shifts down to 5 and keeps 5.
constexpr u32 Bits(u32 word, u32 first, u32 count) {
    return (word >> first) & ((1u << count) - 1);
}
constexpr bool Bit(u32 word, u32 bit) {
    return (word >> bit) & 1;
}

// Signed 16-bit corner, so the 15-bit scissor fields fit without going negative, while screen
// corners and offset corners may be negative.
struct Point {
    s16 x;
    s16 y;
};

// The screen scissor's corners are signed 16-bit fields.
Point ScreenCorner(u32 word) {
    // The casts keep the sign of each half: a low half of 0xFFFF gives x = -1, not 65535.
    return {static_cast<s16>(word & 0xFFFF), static_cast<s16>(word >> 16)};
}
// Window, generic and viewport scissors: 15-bit fields at bits 0 and 16.
Point Corner15(u32 word) {
    // Bits 15 and 31 are left out on purpose: they aren't part of a coordinate, and bit 31 of the
    // window scissor's top left is read separately as a flag that turns the window offset off.
    return {static_cast<s16>(Bits(word, 0, 15)), static_cast<s16>(Bits(word, 16, 15))};
}
// The sum of two s16 values is computed as int, then cut back to 16 bits, so 32767 + 1 comes out
// as -32768. It also gives std::max and std::min lists of a single type.
s16 Wrap(s32 value) {
    return static_cast<s16>(static_cast<u16>(value));
}

// Register words are compared bit for bit: a float that changes only its
// sign of zero counts as a change, a NaN that stays the same does not.
template <typename T>
bool SameBits(const T& kept, const T& now) {
    return std::memcmp(&kept, &now, sizeof(T)) == 0;
}

// Visits each input of the dynamic state as f(kept, now) while f returns true,
// the draw's own values first since they change most often: the one list
// that both the comparison and the keeping go through.
template <typename Inputs, typename F>
bool ForEachInput(Inputs& kept, const AmdGpu::Regs& regs, const std::array<u32, 8>& write_masks,
                  bool is_indexed, bool feedback_loop,
                  const std::array<float, 2>& draw_jitter,
                  const std::array<float, 2>& target_scale,
                  const std::array<float, 2>& target_offset, F&& f) {
    // The chain of && stops at the first f that returns false. Every register or member that the
    // Update functions below read has to be listed here: one left out could change without being
    // noticed, and the draw would go on with the old state.
    return f(kept.is_indexed, is_indexed) && f(kept.feedback_loop, feedback_loop) &&
           f(kept.write_masks, write_masks) && f(kept.draw_jitter, draw_jitter) &&
           f(kept.target_scale, target_scale) && f(kept.target_offset, target_offset) &&
           f(kept.primitive_type, regs.primitive_type) &&
           f(kept.depth_control, regs.depth_control) &&
           f(kept.polygon_control, regs.polygon_control) &&
           f(kept.clipper_control, regs.clipper_control) &&
           f(kept.viewport_control, regs.viewport_control) &&
           f(kept.mode_control, regs.mode_control) &&
           f(kept.depth_render_control, regs.depth_render_control) &&
           f(kept.depth_buffer, regs.depth_buffer) &&
           f(kept.depth_bounds_min, regs.depth_bounds_min) &&
           f(kept.depth_bounds_max, regs.depth_bounds_max) &&
           f(kept.poly_offset, regs.poly_offset) &&
           f(kept.stencil_control, regs.stencil_control) &&
           f(kept.stencil_ref_front, regs.stencil_ref_front) &&
           f(kept.stencil_ref_back, regs.stencil_ref_back) &&
           f(kept.enable_primitive_restart, regs.enable_primitive_restart) &&
           f(kept.primitive_restart_index, regs.primitive_restart_index) &&
           f(kept.line_control, regs.line_control) &&
           f(kept.blend_constants, regs.blend_constants) &&
           f(kept.screen_scissor, regs.screen_scissor) &&
           f(kept.window_offset, regs.window_offset) &&
           f(kept.window_scissor, regs.window_scissor) &&
           f(kept.generic_scissor, regs.generic_scissor) && f(kept.viewports, regs.viewports) &&
           f(kept.viewport_scissors, regs.viewport_scissors);
}

} // namespace

void Rasterizer::UpdateDynamicState(const GraphicsPipeline* pipeline, bool is_indexed) const {
    UpdateDynamicState(pipeline->GetGraphicsKey().write_masks, is_indexed);
}

// Recomputes the dynamic state when an input differs from the last kept set, then commits it. The
// commit runs for each draw, even when nothing was recomputed, because a new command buffer needs
// the values recorded again although the registers stayed the same.
void Rasterizer::UpdateDynamicState(const std::array<u32, 8>& write_masks,
                                    bool is_indexed) const {
    ZovSections::Scope section{ZovSections::UpdateDynamicState};
    DynamicState& state = scheduler.GetDynamicState();
    // Only this function sets the values; a new command buffer flags them all
    // for the commit below, which then records them again.
    if (!DynamicInputsKept(write_masks, is_indexed)) {
        // Cleared before the updates, which may set it again, and read by KeepDynamicInputs after
        // them. Moving either end of this order would make the flag describe another draw.
        dynamic_state_logged = false;
        UpdateViewportScissorState(state);
        UpdateDepthStencilState(state);
        UpdatePrimitiveState(state, is_indexed);
        UpdateRasterizationState(state);
        UpdateColorBlendingState(state, write_masks);
        KeepDynamicInputs(write_masks, is_indexed);
    }
    // The feedback loop command counts as supported only when the device has the feature and its
    // function pointer was loaded; the support flags are passed so that the commit knows which
    // commands the device can take. Each command it produces goes through the scheduler instead of
    // straight to a command buffer.
    state.CommitWith(instance.IsDepthBoundsSupported(), instance.IsDynamicColorWriteMaskSupported(),
                     instance.IsAttachmentFeedbackLoopLayoutSupported() &&
                         DynamicCommand::set_feedback_loop_fn != nullptr,
                     [this](auto&& command) { scheduler.Record(std::move(command)); });
}

// Until a set of inputs has been kept, this returns false without looking at the stored values, so
// the first draw computes everything.
bool Rasterizer::DynamicInputsKept(const std::array<u32, 8>& write_masks,
                                   bool is_indexed) const {
    return dynamic_inputs.kept &&
           ForEachInput(dynamic_inputs, Regs(), write_masks, is_indexed, attachment_feedback_loop,
                        draw_jitter, target_scale, target_offset,
                        [](const auto& kept, const auto& now) { return SameBits(kept, now); });
}

void Rasterizer::KeepDynamicInputs(const std::array<u32, 8>& write_masks,
                                   bool is_indexed) const {
    ForEachInput(dynamic_inputs, Regs(), write_masks, is_indexed, attachment_feedback_loop,
                 draw_jitter, target_scale, target_offset, [](auto& kept, const auto& now) {
                     // Returning true keeps the && chain in ForEachInput going; false would leave
                     // the remaining inputs uncopied.
                     kept = now;
                     return true;
                 });
    // A draw that logged an unsupported case isn't marked as kept, so the next draw runs the
    // updates again and repeats the message even with identical registers.
    dynamic_inputs.kept = !dynamic_state_logged;
}

void Rasterizer::UpdateViewportScissorState(DynamicState& state) const {
    const AmdGpu::Regs& regs = Regs();

    // The flag is inverted: a set bit 31 disables the window offset, and ox and oy then stay 0.
    const bool offset_enabled = !Bit(regs.window_scissor.top_left, 31);
    const s16 ox = offset_enabled ? static_cast<s16>(regs.window_offset & 0xFFFF) : 0;
    const s16 oy = offset_enabled ? static_cast<s16>(regs.window_offset >> 16) : 0;
    const Point screen_tl = ScreenCorner(regs.screen_scissor.top_left);
    const Point screen_br = ScreenCorner(regs.screen_scissor.bottom_right);
    const Point window_tl = Corner15(regs.window_scissor.top_left);
    const Point window_br = Corner15(regs.window_scissor.bottom_right);
    const Point generic_tl = Corner15(regs.generic_scissor.top_left);
    const Point generic_br = Corner15(regs.generic_scissor.bottom_right);
    // Intersects the three scissors by taking the largest top left and the smallest bottom right.
    // The window offset moves the window and generic scissors but not the screen one. With ox =
    // -20, a window scissor from 100 to 500 covers 80 to 480. An empty intersection leaves the
    // corners crossed, which the extent clamp below turns into zero.
    const Point combined_tl{
        std::max({screen_tl.x, Wrap(window_tl.x + ox), Wrap(generic_tl.x + ox)}),
        std::max({screen_tl.y, Wrap(window_tl.y + oy), Wrap(generic_tl.y + oy)})};
    const Point combined_br{
        std::min({screen_br.x, Wrap(window_br.x + ox), Wrap(generic_br.x + ox)}),
        std::min({screen_br.y, Wrap(window_br.y + oy), Wrap(generic_br.y + oy)})};

    if (Bit(regs.polygon_control, 16) && regs.window_offset != 0) {
        LOG_ERROR("Render.Vulkan",
                  "PA_SU_SC_MODE_CNTL.VTX_WINDOW_OFFSET_ENABLE support is not yet implemented.");
        dynamic_state_logged = true;
    }

    const u32 vte = regs.viewport_control;
    const bool zero_to_w = Bit(regs.clipper_control, 19);
    // Rectangle lists take the same full-size viewport as draws with clipping disabled.
    const bool clip_disabled =
        Bit(regs.clipper_control, 16) ||
        static_cast<AmdGpu::PrimitiveType>(regs.primitive_type) == AmdGpu::PrimitiveType::RectList;
    const bool unrestricted = instance.IsDepthRangeUnrestrictedSupported();
    const bool vport_scissor = Bit(regs.mode_control, 1);
    const auto [sx, sy] = target_scale;
    const auto [tx, ty] = target_offset;
    const auto [jx, jy] = draw_jitter;

    Viewports viewports;
    Scissors scissors;
    for (u32 i = 0; i < regs.viewports.size(); ++i) {
        const AmdGpu::ViewportBounds& vp = regs.viewports[i];
        // A zero X scale marks an unused viewport. Skipping it before either push keeps both lists
        // the same length, with each scissor beside its viewport.
        if (vp.xscale == 0.0f) {
            continue;
        }
        // Each offset and scale has its own enable bit in viewport_control; a disabled one falls
        // back to the neutral 0 or 1.
        const float zoffset = Bit(vte, 5) ? vp.zoffset : 0.0f;
        const float zscale = Bit(vte, 4) ? vp.zscale : 1.0f;
        float max_depth = zoffset + zscale;
        // The near end depends on the clip-space range. For 0 to w it is the offset alone; for -w
        // to w it lies one scale below. Offset 0.5 and scale 0.5 give 0 to 1 in the second case
        // and 0.5 to 1 in the first.
        float min_depth = zero_to_w ? zoffset : zoffset - zscale;
        // Vulkan wants viewport depths within 0 to 1 unless the unrestricted range extension is
        // enabled. Offset 0.5 with scale 0.75 gives -0.25 to 1.25, which becomes 0 to 1 here.
        if (!unrestricted) {
            min_depth = std::max(min_depth, 0.0f);
            max_depth = std::min(max_depth, 1.0f);
        }
        vk::Viewport viewport{};
        viewport.minDepth = min_depth;
        viewport.maxDepth = max_depth;
        // x and y stay 0, and the target scale, target offset and jitter don't apply. The size is
        // 16384 or the device limit, whichever is smaller.
        if (clip_disabled) {
            viewport.width = static_cast<float>(std::min(instance.GetMaxViewportWidth(), 16384u));
            viewport.height =
                static_cast<float>(std::min(instance.GetMaxViewportHeight(), 16384u));
        } else {
            const float xoffset = Bit(vte, 1) ? vp.xoffset : 0.0f;
            const float xscale = Bit(vte, 0) ? vp.xscale : 1.0f;
            const float yoffset = Bit(vte, 3) ? vp.yoffset : 0.0f;
            const float yscale = Bit(vte, 2) ? vp.yscale : 1.0f;
            // The registers hold a centre and a half extent. Offset 960 and scale 960 give x = 0
            // and width 1920, or width 960 when sx is 0.5. The target offset and jitter are added
            // after scaling, so they are in host pixels. A negative Y scale passes through: offset
            // 540 and scale -540 give y = 1080 and height -1080.
            viewport.x = (xoffset - xscale) * sx + tx + jx;
            viewport.y = (yoffset - yscale) * sy + ty + jy;
            viewport.width = 2.0f * xscale * sx;
            viewport.height = 2.0f * yscale * sy;
            // Vulkan takes no negative width (a negative height flips Y):
            // the same columns, not mirrored.
            if (viewport.width < 0.0f) {
                // x has to move before the width changes sign: x = 1920 with width -1920 becomes x
                // = 0 with width 1920.
                viewport.x += viewport.width;
                viewport.width = -viewport.width;
                static std::atomic<bool> warned{false};
                // The exchange lets one caller through for the whole run. Relaxed order is enough
                // because the flag guards no other data. This warning leaves dynamic_state_logged
                // alone, so the inputs can still be kept.
                if (!warned.exchange(true, std::memory_order_relaxed)) {
                    LOG_WARNING("Render.Vulkan",
                                "Viewport with a negative X scale drawn without its mirroring");
                }
            }
        }
        viewports.push_back(viewport);

        Point tl = combined_tl;
        Point br = combined_br;
        if (vport_scissor) {
            const Point vp_tl = Corner15(regs.viewport_scissors[i].top_left);
            const Point vp_br = Corner15(regs.viewport_scissors[i].bottom_right);
            tl = {std::max(tl.x, vp_tl.x), std::max(tl.y, vp_tl.y)};
            // The combined corner is raised to 0 before the minimum; the viewport's own corner
            // comes from 15-bit fields and can't be negative.
            br = {std::min(vp_br.x, std::max<s16>(br.x, 0)),
                  std::min(vp_br.y, std::max<s16>(br.y, 0))};
        }
        // Can be negative when the corners cross: a left of 300 and a right of 200 give -100, so
        // the right edge lands left of the left edge and the extent ends up 0.
        const s32 width = std::max<s32>(br.x, 0) - std::max<s32>(tl.x, 0);
        const s32 height = std::max<s32>(br.y, 0) - std::max<s32>(tl.y, 0);
        // Rounds edges, not sizes, so neighbouring scissors still meet after scaling: at scale
        // 1.5, 0 to 5 and 5 to 10 become 0 to 8 and 8 to 15. The offset is truncated separately
        // and added as whole pixels.
        const auto edge = [](double value, float scale, float offset) {
            return static_cast<s64>(std::round(value * scale)) + static_cast<s64>(std::trunc(offset));
        };
        // Both edges start from the clipped corner: the width is measured
        // from it, so a negative corner must not shorten the rectangle twice.
        const s32 x0 = std::max<s32>(tl.x, 0);
        const s32 y0 = std::max<s32>(tl.y, 0);
        // Vulkan forbids negative scissor offsets. Only the near edge is clamped, so a scissor
        // from -10 to 90 loses its first 10 pixels instead of being shifted.
        const s64 left = std::max<s64>(0, edge(x0, sx, tx));
        const s64 right = edge(static_cast<double>(x0) + width, sx, tx);
        const s64 top = std::max<s64>(0, edge(y0, sy, ty));
        const s64 bottom = edge(static_cast<double>(y0) + height, sy, ty);
        vk::Rect2D scissor{};
        scissor.offset = vk::Offset2D{static_cast<s32>(left), static_cast<s32>(top)};
        scissor.extent = vk::Extent2D{static_cast<u32>(std::max<s64>(0, right - left)),
                                      static_cast<u32>(std::max<s64>(0, bottom - top))};
        scissors.push_back(scissor);
    }
    // With no viewport in use, one placeholder pair keeps the lists from being empty. The viewport
    // covers -1 to 0 and the scissor 0 to 1 on both axes, so they don't overlap.
    if (viewports.empty()) {
        viewports.push_back(vk::Viewport{-1.0f, -1.0f, 1.0f, 1.0f, 0.0f, 1.0f});
        scissors.push_back(vk::Rect2D{{0, 0}, {1, 1}});
    }
    state.SetViewports(viewports);
    state.SetScissors(scissors);
}

void Rasterizer::UpdateDepthStencilState(DynamicState& state) const {
    const AmdGpu::Regs& regs = Regs();
    const u32 control = regs.depth_control;
    const auto compare = [](u32 func) {
        return LiverpoolToVK::CompareOp(static_cast<AmdGpu::CompareFunc>(func));
    };

    const bool depth_test = Bit(control, 1) && regs.depth_buffer.DepthValid();
    state.SetDepthTestEnabled(depth_test);
    // With the test off, write enable and compare op keep their earlier values; Vulkan ignores
    // both then, and depth isn't written.
    if (depth_test) {
        state.SetDepthWriteEnabled(Bit(control, 2) && !Bit(regs.depth_render_control, 0));
        state.SetDepthCompareOp(compare(Bits(control, 4, 3)));
    }

    const bool depth_bounds = Bit(control, 3);
    state.SetDepthBoundsTestEnabled(depth_bounds);
    if (depth_bounds) {
        state.SetDepthBounds(regs.depth_bounds_min, regs.depth_bounds_max);
    }

    const u32 polygon = regs.polygon_control;
    const bool bias_front = Bit(polygon, 11);
    // Any of the three enable bits turns bias on for the whole draw, as Vulkan has a single bias
    // for both faces. The front pair wins when bit 11 is set; otherwise the back pair is used.
    const bool depth_bias = bias_front || Bit(polygon, 12) || Bit(polygon, 13);
    state.SetDepthBiasEnabled(depth_bias);
    if (depth_bias) {
        // The words hold float bits, so they are reinterpreted rather than converted. Word 0 is
        // the clamp shared by both faces.
        const auto as_float = [&regs](u32 index) { return std::bit_cast<float>(regs.poly_offset[index]); };
        const float scale = bias_front ? as_float(1) : as_float(3);
        const float offset = bias_front ? as_float(2) : as_float(4);
        // The slope factor register is in sixteenths: 32.0 becomes a Vulkan slope factor of 2.0.
        state.SetDepthBias(offset, as_float(0), scale / 16.0f);
    }

    const bool stencil_test = Bit(control, 0) && regs.depth_buffer.StencilValid();
    state.SetStencilTestEnabled(stencil_test);
    // Operations, references and masks below stay as they were, since a disabled stencil test
    // doesn't read them.
    if (!stencil_test) {
        return;
    }
    const bool backface = Bit(control, 7);
    const u32 ops = regs.stencil_control;
    const auto stencil_op = [ops](u32 first) {
        return LiverpoolToVK::StencilOp(static_cast<AmdGpu::StencilFunc>(Bits(ops, first, 4)));
    };
    // Checks the three 4-bit operations of one face, starting at bit 0 for the front or bit 12 for
    // the back.
    const auto uses_replace = [ops](u32 first) {
        for (u32 field = first; field < first + 12; field += 4) {
            if (static_cast<AmdGpu::StencilFunc>(Bits(ops, field, 4)) ==
                AmdGpu::StencilFunc::ReplaceOp) {
                return true;
            }
        }
        return false;
    };
    const u32 front_func = Bits(control, 8, 3);
    const u32 back_func = Bits(control, 20, 3);
    const StencilOps front{stencil_op(0), stencil_op(4), stencil_op(8), compare(front_func)};
    // Without separate back-face state, the back face copies the front's operations, and further
    // down its reference word too.
    const StencilOps back =
        backface ? StencilOps{stencil_op(12), stencil_op(16), stencil_op(20), compare(back_func)}
                 : front;
    state.SetStencilOps(front, back);

    const u32 front_word = regs.stencil_ref_front;
    const u32 back_word = backface ? regs.stencil_ref_back : regs.stencil_ref_front;
    const bool front_replace = uses_replace(0);
    const bool back_replace = backface ? uses_replace(12) : front_replace;
    // Each reference word packs four bytes, lowest first: test value, compare mask, write mask,
    // operation value. 0x01FF0F80 splits into 0x80, 0x0F, 0xFF and 0x01.
    const auto test_val = [](u32 word) { return Bits(word, 0, 8); };
    const auto mask = [](u32 word) { return Bits(word, 8, 8); };
    const auto write_mask = [](u32 word) { return Bits(word, 16, 8); };
    const auto op_val = [](u32 word) { return Bits(word, 24, 8); };
    // Never and Always give the same result for any reference, so the comparison can't be affected
    // by which value is chosen.
    const auto compares = [](u32 func) {
        const auto f = static_cast<AmdGpu::CompareFunc>(func);
        return f != AmdGpu::CompareFunc::Never && f != AmdGpu::CompareFunc::Always;
    };
    // Vulkan has one reference per face, used both for comparing and for replacing. The two
    // register values conflict only if the face replaces, its comparison depends on the reference,
    // and the values differ.
    if ((front_replace && compares(front_func) && test_val(front_word) != op_val(front_word)) ||
        (backface && back_replace && compares(back_func) &&
         test_val(back_word) != op_val(back_word))) {
        LOG_WARNING("Render.Vulkan", "Stencil test requires test_val while ReplaceOp requires "
                                     "op_val; the stencil test will use op_val");
        dynamic_state_logged = true;
    }
    state.SetStencilReferences(front_replace ? op_val(front_word) : test_val(front_word),
                               back_replace ? op_val(back_word) : test_val(back_word));
    // Bit 1 blocks stencil writes by zeroing both masks; the test itself still runs with its
    // references and compare masks.
    if (Bit(regs.depth_render_control, 1)) {
        state.SetStencilWriteMasks(0, 0);
    } else {
        state.SetStencilWriteMasks(write_mask(front_word), write_mask(back_word));
    }
    state.SetStencilCompareMasks(mask(front_word), mask(back_word));
}

void Rasterizer::UpdatePrimitiveState(DynamicState& state, bool is_indexed) const {
    const AmdGpu::Regs& regs = Regs();
    const auto type = static_cast<AmdGpu::PrimitiveType>(regs.primitive_type);
    const vk::PrimitiveTopology topology = LiverpoolToVK::PrimitiveType(type);
    const bool is_list = topology == vk::PrimitiveTopology::ePointList ||
                         topology == vk::PrimitiveTopology::eLineList ||
                         topology == vk::PrimitiveTopology::eTriangleList ||
                         topology == vk::PrimitiveTopology::eLineListWithAdjacency ||
                         topology == vk::PrimitiveTopology::eTriangleListWithAdjacency;
    // Judged by the guest primitive type, not the host topology: rectangle and quad lists fall
    // under the patch restart feature as well.
    const bool is_patch = type == AmdGpu::PrimitiveType::PatchPrimitive ||
                          type == AmdGpu::PrimitiveType::RectList ||
                          type == AmdGpu::PrimitiveType::QuadList;
    // Restart on list topologies and on patches depends on separate optional device features, so
    // the register bit alone isn't enough.
    bool restart = Bit(regs.enable_primitive_restart, 0) &&
                   (!is_list || instance.IsListRestartSupported()) &&
                   (!is_patch || instance.IsPatchListRestartSupported());
    // Only the all-ones index restarts a strip on the host: any other restart
    // index draws without restart rather than cutting at the wrong vertices.
    if (restart && is_indexed && regs.primitive_restart_index != 0xFFFF &&
        regs.primitive_restart_index != 0xFFFFFFFF) {
        LOG_ERROR("Render.Vulkan", "Primitive restart index other than -1 is not supported yet");
        dynamic_state_logged = true;
        restart = false;
    }
    state.SetPrimitiveRestartEnabled(restart);
    state.SetRasterizerDiscardEnabled(Bit(regs.clipper_control, 22));
    const u32 polygon = regs.polygon_control;
    // Joins the two cull bits into one value from 0 to 3, bit 0 counting 1 and bit 1 counting 2.
    // Types for which IsPrimitiveCulled returns false ignore it and draw with no culling.
    const auto cull = static_cast<AmdGpu::CullMode>(Bit(polygon, 0) + 2 * Bit(polygon, 1));
    state.SetCullMode(LiverpoolToVK::IsPrimitiveCulled(type) ? LiverpoolToVK::CullMode(cull)
                                                             : vk::CullModeFlagBits::eNone);
    state.SetFrontFace(LiverpoolToVK::FrontFace(static_cast<AmdGpu::FrontFace>(Bit(polygon, 2))));
}

void Rasterizer::UpdateRasterizationState(DynamicState& state) const {
    // The register counts eighths of a pixel, so 8 gives a width of 1.0.
    state.SetLineWidth(static_cast<float>(Regs().line_control) / 8.0f);
}

void Rasterizer::UpdateColorBlendingState(DynamicState& state,
                                          const std::array<u32, 8>& write_masks) const {
    state.SetBlendConstants(Regs().blend_constants);
    ColorWriteMasks masks;
    for (std::size_t i = 0; i < masks.size(); ++i) {
        // The mask bits are taken over unchanged, so write_masks must already use Vulkan's colour
        // component bits.
        masks[i] = vk::ColorComponentFlags{write_masks[i]};
    }
    state.SetColorWriteMasks(masks);
    // The flag isn't a register, so it is compared as an input of its own; a draw that only
    // switches the feedback loop still gets here.
    state.SetAttachmentFeedbackLoopEnabled(attachment_feedback_loop);
}

} // namespace Vulkan
