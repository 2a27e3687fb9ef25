/*
 * Draw code feeds the setters, and CommitWith then turns each pending value into a small command
 * object that it hands to a caller-supplied callback. Since a command carries its own values, the
 * callback may run it after the cache has changed. Vertex input, pipeline, push descriptors and
 * push constants take another path: their Take methods tell the caller whether to record, and
 * clear the flag on a yes. Both paths share one word of dirty bits. Invalidate fills that word and
 * has to run before recording into a command buffer that lacks the cached state, because setting
 * an equal value raises no flag.
 */
#pragma once

// The rasterizer's cache of Vulkan dynamic state, owned by the draw
// scheduler. Setters store a value and flag it only when it changed; the
// commit records one command per flagged value into the current command
// buffer. The bound graphics pipeline and the descriptors and constants
// pushed for it are kept the same way. The scheduler
// sets every flag whenever the command buffer that receives the next draw
// may lack the cached values, and so does every pass that records its own
// pipeline or state into that command buffer.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_push_constant_memo.h"
#include "video_core/renderer_vulkan/vk_push_descriptor_memo.h"

namespace Vulkan {

// The stencil behaviour of one face. vkCmdSetStencilOp sets all four members together, so they
// share a flag and a change to one records them all.
struct StencilOps {
    vk::StencilOp fail_op = vk::StencilOp::eKeep;
    vk::StencilOp pass_op = vk::StencilOp::eKeep;
    vk::StencilOp depth_fail_op = vk::StencilOp::eKeep;
    vk::CompareOp compare_op = vk::CompareOp::eAlways;

    // Store uses this to detect a change, and CommitPair uses it to see whether both faces can
    // share a command.
    bool operator==(const StencilOps&) const = default;
};

using Viewports = boost::container::static_vector<vk::Viewport, 16>;
using Scissors = boost::container::static_vector<vk::Rect2D, 16>;
using ColorWriteMasks = std::array<vk::ColorComponentFlags, 8>;
using VertexBindings = boost::container::static_vector<vk::VertexInputBindingDescription2EXT, 32>;
using VertexAttributes =
    boost::container::static_vector<vk::VertexInputAttributeDescription2EXT, 32>;

// The commands the commit records, one type per Vulkan call, each holding a
// copy of its values.
namespace DynamicCommand {

// The command sets the count along with the viewports, so going from two viewports to one is a
// change that has to be recorded too.
struct SetViewports {
    Viewports viewports;
    void operator()(vk::CommandBuffer cmd) const {
        cmd.setViewportWithCount(static_cast<u32>(viewports.size()), viewports.data());
    }
};
// Vulkan requires the scissor count to equal the viewport count at draw time. Nothing here checks
// that, so callers of the two setters must keep the lists equally long.
struct SetScissors {
    Scissors scissors;
    void operator()(vk::CommandBuffer cmd) const {
        cmd.setScissorWithCount(static_cast<u32>(scissors.size()), scissors.data());
    }
};

// Defines one command type per on/off state. The second argument is the vk::CommandBuffer member
// to call, and the macro is undefined again below so that it does not leak out of this header.
#define ZOV_DYNAMIC_ENABLE(Name, call)                                                            \
    struct Name {                                                                                  \
        bool enabled;                                                                              \
        void operator()(vk::CommandBuffer cmd) const {                                             \
            cmd.call(enabled);                                                                     \
        }                                                                                          \
    };
ZOV_DYNAMIC_ENABLE(SetDepthTestEnable, setDepthTestEnable)
ZOV_DYNAMIC_ENABLE(SetDepthWriteEnable, setDepthWriteEnable)
ZOV_DYNAMIC_ENABLE(SetDepthBoundsTestEnable, setDepthBoundsTestEnable)
ZOV_DYNAMIC_ENABLE(SetDepthBiasEnable, setDepthBiasEnable)
ZOV_DYNAMIC_ENABLE(SetStencilTestEnable, setStencilTestEnable)
ZOV_DYNAMIC_ENABLE(SetPrimitiveRestartEnable, setPrimitiveRestartEnable)
ZOV_DYNAMIC_ENABLE(SetRasterizerDiscardEnable, setRasterizerDiscardEnable)
#undef ZOV_DYNAMIC_ENABLE

struct SetDepthCompareOp {
    vk::CompareOp op;
    void operator()(vk::CommandBuffer cmd) const {
        cmd.setDepthCompareOp(op);
    }
};
struct SetDepthBounds {
    float min;
    float max;
    void operator()(vk::CommandBuffer cmd) const {
        cmd.setDepthBounds(min, max);
    }
};
// The field order follows vkCmdSetDepthBias, with the clamp between the two factors. CommitWith
// fills the struct by position, and as all three are floats, reordering them would swap values
// without a compile error.
struct SetDepthBias {
    float constant;
    float clamp;
    float slope;
    void operator()(vk::CommandBuffer cmd) const {
        cmd.setDepthBias(constant, clamp, slope);
    }
};
// The face may name one side or both, which is what lets CommitPair replace two commands with one.
struct SetStencilOp {
    vk::StencilFaceFlags face;
    StencilOps ops;
    void operator()(vk::CommandBuffer cmd) const {
        cmd.setStencilOp(face, ops.fail_op, ops.pass_op, ops.depth_fail_op, ops.compare_op);
    }
};

// The per-face stencil values that are plain integers. The three Vulkan calls share the signature
// (face, value), so the types differ only in the function they call.
#define ZOV_DYNAMIC_STENCIL_VALUE(Name, call)                                                     \
    struct Name {                                                                                  \
        vk::StencilFaceFlags face;                                                                 \
        u32 value;                                                                                 \
        void operator()(vk::CommandBuffer cmd) const {                                             \
            cmd.call(face, value);                                                                 \
        }                                                                                          \
    };
ZOV_DYNAMIC_STENCIL_VALUE(SetStencilReference, setStencilReference)
ZOV_DYNAMIC_STENCIL_VALUE(SetStencilWriteMask, setStencilWriteMask)
ZOV_DYNAMIC_STENCIL_VALUE(SetStencilCompareMask, setStencilCompareMask)
#undef ZOV_DYNAMIC_STENCIL_VALUE

struct SetCullMode {
    vk::CullModeFlags mode;
    void operator()(vk::CommandBuffer cmd) const {
        cmd.setCullMode(mode);
    }
};
struct SetFrontFace {
    vk::FrontFace face;
    void operator()(vk::CommandBuffer cmd) const {
        cmd.setFrontFace(face);
    }
};
struct SetBlendConstants {
    std::array<float, 4> constants;
    void operator()(vk::CommandBuffer cmd) const {
        cmd.setBlendConstants(constants.data());
    }
};
// Starts at attachment 0 and covers all eight array elements, so masks of attachments the current
// pass does not use are recorded as well.
struct SetColorWriteMasks {
    ColorWriteMasks masks;
    void operator()(vk::CommandBuffer cmd) const {
        cmd.setColorWriteMaskEXT(0, static_cast<u32>(masks.size()), masks.data());
    }
};
struct SetLineWidth {
    float width;
    void operator()(vk::CommandBuffer cmd) const {
        cmd.setLineWidth(width);
    }
};
// vkCmdSetAttachmentFeedbackLoopEnableEXT, loaded by the rasterizer when the
// device enables it; these Vulkan headers predate the command.
using SetFeedbackLoopFn = void(VKAPI_PTR*)(VkCommandBuffer, VkImageAspectFlags);
// Null until it is loaded, and SetFeedbackLoop calls it without a check. CommitWith may therefore
// be told that the feedback loop is supported only once this is set.
inline SetFeedbackLoopFn set_feedback_loop_fn = nullptr;

struct SetFeedbackLoop {
    // An empty mask turns the feedback loop off. CommitWith passes either that or the color
    // aspect.
    vk::ImageAspectFlags aspects;
    void operator()(vk::CommandBuffer cmd) const {
        set_feedback_loop_fn(cmd, static_cast<VkImageAspectFlags>(aspects));
    }
};

} // namespace DynamicCommand

struct DynamicState {
    // One bit per cached value. The order matters: Flag repeats these positions as numbers, so a
    // field inserted here shifts all later ones, and Flag and AllDirty have to change with it. For
    // example, line_width is the 25th field and so has bit 24.
    struct DirtyState {
        u32 viewports : 1;
        u32 scissors : 1;
        u32 depth_test_enabled : 1;
        u32 depth_write_enabled : 1;
        u32 depth_compare_op : 1;
        u32 depth_bounds_test_enabled : 1;
        u32 depth_bounds : 1;
        u32 depth_bias_enabled : 1;
        u32 depth_bias : 1;
        u32 stencil_test_enabled : 1;
        u32 stencil_front_ops : 1;
        u32 stencil_front_reference : 1;
        u32 stencil_front_write_mask : 1;
        u32 stencil_front_compare_mask : 1;
        u32 stencil_back_ops : 1;
        u32 stencil_back_reference : 1;
        u32 stencil_back_write_mask : 1;
        u32 stencil_back_compare_mask : 1;
        u32 primitive_restart_enable : 1;
        u32 rasterizer_discard_enable : 1;
        u32 cull_mode : 1;
        u32 front_face : 1;
        u32 blend_constants : 1;
        u32 color_write_masks : 1;
        u32 line_width : 1;
        u32 feedback_loop_enabled : 1;
        u32 vertex_input : 1;
        u32 graphics_pipeline : 1;
        u32 push_descriptors : 1;
        u32 push_constants : 1;
        u32 : 2;
    };
    // DirtyBits, Mark and Invalidate cast between this struct and a u32, which needs equal sizes.
    static_assert(sizeof(DirtyState) == sizeof(u32));
    // Thirty named flags give (1 << 30) - 1 = 0x3fffffff. A new flag must raise the shift, or
    // Invalidate would miss it.
    static constexpr u32 AllDirty = (1u << 30) - 1;

    // Marks everything stale but keeps the values, so they can be recorded again without any
    // setter being called.
    void Invalidate() {
        dirty_state = std::bit_cast<DirtyState>(AllDirty);
    }
    // The flags as one number, in which the bit at position n belongs to the flag that Flag
    // numbers n.
    u32 DirtyBits() const {
        return std::bit_cast<u32>(dirty_state);
    }

    // A NaN field always counts as a change.
    void SetViewports(const Viewports& value) {
        // Differing sizes end the comparison before the loop starts, so it never indexes past the
        // stored list.
        bool same = value.size() == viewports.size();
        for (std::size_t i = 0; same && i < value.size(); ++i) {
            const vk::Viewport& a = value[i];
            const vk::Viewport& b = viewports[i];
            same = a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
                   a.minDepth == b.minDepth && a.maxDepth == b.maxDepth;
        }
        if (!same) {
            viewports = value;
            dirty_state.viewports = 1;
        }
    }
    // vk::Rect2D is four 32-bit integers without padding, so comparing bytes is the same as
    // comparing fields. The size test comes first and keeps memcmp within both lists.
    void SetScissors(const Scissors& value) {
        if (value.size() != scissors.size() ||
            std::memcmp(value.data(), scissors.data(), value.size() * sizeof(vk::Rect2D)) != 0) {
            scissors = value;
            dirty_state.scissors = 1;
        }
    }
    // Like the other setters built on Store, this has to name the Flag that belongs to its field.
    // A mismatched pair would still compile, but would flag some other state's command.
    void SetDepthTestEnabled(bool value) {
        Store(depth_test_enabled, value, Flag::DepthTestEnabled);
    }
    void SetDepthWriteEnabled(bool value) {
        Store(depth_write_enabled, value, Flag::DepthWriteEnabled);
    }
    void SetDepthCompareOp(vk::CompareOp value) {
        Store(depth_compare_op, value, Flag::DepthCompareOp);
    }
    void SetDepthBoundsTestEnabled(bool value) {
        Store(depth_bounds_test_enabled, value, Flag::DepthBoundsTestEnabled);
    }
    // Both bounds travel in one command, so they share a flag and a change to either records the
    // pair.
    void SetDepthBounds(float min, float max) {
        if (min != depth_bounds_min || max != depth_bounds_max) {
            depth_bounds_min = min;
            depth_bounds_max = max;
            dirty_state.depth_bounds = 1;
        }
    }
    void SetDepthBiasEnabled(bool value) {
        Store(depth_bias_enabled, value, Flag::DepthBiasEnabled);
    }
    // Three fields share one flag here, which Store, made for a single field, cannot express.
    void SetDepthBias(float constant, float clamp, float slope) {
        if (constant != depth_bias_constant || clamp != depth_bias_clamp ||
            slope != depth_bias_slope) {
            depth_bias_constant = constant;
            depth_bias_clamp = clamp;
            depth_bias_slope = slope;
            dirty_state.depth_bias = 1;
        }
    }
    void SetStencilTestEnabled(bool value) {
        Store(stencil_test_enabled, value, Flag::StencilTestEnabled);
    }
    // Each face has its own flag, so a change to the back alone does not record the front again.
    // The other stencil setters work the same way.
    void SetStencilOps(const StencilOps& front, const StencilOps& back) {
        Store(stencil_front_ops, front, Flag::StencilFrontOps);
        Store(stencil_back_ops, back, Flag::StencilBackOps);
    }
    void SetStencilReferences(u32 front, u32 back) {
        Store(stencil_front_reference, front, Flag::StencilFrontReference);
        Store(stencil_back_reference, back, Flag::StencilBackReference);
    }
    void SetStencilWriteMasks(u32 front, u32 back) {
        Store(stencil_front_write_mask, front, Flag::StencilFrontWriteMask);
        Store(stencil_back_write_mask, back, Flag::StencilBackWriteMask);
    }
    void SetStencilCompareMasks(u32 front, u32 back) {
        Store(stencil_front_compare_mask, front, Flag::StencilFrontCompareMask);
        Store(stencil_back_compare_mask, back, Flag::StencilBackCompareMask);
    }
    void SetPrimitiveRestartEnabled(bool value) {
        Store(primitive_restart_enable, value, Flag::PrimitiveRestartEnable);
    }
    void SetRasterizerDiscardEnabled(bool value) {
        Store(rasterizer_discard_enable, value, Flag::RasterizerDiscardEnable);
    }
    void SetCullMode(vk::CullModeFlags value) {
        Store(cull_mode, value, Flag::CullMode);
    }
    void SetFrontFace(vk::FrontFace value) {
        Store(front_face, value, Flag::FrontFace);
    }
    // The floats are compared by value, so 0.0 and -0.0 count as equal, while a NaN constant
    // raises the flag on each call.
    void SetBlendConstants(const std::array<float, 4>& value) {
        Store(blend_constants, value, Flag::BlendConstants);
    }
    // One flag covers the whole array, so changing a single attachment's mask records all eight.
    void SetColorWriteMasks(const ColorWriteMasks& value) {
        if (std::memcmp(value.data(), color_write_masks.data(), sizeof(ColorWriteMasks)) != 0) {
            color_write_masks = value;
            dirty_state.color_write_masks = 1;
        }
    }
    void SetLineWidth(float value) {
        Store(line_width, value, Flag::LineWidth);
    }
    void SetAttachmentFeedbackLoopEnabled(bool value) {
        Store(feedback_loop_enabled, value, Flag::FeedbackLoopEnabled);
    }
    // The vertex input is recorded with the vertex buffers, not by the
    // commit: true when the caller must record it, which clears the flag.
    bool TakeVertexInput(std::span<const vk::VertexInputBindingDescription2EXT> bindings,
                         std::span<const vk::VertexInputAttributeDescription2EXT> attributes) {
        // Both sizes are tested before either std::equal, because its three-iterator form reads as
        // many stored elements as the new list has.
        const bool same = bindings.size() == vertex_bindings.size() &&
                          attributes.size() == vertex_attributes.size() &&
                          std::equal(bindings.begin(), bindings.end(), vertex_bindings.begin()) &&
                          std::equal(attributes.begin(), attributes.end(),
                                     vertex_attributes.begin());
        if (same && !dirty_state.vertex_input) {
            return false;
        }
        // Also reached with equal lists when the flag was set. Each stored list has room for 32
        // entries, so the caller must not pass more.
        vertex_bindings.assign(bindings.begin(), bindings.end());
        vertex_attributes.assign(attributes.begin(), attributes.end());
        dirty_state.vertex_input = 0;
        return true;
    }

    // True when the pipeline must be bound: another one is bound, or none is
    // known to be in this command buffer. The caller records the bind.
    bool TakeGraphicsPipeline(vk::Pipeline pipeline) {
        // An equal handle is not enough: after Invalidate the same pipeline has to be bound again,
        // because the command buffer may not have it.
        if (pipeline == graphics_pipeline && !dirty_state.graphics_pipeline) {
            return false;
        }
        // The cache counts the pipeline as bound from here on. A caller that gets true and then
        // skips the bind leaves later draws with the same pipeline getting false.
        graphics_pipeline = pipeline;
        dirty_state.graphics_pipeline = 0;
        return true;
    }

    // True when the graphics writes must be pushed: they differ from the last
    // push, or nothing known is bound at set 0. Pipelines of one layout keep
    // the pushed set; the caller records the push.
    bool TakePushDescriptors(vk::PipelineLayout layout,
                             std::span<const vk::WriteDescriptorSet> writes) {
        // Runs before the flag is tested, so that the memo sees the new writes even when a push is
        // due anyway. With the tests swapped, a set flag would skip this call, and a later one
        // would compare against outdated writes.
        const bool same = pushed_descriptors.MatchOrStore(layout, writes);
        if (same && !dirty_state.push_descriptors) {
            return false;
        }
        dirty_state.push_descriptors = 0;
        return true;
    }
    // Set 0 was bound or disturbed some other way.
    void ForgetPushDescriptors() {
        // The memo keeps its contents. The flag alone makes the next TakePushDescriptors return
        // true, even for equal writes.
        dirty_state.push_descriptors = 1;
    }

    // True when the graphics constants must be pushed: they differ from the
    // last push, or the command buffer's constants are not known to be
    // them. The caller records the push.
    bool TakePushConstants(vk::PipelineLayout layout, vk::ShaderStageFlags stages,
                           std::span<const std::byte> bytes) {
        // The order is that of TakePushDescriptors: the memo gets the new constants first, then
        // the flag decides whether equal ones still have to be pushed.
        const bool same = pushed_constants.MatchOrStore(layout, stages, bytes);
        if (same && !dirty_state.push_constants) {
            return false;
        }
        dirty_state.push_constants = 0;
        return true;
    }
    // Something else pushed constants: both bind points share them.
    void ForgetPushConstants() {
        // The memo still holds the graphics constants, so without this flag a draw with unchanged
        // constants would skip its push and read what the other code left behind.
        dirty_state.push_constants = 1;
    }

    // Hands one command per flagged value to emit, in a fixed order. Values
    // that only matter while their enable is on stay flagged while it is off;
    // without a feature its flag is dropped unrecorded (the feedback loop's
    // stays set).
    template <typename Emit>
    void CommitWith(bool depth_bounds_supported, bool color_write_mask_supported,
                    bool feedback_loop_supported, Emit&& emit);

    // These hold the values last requested, which the command buffer may not have yet. Writing a
    // field directly bypasses its flag, and the commit would then miss the change.
    Viewports viewports;
    Scissors scissors;
    bool depth_test_enabled = false;
    bool depth_write_enabled = false;
    vk::CompareOp depth_compare_op = vk::CompareOp::eNever;
    bool depth_bounds_test_enabled = false;
    float depth_bounds_min = 0.0f;
    float depth_bounds_max = 0.0f;
    bool depth_bias_enabled = false;
    float depth_bias_constant = 0.0f;
    float depth_bias_clamp = 0.0f;
    float depth_bias_slope = 0.0f;
    bool stencil_test_enabled = false;
    StencilOps stencil_front_ops;
    u32 stencil_front_reference = 0;
    u32 stencil_front_write_mask = 0;
    u32 stencil_front_compare_mask = 0;
    StencilOps stencil_back_ops;
    u32 stencil_back_reference = 0;
    u32 stencil_back_write_mask = 0;
    u32 stencil_back_compare_mask = 0;
    bool primitive_restart_enable = false;
    bool rasterizer_discard_enable = false;
    vk::CullModeFlags cull_mode{};
    vk::FrontFace front_face = vk::FrontFace::eCounterClockwise;
    std::array<float, 4> blend_constants{};
    ColorWriteMasks color_write_masks{};
    float line_width = 1.0f;
    bool feedback_loop_enabled = false;
    VertexBindings vertex_bindings;
    VertexAttributes vertex_attributes;
    // Null until the first TakeGraphicsPipeline, so the first real pipeline differs from it and
    // gets bound.
    vk::Pipeline graphics_pipeline{};
    PushDescriptorMemo pushed_descriptors;
    PushConstantMemo pushed_constants;

    // Nothing is flagged at the start, so the defaults above are not recorded by themselves. A new
    // object needs Invalidate before its first commit.
    DirtyState dirty_state{};

private:
    // Bit positions in DirtyState for the fields handled by Store and CommitPair. The gaps belong
    // to flags that are set by name: 0 and 1 for viewports and scissors, 6 and 8 for depth bounds
    // and depth bias, 23 for color write masks, and 26 to 29 for the Take methods.
    enum class Flag : u32 {
        DepthTestEnabled = 2,
        DepthWriteEnabled = 3,
        DepthCompareOp = 4,
        DepthBoundsTestEnabled = 5,
        DepthBiasEnabled = 7,
        StencilTestEnabled = 9,
        StencilFrontOps = 10,
        StencilFrontReference = 11,
        StencilFrontWriteMask = 12,
        StencilFrontCompareMask = 13,
        StencilBackOps = 14,
        StencilBackReference = 15,
        StencilBackWriteMask = 16,
        StencilBackCompareMask = 17,
        PrimitiveRestartEnable = 18,
        RasterizerDiscardEnable = 19,
        CullMode = 20,
        FrontFace = 21,
        BlendConstants = 22,
        LineWidth = 24,
        FeedbackLoopEnabled = 25,
    };

    bool Test(Flag flag) const {
        return (DirtyBits() >> static_cast<u32>(flag)) & 1;
    }
    // A bit-field cannot be selected by number, so the whole word is cast out, edited and cast
    // back. Mark(Flag::CullMode, true), for example, sets 1 << 20.
    void Mark(Flag flag, bool set) {
        u32 bits = DirtyBits();
        const u32 bit = 1u << static_cast<u32>(flag);
        bits = set ? bits | bit : bits & ~bit;
        dirty_state = std::bit_cast<DirtyState>(bits);
    }
    template <typename T>
    void Store(T& field, const T& value, Flag flag) {
        // Negating == makes a NaN line width count as changed. The flag is not taken back when a
        // value returns to what it was: a width going 1, 2, 1 between commits still records 1
        // once.
        if (!(field == value)) {
            field = value;
            Mark(flag, true);
        }
    }
    // A front/back pair: one command for both faces when both changed to
    // equal values, else one per changed face.
    template <typename T, typename Make, typename Emit>
    void CommitPair(Flag front_flag, Flag back_flag, const T& front, const T& back, Make&& make,
                    Emit& emit) {
        // Equal values alone do not allow the merge. If the front reference goes from 1 to 2 while
        // the back is already 2 and unflagged, one command for the front face goes out.
        const bool front_dirty = Test(front_flag);
        const bool back_dirty = Test(back_flag);
        if (front_dirty && back_dirty && front == back) {
            emit(make(vk::StencilFaceFlagBits::eFrontAndBack, front));
        } else {
            if (front_dirty) {
                emit(make(vk::StencilFaceFlagBits::eFront, front));
            }
            if (back_dirty) {
                emit(make(vk::StencilFaceFlagBits::eBack, back));
            }
        }
        // Clearing both fits either branch: a flag that was set has just been emitted, and one
        // that was not is clear already.
        Mark(front_flag, false);
        Mark(back_flag, false);
    }
};

// The callback receives a different command type from each block, so it has to be generic, such as
// a lambda with an auto parameter. It is called many times, which is why it is passed on by
// reference and never forwarded. A second commit with no setter call in between emits nothing.
template <typename Emit>
void DynamicState::CommitWith(bool depth_bounds_supported, bool color_write_mask_supported,
                              bool feedback_loop_supported, Emit&& emit) {
    namespace Cmd = DynamicCommand;
    // A reference, so the bits cleared by name here and those cleared through Mark in CommitPair
    // are in the same word. The vertex input, pipeline and push flags are left for the Take
    // methods.
    DirtyState& dirty = dirty_state;
    if (dirty.viewports) {
        dirty.viewports = 0;
        emit(Cmd::SetViewports{viewports});
    }
    if (dirty.scissors) {
        dirty.scissors = 0;
        emit(Cmd::SetScissors{scissors});
    }
    if (dirty.depth_test_enabled) {
        dirty.depth_test_enabled = 0;
        emit(Cmd::SetDepthTestEnable{depth_test_enabled});
    }
    if (dirty.depth_write_enabled) {
        dirty.depth_write_enabled = 0;
        emit(Cmd::SetDepthWriteEnable{depth_write_enabled});
    }
    // This tests the cached enable itself and not its flag. With the depth test off, setting eLess
    // and then eGreater records nothing; when the test is turned on, eGreater alone goes out.
    if (depth_test_enabled && dirty.depth_compare_op) {
        dirty.depth_compare_op = 0;
        emit(Cmd::SetDepthCompareOp{depth_compare_op});
    }
    if (dirty.depth_bounds_test_enabled) {
        dirty.depth_bounds_test_enabled = 0;
        if (depth_bounds_supported) {
            emit(Cmd::SetDepthBoundsTestEnable{depth_bounds_test_enabled});
        }
    }
    if (depth_bounds_test_enabled && dirty.depth_bounds) {
        dirty.depth_bounds = 0;
        if (depth_bounds_supported) {
            emit(Cmd::SetDepthBounds{depth_bounds_min, depth_bounds_max});
        }
    }
    if (dirty.depth_bias_enabled) {
        dirty.depth_bias_enabled = 0;
        emit(Cmd::SetDepthBiasEnable{depth_bias_enabled});
    }
    if (depth_bias_enabled && dirty.depth_bias) {
        dirty.depth_bias = 0;
        emit(Cmd::SetDepthBias{depth_bias_constant, depth_bias_clamp, depth_bias_slope});
    }
    if (dirty.stencil_test_enabled) {
        dirty.stencil_test_enabled = 0;
        emit(Cmd::SetStencilTestEnable{stencil_test_enabled});
    }
    // The eight per-face flags wait here until the stencil test is on. With all of them set, the
    // pairs take four commands if the faces agree throughout and eight if they differ in each
    // pair.
    if (stencil_test_enabled) {
        CommitPair(
            Flag::StencilFrontOps, Flag::StencilBackOps, stencil_front_ops, stencil_back_ops,
            [](vk::StencilFaceFlags face, const StencilOps& ops) {
                return Cmd::SetStencilOp{face, ops};
            },
            emit);
        CommitPair(
            Flag::StencilFrontReference, Flag::StencilBackReference, stencil_front_reference,
            stencil_back_reference,
            [](vk::StencilFaceFlags face, u32 value) {
                return Cmd::SetStencilReference{face, value};
            },
            emit);
        CommitPair(
            Flag::StencilFrontWriteMask, Flag::StencilBackWriteMask, stencil_front_write_mask,
            stencil_back_write_mask,
            [](vk::StencilFaceFlags face, u32 value) {
                return Cmd::SetStencilWriteMask{face, value};
            },
            emit);
        CommitPair(
            Flag::StencilFrontCompareMask, Flag::StencilBackCompareMask,
            stencil_front_compare_mask, stencil_back_compare_mask,
            [](vk::StencilFaceFlags face, u32 value) {
                return Cmd::SetStencilCompareMask{face, value};
            },
            emit);
    }
    if (dirty.primitive_restart_enable) {
        dirty.primitive_restart_enable = 0;
        emit(Cmd::SetPrimitiveRestartEnable{primitive_restart_enable});
    }
    if (dirty.rasterizer_discard_enable) {
        dirty.rasterizer_discard_enable = 0;
        emit(Cmd::SetRasterizerDiscardEnable{rasterizer_discard_enable});
    }
    if (dirty.cull_mode) {
        dirty.cull_mode = 0;
        emit(Cmd::SetCullMode{cull_mode});
    }
    if (dirty.front_face) {
        dirty.front_face = 0;
        emit(Cmd::SetFrontFace{front_face});
    }
    // Recorded whether or not blending is in use, which this cache does not track.
    if (dirty.blend_constants) {
        dirty.blend_constants = 0;
        emit(Cmd::SetBlendConstants{blend_constants});
    }
    if (dirty.color_write_masks) {
        dirty.color_write_masks = 0;
        if (color_write_mask_supported) {
            emit(Cmd::SetColorWriteMasks{color_write_masks});
        }
    }
    if (dirty.line_width) {
        dirty.line_width = 0;
        emit(Cmd::SetLineWidth{line_width});
    }
    // The support test guards the call through set_feedback_loop_fn, which may still be null on a
    // device without the feature.
    if (feedback_loop_supported && dirty.feedback_loop_enabled) {
        dirty.feedback_loop_enabled = 0;
        emit(Cmd::SetFeedbackLoop{feedback_loop_enabled ? vk::ImageAspectFlagBits::eColor
                                                        : vk::ImageAspectFlags{}});
    }
}

} // namespace Vulkan
