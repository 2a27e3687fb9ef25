// The reactive mask from the rasterizer's side: the opaque snapshot at the
// first blended draw and the mask at the composite, on a scene colour image
// of the texture cache over guest memory. A fixed-render run (output 32x32,
// render 16x16) puts the scene in the image's top-left 16x16.

#include <cstring>

#include "guest_pages.h"
#include "pass_model.h"
#include "upscaler_fixture.h"

namespace {

using UpscalerTest::MakeTexels;
using UpscalerTest::Texels;
using VulkanTest::EnvScope;

constexpr u32 kSide = 32;
constexpr VAddr kAddress = GuestPages::kBase + 0x200000;
constexpr vk::Format kHdr = vk::Format::eR16G16B16A16Sfloat;

VideoCore::ImageInfo SceneInfo() {
    VideoCore::ImageInfo info{};
    info.type = AmdGpu::ImageType::Color2D;
    info.pixel_format = kHdr;
    info.num_bits = 64;
    info.size = {kSide, kSide, 1};
    info.pitch = kSide;
    info.resources = {1, 1};
    info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    info.mips_layout[0] = {kSide * kSide * 8, kSide, kSide, 0};
    info.guest_address = kAddress;
    info.guest_size = kSide * kSide * 8;
    return info;
}

class ReactiveFlow : public UpscalerTest::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        GuestPages::Map(kAddress, SceneInfo().guest_size);
        std::memset(reinterpret_cast<void*>(kAddress), 0, SceneInfo().guest_size);
        settings.upscaler = Vulkan::kProviderFsr3;
        settings.reactive = true;
        Build();
        FrameStarts();
        VideoCore::TextureCache::ImageDesc desc{};
        desc.info = SceneInfo();
        desc.view_info.format = kHdr;
        desc.type = VideoCore::TextureCache::BindingType::RenderTarget;
        scene = parts.texture_cache.FindImage(desc);
        upscaler->scene_color = scene;
    }
    void TearDown() override {
        parts.scheduler.Finish();
        parts.texture_cache.FinishDownloads();
        Fixture::TearDown();
    }

    void Clear(float value) {
        parts.runtime.ClearImage(&parts.texture_cache.GetImage(scene), {},
                                 vk::ClearValue{vk::ClearColorValue{value, value, value, 1.0f}});
    }

    static Texels Flat(u32 side, float value) {
        Texels t = MakeTexels(side, side);
        for (u32 i = 0; i < side * side; ++i) {
            t.rgba[i * 4 + 0] = t.rgba[i * 4 + 1] = t.rgba[i * 4 + 2] = value;
            t.rgba[i * 4 + 3] = 1.0f;
        }
        return t;
    }

    EnvScope env{{"ZOV_OUTPUT_RES", "32x32"}, {"ZOV_RENDER_RES", "16x16"}};
    VideoCore::ImageId scene{};
};

TEST_F(ReactiveFlow, OneSnapshotPerFrameAndTheMaskAtTheComposite) {
    Clear(1.0f);
    testing::internal::CaptureStdout();
    upscaler->OnBlendedSceneDraw();
    const std::string out = testing::internal::GetCapturedStdout();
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
    const Texels want = UpscalerModel::Reactive(Flat(16, 1.0f), Flat(16, 0.5f), 1.0f, 0.9f, 0.2f);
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
        testing::internal::CaptureStdout();
        upscaler->OnBlendedSceneDraw();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(upscaler->opaque_valid, row.snapshot);
        parts.camera.render_size = {row.camera_side, row.camera_side};
        upscaler->OnSceneComposite();
        EXPECT_EQ(upscaler->mask_ready, row.mask);
        EXPECT_FALSE(upscaler->failed);
        parts.scheduler.Finish();
    }
}

} // namespace
