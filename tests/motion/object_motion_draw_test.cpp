// The object motion end to end on lavapipe: a quad drawn by vertex and
// fragment shaders that the back end emits with motion vectors, through the
// object motion's own parameter records, positions, address set and target,
// in two frames; the camera motion pass then reports the quad's own motion
// where it is and the camera's elsewhere.

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "pass_image.h"
#include "shader_recompiler/resource.h"
#include "test_program.h"
#include "upscaler_fixture.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_render_state.h"
#include "zov_settings.h"

namespace {

using MotionTest::Barrier;
using MotionTest::MakeImage;
using MotionTest::PassImage;
using SpirvTest::TestProgram;
namespace IR = Shader::IR;

constexpr u32 kSide = 16;
constexpr vk::Format kDepthFormat = vk::Format::eD32Sfloat;
constexpr vk::Format kTargetFormat = vk::Format::eR32G32B32A32Sfloat;
constexpr float kBackground = 0.9f; // view depth 1 with the fixture's projection
constexpr float kQuadDepth = 0.5f;  // view depth 0.2

// A quad from (x, y) to (x + 0.75, y + 0.75) at depth 0.5 as a four-vertex
// strip, its corner picked by the vertex index, with the motion epilogue.
std::vector<u32> QuadVertexShader(float x, float y) {
    using O = IR::Opcode;
    TestProgram program{Shader::HwStage::Vertex, Shader::SwStage::Vertex};
    program.runtime_info.hw.vs.motion_vectors = true;
    program.info.loads.Set(IR::Attribute::VertexId, 0);
    program.info.stores.Set(IR::Attribute::Position0, 0);
    IR::Block& block = program.SingleBlock();
    const IR::Value vertex =
        program.Op(block, O::GetAttributeU32, {IR::Value{IR::Attribute::VertexId}, IR::Value{0U}});
    const auto corner = [&](IR::Value bit, float origin) {
        const IR::Value f = program.Op(block, O::ConvertF32U32, {bit});
        return program.Op(block, O::FPFma32, {f, IR::Value{0.75f}, IR::Value{origin}});
    };
    const std::array<IR::Value, 4> position{
        corner(program.Op(block, O::BitwiseAnd32, {vertex, IR::Value{1U}}), x),
        corner(program.Op(block, O::ShiftRightLogical32, {vertex, IR::Value{1U}}), y),
        IR::Value{kQuadDepth}, IR::Value{1.0f}};
    for (u32 k = 0; k < 4; ++k) {
        block.AppendNewInst(O::SetAttribute,
                            {IR::Value{IR::Attribute::Position0}, position[k], IR::Value{k}});
    }
    block.AppendNewInst(O::Epilogue);
    const std::vector<u32> words = program.Emit();
    EXPECT_EQ(SpirvTest::ValidationErrors(words), "");
    return words;
}

std::vector<u32> MotionFragmentShader() {
    TestProgram program{Shader::HwStage::Fragment, Shader::SwStage::Fragment};
    program.runtime_info.hw.fs.motion_vectors = true;
    program.SingleBlock().AppendNewInst(IR::Opcode::Epilogue);
    const std::vector<u32> words = program.Emit();
    EXPECT_EQ(SpirvTest::ValidationErrors(words), "");
    return words;
}

// A motion-vector pipeline as the pipeline cache lays it out: its own
// (here empty) set 0, the object motion's address layout at set 1, the
// motion target at colour attachment 7, depth tested and written.
struct QuadPipeline {
    QuadPipeline(vk::Device device, vk::DescriptorSetLayout address_layout,
                 const std::vector<u32>& vertex, const std::vector<u32>& fragment) {
        own_layout = device.createDescriptorSetLayoutUnique({}).value;
        const std::array set_layouts{*own_layout, address_layout};
        const vk::PushConstantRange push_range{vk::ShaderStageFlagBits::eVertex |
                                                   vk::ShaderStageFlagBits::eFragment,
                                               0, sizeof(Shader::PushData)};
        layout = device.createPipelineLayoutUnique({{}, set_layouts, push_range}).value;
        const vk::UniqueShaderModule vs =
            device.createShaderModuleUnique({{}, vertex.size() * 4, vertex.data()}).value;
        const vk::UniqueShaderModule fs =
            device.createShaderModuleUnique({{}, fragment.size() * 4, fragment.data()}).value;
        const std::array stages{
            vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eVertex, *vs, "main"},
            vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eFragment, *fs, "main"}};
        const vk::PipelineVertexInputStateCreateInfo vertex_input{};
        const vk::PipelineInputAssemblyStateCreateInfo assembly{
            {}, vk::PrimitiveTopology::eTriangleStrip};
        const vk::Viewport viewport{0.0f, 0.0f, static_cast<float>(kSide), static_cast<float>(kSide),
                                    0.0f, 1.0f};
        const vk::Rect2D scissor{{0, 0}, {kSide, kSide}};
        const vk::PipelineViewportStateCreateInfo viewport_state{{}, viewport, scissor};
        vk::PipelineRasterizationStateCreateInfo raster{};
        raster.cullMode = vk::CullModeFlagBits::eNone;
        raster.lineWidth = 1.0f;
        const vk::PipelineMultisampleStateCreateInfo multisample{};
        const vk::PipelineDepthStencilStateCreateInfo depth{{}, true, true,
                                                            vk::CompareOp::eLess};
        std::array<vk::PipelineColorBlendAttachmentState, 8> blends{};
        blends[7].colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                                   vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
        const vk::PipelineColorBlendStateCreateInfo color_blend{{}, false, {}, blends};
        std::array<vk::Format, 8> formats{};
        formats[7] = kTargetFormat;
        const vk::PipelineRenderingCreateInfo rendering{0, formats, kDepthFormat};
        vk::GraphicsPipelineCreateInfo info{{},
                                                  stages,
                                                  &vertex_input,
                                                  &assembly,
                                                  nullptr,
                                                  &viewport_state,
                                                  &raster,
                                                  &multisample,
                                                  &depth,
                                                  &color_blend,
                                                  nullptr,
                                                  *layout};
        info.pNext = &rendering;
        pipeline = device.createGraphicsPipelineUnique({}, info).value;
    }

    vk::UniqueDescriptorSetLayout own_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
};

// The fixture's camera at the origin this frame, and 0.5 further along x the
// frame before: the background at view depth 1 moves 4 pixels to the right,
// the quad's depth 20 pixels.
void TranslatedCameras(Vulkan::CameraMotion& camera) {
    constexpr std::array<float, 12> identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    constexpr std::array<float, 12> moved{1, 0, 0, 0.5f, 0, 1, 0, 0, 0, 0, 1, 0};
    constexpr std::array<float, 12> moved_back{1, 0, 0, -0.5f, 0, 1, 0, 0, 0, 0, 1, 0};
    constexpr std::array<float, 4> proj{1.0f, 1.0f, 1.0f, -0.1f};
    camera.current = {identity, identity, proj, true};
    camera.previous = {moved, moved_back, proj, true};
    camera.jitter = {};
    camera.previous_jitter = {};
}

// Whether the pixel's centre lies in the quad with its corner at (x, y).
bool Covered(u32 px, u32 py, float x, float y) {
    const float cx = (static_cast<float>(px) + 0.5f) * 2.0f / kSide - 1.0f;
    const float cy = (static_cast<float>(py) + 0.5f) * 2.0f / kSide - 1.0f;
    return cx >= x && cx < x + 0.75f && cy >= y && cy < y + 0.75f;
}

class ObjectMotionDraw : public testing::Test {
protected:
    void SetUp() override {
        UpscalerTest::ResetSettings();
        ZovSettings::Get().upscaler = 4;
        ZovSettings::Get().object_motion = true;
        testing::internal::CaptureStdout();
        motion = std::make_unique<Vulkan::ObjectMotion>(parts.instance, parts.scheduler);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(motion->enabled);
        parts.camera.object_motion = motion.get();
        parts.scheduler.Record([image = *motion_image.image](vk::CommandBuffer cmd) {
            Barrier(cmd, image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
        });
    }
    void TearDown() override {
        parts.camera.object_motion = nullptr;
        motion.reset();
        parts.scheduler.Finish();
        EXPECT_EQ(UpscalerTest::ValidationMessages(), "");
        UpscalerTest::ResetSettings();
    }

    // One frame as the rasterizer and the upscaler drive it: the quad drawn
    // with its corner at (x, y), then the motion pass over the depth it left.
    std::vector<float> Frame(float x, float y) {
        const QuadPipeline quad{parts.instance.GetDevice(), *motion->address_layout,
                                QuadVertexShader(x, y), fragment};
        motion->OnFrameStart();
        TranslatedCameras(parts.camera);

        Vulkan::RenderState state{};
        state.width = kSide;
        state.height = kSide;
        motion->Attach(state, kSide, kSide);
        Vulkan::RenderAttachment& ds = state.depth_stencil_attachment;
        ds.image_view = *depth.view;
        ds.image_layout = vk::ImageLayout::eDepthAttachmentOptimal;
        ds.clear_value[0] = std::bit_cast<u32>(kBackground);
        ds.has_depth = true;
        ds.depth_clear = true;
        parts.scheduler.Record([image = *depth.image, from = depth_layout](vk::CommandBuffer cmd) {
            Barrier(cmd, image, from, vk::ImageLayout::eDepthAttachmentOptimal,
                    vk::ImageAspectFlagBits::eDepth);
        });
        parts.scheduler.BeginRendering(state);
        motion->BindAddresses(*quad.layout);

        Vulkan::Motion::Draw draw{};
        draw.shader = 0x51;
        draw.geometry = 0x9e;
        draw.index_count = 4;
        draw.instances = 1;
        draw.vertices = {0, 4};
        Shader::PushData push{};
        push.xscale = kSide / 2.0f; // clip-space differences to pixels
        push.yscale = kSide / 2.0f;
        push.motion_param = motion->PrepareDraw(draw);
        EXPECT_NE(push.motion_param, 0u);
        parts.scheduler.Record([pipeline = *quad.pipeline, layout = *quad.layout,
                                push](vk::CommandBuffer cmd) {
            cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
            cmd.pushConstants(layout,
                              vk::ShaderStageFlagBits::eVertex | vk::ShaderStageFlagBits::eFragment,
                              0, sizeof(push), &push);
            cmd.draw(4, 1, 0, 0);
        });
        parts.scheduler.EndRendering();
        parts.scheduler.Record([image = *depth.image](vk::CommandBuffer cmd) {
            Barrier(cmd, image, vk::ImageLayout::eDepthAttachmentOptimal,
                    vk::ImageLayout::eGeneral, vk::ImageAspectFlagBits::eDepth);
        });
        depth_layout = vk::ImageLayout::eGeneral;
        parts.camera.RecordMotion(*depth.view, *motion_image.view, kSide, kSide);
        std::vector<float> result =
            MotionTest::ReadMotion(parts.instance, parts.scheduler, *motion_image.image, kSide, kSide);
        // ReadMotion leaves the image ready to copy from: back to GENERAL for the next pass.
        parts.scheduler.Record([image = *motion_image.image](vk::CommandBuffer cmd) {
            Barrier(cmd, image, vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral);
        });
        return result;
    }

    UpscalerTest::Parts parts;
    std::unique_ptr<Vulkan::ObjectMotion> motion;
    const std::vector<u32> fragment = MotionFragmentShader();
    PassImage depth = MakeImage(parts.instance, kDepthFormat, kSide, kSide,
                                vk::ImageUsageFlagBits::eDepthStencilAttachment |
                                    vk::ImageUsageFlagBits::eSampled,
                                vk::ImageAspectFlagBits::eDepth);
    vk::ImageLayout depth_layout = vk::ImageLayout::eUndefined;
    PassImage motion_image = MakeImage(parts.instance, vk::Format::eR16G16Sfloat, kSide, kSide,
                                       vk::ImageUsageFlagBits::eStorage);
};

TEST_F(ObjectMotionDraw, MovedQuadGetsItsOwnMotionAndTheRestTheCamera) {
    struct Expect {
        float x, y;
    };
    const auto check = [](const std::vector<float>& motion, float x, float y, Expect quad,
                          Expect rest) {
        u32 quad_pixels = 0;
        for (u32 py = 0; py < kSide; ++py) {
            for (u32 px = 0; px < kSide; ++px) {
                const bool on_quad = Covered(px, py, x, y);
                quad_pixels += on_quad ? 1 : 0;
                const Expect want = on_quad ? quad : rest;
                const std::size_t i = (std::size_t{py} * kSide + px) * 2;
                ASSERT_NEAR(motion[i], want.x, 0.02f) << px << "," << py;
                ASSERT_NEAR(motion[i + 1], want.y, 0.02f) << px << "," << py;
            }
        }
        EXPECT_EQ(quad_pixels, 36u);
    };
    // Frame 1 stores the quad's positions; with no history yet, the quad
    // has only the camera's motion at its depth.
    check(Frame(-0.5f, -0.5f), -0.5f, -0.5f, {20.0f, 0.0f}, {4.0f, 0.0f});
    // Frame 2: moved by a quarter of clip space (2 pixels) right and down;
    // the quad came from 2 pixels left and up.
    check(Frame(-0.25f, -0.25f), -0.25f, -0.25f, {-2.0f, -2.0f}, {4.0f, 0.0f});
}

} // namespace
