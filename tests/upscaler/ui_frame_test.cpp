// Whole frames of the UI-phase path as the rasterizer drives it, at a
// 1280x720 output with the scene in reduced-size proxies: the display pass
// and the frame start, the G-buffer and scene passes, the LDR target, the
// first UI draw and a UI quad into the redirected targets, then the next
// frame's display pass into the host display image, reading the UI image.
// What the presenter is handed is checked texel by texel against the known
// scene scaled to the output, wherever a texel's neighbourhood lies in one
// region of it.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "display_copy_frag_spv.h"
#include "display_copy_vert_spv.h"
#include "fake_sdk.h"
#include "frame_fixture.h"
#include "pass_images.h"

namespace {

using UpscalerTest::Texels;
using Background = Vulkan::UiComposition::Background;

constexpr vk::Format kLdr = vk::Format::eR8G8B8A8Unorm;
constexpr vk::Format kDisplay = vk::Format::eB8G8R8A8Unorm;
constexpr std::array<float, 4> kUiColour{1.0f, 0.0f, 0.0f, 1.0f};

// The game's display pass: a triangle over the target sampling its UI target.
struct DisplayPipeline {
    explicit DisplayPipeline(vk::Device device) {
        const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eSampledImage, 1,
                                                     vk::ShaderStageFlagBits::eFragment};
        set_layout = device
                         .createDescriptorSetLayoutUnique(
                             {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, binding})
                         .value;
        layout = device.createPipelineLayoutUnique({{}, *set_layout}).value;
        const auto module = [&](std::span<const u32> code) {
            return device.createShaderModuleUnique({{}, code.size_bytes(), code.data()}).value;
        };
        const vk::UniqueShaderModule vertex = module(kDisplayCopy_vert);
        const vk::UniqueShaderModule fragment = module(kDisplayCopy_frag);
        const std::array stages{
            vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eVertex, *vertex,
                                              "main"},
            vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eFragment, *fragment,
                                              "main"}};
        const vk::PipelineVertexInputStateCreateInfo vertex_input{};
        const vk::PipelineInputAssemblyStateCreateInfo assembly{
            {}, vk::PrimitiveTopology::eTriangleList};
        const vk::PipelineViewportStateCreateInfo viewport{{}, 1, nullptr, 1, nullptr};
        vk::PipelineRasterizationStateCreateInfo raster{};
        raster.lineWidth = 1.0f;
        const vk::PipelineMultisampleStateCreateInfo multisample{};
        vk::PipelineColorBlendAttachmentState blend{};
        blend.colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                               vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
        const vk::PipelineColorBlendStateCreateInfo blending{{}, false, {}, blend};
        const std::array dynamic_states{vk::DynamicState::eViewport, vk::DynamicState::eScissor};
        const vk::PipelineDynamicStateCreateInfo dynamic{{}, dynamic_states};
        const vk::PipelineRenderingCreateInfo rendering{0, kDisplay};
        const vk::GraphicsPipelineCreateInfo info{{},          stages,     &vertex_input,
                                                  &assembly,   nullptr,    &viewport,
                                                  &raster,     &multisample, nullptr,
                                                  &blending,   &dynamic,   *layout,
                                                  {},          0,          {},
                                                  0,           &rendering};
        pipeline = device.createGraphicsPipelineUnique({}, info).value;
    }

    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
};

class UiFrame : public UpscalerTest::FrameFixture {
protected:
    // The display pass after the frame start: into the display buffer,
    // sampling the UI target. Whether it was redirected.
    bool DisplayDraw() {
        VideoCore::ImageViewInfo info{};
        info.format = kDisplay;
        Vulkan::TemporalUpscaler::Target target;
        if (!upscaler->RedirectColor(display, info, target)) {
            return false;
        }
        VideoCore::ImageViewInfo sampled_info{};
        sampled_info.format = kLdr;
        vk::ImageView sampled;
        vk::ImageLayout sampled_layout;
        EXPECT_TRUE(upscaler->RedirectSampled(ldr, sampled_info, sampled, sampled_layout));
        EXPECT_FALSE(target.native_ui);
        parts.scheduler.EndRendering();
        parts.scheduler.Record([this, target, sampled, sampled_layout](vk::CommandBuffer cmd) {
            const vk::RenderingAttachmentInfo attachment{
                target.view, target.layout, {}, {}, {}, vk::AttachmentLoadOp::eDontCare,
                vk::AttachmentStoreOp::eStore};
            const vk::Rect2D area{{0, 0}, {target.width, target.height}};
            cmd.beginRendering(vk::RenderingInfo{{}, area, 1, 0, attachment});
            cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, *display_pipeline.pipeline);
            const vk::DescriptorImageInfo image{{}, sampled, sampled_layout};
            cmd.pushDescriptorSetKHR(
                vk::PipelineBindPoint::eGraphics, *display_pipeline.layout, 0,
                vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &image});
            cmd.setViewport(0, vk::Viewport{0.0f, 0.0f, static_cast<float>(target.width),
                                            static_cast<float>(target.height), 0.0f, 1.0f});
            cmd.setScissor(0, area);
            cmd.draw(3, 1, 0, 0);
            cmd.endRendering();
        });
        return true;
    }

    // The first UI draw and a UI quad into the redirected targets; the
    // background that lies under the UI.
    Background UiDraw() {
        upscaler->OnColorTarget(ldr);
        testing::internal::CaptureStdout();
        upscaler->OnDraw(upscaler->ui_trigger_vs, ldr, depth, false);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(upscaler->ui_phase);
        // The copy background starts the next provider run afresh.
        const Background background = upscaler->reset ? Background::Copy : Background::Temporal;
        VideoCore::ImageViewInfo info{};
        info.format = kLdr;
        Vulkan::TemporalUpscaler::Target color_target;
        Vulkan::TemporalUpscaler::Target depth_target;
        EXPECT_TRUE(upscaler->RedirectColor(ldr, info, color_target));
        EXPECT_TRUE(upscaler->RedirectDepth(depth, depth_target));
        EXPECT_TRUE(color_target.native_ui);
        parts.scheduler.EndRendering();
        parts.scheduler.Record([color_target, depth_target, rect = UiRect()](vk::CommandBuffer cmd) {
            const vk::RenderingAttachmentInfo color{
                color_target.view, color_target.layout, {}, {}, {}, vk::AttachmentLoadOp::eLoad,
                vk::AttachmentStoreOp::eStore};
            const vk::RenderingAttachmentInfo depth_attachment{
                depth_target.view, depth_target.layout, {}, {}, {}, vk::AttachmentLoadOp::eLoad,
                vk::AttachmentStoreOp::eStore};
            vk::RenderingInfo rendering{
                {}, {{0, 0}, {color_target.width, color_target.height}}, 1, 0, color};
            rendering.setPDepthAttachment(&depth_attachment);
            cmd.beginRendering(rendering);
            cmd.clearAttachments(
                vk::ClearAttachment{vk::ImageAspectFlagBits::eColor, 0,
                                    vk::ClearValue{vk::ClearColorValue{kUiColour}}},
                vk::ClearRect{rect, 0, 1});
            cmd.endRendering();
        });
        return background;
    }

    // The UI quad, in output texels.
    vk::Rect2D UiRect() const {
        const u32 w = upscaler->target_width;
        const u32 h = upscaler->target_height;
        return {{static_cast<s32>(w * 3 / 4 + 8), 8}, {w / 4 - 16, h / 4 - 16}};
    }

    // What the presenter is handed for the display buffer, as RGBA.
    std::optional<Texels> Shown() {
        Vulkan::TemporalUpscaler::Display shown;
        if (!upscaler->DisplayOverride(display_address, shown)) {
            return std::nullopt;
        }
        EXPECT_EQ(shown.format, kDisplay);
        parts.scheduler.Finish();
        // The bytes are B, G, R, A.
        Texels texels = UpscalerTest::Read(parts.scheduler, shown.image, kLdr, shown.width,
                                           shown.height);
        for (std::size_t i = 0; i < texels.rgba.size(); i += 4) {
            std::swap(texels.rgba[i], texels.rgba[i + 2]);
        }
        return texels;
    }

    // Compares the texels whose neighbourhood lies in one region of the known
    // scene (scaled from the render size to the output) or in the UI quad;
    // the temporal background's alpha is the provider's. The count of
    // texels compared is returned through `compared`.
    int Mismatches(const Texels& shown, Background background, u32& compared) const {
        const auto render = parts.scene_targets.Size();
        const Texels scene = KnownScene(render.width, render.height);
        const vk::Rect2D ui = UiRect();
        const float sx = static_cast<float>(render.width) / static_cast<float>(shown.width);
        const float sy = static_cast<float>(render.height) / static_cast<float>(shown.height);
        const auto quantised = [](float value) {
            return std::round(std::clamp(value, 0.0f, 1.0f) * 255.0f) / 255.0f;
        };
        int wrong = 0;
        compared = 0;
        for (u32 y = 0; y < shown.height; ++y) {
            for (u32 x = 0; x < shown.width; ++x) {
                std::array<float, 4> want;
                const bool in_ui = Inside(ui, x, y, 0);
                if (in_ui) {
                    want = kUiColour;
                } else if (Inside(ui, x, y, 2)) {
                    continue;
                } else {
                    // The texel's centre in render texels, and three render
                    // texels around it, all of one colour.
                    const float cx = (static_cast<float>(x) + 0.5f) * sx;
                    const float cy = (static_cast<float>(y) + 0.5f) * sy;
                    const auto texel = [&](float px, float py, u32 c) {
                        const u32 tx = static_cast<u32>(std::clamp(px, 0.0f, render.width - 1.0f));
                        const u32 ty = static_cast<u32>(std::clamp(py, 0.0f, render.height - 1.0f));
                        return scene.At(tx, ty, c);
                    };
                    bool uniform = true;
                    for (float dy = -3.0f; dy <= 3.0f && uniform; dy += 1.0f) {
                        for (float dx = -3.0f; dx <= 3.0f && uniform; dx += 1.0f) {
                            for (u32 c = 0; c < 4; ++c) {
                                uniform = uniform && texel(cx + dx, cy + dy, c) == texel(cx, cy, c);
                            }
                        }
                    }
                    if (!uniform) {
                        continue;
                    }
                    for (u32 c = 0; c < 4; ++c) {
                        want[c] = quantised(texel(cx, cy, c));
                    }
                }
                ++compared;
                const u32 channels = background == Background::Temporal && !in_ui ? 3 : 4;
                for (u32 c = 0; c < channels; ++c) {
                    if (std::abs(shown.At(x, y, c) - want[c]) > 1.5f / 255.0f) {
                        if (wrong++ < 5) {
                            ADD_FAILURE() << "texel " << x << "," << y << " channel " << c
                                          << ": " << shown.At(x, y, c) << " not " << want[c];
                        }
                    }
                }
            }
        }
        return wrong;
    }

    // The passes of a frame after its display pass, up to the UI quad.
    Background SceneAndUi() {
        GBufferPass();
        ScenePass();
        BlendedDrawAndComposite();
        LdrPass();
        const Background background = UiDraw();
        ++frame_number;
        return background;
    }

    // The display pass showing the last frame's UI image.
    Texels ShownAfterDisplayPass() {
        DisplayPass();
        EXPECT_TRUE(DisplayDraw());
        std::optional<Texels> shown = Shown();
        EXPECT_TRUE(shown.has_value());
        return shown.value_or(Texels{});
    }

    static bool Inside(const vk::Rect2D& rect, u32 x, u32 y, u32 margin) {
        const s64 left = rect.offset.x - s64{margin};
        const s64 top = rect.offset.y - s64{margin};
        return s64{x} >= left && s64{x} < rect.offset.x + s64{rect.extent.width} + margin &&
               s64{y} >= top && s64{y} < rect.offset.y + s64{rect.extent.height} + margin;
    }

    VulkanTest::EnvScope env{{"ZOV_OUTPUT_RES", nullptr}, {"ZOV_RENDER_RES", nullptr}};
    DisplayPipeline display_pipeline{parts.instance.GetDevice()};
};

// The first frame has no previous camera: the scene proxy (the TAA renders
// at the output size, 1280x720 of the game's 1920x1080) is blitted under the
// UI. The next runs the TAA from a fresh history, whose output is the
// current frame. Each frame's UI is shown by the display pass of the next.
TEST_F(UiFrame, TheDisplayedFrameIsTheSceneUpscaledUnderTheUi) {
    settings.upscaler = Vulkan::kProviderTaa;
    settings.output_res = 0; // 1280x720
    Build();
    MakeImages();
    // A temporal background follows a copy, which starts the history afresh.
    DisplayPass();
    EXPECT_FALSE(DisplayDraw());
    EXPECT_FALSE(Shown().has_value());
    Background last = SceneAndUi();
    bool shown_copy = false;
    bool shown_temporal = false;
    for (int frame = 1; frame < 4 && !(shown_copy && shown_temporal); ++frame) {
        SCOPED_TRACE(frame);
        const Texels shown = ShownAfterDisplayPass();
        ASSERT_EQ(shown.width, 1280u);
        ASSERT_EQ(shown.height, 720u);
        u32 compared = 0;
        EXPECT_EQ(Mismatches(shown, last, compared), 0);
        EXPECT_GT(compared, 1280u * 720u / 2);
        (last == Background::Copy ? shown_copy : shown_temporal) = true;
        last = SceneAndUi();
    }
    EXPECT_TRUE(shown_copy);
    EXPECT_TRUE(shown_temporal);
    EXPECT_NE(parts.scene_targets.Size().width, 1920u);
}

// "fsr3" at the quality preset renders 854x480 for the 1280x720 output: the
// first frame's copy background stretches the proxy, with linear filtering.
TEST_F(UiFrame, TheCopyBackgroundStretchesTheSceneProxy) {
    Fsr3Test::InstallFake fake;
    settings.upscaler = Vulkan::kProviderFsr3;
    settings.preset = 1;
    settings.output_res = 0; // 1280x720
    Build();
    MakeImages();
    DisplayPass();
    EXPECT_FALSE(DisplayDraw());
    ASSERT_EQ(SceneAndUi(), Background::Copy);
    ASSERT_EQ(parts.scene_targets.Size().width, 854u);
    ASSERT_EQ(parts.scene_targets.Size().height, 480u);
    const Texels shown = ShownAfterDisplayPass();
    ASSERT_EQ(shown.width, 1280u);
    u32 compared = 0;
    EXPECT_EQ(Mismatches(shown, Background::Copy, compared), 0);
    EXPECT_GT(compared, 1280u * 720u / 2);
}

} // namespace
