// A draw's vertex buffers as the rasterizer emits them, read by a real vertex
// shader on lavapipe: with dynamic vertex input (setVertexInputEXT and plain
// binds) and without it (the input baked into the pipeline, each buffer's
// size and stride bound beside it), every point lands on the pixel the
// viewport transform gives, worked out by vertex_points.py.

#include <array>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "color_image.h"
#include "color_pass.h"
#include "guest_pages.h"
#include "rasterizer_parts.h"
#include "vertex_points.h"
#include "vertex_points_frag_spv.h"
#include "vertex_points_vert_spv.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace {

using namespace VertexPoints;

// The ULL suffix keeps the shift in 64 bits, because 9 << 30 does not fit a 32-bit int.
constexpr VAddr kOrigin = GuestPages::kBase + (9ULL << 30);
constexpr u64 kMapped = 16 * GuestPages::kPage;
// Apart, so that each is its own buffer-cache lookup; the offsets not 16-byte aligned.
constexpr VAddr kPositionsAt = kOrigin + 0x1000;
// 0x5004 leaves a remainder of 4 modulo 16, yet it stays 4-byte aligned for the 32-bit floats read
// from it.
constexpr VAddr kOffsetsAt = kOrigin + 0x5004;
// Only 8 of these 12 bytes are read as a position, while offsets are packed at 8. Swapped strides,
// or strides taken as tight, would therefore move the points.
constexpr u32 kPositionStride = 12;
constexpr u32 kOffsetStride = 8;
constexpr vk::Format kFormat = vk::Format::eR8G8B8A8Unorm;

// num_records counts vertices, not bytes; the fields not set here stay zero.
AmdGpu::Buffer Vsharp(VAddr address, u32 stride) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = address;
    sharp.stride = stride;
    sharp.num_records = kCount;
    return sharp;
}

// Points with the two vertex buffers' layout, drawn into kFormat; the vertex
// input is dynamic, or baked in with dynamic strides.
vk::UniquePipeline MakePipeline(vk::Device device, vk::PipelineLayout layout, bool dynamic_input) {
    const vk::ShaderModule vertex = Vulkan::CompileSPV(kVertexPointsVertSpv, device);
    const vk::ShaderModule fragment = Vulkan::CompileSPV(kVertexPointsFragSpv, device);
    const std::array<vk::PipelineShaderStageCreateInfo, 2> stages{{
        {{}, vk::ShaderStageFlagBits::eVertex, vertex, "main"},
        {{}, vk::ShaderStageFlagBits::eFragment, fragment, "main"},
    }};
    // With eVertexInputBindingStride dynamic, Vulkan ignores the strides given here and takes
    // those bound with the buffers, so a wrong stride from the rasterizer still shows up in the
    // image.
    const std::array<vk::VertexInputBindingDescription, 2> bindings{{
        {0, kPositionStride, vk::VertexInputRate::eVertex},
        {1, kOffsetStride, vk::VertexInputRate::eVertex},
    }};
    const std::array<vk::VertexInputAttributeDescription, 2> attributes{{
        {0, 0, vk::Format::eR32G32Sfloat, 0},
        {1, 1, vk::Format::eR32G32Sfloat, 0},
    }};
    const vk::PipelineVertexInputStateCreateInfo vertex_input{{}, bindings, attributes};
    const vk::PipelineInputAssemblyStateCreateInfo assembly{{},
                                                            vk::PrimitiveTopology::ePointList};
    // The viewport and scissor pointers may be null because both are dynamic states, set while
    // recording; the counts of one must still be given.
    const vk::PipelineViewportStateCreateInfo viewport{{}, 1, nullptr, 1, nullptr};
    vk::PipelineRasterizationStateCreateInfo rasterization{};
    // The default is zero, but Vulkan requires 1.0 when wide lines are not enabled, even for a
    // pipeline that draws points.
    rasterization.lineWidth = 1.0f;
    const vk::PipelineMultisampleStateCreateInfo multisample{};
    vk::PipelineColorBlendAttachmentState blend{};
    // The default mask is empty, which would leave the target at its clear colour whatever the
    // shader writes.
    blend.colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                           vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
    const vk::PipelineColorBlendStateCreateInfo color_blend{{}, false, {}, blend};
    const std::array<vk::DynamicState, 3> states{
        vk::DynamicState::eViewport, vk::DynamicState::eScissor,
        dynamic_input ? vk::DynamicState::eVertexInputEXT
                      : vk::DynamicState::eVertexInputBindingStride};
    const vk::PipelineDynamicStateCreateInfo dynamic{{}, states};
    // Chained into the pipeline info in place of a render pass, so kFormat has to match the view
    // that Draw renders to.
    const vk::PipelineRenderingCreateInfo rendering{0, kFormat};
    // The vertex input state may be null only when eVertexInputEXT is among the dynamic states, so
    // both choices on dynamic_input must change together.
    const vk::GraphicsPipelineCreateInfo info{{},
                                              stages,
                                              dynamic_input ? nullptr : &vertex_input,
                                              &assembly,
                                              nullptr,
                                              &viewport,
                                              &rasterization,
                                              &multisample,
                                              nullptr,
                                              &color_blend,
                                              &dynamic,
                                              layout,
                                              {},
                                              0,
                                              {},
                                              0,
                                              &rendering};
    vk::UniquePipeline pipeline = device.createGraphicsPipelineUnique({}, info).value;
    // Shader modules are needed only while the pipeline is being created, so they can go before it
    // is used.
    device.destroyShaderModule(vertex);
    device.destroyShaderModule(fragment);
    return pipeline;
}

// Maps guest memory holding the vertex data for the length of a test and offers Draw and
// LitPixels, which share the pixels buffer: Draw fills it, LitPixels reads it. The members below
// are built from the base's instance, which exists first because bases are constructed before
// members.
class VertexPointsDraw : public testing::Test, protected RasterizerTest::RasterizerParts {
protected:
    VertexPointsDraw() {
        // The pages must be mapped before the copies below can write to these addresses.
        GuestPages::Map(kOrigin, kMapped);
        std::memcpy(reinterpret_cast<void*>(kPositionsAt), kPositions.data(),
                    sizeof(kPositions));
        std::memcpy(reinterpret_cast<void*>(kOffsetsAt), kOffsets.data(), sizeof(kOffsets));
        rasterizer.MapMemory(kOrigin, kMapped);
    }
    ~VertexPointsDraw() override {
        // Recorded work has to end before the memory it may read is unmapped and the members are
        // destroyed.
        scheduler.Finish();
        rasterizer.UnmapMemory(kOrigin, kMapped);
        // Taken last, so that messages raised by the final Finish and the unmapping count as well.
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // Resolves and emits the two V#s, draws them as points into a cleared
    // target and reads it back.
    void Draw(vk::Pipeline pipeline) {
        // The order matters: sharp 0 supplies binding 0, the positions, and sharp 1 supplies
        // binding 1, the offsets.
        const std::array<AmdGpu::Buffer, 2> sharps{Vsharp(kPositionsAt, kPositionStride),
                                                   Vsharp(kOffsetsAt, kOffsetStride)};
        rasterizer.ResolveVertexSharps(sharps, nullptr);
        auto& binds = rasterizer.vertex_binds;
        // The test draws twice with one rasterizer; without clearing, the second draw would carry
        // four bindings, with 0 and 1 repeated.
        binds.bindings.clear();
        binds.attributes.clear();
        binds.bindings.push_back({0, kPositionStride, vk::VertexInputRate::eVertex, 1});
        binds.bindings.push_back({1, kOffsetStride, vk::VertexInputRate::eVertex, 1});
        binds.attributes.push_back({0, 0, vk::Format::eR32G32Sfloat, 0});
        binds.attributes.push_back({1, 1, vk::Format::eR32G32Sfloat, 0});
        // Flushed before the pass begins, since barriers are tightly restricted once rendering has
        // started.
        if (rasterizer.needs_barrier) {
            runtime.FlushBarriers();
            rasterizer.needs_barrier = false;
        }
        const vk::Image image = target.image;
        const vk::ImageView view = *target.view;
        // Handles are captured by value, so the recorded function does not depend on this call's
        // locals.
        scheduler.Record([image, view, pipeline](vk::CommandBuffer cmd) {
            VulkanTest::BeginClearedPass(cmd, image, view, kTarget);
            cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
            cmd.setViewport(
                0, vk::Viewport{kViewport[0], kViewport[1], kViewport[2], kViewport[3], 0.0f, 1.0f});
            cmd.setScissor(0, vk::Rect2D{{0, 0}, {kTarget, kTarget}});
        });
        // Called between the two recorded blocks so that the binds come after the pass has begun
        // and before cmd.draw.
        rasterizer.EmitVertexBuffers();
        const vk::Buffer readback = pixels.Handle();
        scheduler.Record([image, readback](vk::CommandBuffer cmd) {
            cmd.draw(kCount, 1, 0, 0);
            VulkanTest::EndPassAndRead(cmd, image, readback, kTarget);
        });
        // Waiting here lets the caller read pixels and destroy the pipeline as soon as Draw
        // returns.
        scheduler.Finish();
    }

    // Each lit pixel as "x,y:vertex", in row order.
    std::string LitPixels() const {
        std::string lit;
        for (u32 y = 0; y < kTarget; ++y) {
            for (u32 x = 0; x < kTarget; ++x) {
                // Rows are tightly packed at four bytes a pixel, and red is the first byte of
                // each.
                const u8 red = pixels.mapped_data[(y * kTarget + x) * 4];
                if (red != 0) {
                    // Red carries the vertex number plus one, which keeps vertex 0 apart from the
                    // background: red 3 prints as vertex 2. The subtraction also promotes to int,
                    // so a number is printed.
                    lit += fmt::format("{},{}:{} ", x, y, red - 1);
                }
            }
        }
        return lit;
    }

    VulkanTest::ColorImage target{kTarget, vk::ImageUsageFlagBits::eColorAttachment |
                                               vk::ImageUsageFlagBits::eTransferSrc};
    VideoCore::Buffer pixels{instance, 0, kTarget * kTarget * 4, VideoCore::MemoryType::HostCached};
    // An empty layout is enough because the shaders get no descriptors or push constants.
    vk::UniquePipelineLayout layout = instance.GetDevice().createPipelineLayoutUnique({}).value;
};

TEST_F(VertexPointsDraw, BothEmissionPathsPutEachPointWhereTheViewportTransformSays) {
    std::string want;
    for (u32 y = 0; y < kTarget; ++y) {
        for (u32 x = 0; x < kTarget; ++x) {
            for (u32 v = 0; v < kCount; ++v) {
                // Scanning in the same row order as LitPixels lets the strings be compared
                // directly. The pixels in kPixels must be distinct, since a shared pixel would be
                // listed twice here but read back once.
                if (kPixels[v][0] == x && kPixels[v][1] == y) {
                    want += fmt::format("{},{}:{} ", x, y, v);
                }
            }
        }
    }
    for (const bool dynamic_input : {true, false}) {
        SCOPED_TRACE(dynamic_input ? "dynamic vertex input" : "vertex input in the pipeline");
        // A device without this state still runs the second round, with the input baked in.
        if (dynamic_input && !instance.IsVertexInputDynamicState()) {
            continue;
        }
        // The rasterizer's choice of path must match the dynamic state of the pipeline bound in
        // Draw.
        rasterizer.dynamic_vertex_input = dynamic_input;
        const vk::UniquePipeline pipeline =
            MakePipeline(instance.GetDevice(), *layout, dynamic_input);
        Draw(*pipeline);
        EXPECT_EQ(LitPixels(), want);
    }
}

} // namespace
