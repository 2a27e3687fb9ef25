// The dynamic-state record and the update from registers. The commit is
// checked through a recording emitter that names every command it is handed
// with its values; the update through the values it leaves in the draw
// scheduler's record, from register words written as the guest writes them.

#include <array>
#include <bit>
#include <span>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rasterizer_parts.h"
#include "video_core/amdgpu/render_state.h"
#include "video_core/renderer_vulkan/vk_dynamic_state.h"

namespace {

using Vulkan::DynamicState;
using Vulkan::StencilOps;
namespace Cmd = Vulkan::DynamicCommand;

std::string Face(vk::StencilFaceFlags face) {
    return std::to_string(static_cast<u32>(face));
}

// One line per command: its kind and the values it captured.
struct Describe {
    // There is one overload per command type, and Commit picks it by the static type it is handed.
    // A command kind added to the commit needs an overload here too, or Commit no longer compiles.
    // fmt prints a whole float without a fraction, so 1920.0f reads as "1920" in the expected
    // strings.
    std::string operator()(const Cmd::SetViewports& c) const {
        std::string text = fmt::format("viewports {}", c.viewports.size());
        for (const vk::Viewport& v : c.viewports) {
            text += fmt::format(" ({} {} {} {} {} {})", v.x, v.y, v.width, v.height, v.minDepth,
                                v.maxDepth);
        }
        return text;
    }
    // The count comes first, so an empty list still gives a line, "scissors 0", and a missing or
    // extra rectangle shows up even if the others match.
    std::string operator()(const Cmd::SetScissors& c) const {
        std::string text = fmt::format("scissors {}", c.scissors.size());
        for (const vk::Rect2D& r : c.scissors) {
            text += fmt::format(" ({} {} {} {})", r.offset.x, r.offset.y, r.extent.width,
                                r.extent.height);
        }
        return text;
    }
    std::string operator()(const Cmd::SetDepthTestEnable& c) const {
        return fmt::format("depth test {}", c.enabled);
    }
    std::string operator()(const Cmd::SetDepthWriteEnable& c) const {
        return fmt::format("depth write {}", c.enabled);
    }
    // Enums are printed as their Vulkan numbers: "depth compare 0" is eNever, the value of a state
    // nobody has set.
    std::string operator()(const Cmd::SetDepthCompareOp& c) const {
        return fmt::format("depth compare {}", static_cast<int>(c.op));
    }
    std::string operator()(const Cmd::SetDepthBoundsTestEnable& c) const {
        return fmt::format("depth bounds test {}", c.enabled);
    }
    std::string operator()(const Cmd::SetDepthBounds& c) const {
        return fmt::format("depth bounds {} {}", c.min, c.max);
    }
    std::string operator()(const Cmd::SetDepthBiasEnable& c) const {
        return fmt::format("depth bias enable {}", c.enabled);
    }
    std::string operator()(const Cmd::SetDepthBias& c) const {
        return fmt::format("depth bias {} {} {}", c.constant, c.clamp, c.slope);
    }
    std::string operator()(const Cmd::SetStencilTestEnable& c) const {
        return fmt::format("stencil test {}", c.enabled);
    }
    // The order is face, fail, pass, depth fail, compare. For example "3 2 0 0 2" is both faces,
    // Replace on fail, Keep on pass, Keep on depth fail, compare Equal.
    std::string operator()(const Cmd::SetStencilOp& c) const {
        return fmt::format("stencil op {} {} {} {} {}", Face(c.face), int(c.ops.fail_op),
                           int(c.ops.pass_op), int(c.ops.depth_fail_op), int(c.ops.compare_op));
    }
    std::string operator()(const Cmd::SetStencilReference& c) const {
        return fmt::format("stencil reference {} {:#x}", Face(c.face), c.value);
    }
    std::string operator()(const Cmd::SetStencilWriteMask& c) const {
        return fmt::format("stencil write mask {} {:#x}", Face(c.face), c.value);
    }
    std::string operator()(const Cmd::SetStencilCompareMask& c) const {
        return fmt::format("stencil compare mask {} {:#x}", Face(c.face), c.value);
    }
    std::string operator()(const Cmd::SetPrimitiveRestartEnable& c) const {
        return fmt::format("restart {}", c.enabled);
    }
    std::string operator()(const Cmd::SetRasterizerDiscardEnable& c) const {
        return fmt::format("discard {}", c.enabled);
    }
    std::string operator()(const Cmd::SetCullMode& c) const {
        return fmt::format("cull {}", static_cast<u32>(c.mode));
    }
    std::string operator()(const Cmd::SetFrontFace& c) const {
        return fmt::format("front face {}", static_cast<int>(c.face));
    }
    std::string operator()(const Cmd::SetBlendConstants& c) const {
        return fmt::format("blend {} {} {} {}", c.constants[0], c.constants[1], c.constants[2],
                           c.constants[3]);
    }
    // Only the first attachment's mask is printed. Two states that differ in a later attachment's
    // mask give the same line, so tests that compare these texts have to change mask 0.
    std::string operator()(const Cmd::SetColorWriteMasks& c) const {
        return fmt::format("write masks {:#x}", static_cast<u32>(c.masks[0]));
    }
    std::string operator()(const Cmd::SetLineWidth& c) const {
        return fmt::format("line width {}", c.width);
    }
    std::string operator()(const Cmd::SetFeedbackLoop& c) const {
        return fmt::format("feedback loop {}", static_cast<u32>(c.aspects));
    }
};

// Which optional device features the commit is told it has. The field order matters: tests fill it
// by position, as in {false, false, false}, and Commit hands the three on in the same order.
struct Features {
    bool depth_bounds = true;
    bool color_write_mask = true;
    bool feedback_loop = true;
};

// Runs one commit and returns its commands as text, in the order they were emitted. The state is
// taken by reference because the commit clears the flags of what it records: a second call with
// nothing set in between returns an empty list.
std::vector<std::string> Commit(DynamicState& state, Features features = {}) {
    std::vector<std::string> lines;
    state.CommitWith(features.depth_bounds, features.color_write_mask, features.feedback_loop,
                     [&](auto&& command) { lines.push_back(Describe{}(command)); });
    return lines;
}

using Lines = std::vector<std::string>;

TEST(DynamicStateCommit, InvalidatedDefaultsRecordInTheFixedOrderSkippingOffDependents) {
    DynamicState state;
    state.Invalidate();
    EXPECT_EQ(Commit(state),
              (Lines{"viewports 0", "scissors 0", "depth test false", "depth write false",
                     "depth bounds test false", "depth bias enable false", "stencil test false",
                     "restart false", "discard false", "cull 0", "front face 0", "blend 0 0 0 0",
                     "write masks 0x0", "line width 1", "feedback loop 0"}));
    // The compare op, bounds, bias and the eight stencil values wait for their
    // enables; the vertex input for the vertex emit, the pipeline for the draw
    // and the pushed descriptors and constants for the resource bind.
    EXPECT_EQ(state.DirtyBits(), (1u << 4) | (1u << 6) | (1u << 8) | (0xFFu << 10) | (1u << 26) |
                                     (1u << 27) | (1u << 28) | (1u << 29));
    // What was recorded is no longer flagged, and the bits still pending above emit nothing while
    // their enables are off.
    EXPECT_EQ(Commit(state), Lines{});

    // Turning an enable on releases the dependent value that has been pending since Invalidate.
    // Each enable is recorded ahead of its value, and the values are still the defaults, since
    // only the enables were set.
    state.SetDepthTestEnabled(true);
    state.SetDepthBiasEnabled(true);
    EXPECT_EQ(Commit(state), (Lines{"depth test true", "depth compare 0", "depth bias enable true",
                                    "depth bias 0 0 0"}));
}

TEST(DynamicStateCommit, MissingFeaturesDropOrKeepTheirFlags) {
    DynamicState state;
    state.Invalidate();
    // With the bounds test on, both the enable and the min/max pair would be recorded if the
    // feature were there, so their absence below is due to the missing feature and not to a test
    // that is off.
    state.SetDepthBoundsTestEnabled(true);
    const Lines lines = Commit(state, {false, false, false});
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("depth bounds"), std::string::npos) << line;
        EXPECT_EQ(line.find("write masks"), std::string::npos) << line;
        EXPECT_EQ(line.find("feedback"), std::string::npos) << line;
    }
    // Depth bounds and colour write masks are cleared unrecorded; the
    // feedback loop stays pending for a device that gains nothing later.
    EXPECT_EQ(state.DirtyBits() & ((1u << 5) | (1u << 6) | (1u << 23)), 0u);
    // Unlike the two flags above, bit 25 survives the commit, so code that looks at DirtyBits must
    // not expect zero on a device without feedback loops.
    EXPECT_NE(state.DirtyBits() & (1u << 25), 0u);
}

TEST(DynamicStateCommit, StencilPairsMergeOnlyWhenBothFacesChangeToOneValue) {
    DynamicState state;
    state.Invalidate();
    state.SetStencilTestEnabled(true);
    // Equal references should come out as one command for face 3, while the write masks in the
    // next line differ and should need one command per face.
    state.SetStencilReferences(0x10, 0x10);
    state.SetStencilWriteMasks(0xFF, 0x0F);
    // The fields are fail, pass, depth fail and compare, in the order Describe prints them:
    // Replace is 2, Keep is 0, Equal is 2.
    const StencilOps replace{vk::StencilOp::eReplace, vk::StencilOp::eKeep, vk::StencilOp::eKeep,
                             vk::CompareOp::eEqual};
    state.SetStencilOps(replace, replace);
    state.SetStencilCompareMasks(0, 0);
    Lines lines = Commit(state);
    // Seven lines come before the stencil values: viewports, scissors, depth test, depth write,
    // depth bounds test, depth bias enable and stencil test. The five stencil lines are therefore
    // 7 to 11. The offsets hold only while the depth, bounds and bias enables are off, because
    // each would add a line of its own before them.
    const Lines stencil(lines.begin() + 7, lines.begin() + 12);
    EXPECT_EQ(stencil, (Lines{"stencil op 3 2 0 0 2", "stencil reference 3 0x10",
                              "stencil write mask 1 0xff", "stencil write mask 2 0xf",
                              "stencil compare mask 3 0x0"}));

    // Only the back face changes: one back command.
    state.SetStencilReferences(0x10, 0x20);
    EXPECT_EQ(Commit(state), Lines{"stencil reference 2 0x20"});
    // Both change to equal values: one front-and-back command.
    state.SetStencilReferences(0x30, 0x30);
    EXPECT_EQ(Commit(state), Lines{"stencil reference 3 0x30"});
}

TEST(DynamicStateCommit, SettersFlagOnlyChangesAndANanViewportAlways) {
    DynamicState state;
    // Drains whatever flags a new state starts with, so the counts below come from the setters
    // alone.
    Commit(state);
    Vulkan::Viewports viewports{vk::Viewport{0, 0, 16, 16, 0, 1}};
    state.SetViewports(viewports);
    EXPECT_EQ(Commit(state).size(), 1u);
    // All three calls pass the value already held: the same viewport, and the defaults of line
    // width 1 and no culling. None may raise a flag.
    state.SetViewports(viewports);
    state.SetLineWidth(1.0f);
    state.SetCullMode({});
    EXPECT_EQ(Commit(state), Lines{});

    // NaN is unequal to itself, so comparing the new viewport with the held one reports a change
    // even when the bits are the same. The loop sets it twice to show that the second, identical
    // call is flagged again: the cost is a repeated command, not a lost one.
    viewports[0].minDepth = std::numeric_limits<float>::quiet_NaN();
    for (int draw = 0; draw < 2; ++draw) {
        state.SetViewports(viewports);
        EXPECT_EQ(Commit(state).size(), 1u) << draw;
    }
}

// The vertex input is recorded again only after a change or a new command buffer.
TEST(DynamicStateCommit, VertexInputIsTakenOncePerChangeOrInvalidation) {
    DynamicState state;
    std::vector<vk::VertexInputBindingDescription2EXT> bindings{{0, 16}};
    std::vector<vk::VertexInputAttributeDescription2EXT> attributes{
        {0, 0, vk::Format::eR32G32B32A32Sfloat, 0}};
    state.Invalidate();
    EXPECT_TRUE(state.TakeVertexInput(bindings, attributes));
    EXPECT_FALSE(state.TakeVertexInput(bindings, attributes));
    // Taking the input clears bit 26, which a commit leaves alone. That flag belongs to the vertex
    // emit.
    EXPECT_EQ(state.DirtyBits() & (1u << 26), 0u);

    // The number of bindings stays at one and only the stride changes, so comparing sizes would
    // not be enough.
    bindings[0].stride = 32;
    EXPECT_TRUE(state.TakeVertexInput(bindings, attributes));
    attributes.push_back({1, 0, vk::Format::eR32G32Sfloat, 16});
    EXPECT_TRUE(state.TakeVertexInput(bindings, attributes));
    // An empty attribute list is a change from two attributes, and once taken it is held like any
    // other value, so the next call returns false.
    EXPECT_TRUE(state.TakeVertexInput(bindings, {}));
    EXPECT_FALSE(state.TakeVertexInput(bindings, {}));

    // A new command buffer has no vertex input bound, so even the unchanged input has to be taken
    // again.
    state.Invalidate();
    EXPECT_TRUE(state.TakeVertexInput(bindings, {}));
    EXPECT_FALSE(state.TakeVertexInput(bindings, {}));
}

// The graphics pipeline is bound again only when another one was bound or
// after an invalidation (a new command buffer, or a pass's own bind).
TEST(DynamicStateCommit, GraphicsPipelineIsTakenOncePerChangeOrInvalidation) {
    DynamicState state;
    // The handles are made-up numbers. The state only compares them and no device sees them, so
    // they need to be distinct and nothing more.
    const vk::Pipeline first{reinterpret_cast<VkPipeline>(0x1000)};
    const vk::Pipeline second{reinterpret_cast<VkPipeline>(0x2000)};
    state.Invalidate();
    EXPECT_TRUE(state.TakeGraphicsPipeline(first));
    EXPECT_FALSE(state.TakeGraphicsPipeline(first));
    EXPECT_EQ(state.DirtyBits() & (1u << 27), 0u);
    // Only the pipeline bound last is remembered. Going first, second, first therefore needs a
    // bind each time, although the first one was bound before.
    EXPECT_TRUE(state.TakeGraphicsPipeline(second));
    EXPECT_TRUE(state.TakeGraphicsPipeline(first));

    state.Invalidate();
    EXPECT_TRUE(state.TakeGraphicsPipeline(first));
    EXPECT_FALSE(state.TakeGraphicsPipeline(first));
}

// Descriptors are pushed again when what a write points at changes (not the
// pointer), for another layout, after an invalidation or another bind of set 0.
TEST(DynamicStateCommit, PushDescriptorsAreTakenOncePerChangeOrInvalidation) {
    DynamicState state;
    const vk::PipelineLayout layout{reinterpret_cast<VkPipelineLayout>(0x1000)};
    const vk::PipelineLayout other_layout{reinterpret_cast<VkPipelineLayout>(0x2000)};
    const vk::ImageView view{reinterpret_cast<VkImageView>(0x3000)};
    const vk::Buffer buffer{reinterpret_cast<VkBuffer>(0x4000)};
    // The writes below hold pointers to these two objects. Changing them later changes what the
    // writes describe without touching the writes themselves.
    vk::DescriptorImageInfo image{{}, view, vk::ImageLayout::eShaderReadOnlyOptimal};
    vk::DescriptorBufferInfo range{buffer, 256, 64};
    const std::array<vk::WriteDescriptorSet, 2> writes{{
        {{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &image},
        {{}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &range},
    }};
    state.Invalidate();
    EXPECT_TRUE(state.TakePushDescriptors(layout, writes));
    EXPECT_FALSE(state.TakePushDescriptors(layout, writes));
    EXPECT_EQ(state.DirtyBits() & (1u << 28), 0u);

    // Same pointers, other contents.
    range.offset = 512;
    // The pointers are equal to those of the last call, so this can only be true if the state kept
    // the contents it last pushed and compares against them.
    EXPECT_TRUE(state.TakePushDescriptors(layout, writes));
    EXPECT_FALSE(state.TakePushDescriptors(layout, writes));
    image.imageLayout = vk::ImageLayout::eGeneral;
    EXPECT_TRUE(state.TakePushDescriptors(layout, writes));
    // Same contents at other addresses.
    const vk::DescriptorImageInfo image_copy = image;
    const vk::DescriptorBufferInfo range_copy = range;
    // Same bindings, types and contents, but pointing at the copies. Comparing addresses would
    // push these again for nothing.
    const std::array<vk::WriteDescriptorSet, 2> copies{{
        {{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &image_copy},
        {{}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &range_copy},
    }};
    EXPECT_FALSE(state.TakePushDescriptors(layout, copies));
    // Fewer writes, another binding, another layout.
    EXPECT_TRUE(state.TakePushDescriptors(layout, std::span{writes}.first(1)));
    // The call before pushed only the first write, so the full pair counts as a change again
    // although it was held earlier.
    EXPECT_TRUE(state.TakePushDescriptors(layout, writes));
    std::array<vk::WriteDescriptorSet, 2> moved = writes;
    // Only the binding number of the second write moves, from 1 to 2. The data it points at stays
    // the same.
    moved[1].dstBinding = 2;
    EXPECT_TRUE(state.TakePushDescriptors(layout, moved));
    EXPECT_TRUE(state.TakePushDescriptors(other_layout, moved));
    EXPECT_FALSE(state.TakePushDescriptors(other_layout, moved));

    // The held descriptors are dropped without a full invalidation. The take that follows holds
    // them again, so the later true result comes from Invalidate alone.
    state.ForgetPushDescriptors();
    EXPECT_TRUE(state.TakePushDescriptors(other_layout, moved));
    state.Invalidate();
    EXPECT_TRUE(state.TakePushDescriptors(other_layout, moved));
    EXPECT_FALSE(state.TakePushDescriptors(other_layout, moved));
}

// Constants are pushed again when their bytes (not their address), stages,
// size or layout change, after an invalidation or another push.
TEST(DynamicStateCommit, PushConstantsAreTakenOncePerChangeOrInvalidation) {
    DynamicState state;
    const vk::PipelineLayout layout{reinterpret_cast<VkPipelineLayout>(0x1000)};
    const vk::PipelineLayout other_layout{reinterpret_cast<VkPipelineLayout>(0x2000)};
    const vk::ShaderStageFlags graphics = vk::ShaderStageFlagBits::eAllGraphics;
    // 32 words are 128 bytes, the smallest push constant size every Vulkan device has to support.
    std::array<u32, 32> words{};
    // Gives a byte view of the caller's array and copies nothing, so later writes to the array are
    // seen through a new call with the same address.
    const auto bytes = [](const auto& array) { return std::as_bytes(std::span{array}); };
    state.Invalidate();
    EXPECT_TRUE(state.TakePushConstants(layout, graphics, bytes(words)));
    EXPECT_FALSE(state.TakePushConstants(layout, graphics, bytes(words)));
    EXPECT_EQ(state.DirtyBits() & (1u << 29), 0u);

    // The last word, at the same address.
    words[31] = 1;
    EXPECT_TRUE(state.TakePushConstants(layout, graphics, bytes(words)));
    EXPECT_FALSE(state.TakePushConstants(layout, graphics, bytes(words)));
    const std::array<u32, 32> copy = words;
    EXPECT_FALSE(state.TakePushConstants(layout, graphics, bytes(copy)));
    // The bytes are the same but the stages differ. Going back to all graphics stages in the next
    // line is a change once more, since only the last push is held.
    EXPECT_TRUE(state.TakePushConstants(layout, vk::ShaderStageFlagBits::eVertex, bytes(words)));
    EXPECT_TRUE(state.TakePushConstants(layout, graphics, bytes(words)));
    // The first 64 bytes equal the first half of what is held, yet a shorter push is a change, and
    // so is the return to 128 bytes after it.
    EXPECT_TRUE(state.TakePushConstants(layout, graphics, bytes(words).first(64)));
    EXPECT_TRUE(state.TakePushConstants(layout, graphics, bytes(words)));
    EXPECT_TRUE(state.TakePushConstants(other_layout, graphics, bytes(words)));
    EXPECT_FALSE(state.TakePushConstants(other_layout, graphics, bytes(words)));

    state.ForgetPushConstants();
    EXPECT_TRUE(state.TakePushConstants(other_layout, graphics, bytes(words)));
    state.Invalidate();
    EXPECT_TRUE(state.TakePushConstants(other_layout, graphics, bytes(words)));
    EXPECT_FALSE(state.TakePushConstants(other_layout, graphics, bytes(words)));
    // More than a device must hold is never taken as held.
    const std::array<u32, 33> longer{};
    // 33 words are 132 bytes, over the 128 the state keeps. Nothing is held for such a push, so an
    // identical second call is true as well and the constants are pushed each time.
    EXPECT_TRUE(state.TakePushConstants(layout, graphics, bytes(longer)));
    EXPECT_TRUE(state.TakePushConstants(layout, graphics, bytes(longer)));
}

} // namespace

namespace {

// 15-bit scissor corners as the window, generic and viewport scissors hold them.
u32 Corner(u32 x, u32 y) {
    // x goes in the low half and y in the high half: (300, 500) becomes 0x01F4012C. Bits 15 and 31
    // stay clear, and the scissor table sets bit 31 itself where a case needs it.
    return (x & 0x7FFF) | ((y & 0x7FFF) << 16);
}
// The screen scissor's signed 16-bit corners.
u32 ScreenCorner(s16 x, s16 y) {
    // The cast to u16 comes before widening, so the sign of a negative x cannot spill into y's
    // half: (-100, -100) becomes 0xFF9CFF9C.
    return static_cast<u16>(x) | (u32{static_cast<u16>(y)} << 16);
}

// Writes guest registers directly, runs the rasterizer's update and reads the result from the
// scheduler's record. No command stream is decoded and no draw is made. The constructor sets up a
// plain 1920x1080 triangle list, and each test changes only what it is about.
class DynamicStateUpdate : public testing::Test, protected RasterizerTest::RasterizerParts {
protected:
    DynamicStateUpdate() {
        // This local hides the member of the same name, which refers to the same registers.
        AmdGpu::Regs& regs = liverpool.regs;
        regs.screen_scissor = {ScreenCorner(0, 0), ScreenCorner(1920, 1080)};
        regs.window_scissor = {Corner(0, 0), Corner(1920, 1080)};
        regs.generic_scissor = {Corner(0, 0), Corner(1920, 1080)};
        regs.viewport_control = 0x3F;
        // The order is scale then offset, for x, y and z. The viewport runs from offset minus
        // scale to offset plus scale: 960 - 960 = 0 to 1920 across, 0 to 1080 down, and depth 0 to
        // 1.
        regs.viewports[0] = {960.0f, 960.0f, 540.0f, 540.0f, 0.5f, 0.5f};
        regs.primitive_type = static_cast<u32>(AmdGpu::PrimitiveType::TriangleList);
        regs.line_control = 8;
    }
    // Runs after each test of the fixture, so a validation message fails a test even when its own
    // checks pass.
    void TearDown() override {
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // The first attachment writes all four channels and the other seven have a mask of zero. The
    // result refers to the scheduler's live record, so a later update shows through a reference
    // taken earlier.
    const DynamicState& Update(bool is_indexed = false) {
        rasterizer.UpdateDynamicState(std::array<u32, 8>{0xF}, is_indexed);
        return scheduler.GetDynamicState();
    }
    // Wraps the updated values in commands just to reuse their text form. Nothing is committed, so
    // the pending flags stay as they were.
    std::string Viewports() {
        const DynamicState& state = Update();
        return Describe{}(Cmd::SetViewports{state.viewports}) + " " +
               Describe{}(Cmd::SetScissors{state.scissors});
    }

    // Refers to the emulated GPU's own registers: a write here is what the next Update reads.
    AmdGpu::Regs& regs = liverpool.regs;
};

TEST_F(DynamicStateUpdate, ViewportSlotsAndTheFallback) {
    EXPECT_EQ(Viewports(), "viewports 1 (0 0 1920 1080 0 1) scissors 1 (0 0 1920 1080)");

    // Slot 1 skipped: guest slot 2 becomes Vulkan viewport 1.
    regs.viewports[2] = {100.0f, 100.0f, 50.0f, 50.0f, 0.5f, 0.5f};
    // The second viewport is 100 - 100 = 0 to 200 across and 50 - 50... read from the registers as
    // offset 100 and 50 with equal scales, so it measures 200 by 100. The scissor list grows along
    // with it, one entry per viewport, so the two counts stay equal.
    EXPECT_EQ(Viewports(), "viewports 2 (0 0 1920 1080 0 1) (0 0 200 100 0 1) "
                           "scissors 2 (0 0 1920 1080) (0 0 1920 1080)");

    // A slot with an X scale of zero counts as unused, and here that is every slot. The fallback
    // viewport covers -1 to 0 and its scissor 0 to 1, so the two do not overlap and no pixel can
    // be drawn.
    for (AmdGpu::ViewportBounds& viewport : regs.viewports) {
        viewport.xscale = 0.0f;
    }
    EXPECT_EQ(Viewports(), "viewports 1 (-1 -1 1 1 0 1) scissors 1 (0 0 1 1)");
}

// A negative X scale would give a negative width, which Vulkan does not
// take: the viewport covers the same columns with a positive width.
TEST_F(DynamicStateUpdate, ANegativeXScaleKeepsAPositiveWidth) {
    // The edges are 960 + 960 = 1920 and 960 - 960 = 0. The smaller one becomes x and the distance
    // between them the width.
    regs.viewports[0].xscale = -960.0f;
    EXPECT_EQ(Viewports(), "viewports 1 (0 0 1920 1080 0 1) scissors 1 (0 0 1920 1080)");
    rasterizer.target_scale = {0.5f, 0.5f};
    // The edges are 300 - 100 = 200 and 300 + 100 = 400. Halved by the target scale they are 100
    // and 200, so x is 100 and the width 100.
    regs.viewports[0] = {-100.0f, 300.0f, 540.0f, 540.0f, 0.5f, 0.5f};
    EXPECT_EQ(Update().viewports[0].x, 100.0f);
    EXPECT_EQ(Update().viewports[0].width, 100.0f);
}

TEST_F(DynamicStateUpdate, DepthRangeFollowsTheClipSpace) {
    EXPECT_EQ(Update().viewports[0].minDepth, 0.0f);
    EXPECT_EQ(Update().viewports[0].maxDepth, 1.0f);
    // Depth now starts at the offset instead of offset minus scale: 0.5 to 0.5 + 0.5 = 1, where
    // the default clip space gave 0 to 1.
    regs.clipper_control = 1u << 19; // ZeroToW
    EXPECT_EQ(Update().viewports[0].minDepth, 0.5f);
    EXPECT_EQ(Update().viewports[0].maxDepth, 1.0f);
}

TEST_F(DynamicStateUpdate, ClipDisabledAndRectListViewportsCoverTheDeviceLimit) {
    // The expected size is the device limit, capped at 16384, so the test holds on devices with
    // smaller limits too.
    const float width = static_cast<float>(std::min(instance.GetMaxViewportWidth(), 16384u));
    const float height = static_cast<float>(std::min(instance.GetMaxViewportHeight(), 16384u));
    // A jitter is set to show that these viewports ignore it: x and y must still be exactly 0.
    rasterizer.draw_jitter = {0.25f, 0.25f};
    for (int variant = 0; variant < 2; ++variant) {
        // Each variant has one cause only: the first sets the clip-disable bit on a triangle list,
        // the second clears it and draws a rectangle list.
        regs.clipper_control = variant == 0 ? 1u << 16 : 0;
        regs.primitive_type = static_cast<u32>(variant == 0 ? AmdGpu::PrimitiveType::TriangleList
                                                            : AmdGpu::PrimitiveType::RectList);
        const vk::Viewport& viewport = Update().viewports[0];
        EXPECT_EQ(viewport.x, 0.0f) << variant;
        EXPECT_EQ(viewport.y, 0.0f) << variant;
        EXPECT_EQ(viewport.width, width) << variant;
        EXPECT_EQ(viewport.height, height) << variant;
    }
}

TEST_F(DynamicStateUpdate, TargetTransformScalesBothAndJitterMovesOnlyThePosition) {
    rasterizer.target_scale = {0.5f, 0.5f};
    rasterizer.draw_jitter = {0.25f, -0.5f};
    // The size halves to 960x540. The jitter is added after scaling, so it appears as 0.25 and
    // -0.5 and not as half of that, and the scissor has no trace of it.
    EXPECT_EQ(Viewports(), "viewports 1 (0.25 -0.5 960 540 0 1) scissors 1 (0 0 960 540)");
}

// The combined scissor: window offset, inverted and negative corners, the
// per-viewport scissor.
struct ScissorCase {
    const char* name;
    // Corner words as the registers hold them: packed by ScreenCorner for the screen scissor, by
    // Corner for the other two.
    u32 screen_tl, screen_br, window_tl, window_br, generic_tl, generic_br;
    // Signed 16-bit x in the low half, y in the high half.
    u32 window_offset;
    u32 mode_control;
    u32 vport_tl, vport_br;
    // The rectangle as "(x y width height)"; the test puts the count in front.
    const char* expected;
};

TEST_F(DynamicStateUpdate, ScissorTable) {
    const u32 full_screen_tl = ScreenCorner(0, 0);
    const u32 full_screen_br = ScreenCorner(1920, 1080);
    const u32 full_tl = Corner(0, 0);
    const u32 full_br = Corner(1920, 1080);
    // Packs (-16, 8) as 0x0008FFF0.
    const u32 offset = static_cast<u16>(-16) | (8u << 16);
    // The result is the overlap of all the scissors. In the first case 100 - 16 = 84 and 100 + 8 =
    // 108, with the size unchanged. In the third the screen scissor stays at 300 while the others
    // start at (-16, 8), leaving x 0 to 300 and y 8 to 300. In the fourth the left edge 600 lies
    // past the right edge 500, so the width becomes 0 and not -100. In the fifth 0 to 100 moves to
    // -10 to 90 and -20 to 80, and is cut at 0.
    const ScissorCase cases[] = {
        {"window offset moves window and generic", full_screen_tl, full_screen_br,
         Corner(100, 100), Corner(500, 500), full_tl, full_br, offset, 0, 0, 0,
         "(84 108 400 400)"},
        {"window offset disabled", full_screen_tl, full_screen_br,
         Corner(100, 100) | (1u << 31), Corner(500, 500), full_tl, full_br, offset, 0, 0, 0,
         "(100 100 400 400)"},
        {"screen scissor does not move", full_screen_tl, ScreenCorner(300, 300), full_tl,
         full_br, full_tl, full_br, offset, 0, 0, 0, "(0 8 300 292)"},
        {"top-left right of bottom-right", full_screen_tl, full_screen_br, Corner(600, 0),
         Corner(500, 1080), full_tl, full_br, 0, 0, 0, 0, "(600 0 0 1080)"},
        {"negative top-left clipped", ScreenCorner(-100, -100), full_screen_br, full_tl,
         Corner(100, 100), full_tl, full_br, static_cast<u16>(-10) | (static_cast<u32>(static_cast<u16>(-20)) << 16), 0, 0, 0,
         "(0 0 90 80)"},
        {"viewport scissor", full_screen_tl, full_screen_br, full_tl, full_br, full_tl, full_br,
         0, 2, Corner(10, 20), Corner(30, 60), "(10 20 20 40)"},
    };
    for (const ScissorCase& c : cases) {
        // Every case writes all the registers the scissor depends on, so no case sees what the one
        // before it left.
        regs.screen_scissor = {c.screen_tl, c.screen_br};
        regs.window_scissor = {c.window_tl, c.window_br};
        regs.generic_scissor = {c.generic_tl, c.generic_br};
        regs.window_offset = c.window_offset;
        regs.mode_control = c.mode_control;
        // Most cases pass zero corners, an empty rectangle. If the viewport scissor were applied
        // while mode_control leaves it off, the result would be empty and the case would fail.
        regs.viewport_scissors[0] = {c.vport_tl, c.vport_br};
        EXPECT_EQ(Describe{}(Cmd::SetScissors{Update().scissors}),
                  std::string{"scissors 1 "} + c.expected)
            << c.name;
    }
}

TEST_F(DynamicStateUpdate, StencilReplaceOpTakesTheOpValueAndClearZeroesWriteMasks) {
    regs.depth_buffer.stencil_info.format = 1;
    regs.depth_buffer.stencil_read_base = 0x100;
    regs.depth_control = 1u | (2u << 8); // stencil on, front compare Equal
    regs.stencil_control = static_cast<u32>(AmdGpu::StencilFunc::ReplaceOp);
    // From the low byte up: reference 0x10, compare mask 0xF0, write mask 0x0F, op value 0x20. The
    // four values differ so that a mix-up of fields shows.
    regs.stencil_ref_front = 0x10u | (0xF0u << 8) | (0x0Fu << 16) | (0x20u << 24);
    const DynamicState& state = Update();
    EXPECT_TRUE(state.stencil_test_enabled);
    // With ReplaceOp the value to write is the op value 0x20, not the reference 0x10. Vulkan's
    // Replace writes the reference, so the op value has to take its place.
    EXPECT_EQ(state.stencil_front_reference, 0x20u);
    // The back face takes the front face's values here, although stencil_ref_back was not set.
    EXPECT_EQ(state.stencil_back_reference, 0x20u);
    EXPECT_EQ(state.stencil_front_compare_mask, 0xF0u);
    EXPECT_EQ(state.stencil_front_write_mask, 0x0Fu);
    EXPECT_EQ(state.stencil_back_ops, state.stencil_front_ops);
    EXPECT_EQ(state.stencil_front_ops.fail_op, vk::StencilOp::eReplace);

    regs.depth_render_control = 2; // stencil clear
    // The masks are zeroed for both faces, so a draw in this mode leaves the stencil contents
    // alone.
    EXPECT_EQ(Update().stencil_front_write_mask, 0u);
    EXPECT_EQ(Update().stencil_back_write_mask, 0u);
}

// Every input of the update changed alone, from a base where each one counts:
// the state is built again instead of kept from the draw before.
TEST_F(DynamicStateUpdate, ChangingAnyOneInputAloneBuildsTheStateAgain) {
    // Each case changes exactly one input. The function gets the rasterizer, the registers and the
    // write masks because the inputs of the update are spread over all three; the lambdas capture
    // nothing, so they convert to plain function pointers.
    struct Case {
        const char* name;
        void (*change)(Vulkan::Rasterizer&, AmdGpu::Regs&, std::array<u32, 8>&);
    };
    using R = Vulkan::Rasterizer;
    using G = AmdGpu::Regs;
    using M = std::array<u32, 8>;
    const Case cases[] = {
        {"screen scissor",
         [](R&, G& r, M&) { r.screen_scissor.bottom_right = ScreenCorner(300, 300); }},
        {"window offset", [](R&, G& r, M&) { r.window_offset = 8; }},
        {"window scissor", [](R&, G& r, M&) { r.window_scissor.bottom_right = Corner(300, 500); }},
        {"generic scissor", [](R&, G& r, M&) { r.generic_scissor.top_left = Corner(120, 100); }},
        {"viewport scissor",
         [](R&, G& r, M&) { r.viewport_scissors[0].top_left = Corner(150, 0); }},
        {"mode control", [](R&, G& r, M&) { r.mode_control = 0; }},
        {"viewport", [](R&, G& r, M&) { r.viewports[0].xoffset = 900.0f; }},
        {"later viewport", [](R&, G& r, M&) { r.viewports[5].xscale = 10.0f; }},
        {"viewport control", [](R&, G& r, M&) { r.viewport_control = 0x1F; }},
        {"clipper control", [](R&, G& r, M&) { r.clipper_control = 1u << 22; }},
        {"polygon control", [](R&, G& r, M&) { r.polygon_control ^= 1; }},
        {"primitive type", [](R&, G& r, M&) {
             // This affects several outputs at once: a rectangle list takes the device-sized
             // viewport and is not culled.
             r.primitive_type = static_cast<u32>(AmdGpu::PrimitiveType::RectList); }},
        {"depth control", [](R&, G& r, M&) { r.depth_control ^= 1u << 4; }},
        {"depth buffer", [](R&, G& r, M&) { r.depth_buffer.z_read_base = 0; }},
        {"depth render control", [](R&, G& r, M&) { r.depth_render_control = 1; }},
        {"depth bounds min", [](R&, G& r, M&) { r.depth_bounds_min = 0.25f; }},
        {"depth bounds max", [](R&, G& r, M&) { r.depth_bounds_max = 0.75f; }},
        {"poly offset", [](R&, G& r, M&) { r.poly_offset[2] = std::bit_cast<u32>(2.0f); }},
        {"stencil control", [](R&, G& r, M&) { r.stencil_control = 2; }},
        {"stencil front", [](R&, G& r, M&) { r.stencil_ref_front ^= 0xFF00; }},
        {"stencil back", [](R&, G& r, M&) { r.stencil_ref_back ^= 0xFF00; }},
        {"restart enable", [](R&, G& r, M&) { r.enable_primitive_restart = 0; }},
        {"restart index", [](R&, G& r, M&) { r.primitive_restart_index = 0x1234; }},
        {"line control", [](R&, G& r, M&) { r.line_control = 16; }},
        {"blend constants", [](R&, G& r, M&) { r.blend_constants[1] = 0.5f; }},
        {"write masks", [](R&, G&, M& m) { m[0] = 0x7; }},
        {"target scale", [](R& z, G&, M&) { z.target_scale = {0.5f, 0.5f}; }},
        {"target offset", [](R& z, G&, M&) { z.target_offset = {4.0f, 0.0f}; }},
        {"jitter", [](R& z, G&, M&) { z.draw_jitter = {0.25f, 0.0f}; }},
        {"feedback loop", [](R& z, G&, M&) { z.attachment_feedback_loop = true; }},
    };
    // All values as a fresh command buffer would record them.
    const auto recorded = [this] {
        // Works on a copy, so the scheduler's own flags are not disturbed. Invalidating the copy
        // makes the commit list every value and not just those that changed, which lets two
        // results be compared as a whole.
        DynamicState copy = scheduler.GetDynamicState();
        copy.Invalidate();
        return Commit(copy);
    };
    const AmdGpu::Regs base = regs;
    for (const Case& c : cases) {
        // Restores all registers, including ones a case touched that are not set again below.
        regs = base;
        regs.window_scissor = {Corner(100, 100), Corner(500, 500)};
        regs.generic_scissor = {Corner(100, 100), Corner(500, 500)};
        regs.mode_control = 2;
        // Across, the window and generic scissors give 100 to 500, and the viewport scissor cuts
        // that to 100 to 400. Each scissor change therefore moves an edge: the screen scissor's
        // 300 is below 400, the generic 120 and viewport 150 are right of 100, and turning the
        // viewport scissor off brings back 500.
        regs.viewport_scissors[0] = {Corner(0, 0), Corner(400, 400)};
        regs.depth_buffer.z_info.format = 1;
        regs.depth_buffer.z_read_base = 0x100;
        regs.depth_buffer.stencil_info.format = 1;
        regs.depth_buffer.stencil_read_base = 0x100;
        // Commit leaves out the compare op, depth bounds and stencil values while their enables
        // are off. The base turns these on, since otherwise a change to depth_bounds_min, for
        // example, would not show in the text.
        regs.depth_control = 0xF | (1u << 7) | (2u << 8) | (3u << 20);
        regs.polygon_control = 2 | (1u << 11);
        regs.stencil_control = 1;
        regs.stencil_ref_front = 0x01020304;
        regs.stencil_ref_back = 0x05060708;
        regs.enable_primitive_restart = 1;
        // All ones for 16-bit indices, so restart is on for this indexed draw and the case that
        // sets 0x1234 turns it off.
        regs.primitive_restart_index = 0xFFFF;
        regs.primitive_type = static_cast<u32>(AmdGpu::PrimitiveType::TriangleStrip);
        // These four belong to the rasterizer and not to the registers, so restoring the registers
        // does not reset them.
        rasterizer.target_scale = {1.0f, 1.0f};
        rasterizer.target_offset = {0.0f, 0.0f};
        rasterizer.draw_jitter = {0.0f, 0.0f};
        rasterizer.attachment_feedback_loop = false;
        std::array<u32, 8> masks{0xF};
        rasterizer.UpdateDynamicState(masks, true);
        // The second call has the same inputs as the first, so the state may be kept from it. The
        // change then has to be noticed from that kept state: an input missing from the comparison
        // would leave the old values and fail the check below.
        rasterizer.UpdateDynamicState(masks, true);
        const std::vector<std::string> before = recorded();
        c.change(rasterizer, regs, masks);
        rasterizer.UpdateDynamicState(masks, true);
        EXPECT_NE(recorded(), before) << c.name;
    }
    // The last case leaves this on, and no later pass of the loop resets it.
    rasterizer.attachment_feedback_loop = false;
}

TEST_F(DynamicStateUpdate, RestartAndCulling) {
    regs.enable_primitive_restart = 1;
    regs.polygon_control = 3; // cull front and back
    regs.primitive_type = static_cast<u32>(AmdGpu::PrimitiveType::TriangleStrip);
    // The restart index has not been set in this test, but the draw is not indexed, so its value
    // does not matter.
    EXPECT_TRUE(Update().primitive_restart_enable);
    EXPECT_EQ(Update().cull_mode, vk::CullModeFlagBits::eFrontAndBack);

    regs.primitive_restart_index = 0xFFFF;
    EXPECT_TRUE(Update(true).primitive_restart_enable);
    // Only the all-ones indices restart: another one draws without restart.
    regs.primitive_restart_index = 0x1234;
    EXPECT_FALSE(Update(true).primitive_restart_enable);
    // The same 0x1234 index again, now without indices: restart stays on, as the index value only
    // counts for indexed draws.
    EXPECT_TRUE(Update(false).primitive_restart_enable);

    regs.primitive_type = static_cast<u32>(AmdGpu::PrimitiveType::TriangleList);
    // Restart on list topologies is optional in Vulkan, so the expected value depends on the
    // device the test runs on.
    EXPECT_EQ(Update().primitive_restart_enable, instance.IsListRestartSupported());

    regs.primitive_type = static_cast<u32>(AmdGpu::PrimitiveType::RectList);
    // The register still asks for both faces to be culled. The rectangle list overrides it, as
    // otherwise nothing would be drawn.
    EXPECT_EQ(Update().cull_mode, vk::CullModeFlagBits::eNone);
}

} // namespace
