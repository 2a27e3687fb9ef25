// The reactive mask from the rasterizer's side: the opaque snapshot at the
// first blended draw and the mask at the composite, on a scene colour image
// of the texture cache over guest memory. A fixed-render run (output 32x32,
// render 16x16) puts the scene in the image's top-left 16x16; at the native
// 1920x1080 output the scene is the whole image, or the scene targets' proxy
// of a 1920x1080 image while the render size is reduced.

#include <cstring>

#include "guest_pages.h"
#include "pass_model.h"
#include "upscaler_fixture.h"

namespace {

using UpscalerTest::MakeTexels;
using UpscalerTest::Texels;
using VulkanTest::EnvScope;

constexpr VAddr kAddress = GuestPages::kBase + 0x200000;
constexpr vk::Format kHdr = vk::Format::eR16G16B16A16Sfloat;

VideoCore::ImageInfo SceneInfo(u32 width, u32 height) {
    return UpscalerTest::LinearInfo(kHdr, 8, kAddress, width, height);
}

Texels Flat(u32 width, u32 height, float value) {
    Texels t = MakeTexels(width, height);
    for (u32 i = 0; i < width * height; ++i) {
        t.rgba[i * 4 + 0] = t.rgba[i * 4 + 1] = t.rgba[i * 4 + 2] = value;
        t.rgba[i * 4 + 3] = 1.0f;
    }
    return t;
}

// An upscaler for "fsr3" with the mask on, after its first frame start, and
// the scene colour image it was given.
class SceneFlow : public UpscalerTest::Fixture {
protected:
    void TearDown() override {
        parts.scheduler.Finish();
        parts.texture_cache.FinishDownloads();
        Fixture::TearDown();
    }

    void Start(u32 width, u32 height) {
        const VideoCore::ImageInfo info = SceneInfo(width, height);
        GuestPages::Map(kAddress, info.guest_size);
        std::memset(reinterpret_cast<void*>(kAddress), 0, info.guest_size);
        settings.upscaler = Vulkan::kProviderFsr3;
        settings.reactive = true;
        Build();
        FrameStarts();
        VideoCore::TextureCache::ImageDesc desc{};
        desc.info = info;
        desc.view_info.format = kHdr;
        desc.type = VideoCore::TextureCache::BindingType::RenderTarget;
        scene = parts.texture_cache.FindImage(desc);
        upscaler->scene_color = scene;
    }

    void Clear(float value) {
        parts.runtime.ClearImage(&parts.texture_cache.GetImage(scene), {},
                                 vk::ClearValue{vk::ClearColorValue{value, value, value, 1.0f}});
    }

    // The blended draw's snapshot; what it printed.
    std::string Snapshot() {
        testing::internal::CaptureStdout();
        upscaler->OnBlendedSceneDraw();
        return testing::internal::GetCapturedStdout();
    }

    VideoCore::ImageId scene{};
};

class ReactiveFlow : public SceneFlow {
protected:
    void SetUp() override {
        SceneFlow::SetUp();
        Start(32, 32);
    }

    EnvScope env{{"ZOV_OUTPUT_RES", "32x32"}, {"ZOV_RENDER_RES", "16x16"}};
};

TEST_F(ReactiveFlow, OneSnapshotPerFrameAndTheMaskAtTheComposite) {
    Clear(1.0f);
    const std::string out = Snapshot();
    EXPECT_EQ(out.substr(0, 57), "Upscaler: FSR 3 context 16x16 -> 32x32 (tonemapped frame)");
    ASSERT_TRUE(upscaler->opaque_valid);
    Clear(0.5f);
    upscaler->OnBlendedSceneDraw(); // the second blended draw takes none
    upscaler->OnSceneComposite();
    EXPECT_TRUE(upscaler->mask_ready);
    parts.scheduler.Finish();

    const Texels opaque = UpscalerTest::Read(parts.scheduler, *upscaler->opaque_image, kHdr, 16, 16);
    EXPECT_EQ(opaque.At(0, 0, 0), 1.0f);
    EXPECT_EQ(opaque.At(15, 15, 2), 1.0f);
    const Texels mask = UpscalerTest::ReadSampled(parts.scheduler, *upscaler->reactive_image,
                                                  vk::Format::eR8Unorm, 16, 16);
    const Texels want = UpscalerModel::Reactive(Flat(16, 16, 1.0f), Flat(16, 16, 0.5f), 1.0f, 0.9f, 0.2f);
    EXPECT_NEAR(mask.At(3, 7, 0), want.At(3, 7, 0), 1.0f / 255.0f);
    EXPECT_NEAR(want.At(3, 7, 0), 0.5f, 1e-6f);

    // The next frame starts over.
    FrameStarts();
    EXPECT_FALSE(upscaler->snapshot_taken);
    EXPECT_FALSE(upscaler->mask_ready);
}

TEST_F(ReactiveFlow, NoSnapshotOrMaskWhereTheyDoNotApply) {
    struct Row {
        const char* name;
        int provider;
        bool reactive;
        u32 camera_side; // the camera's render size at the composite, 0 unknown
        bool snapshot;
        bool mask;
    };
    const Row rows[] = {
        {"fsr3", Vulkan::kProviderFsr3, true, 0, true, true},
        {"dlss", Vulkan::kProviderDlss, true, 0, false, false},
        {"taa", Vulkan::kProviderTaa, true, 0, false, false},
        {"setting off", Vulkan::kProviderFsr3, false, 0, false, false},
        {"composite of another size", Vulkan::kProviderFsr3, true, 8, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settings.upscaler = row.provider;
        settings.reactive = row.reactive;
        FrameStarts();
        upscaler->scene_color = scene;
        parts.camera.render_size = {0, 0};
        Snapshot();
        EXPECT_EQ(upscaler->opaque_valid, row.snapshot);
        parts.camera.render_size = {row.camera_side, row.camera_side};
        upscaler->OnSceneComposite();
        EXPECT_EQ(upscaler->mask_ready, row.mask);
        EXPECT_FALSE(upscaler->failed);
        parts.scheduler.Finish();
    }
}

// At the native output the mask covers the whole image and the snapshot is of
// the HDR scene colour (output = the image's size). While the render size is
// reduced, a 1920x1080 scene is drawn into its proxy: both the snapshot and
// the mask are made from the proxy, at the scene targets' size.
class NativeReactive : public SceneFlow {
protected:
    EnvScope env{{"ZOV_OUTPUT_RES", nullptr}, {"ZOV_RENDER_RES", nullptr}};
};

TEST_F(NativeReactive, TheWholeImageOfAnotherSize) {
    Start(32, 32);
    Clear(1.0f);
    EXPECT_EQ(Snapshot().substr(0, 56), "Upscaler: FSR 3 context 32x32 -> 32x32 (HDR scene color)");
    Clear(0.5f);
    upscaler->OnSceneComposite();
    ASSERT_TRUE(upscaler->mask_ready);
    parts.scheduler.Finish();
    const Texels mask = UpscalerTest::ReadSampled(parts.scheduler, *upscaler->reactive_image,
                                                  vk::Format::eR8Unorm, 32, 32);
    EXPECT_NEAR(mask.At(31, 31, 0), 0.5f, 1.0f / 255.0f);
    EXPECT_NEAR(mask.At(0, 0, 0), 0.5f, 1.0f / 255.0f);
}

TEST_F(NativeReactive, TheProxyOfAFullSizeSceneAtAReducedRenderSize) {
    settings.preset = 4; // 640x360
    Start(1920, 1080);
    ASSERT_TRUE(parts.scene_targets.Reduced());
    Clear(1.0f);
    EXPECT_EQ(Snapshot().substr(0, 62),
              "Upscaler: FSR 3 context 640x360 -> 1920x1080 (HDR scene color)");
    ASSERT_TRUE(upscaler->opaque_valid);
    // The scene drawn after the snapshot lands in the proxy only.
    VideoCore::ImageViewInfo view_info{};
    view_info.format = kHdr;
    const vk::Image proxy =
        parts.scene_targets
            .Read(scene, view_info, vk::PipelineStageFlagBits2::eTransfer,
                  vk::AccessFlagBits2::eTransferWrite)
            .image;
    parts.scheduler.Record([proxy](vk::CommandBuffer cmd) {
        cmd.clearColorImage(proxy, vk::ImageLayout::eGeneral,
                            vk::ClearColorValue{0.5f, 0.5f, 0.5f, 1.0f},
                            vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
    });
    upscaler->OnSceneComposite();
    ASSERT_TRUE(upscaler->mask_ready);
    parts.scheduler.Finish();
    const Texels opaque =
        UpscalerTest::Read(parts.scheduler, *upscaler->opaque_image, kHdr, 640, 360);
    EXPECT_EQ(opaque.At(639, 359, 0), 1.0f);
    const Texels mask = UpscalerTest::ReadSampled(parts.scheduler, *upscaler->reactive_image,
                                                  vk::Format::eR8Unorm, 640, 360);
    EXPECT_NEAR(mask.At(639, 359, 0), 0.5f, 1.0f / 255.0f);
    EXPECT_NEAR(mask.At(0, 0, 0), 0.5f, 1.0f / 255.0f);
}

} // namespace
