// The LDR scene target of a frame and the cache of views of guest images.

#include "frame_fixture.h"

namespace {

using VulkanTest::EnvScope;

class Views : public UpscalerTest::FrameFixture {
protected:
    void SetUp() override {
        FrameFixture::SetUp();
        Build();
        MakeImages({.width = 64, .height = 48});
    }

    EnvScope env{{"ZOV_OUTPUT_RES", nullptr}, {"ZOV_RENDER_RES", nullptr}};
};

TEST_F(Views, OnlyAnRgba8UnormTargetOfTheDepthsSizeIsTheLdrTarget) {
    const VideoCore::ImageId srgb = AddImage(vk::Format::eR8G8B8A8Srgb, 32, 64, 48);
    const VideoCore::ImageId larger = AddImage(vk::Format::eR8G8B8A8Unorm, 32, 128, 48);
    struct Row {
        const char* name;
        VideoCore::ImageId target;
        bool gbuffer_pass; // the camera's depth is known
        bool ui_phase;
        bool taken;
    };
    const Row rows[] = {
        {"RGBA8 UNORM of the depth's size", ldr, true, false, true},
        {"RGBA16F", scene, true, false, false},
        {"SRGB", srgb, true, false, false},
        {"another size", larger, true, false, false},
        {"before any G-buffer pass", ldr, false, false, false},
        {"in the UI phase", ldr, true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing::internal::CaptureStdout();
        DisplayPass();
        if (row.gbuffer_pass) {
            GBufferPass();
        }
        testing::internal::GetCapturedStdout();
        upscaler->ui_phase = row.ui_phase;
        upscaler->OnColorTarget(row.target);
        EXPECT_EQ(upscaler->ldr_target,
                  row.taken ? row.target : Vulkan::TemporalUpscaler::kNoImage);
        upscaler->ui_phase = false;
    }
}

// Six slots, least recently used first out; an evicted view lives until the
// GPU has passed the work recorded before its eviction (validation reports a
// command buffer whose view was destroyed before its submission).
TEST_F(Views, TheSeventhViewEvictsTheLeastRecentlyUsedOnceTheGpuHasPassedIt) {
    using Format = vk::Format;
    const VideoCore::Image& color = parts.texture_cache.GetImage(scene);
    const VideoCore::Image& target = parts.texture_cache.GetImage(ldr);
    const vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor;
    const std::array<std::pair<const VideoCore::Image*, Format>, 6> keys{{
        {&color, Format::eR16G16B16A16Sfloat},
        {&target, Format::eR8G8B8A8Unorm},
        {&color, Format::eR16G16B16A16Unorm},
        {&color, Format::eR16G16B16A16Uint},
        {&color, Format::eR32G32Sfloat},
        {&color, Format::eR32G32Uint},
    }};
    std::array<vk::ImageView, 6> views;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        views[i] = upscaler->CachedView(*keys[i].first, keys[i].second, aspect);
        EXPECT_EQ(upscaler->view_cache[i].view, views[i]);
    }
    // A hit: the same view, slot 0 becomes the most recent.
    EXPECT_EQ(upscaler->CachedView(color, Format::eR16G16B16A16Sfloat, aspect), views[0]);
    EXPECT_EQ(upscaler->view_uses, 7u);
    // Another aspect or format is another key.
    EXPECT_NE(upscaler->CachedView(color, Format::eR16G16B16A16Sint, aspect), views[0]);
    EXPECT_EQ(upscaler->view_cache[1].format, Format::eR16G16B16A16Sint);
    EXPECT_EQ(upscaler->view_cache[0].view, views[0]);

    // The least recently used view (slot 2 now) is used by recorded work...
    VideoCore::Image& image = parts.texture_cache.GetImage(scene);
    parts.runtime.Transit(&image, vk::ImageLayout::eColorAttachmentOptimal,
                          vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                          vk::AccessFlagBits2::eColorAttachmentWrite);
    parts.runtime.FlushBarriers();
    const auto Render = [this](vk::ImageView view) {
        parts.scheduler.Record([view](vk::CommandBuffer cmd) {
            const vk::RenderingAttachmentInfo attachment{
                view,
                vk::ImageLayout::eColorAttachmentOptimal,
                {},
                {},
                {},
                vk::AttachmentLoadOp::eClear,
                vk::AttachmentStoreOp::eStore,
                vk::ClearColorValue{0.5f, 0.5f, 0.5f, 1.0f}};
            vk::RenderingInfo rendering{{}, {{0, 0}, {64, 48}}, 1, 0};
            rendering.setColorAttachments(attachment);
            const vk::MemoryBarrier2 after_earlier{
                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                vk::AccessFlagBits2::eColorAttachmentWrite,
                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                vk::AccessFlagBits2::eColorAttachmentWrite};
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, after_earlier, {}, {}});
            cmd.beginRendering(rendering);
            cmd.endRendering();
        });
    };
    Render(views[2]);
    // ...when the next miss evicts it, before the work is submitted.
    const vk::ImageView seventh = upscaler->CachedView(target, Format::eR8G8B8A8Uint, aspect);
    EXPECT_EQ(upscaler->view_cache[2].view, seventh);
    // A view stays usable for the rest of the recording it was returned in.
    Render(views[2]);
    EXPECT_EQ(upscaler->view_cache[2].last_use, 9u);
    parts.scheduler.Finish();
    // The evicted key misses and gets a new slot.
    upscaler->CachedView(color, Format::eR16G16B16A16Unorm, aspect);
    EXPECT_EQ(upscaler->view_cache[3].format, Format::eR16G16B16A16Unorm);
}

} // namespace
