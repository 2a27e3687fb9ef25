// The DLSS provider against a fake NGX core on lavapipe: start-up failures and
// their texts, feature creation for the frame's sizes, quality and model
// preset, recreation deferred while the feature is in use, refused presets,
// the evaluation's parameters and shutdown.

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fake_ngx.h"
#include "lavapipe_device.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "zov_settings.h"

namespace {

using Vulkan::DlssUpscaler;

// Reads one recorded parameter and insists on the exact type it was set with: a width stored
// through the int setter fails Value<unsigned>. A missing or mistyped name records a failure and
// gives T{}, so the test runs on instead of ending in an exception from std::get.
template <typename T>
T Value(const FakeNgx::Values& values, const char* name) {
    const auto found = values.find(name);
    if (found == values.end() || !std::holds_alternative<T>(found->second)) {
        ADD_FAILURE() << name << " not set with the expected type";
        return T{};
    }
    return std::get<T>(found->second);
}

// Holds a provider over the fake core and one frame that tests adjust. The usual order is Make,
// FrameStart, then Record; answers are set in FakeNgx::Get() before the call that should meet
// them, and what the provider handed over is read there afterwards.
class Dlss : public testing::Test {
protected:
    // The fake's state, the settings and the environment belong to the whole process, so each test
    // starts by clearing what an earlier one may have left.
    Dlss() {
        FakeNgx::Reset();
        ZovSettings::Get().dlss_preset = 0;
        unsetenv("ZOV_DLSS_DIR");
        unsetenv("ZOV_DLSS_LOG");
        frame.color = {{}, {}, 960, 540, vk::Format::eR8G8B8A8Unorm};
        frame.depth = {{}, {}, 960, 540, vk::Format::eD32Sfloat};
        frame.motion = {{}, {}, 960, 540, vk::Format::eR16G16Sfloat};
        frame.output = {{}, {}, 1920, 1080, vk::Format::eR8G8B8A8Unorm};
        frame.render_width = 960;
        frame.render_height = 540;
        // Preset 1 leads to quality mode 2, which is why tests that leave the frame alone expect
        // that number in the printed line.
        frame.preset = 1;
    }
    // The provider goes first, while the scheduler and device it was built with still exist. The
    // preset is put back because the settings outlive the fixture.
    ~Dlss() override {
        dlss.reset();
        scheduler.Finish();
        ZovSettings::Get().dlss_preset = 0;
    }

    // Builds the provider over the fake core; returns what it printed.
    std::string Make(const char* core = FAKE_NGX_PATH) {
        testing::internal::CaptureStdout();
        // Without a host argument, start-up on lavapipe ends at the missing extensions, as
        // LavapipeLacksTheExtensions shows; with this one the provider goes on to load the library
        // named by core.
        dlss = std::make_unique<DlssUpscaler>(instance, scheduler, Vulkan::DlssHost{true, core});
        return testing::internal::GetCapturedStdout();
    }
    // Checks the result on the spot and returns the printed text, so a caller can compare both
    // with a single call.
    std::string Record(bool expected) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(dlss->Record(frame), expected);
        return testing::internal::GetCapturedStdout();
    }
    // Passes on whether the provider released its feature at the frame boundary. The printed text
    // is captured only to be dropped.
    bool FrameStart(bool invalidate = false) {
        testing::internal::CaptureStdout();
        const bool released = dlss->OnFrameStart(invalidate);
        testing::internal::GetCapturedStdout();
        return released;
    }

    const Vulkan::Instance& instance = VulkanTest::LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance, false};
    // Declared after the scheduler, so it would be destroyed before it even without the explicit
    // reset in the destructor.
    std::unique_ptr<DlssUpscaler> dlss;
    // The provider takes the Fsr4Upscaler's frame type, so a change to that struct reaches these
    // tests as well.
    Vulkan::Fsr4Upscaler::Frame frame;
};

TEST_F(Dlss, LavapipeLacksTheExtensions) {
    testing::internal::CaptureStdout();
    dlss = std::make_unique<DlssUpscaler>(instance, scheduler);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "DLSS: the Vulkan device lacks VK_NVX_binary_import / VK_NVX_image_view_handle "
              "(DLSS needs an NVIDIA RTX GPU)\n");
    EXPECT_TRUE(dlss->Fatal());
    EXPECT_FALSE(dlss->Available());
    EXPECT_FALSE(dlss->Record(frame));
}

TEST_F(Dlss, StartUpFailuresAreFatal) {
    struct Row {
        const char* what;
        const char* core;
        std::function<void(FakeNgx::State&)> setup;
        // Kept without the "DLSS: " prefix and the newline, because Problem() must return the same
        // bare text that the printed line wraps.
        std::string text;
    };
    const Row rows[] = {
        {"no core", "", [](FakeNgx::State&) {},
         "NVIDIA NGX core not found (an NVIDIA driver with DLSS support is needed)"},
        {"entry missing", FAKE_NGX_PARTIAL_PATH, [](FakeNgx::State&) {},
         "the NVIDIA NGX core lacks the Vulkan entry points"},
        {"init", FAKE_NGX_PATH, [](FakeNgx::State& s) { s.init_result = 0xbad00002; },
         "NGX initialization failed (0xbad00002)"},
        {"capabilities", FAKE_NGX_PATH, [](FakeNgx::State& s) { s.capabilities = false; },
         "NGX capability query failed"},
        {"getters", FAKE_NGX_PATH, [](FakeNgx::State& s) { s.honest_getters = false; },
         "NGX parameter interface mismatch (unexpected vtable layout)"},
        {"allocation", FAKE_NGX_PATH, [](FakeNgx::State& s) { s.allocate = false; },
         "NGX parameter allocation failed"},
        {"driver", FAKE_NGX_PATH,
         [](FakeNgx::State& s) {
             // With Super Resolution unavailable, the driver flag selects the text. The next row
             // leaves that flag at 0, so the feature's own init result is reported instead.
             s.super_resolution = 0;
             s.needs_driver = 1;
         },
         "DLSS needs a newer NVIDIA driver"},
        {"no module", FAKE_NGX_PATH,
         [](FakeNgx::State& s) {
             s.super_resolution = 0;
             // The field is an int and 0xbad00004 is larger than an int can hold, hence the cast;
             // the text prints the same bits back in hex.
             s.feature_init_result = static_cast<int>(0xbad00004);
         },
         "DLSS unavailable (nvngx_dlss not found next to the executable or in ZOV_DLSS_DIR; "
         "tools/fetch_dlss.sh) (0xbad00004)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Drops the previous row's broken answer, so that each row fails for its own reason only.
        FakeNgx::Reset();
        row.setup(FakeNgx::Get());
        EXPECT_EQ(Make(row.core), "DLSS: " + row.text + "\n");
        EXPECT_TRUE(dlss->Fatal());
        EXPECT_FALSE(dlss->Available());
        EXPECT_EQ(dlss->Problem(), row.text);
        EXPECT_FALSE(dlss->Record(frame));
        dlss.reset();
        // Whatever start-up took from NGX goes back.
        EXPECT_EQ(FakeNgx::Get().live_blocks, 0);
    }
}

TEST_F(Dlss, StartsNgxWithTheProgramsIdentityAndFolders) {
    // Both variables have to be set before Make, since the folder and log level are handed over
    // while NGX starts.
    setenv("ZOV_DLSS_DIR", "/opt/dlss", 1);
    setenv("ZOV_DLSS_LOG", "1", 1);
    EXPECT_EQ(Make(), "DLSS: Super Resolution available (NGX core loaded)\n");
    EXPECT_TRUE(dlss->Available());
    EXPECT_FALSE(dlss->Fatal());
    EXPECT_EQ(dlss->Problem(), nullptr);
    // The reference stays usable after dlss.reset() below: the fake keeps one State object and
    // changes it in place, so the shutdown and block counts can be read through it.
    const FakeNgx::State& state = FakeNgx::Get();
    EXPECT_EQ(state.app_id, 356287521u);
    EXPECT_EQ(state.api_version, 0x15);
    ASSERT_EQ(state.search_paths.size(), 2u);
    EXPECT_EQ(state.search_paths[0], L"/opt/dlss");
    EXPECT_EQ(state.log_level, 2);
    dlss.reset();
    EXPECT_EQ(state.shutdowns, 1);
    EXPECT_EQ(state.live_blocks, 0);
    // A failed ASSERT above returns before these lines; the fixture's constructor covers that by
    // clearing both variables for the next test.
    unsetenv("ZOV_DLSS_DIR");
    unsetenv("ZOV_DLSS_LOG");
}

TEST_F(Dlss, FeatureFollowsTheFramesSizesQualityAndRange) {
    struct Row {
        int preset;
        vk::Format color;
        int quality;
        int flags;
        const char* line;
    };
    // The quality numbers do not rise with the preset: 0, 1, 3 and 6 give 5, 2, 0 and 3. Both
    // float formats count as HDR, while Srgb counts as LDR like Unorm. HDR adds 65 to the LDR
    // flags, 2 + 65 = 67.
    const Row rows[] = {
        {0, vk::Format::eR8G8B8A8Unorm, 5, 2, "DLSS: 960x540 -> 1920x1080, quality mode 5, LDR input\n"},
        {1, vk::Format::eR16G16B16A16Sfloat, 2, 67,
         "DLSS: 960x540 -> 1920x1080, quality mode 2, HDR input\n"},
        {3, vk::Format::eB10G11R11UfloatPack32, 0, 67,
         "DLSS: 960x540 -> 1920x1080, quality mode 0, HDR input\n"},
        {6, vk::Format::eR8G8B8A8Srgb, 3, 2, "DLSS: 960x540 -> 1920x1080, quality mode 3, LDR input\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.preset);
        FakeNgx::Reset();
        // From the second row on, the new provider is built before the assignment destroys the old
        // one, so the old one's releases are counted in the new row's state. The test therefore
        // relies on creations and evaluations, not on the live counts.
        Make();
        frame.preset = row.preset;
        frame.color.format = row.color;
        // These values are exact in binary floating point, so the evaluated parameters can be
        // compared with EXPECT_EQ.
        frame.jitter[0] = 0.25f;
        frame.jitter[1] = -0.5f;
        frame.frame_ms = 16.5f;
        FrameStart();
        EXPECT_EQ(Record(true), "DLSS: requested model Auto, submitted hint Auto (runtime may "
                                "alias legacy models)\n" +
                                    std::string{row.line});
        const FakeNgx::State& state = FakeNgx::Get();
        // An assertion rather than an expectation, because the next line takes element 0.
        ASSERT_EQ(state.creations.size(), 1u);
        const FakeNgx::Values& created = state.creations[0];
        EXPECT_EQ(Value<unsigned>(created, "Width"), 960u);
        EXPECT_EQ(Value<unsigned>(created, "Height"), 540u);
        EXPECT_EQ(Value<unsigned>(created, "OutWidth"), 1920u);
        EXPECT_EQ(Value<unsigned>(created, "OutHeight"), 1080u);
        EXPECT_EQ(Value<unsigned>(created, "CreationNodeMask"), 1u);
        EXPECT_EQ(Value<int>(created, "PerfQualityValue"), row.quality);
        EXPECT_EQ(Value<int>(created, "DLSS.Feature.Create.Flags"), row.flags);
        EXPECT_EQ(Value<int>(created, "DLSS.Enable.Output.Subrects"), 0);
        // Auto sets no model hint.
        EXPECT_EQ(created.count("DLSS.Hint.Render.Preset.Quality"), 0u);
        // The first evaluation of a new feature is a reset; later ones follow
        // the frame.
        EXPECT_EQ(Record(true), "");
        ASSERT_EQ(state.evaluations.size(), 2u);
        EXPECT_EQ(Value<int>(state.evaluations[0], "Reset"), 1);
        const FakeNgx::Values& evaluated = state.evaluations[1];
        EXPECT_EQ(Value<int>(evaluated, "Reset"), 0);
        EXPECT_EQ(Value<float>(evaluated, "Jitter.Offset.X"), 0.25f);
        EXPECT_EQ(Value<float>(evaluated, "Jitter.Offset.Y"), -0.5f);
        EXPECT_EQ(Value<float>(evaluated, "FrameTimeDeltaInMsec"), 16.5f);
        EXPECT_EQ(Value<float>(evaluated, "Sharpness"), 0.0f);
        EXPECT_EQ(Value<float>(evaluated, "MV.Scale.X"), 1.0f);
        EXPECT_EQ(Value<unsigned>(evaluated, "DLSS.Render.Subrect.Dimensions.Width"), 960u);
        // Two frames of the same size share one feature.
        EXPECT_EQ(state.creations.size(), 1u);
    }
}

TEST_F(Dlss, EvaluationHandsOverTheFramesImages) {
    // Small made-up handles, different for each image, so that two swapped images would be
    // noticed. The cast works where VkImageView is a pointer type, as on 64-bit targets; the fake
    // core only copies the records that carry them.
    const auto handle = [](uintptr_t value) { return reinterpret_cast<VkImageView>(value); };
    frame.color.view = vk::ImageView{handle(0x10)};
    frame.depth.view = vk::ImageView{handle(0x20)};
    frame.motion.view = vk::ImageView{handle(0x30)};
    frame.output.view = vk::ImageView{handle(0x40)};
    Make();
    FrameStart();
    Record(true);
    struct Row {
        const char* name;
        VkImageView view;
        VkImageAspectFlags aspect;
        VkFormat format;
        u32 width;
        bool read_write;
    };
    const Row rows[] = {
        {"Color", handle(0x10), VK_IMAGE_ASPECT_COLOR_BIT, VK_FORMAT_R8G8B8A8_UNORM, 960, false},
        {"Depth", handle(0x20), VK_IMAGE_ASPECT_DEPTH_BIT, VK_FORMAT_D32_SFLOAT, 960, false},
        {"MotionVectors", handle(0x30), VK_IMAGE_ASPECT_COLOR_BIT, VK_FORMAT_R16G16_SFLOAT, 960,
         false},
        {"Output", handle(0x40), VK_IMAGE_ASPECT_COLOR_BIT, VK_FORMAT_R8G8B8A8_UNORM, 1920, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The fake copied this record during the evaluation. at() throws if the provider never set
        // the name, which fails the test.
        const Vulkan::ResourceVk& resource = FakeNgx::Get().resources.at(row.name);
        EXPECT_EQ(resource.type, 0u);
        EXPECT_EQ(resource.read_write, row.read_write);
        const Vulkan::ImageViewInfoVk& info = resource.resource.image_view_info;
        EXPECT_EQ(info.image_view, row.view);
        EXPECT_EQ(info.format, row.format);
        EXPECT_EQ(info.width, row.width);
        // Only the depth image may name the depth aspect; the other three are colour images.
        EXPECT_EQ(info.subresource_range.aspectMask, row.aspect);
        EXPECT_EQ(info.subresource_range.levelCount, 1u);
        EXPECT_EQ(info.subresource_range.layerCount, 1u);
    }
}

// Follows the counts through three features: creations go 1, 2, 3 while releases go 0, 1, 2. The
// refused frame in between changes neither count, because the old feature is kept until the frame
// boundary.
TEST_F(Dlss, ASecondSizeChangeInOneBatchWaitsForTheNextFrame) {
    Make();
    FrameStart();
    Record(true);
    // Submits the batch that holds the first evaluation. Without it the first size change would
    // already find the feature in use by work still being recorded.
    scheduler.Flush();
    // The first change: the feature's work is submitted, so it is recreated.
    frame.output.width = 1280;
    frame.output.height = 720;
    FrameStart();
    Record(true);
    EXPECT_EQ(FakeNgx::Get().creations.size(), 2u);
    EXPECT_EQ(FakeNgx::Get().released, 1);
    // The second in the same batch: the feature is used by work still being
    // recorded.
    frame.output.width = 1600;
    frame.output.height = 900;
    EXPECT_EQ(Record(false), "DLSS: DLSS recreation deferred to the next frame boundary\n");
    EXPECT_STREQ(dlss->Problem(), "DLSS recreation deferred to the next frame boundary");
    EXPECT_FALSE(dlss->Fatal());
    EXPECT_EQ(FakeNgx::Get().creations.size(), 2u);
    // The next frame start releases it (no history); the next frame recreates.
    EXPECT_TRUE(FrameStart());
    EXPECT_EQ(FakeNgx::Get().released, 2);
    Record(true);
    EXPECT_EQ(FakeNgx::Get().creations.size(), 3u);
    EXPECT_EQ(Value<unsigned>(FakeNgx::Get().creations[2], "OutWidth"), 1600u);
    // A successful frame clears the problem text left by the deferred one.
    EXPECT_EQ(dlss->Problem(), nullptr);
}

// The printed letter is the setting's place in the alphabet: 11 is K here, and the tests below use
// 4 for D and 2 for B. The hint carries the number itself.
TEST_F(Dlss, ModelPresets) {
    Make();
    // 8 has no letter: Auto, no hint.
    ZovSettings::Get().dlss_preset = 8;
    FrameStart();
    Record(true);
    EXPECT_EQ(FakeNgx::Get().creations[0].count("DLSS.Hint.Render.Preset.DLAA"), 0u);
    // A named preset is every quality's hint, and changing it releases the
    // feature at the frame start.
    ZovSettings::Get().dlss_preset = 11;
    EXPECT_TRUE(FrameStart());
    EXPECT_EQ(Record(true), "DLSS: requested model K, submitted hint K (runtime may alias "
                            "legacy models)\nDLSS: 960x540 -> 1920x1080, quality mode 2, LDR "
                            "input\n");
    // The hint is set under each quality's name, not just the one for the frame's quality mode 2.
    for (const char* hint :
         {"DLSS.Hint.Render.Preset.DLAA", "DLSS.Hint.Render.Preset.Quality",
          "DLSS.Hint.Render.Preset.Balanced", "DLSS.Hint.Render.Preset.Performance",
          "DLSS.Hint.Render.Preset.UltraPerformance", "DLSS.Hint.Render.Preset.UltraQuality"}) {
        EXPECT_EQ(Value<unsigned>(FakeNgx::Get().creations[1], hint), 11u) << hint;
    }
    // The preset has not changed since the last creation, so this frame start has nothing to
    // release.
    EXPECT_FALSE(FrameStart());
}

TEST_F(Dlss, ARefusedPresetFallsBackToAutoForTheRun) {
    FakeNgx::Get().refused_models = {4};
    Make();
    ZovSettings::Get().dlss_preset = 4;
    FrameStart();
    EXPECT_EQ(Record(true), "DLSS: model D rejected (0xbad00001); retrying Auto\n"
                            "DLSS: requested model D, submitted hint Auto (runtime may alias "
                            "legacy models)\nDLSS: 960x540 -> 1920x1080, quality mode 2, LDR "
                            "input\n");
    // The refused attempt and its retry both happen inside one Record, and the fake counts both.
    ASSERT_EQ(FakeNgx::Get().creations.size(), 2u);
    EXPECT_EQ(FakeNgx::Get().creations[1].count("DLSS.Hint.Render.Preset.Quality"), 0u);
    // A later feature goes straight to Auto.
    scheduler.Flush();
    // Changing the width alone is enough to need a new feature.
    frame.output.width = 1280;
    EXPECT_EQ(Record(true).find("rejected"), std::string::npos);
    // Exactly one more creation shows that model D was not tried again, although the setting still
    // asks for it.
    ASSERT_EQ(FakeNgx::Get().creations.size(), 3u);
    EXPECT_EQ(FakeNgx::Get().creations[2].count("DLSS.Hint.Render.Preset.Quality"), 0u);
}

TEST_F(Dlss, ARefusedPresetsPartialFeatureIsDroppedAtTheNextFrame) {
    FakeNgx::Get().refused_models = {2};
    // Makes the refused creation fail and still hand out a feature, which the provider then has to
    // release.
    FakeNgx::Get().refused_gives_handle = true;
    Make();
    ZovSettings::Get().dlss_preset = 2;
    FrameStart();
    EXPECT_EQ(Record(false), "DLSS: model B rejected (0xbad00001); retrying Auto\n"
                             "DLSS: DLSS partial feature deferred; Auto will retry next frame "
                             "(0xbad00001)\n");
    // The partial feature outlives the failed frame and is released only at the frame start below.
    EXPECT_EQ(FakeNgx::Get().live_features, 1);
    EXPECT_TRUE(FrameStart());
    EXPECT_EQ(FakeNgx::Get().live_features, 0);
    Record(true);
    EXPECT_EQ(FakeNgx::Get().creations.back().count("DLSS.Hint.Render.Preset.Quality"), 0u);
}

TEST_F(Dlss, FailedEvaluationIsNotFatal) {
    Make();
    FrameStart();
    // Creation still succeeds, so its two lines are printed before the evaluation's failure.
    FakeNgx::Get().evaluate_result = 0xbad00007;
    EXPECT_EQ(Record(false), "DLSS: requested model Auto, submitted hint Auto (runtime may alias "
                             "legacy models)\nDLSS: 960x540 -> 1920x1080, quality mode 2, LDR "
                             "input\nDLSS: DLSS evaluation failed (0xbad00007)\n");
    EXPECT_FALSE(dlss->Fatal());
    EXPECT_TRUE(dlss->Available());
    FakeNgx::Get().evaluate_result = FakeNgx::kSuccess;
    // Empty output shows that the feature from the failed frame is used again rather than
    // recreated.
    EXPECT_EQ(Record(true), "");
    EXPECT_EQ(dlss->Problem(), nullptr);
}

TEST_F(Dlss, ShutdownReleasesEverything) {
    Make();
    FrameStart();
    Record(true);
    // A failing shutdown changes only the printed text; the feature and the parameter blocks must
    // still have been given back.
    FakeNgx::Get().shutdown_result = 0xbad00009;
    testing::internal::CaptureStdout();
    dlss.reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DLSS: NGX shutdown failed (0xbad00009)\n");
    EXPECT_EQ(FakeNgx::Get().live_features, 0);
    EXPECT_EQ(FakeNgx::Get().live_blocks, 0);
}

} // namespace
