// Frame start: preset file, activity, output size, provider switch, render
// size, reset and jitter.

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "upscaler_fixture.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler_rules.h"

namespace {

using UpscalerTest::Fixture;
using VulkanTest::EnvScope;
using VulkanTest::ToggleScope;

class FrameStart : public Fixture {};

// Preset 1 divides each side by 1.5, which gives 1280x720. The first start reports a change and
// prints the sizes; a second one with the same settings does neither.
TEST_F(FrameStart, FirstStartInvalidatesAndPrintsTheOutputOnce) {
    settings.upscaler = Vulkan::kProviderFsr3;
    settings.preset = 1;
    Build();
    // Cleared by hand, so that the true expected below can only come from the frame start.
    upscaler->reset = false;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(upscaler->OnFrameStart());
    // The scene targets follow the new render size.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Output resolution: 1920x1080 (live)\n"
              "Scene resolution: raster 1280x720, half-resolution targets 640x360, UI 1920x1080 "
              "(live)\n");
    EXPECT_TRUE(upscaler->reset);
    EXPECT_EQ(upscaler->jitter_index, 1u);
    EXPECT_EQ(upscaler->render_width, 1280u);
    EXPECT_EQ(upscaler->render_height, 720u);
    EXPECT_EQ(settings.active_render_width.load(), 1280);
    EXPECT_EQ(settings.active_render_height.load(), 720);
    EXPECT_EQ(parts.scene_targets.size.width, 1280u);

    // Stands in for an upscale that ran. Without it the next start would ask for a reset again.
    upscaler->dispatched_last_frame = true;
    upscaler->reset = false;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(upscaler->OnFrameStart());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(upscaler->reset);
    EXPECT_EQ(upscaler->jitter_index, 2u);
}

TEST_F(FrameStart, JitterFollowsTheHaltonSequence) {
    settings.upscaler = Vulkan::kProviderFsr3;
    settings.preset = 3;
    Build();
    // Halton values in bases 2 and 3, less 0.5, starting at index 1. Index 3 gives 3/4 - 0.5 =
    // 0.25 and 1/9 - 0.5 = -0.388889.
    const float expected[][2] = {{0.0f, -0.166667f}, {-0.25f, 0.166667f}, {0.25f, -0.388889f}};
    for (const auto& jitter : expected) {
        FrameStarts();
        EXPECT_NEAR(upscaler->jitter[0], jitter[0], 1e-5);
        EXPECT_NEAR(upscaler->jitter[1], jitter[1], 1e-5);
        upscaler->dispatched_last_frame = true;
    }
    EXPECT_EQ(upscaler->jitter_index, 3u);
}

// The counts fit 8 times the square of the width ratio, rounded up. Quality gives 8 * 1.5 * 1.5 =
// 18, and Balanced, at 1920 / 1130, gives about 23.1 and so 24.
TEST_F(FrameStart, PhaseCountWrapsTheIndex) {
    struct Row {
        int provider;
        int preset;
        u32 phases;
    };
    // At 1920 wide: Native AA 8, Quality 18, Balanced 24, Performance 32,
    // Ultra Performance 72; "taa" always renders at the output size.
    const Row rows[] = {{1, 0, 8},  {1, 1, 18}, {1, 2, 24}, {1, 3, 32},
                        {1, 4, 72}, {4, 3, 8}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.preset);
        UpscalerTest::ResetSettings();
        settings.upscaler = row.provider;
        settings.preset = row.preset;
        Build();
        for (u32 i = 0; i < row.phases; ++i) {
            FrameStarts();
            upscaler->dispatched_last_frame = true;
        }
        // The index runs from 1 up to and including the phase count, then returns to 1, not 0.
        EXPECT_EQ(upscaler->jitter_index, row.phases);
        FrameStarts();
        EXPECT_EQ(upscaler->jitter_index, 1u);
        if (row.provider == Vulkan::kProviderTaa) {
            EXPECT_EQ(upscaler->render_width, 1920u);
            EXPECT_EQ(upscaler->render_height, 1080u);
        }
        // Destroys the upscaler, so the next row builds a fresh one whose index starts over. This
        // is not the upscaler's own reset flag.
        upscaler.reset();
    }
}

// Preset 4 divides by 3 and rounds up: 640 / 3 = 213.3 becomes 214, and 480 / 3 is 160. The
// divisor applies to the chosen output size, while the UI size stays 1920x1080.
TEST_F(FrameStart, OutputAndPresetGiveTheRenderSize) {
    settings.upscaler = Vulkan::kProviderFsr3;
    settings.output_res = 10; // 640x480
    settings.preset = 4;
    Build();
    EXPECT_EQ(FrameStarts(),
              "Output resolution: 640x480 (live)\n"
              "Scene resolution: raster 214x160, half-resolution targets 107x80, UI 1920x1080 "
              "(live)\n");
    EXPECT_EQ(upscaler->target_width, 640u);
    EXPECT_EQ(upscaler->render_width, 214u);
    EXPECT_EQ(upscaler->render_height, 160u);
}

// Scaling and jitter are separate columns because bit 25 and the jitter setting stop only the
// jitter, while the first four rows lose the reduced size too.
TEST_F(FrameStart, InactiveFramesRenderAtOutputSizeWithoutJitterAndAlwaysReset) {
    struct Row {
        const char* name;
        int provider;
        u64 toggles;
        bool enabled;
        bool jitter_setting;
        bool render_scaled;
        bool jitter_on;
    };
    const Row rows[] = {
        {"off", Vulkan::kProviderOff, 0, true, true, false, false},
        {"provider above dlss", 9, 0, true, true, false, false},
        {"bit 24", Vulkan::kProviderFsr3, u64{1} << 24, true, true, false, false},
        {"disabled", Vulkan::kProviderFsr3, 0, false, true, false, false},
        {"bit 25", Vulkan::kProviderFsr3, u64{1} << 25, true, true, true, false},
        {"jitter setting off", Vulkan::kProviderFsr3, 0, true, false, true, false},
        {"active", Vulkan::kProviderFsr3, 0, true, true, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UpscalerTest::ResetSettings();
        settings.upscaler = row.provider;
        settings.preset = 3;
        settings.jitter = row.jitter_setting;
        // Stays in force until the end of this iteration, so a row's bits do not reach the next
        // row.
        ToggleScope toggles{row.toggles};
        Build();
        upscaler->enabled = row.enabled;
        for (int frame = 0; frame < 3; ++frame) {
            upscaler->reset = false;
            FrameStarts();
            EXPECT_TRUE(upscaler->reset); // no provider ran in between
            EXPECT_EQ(upscaler->render_width, row.render_scaled ? 960u : 1920u);
            // Either component may be the one that is not zero: the first jitter of the sequence
            // is (0, -0.166667).
            EXPECT_EQ(upscaler->jitter[0] != 0.0f || upscaler->jitter[1] != 0.0f, row.jitter_on);
        }
        upscaler.reset();
    }
}

// The next start turns dispatch_failed into the lasting failed flag and clears it. Further starts
// keep failed, and with it the full 1920 width, until the preset differs.
TEST_F(FrameStart, FailedDispatchMakesTheNextFrameInactiveUntilAPresetChange) {
    settings.upscaler = Vulkan::kProviderFsr3;
    settings.preset = 3;
    Build();
    FrameStarts();
    upscaler->dispatch_failed = true;
    FrameStarts();
    EXPECT_TRUE(upscaler->failed);
    EXPECT_FALSE(upscaler->dispatch_failed);
    EXPECT_EQ(upscaler->render_width, 1920u);
    FrameStarts();
    EXPECT_TRUE(upscaler->failed);
    settings.preset = 2;
    FrameStarts();
    EXPECT_FALSE(upscaler->failed);
    // Balanced rounds up as well: 1920 / 1.7 = 1129.4 becomes 1130, and 1080 / 1.7 = 635.3 becomes
    // 636.
    EXPECT_EQ(upscaler->render_width, 1130u);
    EXPECT_EQ(upscaler->render_height, 636u);
}

TEST_F(FrameStart, ProviderSwitchWaitsAndRebuildsTheFsr4FrontEnd) {
    settings.upscaler = Vulkan::kProviderFsr4;
    auto support = Vulkan::UpscalerSupport::Of(parts.instance);
    // Forced on, so the choice of provider does not depend on what the device reports.
    support.fsr4 = true;
    Build(support);
    FrameStarts();
    settings.fsr4_problem = "model missing";
    upscaler->fsr4_failed = true;
    // Kept only to compare addresses; the object may be gone after the switch, so it must not be
    // dereferenced.
    const auto* front_end = upscaler->fsr4.get();
    settings.upscaler = Vulkan::kProviderFsr3;
    const u64 tick = parts.scheduler.CurrentTick();
    EXPECT_TRUE(upscaler->OnFrameStart());
    EXPECT_GT(parts.scheduler.CurrentTick(), tick);
    EXPECT_NE(upscaler->fsr4.get(), front_end);
    // Leaving FSR 4 clears the failure flag but keeps the text that explains it.
    EXPECT_STREQ(settings.fsr4_problem.load(), "model missing");
    EXPECT_FALSE(upscaler->fsr4_failed);

    // Back to an FSR 4 kind: the problem text goes.
    settings.upscaler = Vulkan::kProviderFsr4;
    FrameStarts();
    EXPECT_EQ(settings.fsr4_problem.load(), nullptr);
    EXPECT_TRUE(upscaler->UseFsr4());
    // UseFsr4 looks at the flag on each call, so the change shows without another frame start.
    upscaler->fsr4_failed = true;
    EXPECT_FALSE(upscaler->UseFsr4());
}

// The two environment sizes win over the settings: preset 4 would divide 2560x1440 by 3, yet the
// render size stays 1280x720. The preset reported as applied is the startup one.
TEST_F(FrameStart, FixedRenderSizeKeepsBothSizes) {
    EnvScope env{{"ZOV_OUTPUT_RES", "2560x1440"}, {"ZOV_RENDER_RES", "1280x720"}};
    settings.upscaler = Vulkan::kProviderFsr3;
    settings.output_res = 0;
    settings.preset = 4;
    settings.startup_preset = 1;
    Build();
    EXPECT_EQ(FrameStarts(), "");
    EXPECT_EQ(upscaler->target_width, 2560u);
    EXPECT_EQ(upscaler->target_height, 1440u);
    EXPECT_EQ(upscaler->render_width, 1280u);
    EXPECT_EQ(upscaler->render_height, 720u);
    EXPECT_EQ(upscaler->applied_preset, 1);
    EXPECT_TRUE(upscaler->Scaled());
    // Rendering is below the output size, but the output is not the native 1920x1080 that the
    // proxies serve.
    EXPECT_FALSE(upscaler->RasterScaling());
}

// The scene is drawn into reduced-size proxies while the native 1920x1080
// output renders at a reduced size, until the frame's upscale is done.
TEST_F(FrameStart, RasterScalingWhileTheNativeOutputRendersReduced) {
    settings.upscaler = Vulkan::kProviderFsr3;
    settings.preset = 1;
    Build();
    FrameStarts();
    EXPECT_TRUE(upscaler->RasterScaling());
    upscaler->done_this_frame = true;
    EXPECT_FALSE(upscaler->RasterScaling());
    settings.preset = 0;
    FrameStarts();
    // Shows that the start has cleared the flag, so the false below comes from preset 0 rendering
    // at the full output size.
    EXPECT_FALSE(upscaler->done_this_frame);
    EXPECT_FALSE(upscaler->RasterScaling());
}

// The file holds a preset, then optionally an output and a provider. Fields left out keep their
// settings, and so does a provider of 9, which is out of range.
TEST_F(FrameStart, PresetFileIsPolledEvery64thStart) {
    const std::string path =
        (std::filesystem::temp_directory_path() / "upscaler_preset_file.txt").string();
    struct Row {
        const char* text;
        int preset;
        int output;
        int provider;
    };
    const Row rows[] = {
        {"2", 2, 1, Vulkan::kProviderFsr3},
        {"2 1", 2, 1, Vulkan::kProviderFsr3},
        {"3 0", 3, 0, Vulkan::kProviderFsr3},
        {"2 1 9", 2, 1, Vulkan::kProviderFsr3},
        {"2 13 4", 2, 13, Vulkan::kProviderTaa},
    };
    // Lasts for the whole test, so the variable still names the file after it has been removed.
    EnvScope env{{"ZOV_PRESET_FILE", path.c_str()}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        UpscalerTest::ResetSettings();
        settings.upscaler = Vulkan::kProviderFsr3;
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // any start polls it.
        std::ofstream{path} << row.text;
        Build();
        // Each row has a newly built upscaler and so counts from zero: 63 starts leave the file
        // unread and the next one reads it.
        FrameStarts(63);
        EXPECT_EQ(settings.preset.load(), 0);
        FrameStarts(1);
        EXPECT_EQ(settings.preset.load(), row.preset);
        EXPECT_EQ(settings.output_res.load(), row.output);
        EXPECT_EQ(settings.upscaler.load(), row.provider);
        upscaler.reset();
    }
    std::filesystem::remove(path);
    // A missing file is skipped.
    UpscalerTest::ResetSettings();
    Build();
    FrameStarts(64);
    EXPECT_EQ(settings.preset.load(), 0);
}

} // namespace
