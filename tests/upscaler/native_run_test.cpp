// The native run at the game's 1920x1080 output: when the trigger shader's
// dispatch runs the upscale, from which inputs and sizes, with which record,
// and the merge back into the guest's scene colour. The FSR 3.1 rows run over
// the recording fake SDK; the merge rows over the real substitute.

#include <algorithm>
#include <cmath>
#include <string>

#include "child_test.h"
#include "fake_sdk.h"
#include "frame_fixture.h"
#include "pass_model.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler_rules.h"

namespace {

using UpscalerTest::Texels;
using VulkanTest::EnvScope;

class NativeRun : public UpscalerTest::FrameFixture {
protected:
    // "fsr3" with the scene drawn into 1280x720 proxies.
    void StartProxied() {
        settings.upscaler = Vulkan::kProviderFsr3;
        settings.preset = 1;
        Build();
        MakeImages();
    }

    // Frames whose output went to standard output, returned.
    std::string Frames(int count, bool trigger = true) {
        testing::internal::CaptureStdout();
        for (int i = 0; i < count; ++i) {
            Frame(trigger);
        }
        return testing::internal::GetCapturedStdout();
    }

    std::size_t Dispatches() const {
        return Fsr3Test::Fake().dispatches.size();
    }

    EnvScope env{{"ZOV_OUTPUT_RES", nullptr}, {"ZOV_RENDER_RES", nullptr}};
    Fsr3Test::InstallFake fake;
};

// The first two frames have no previous camera; the third runs, once, however
// often the trigger comes.
TEST_F(NativeRun, OneRunPerFrameFromTheProxiesOnceBothCamerasAreKnown) {
    StartProxied();
    Frames(2);
    EXPECT_EQ(Dispatches(), 0u);
    EXPECT_TRUE(upscaler->reset);
    EXPECT_FALSE(upscaler->failed);
    // The game's own scene, resolved from the proxies, is left as drawn.
    const Texels guest = ReadGuest(scene);
    for (u32 c = 0; c < 4; ++c) {
        EXPECT_EQ(guest.At(100, 100, c), kBackground[c]);
        EXPECT_EQ(guest.At(700, 400, c), kQuad[c]);
    }

    testing::internal::CaptureStdout();
    DisplayPass();
    GBufferPass();
    ScenePass();
    BlendedDrawAndComposite();
    const std::array<float, 2> jitter = upscaler->jitter;
    Trigger();
    Trigger();
    PostProcess();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(Dispatches(), 1u);
    const auto& record = Fsr3Test::Fake().dispatches[0];
    EXPECT_EQ(record.renderSize.width, 1280u);
    EXPECT_EQ(record.renderSize.height, 720u);
    EXPECT_EQ(record.upscaleSize.width, 1920u);
    EXPECT_EQ(record.upscaleSize.height, 1080u);
    EXPECT_EQ(record.jitterOffset.x, jitter[0]);
    EXPECT_EQ(record.jitterOffset.y, jitter[1]);
    EXPECT_TRUE(record.reset);
    EXPECT_NEAR(record.cameraNear, 0.1f, 1e-6f);
    EXPECT_NEAR(record.cameraFovAngleVertical, 2.0f * std::atan(0.5f), 1e-6f);
    EXPECT_EQ(record.frameTimeDelta, 16.6f); // no run before: the clock starts here
    EXPECT_FALSE(upscaler->reset);
    EXPECT_TRUE(upscaler->dispatched_last_frame);
    EXPECT_EQ(upscaler->frame_id, 1u);
    EXPECT_FALSE(upscaler->RasterScaling());

    Frames(1);
    ASSERT_EQ(Dispatches(), 2u);
    EXPECT_FALSE(Fsr3Test::Fake().dispatches[1].reset);
}

TEST_F(NativeRun, ATriggerBeforeTheSceneColourRunsNothingAndEndsTheProxiesOfTheFrame) {
    StartProxied();
    Frames(2);
    testing::internal::CaptureStdout();
    Frame();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(Dispatches(), 1u);

    testing::internal::CaptureStdout();
    DisplayPass();
    EXPECT_TRUE(upscaler->RasterScaling());
    GBufferPass();
    Trigger();
    EXPECT_EQ(Dispatches(), 1u);
    EXPECT_TRUE(upscaler->reset);
    EXPECT_TRUE(upscaler->done_this_frame);
    // Scene draws after it are neither jittered nor proxied.
    EXPECT_FALSE(upscaler->RasterScaling());
    ScenePass();
    Trigger();
    PostProcess();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Dispatches(), 1u);
    const Texels guest = ReadGuest(scene);
    EXPECT_EQ(guest.At(700, 400, 0), kQuad[0]); // drawn into the guest image itself
}

TEST_F(NativeRun, SwitchedOffBit26FlipsOnlyTheJitterHandedToTheProvider) {
    StartProxied();
    Frames(2);
    runtime_disabled_optimizations = Vulkan::UpscalerRules::kNegateFsr3Jitter;
    testing::internal::CaptureStdout();
    DisplayPass();
    const std::array<float, 2> jitter = upscaler->jitter;
    GBufferPass();
    ScenePass();
    BlendedDrawAndComposite();
    Trigger();
    PostProcess();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(Dispatches(), 1u);
    ASSERT_NE(jitter[0], 0.0f);
    EXPECT_EQ(Fsr3Test::Fake().dispatches[0].jitterOffset.x, -jitter[0]);
    EXPECT_EQ(Fsr3Test::Fake().dispatches[0].jitterOffset.y, -jitter[1]);
    EXPECT_EQ(upscaler->jitter, jitter);
}

TEST_F(NativeRun, AColourTargetWithoutProxiesIsUpscaledFromTheFullSize) {
    settings.upscaler = Vulkan::kProviderFsr3;
    settings.preset = 1;
    Build();
    settings.sharpness = 2.0f;
    MakeImages({.color_levels = 2});
    Frames(3);
    ASSERT_EQ(Dispatches(), 1u);
    EXPECT_EQ(Fsr3Test::Fake().dispatches[0].renderSize.width, 1920u);
    EXPECT_EQ(Fsr3Test::Fake().dispatches[0].renderSize.height, 1080u);
    // FSR 3.1 applies sharpness 1 itself; the rest is the extra pass's.
    EXPECT_EQ(Fsr3Test::Fake().dispatches[0].sharpness, 1.0f);
    EXPECT_EQ(upscaler->extra_sharpen_width, 1920u);
}

TEST_F(NativeRun, RefusedAndFailedDispatchesTurnThePathOff) {
    StartProxied();
    Frames(2);
    // A failed recording: its line, and no run until the path is on again.
    Fsr3Test::Fake().dispatchResult = Fsr3Sdk::FFX_ERROR_BACKEND_API_ERROR;
    const std::string failed = "Upscaler: FSR 3 dispatch failed\n";
    EXPECT_TRUE(Frames(1).ends_with(failed));
    EXPECT_TRUE(upscaler->failed);
    EXPECT_TRUE(upscaler->reset);
    EXPECT_EQ(Frames(1).find("Upscaler:"), std::string::npos);
    EXPECT_EQ(Dispatches(), 1u);

    // A record the layer refuses: the issue line once per process, off each time.
    Fsr3Test::Fake().dispatchResult = Fsr3Sdk::FFX_OK;
    settings.sharpness = -1.0f;
    upscaler->failed = false;
    EXPECT_TRUE(Frames(1).ends_with("Upscaler: dispatch invalid: sharpness\n"));
    EXPECT_TRUE(upscaler->failed);
    upscaler->failed = false;
    EXPECT_EQ(Frames(1).find("Upscaler:"), std::string::npos);
    EXPECT_TRUE(upscaler->failed);
    EXPECT_EQ(Dispatches(), 1u);
}

// "taa" upscales at the full size and sharpens within its own pass.
TEST_F(NativeRun, TaaRunsWithoutTheExtraSharpen) {
    settings.upscaler = Vulkan::kProviderTaa;
    settings.preset = 1; // not for "taa"
    settings.sharpness = 2.0f;
    Build();
    MakeImages();
    Frames(3);
    EXPECT_TRUE(upscaler->dispatched_last_frame);
    EXPECT_EQ(upscaler->width, 1920u);
    EXPECT_EQ(upscaler->extra_sharpen_width, 0u);
}

// FSR 4 on a device that can never run it: the run merges nothing and leaves
// the path on; the next frame's run is FSR 3.1's.
TEST_F(NativeRun, AFailedFsr4RecordingMergesNothing) {
    auto support = Vulkan::UpscalerSupport::Of(parts.instance);
    support.fsr4 = true;
    settings.upscaler = Vulkan::kProviderFsr4;
    settings.preset = 1;
    Build(support);
    MakeImages();
    Frames(2);
    const std::string out = Frames(1);
    EXPECT_NE(out.find("Upscaler: FSR 4 inputs 1280x720 -> 1920x1080\n"), std::string::npos);
    EXPECT_TRUE(out.ends_with("Upscaler: falling back to FSR 3.1\n"));
    EXPECT_FALSE(upscaler->failed);
    EXPECT_FALSE(upscaler->dispatched_last_frame);
    EXPECT_TRUE(upscaler->reset);
    const Texels guest = ReadGuest(scene);
    EXPECT_EQ(guest.At(700, 400, 0), kQuad[0]);
    EXPECT_EQ(guest.At(100, 100, 2), kBackground[2]);
    Frames(1);
    EXPECT_EQ(Dispatches(), 1u);
}

// Run in a process of its own: the GPU profiler is the process's.
TEST_F(NativeRun, DISABLED_TheTaaRunHasItsProfilerLabel) {
    Vulkan::GpuProfiler::Init(parts.instance, parts.scheduler);
    ASSERT_NE(Vulkan::GpuProfiler::Get(), nullptr);
    settings.upscaler = Vulkan::kProviderTaa;
    Build();
    MakeImages();
    Frames(3);
    const auto Key = [](std::string_view label) {
        return std::hash<std::string_view>{}(label) ^ 0xf5a00000;
    };
    const auto& described = Vulkan::GpuProfiler::Get()->described;
    ASSERT_TRUE(described.contains(Key("upscaler Run (TAA)")));
    EXPECT_EQ(described.at(Key("upscaler Run (TAA)")), "upscaler Run (TAA)");
    EXPECT_FALSE(described.contains(Key("upscaler Run (FSR)")));
}

TEST(NativeRunProfile, TheTaaRunIsLabelledTaa) {
    const auto outcome = MotionTest::RunTestInChild(
        "NativeRun.DISABLED_TheTaaRunHasItsProfilerLabel", "ZOV_GPU_PROFILE=1");
    EXPECT_TRUE(MotionTest::PassedOne(outcome)) << outcome.out;
}

// The merge, over the real substitute at 64x48 (the image's own size).
class NativeMerge : public NativeRun {
protected:
    Fsr3Sdk::ScopedEntries substitute{Fsr3Sdk::Substitute()};
};

TEST_F(NativeMerge, ModesMatchThePort) {
    constexpr u32 kW = 64;
    constexpr u32 kH = 48;
    settings.upscaler = Vulkan::kProviderFsr3;
    Build();
    MakeImages({.width = kW, .height = kH});
    Frames(2);
    struct Row {
        const char* name;
        bool reactive;
        int debug_view;
        u64 switches;
        u32 mode;
    };
    const Row rows[] = {
        {"normal", true, 0, 0, 0},
        {"mask", true, 1, 0, 1},
        {"mask by switch 28", true, 0, Vulkan::UpscalerRules::kShowReactive, 1},
        {"motion", true, 2, 0, 2},
        {"mask without one", false, 1, 0, 0},
        {"motion without a mask", false, 2, 0, 2},
    };
    const Texels before = KnownScene(kW, kH);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settings.reactive = row.reactive;
        settings.debug_view = row.debug_view;
        runtime_disabled_optimizations = row.switches;
        Frames(1);
        ASSERT_TRUE(upscaler->dispatched_last_frame);
        EXPECT_EQ(upscaler->mask_ready, row.reactive);
        parts.scheduler.Finish();
        const Texels upscaled = UpscalerTest::Read(parts.scheduler, *upscaler->output_image,
                                                   vk::Format::eR16G16B16A16Sfloat, kW, kH);
        const Texels motion = UpscalerTest::ReadSampled(parts.scheduler, *upscaler->motion_image,
                                                        vk::Format::eR16G16Sfloat, kW, kH);
        const Texels mask = UpscalerTest::ReadSampled(parts.scheduler, *upscaler->reactive_image,
                                                      vk::Format::eR8Unorm, kW, kH);
        const Texels after = ReadGuest(scene);
        const Texels want = UpscalerTest::Stored(
            UpscalerModel::Merge(upscaled, before, mask, motion, motion, row.mode),
            vk::Format::eR16G16B16A16Sfloat);
        if (row.mode == 1) {
            // The blended draw's rectangle is the only one with a mask.
            EXPECT_GT(mask.At(kW * 5 / 8, kH * 5 / 8, 0), 0.5f);
            EXPECT_EQ(mask.At(1, 1, 0), 0.0f);
        }
        if (row.mode == 2) {
            EXPECT_GT(std::abs(motion.At(1, 1, 0)), 0.01f); // the camera moves along x
        }
        int wrong = 0;
        for (std::size_t i = 0; i < want.rgba.size(); ++i) {
            const float tolerance = 2e-3f * std::max(1.0f, std::abs(want.rgba[i]));
            wrong += std::abs(after.rgba[i] - want.rgba[i]) > tolerance ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(after.At(kW * 5 / 8, kH * 5 / 8, 3), kBlended[3]); // the scene's alpha
    }
}

} // namespace
