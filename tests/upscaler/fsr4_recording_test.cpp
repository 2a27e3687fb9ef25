// The upscaler's FSR 4 and DLSS recording: the provider the settings choose,
// the frame record it is given, the problem texts published for the settings
// menu, and the fall-back to FSR 3.1 when the provider can never work. DLSS
// runs over the fake NGX core of the DLSS tests.

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "fake_ngx.h"
#include "ffx_vk_fsr4_v07.h"
#include "pass_images.h"
#include "upscaler_fixture.h"
#include "v07_toy.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler_images.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler_rules.h"

namespace {

using VulkanTest::ToggleScope;

class Fsr4Recording : public UpscalerTest::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        FakeNgx::Reset();
    }

    // Builds the upscaler with its images for 16x16 -> 32x32.
    void Prepare(bool with_dlss) {
        Build();
        ASSERT_TRUE(upscaler->EnsureResources(16, 16, 32, 32, false));
        if (with_dlss) {
            AddDlss();
        }
    }
    // The DLSS provider over the fake NGX core.
    void AddDlss() {
        testing::internal::CaptureStdout();
        upscaler->dlss = std::make_unique<Vulkan::DlssUpscaler>(
            parts.instance, parts.scheduler, Vulkan::DlssHost{true, FAKE_NGX_PATH});
        upscaler->dlss->OnFrameStart(false);
        testing::internal::GetCapturedStdout();
    }
    // EnsureResources for 16x16 -> 32x32; what it printed.
    std::string Ensure() {
        testing::internal::CaptureStdout();
        EXPECT_TRUE(upscaler->EnsureResources(16, 16, 32, 32, false));
        return testing::internal::GetCapturedStdout();
    }

    // Records one upscale; returns what it printed.
    std::string Record(bool expected) {
        testing::internal::CaptureStdout();
        const Vulkan::Fsr4Upscaler::Image color{{}, {}, 16, 16, vk::Format::eR8G8B8A8Unorm};
        const Vulkan::Fsr4Upscaler::Image depth{{}, {}, 16, 16, vk::Format::eD32Sfloat};
        EXPECT_EQ(upscaler->RecordFsr4(parts.scheduler.CommandBuffer(), color, depth, 16, 16, 32,
                                       32, 16.0f),
                  expected);
        return testing::internal::GetCapturedStdout();
    }

    static std::string Published() {
        const char* text = ZovSettings::Get().fsr4_problem.load();
        return text != nullptr ? text : "(none)";
    }
};

TEST_F(Fsr4Recording, ANeverWorkingProviderFallsBackToFsr3) {
    // Chosen after start (at construction an unsupported choice falls back
    // before the first frame). "dlss" without the DLSS provider (lavapipe lacks
    // its extensions) runs the FSR 4 front end, which reports its own outcome.
    for (const int provider : {Vulkan::kProviderFsr4, Vulkan::kProviderDlss}) {
        SCOPED_TRACE(provider);
        Prepare(false);
        settings.upscaler = provider;
        EXPECT_EQ(Record(false), "Upscaler: FSR 4 unavailable: the GPU lacks INT8 dot product / "
                                 "compute derivative support\nUpscaler: falling back to FSR 3.1\n");
        EXPECT_EQ(settings.upscaler.load(), Vulkan::kProviderFsr3);
        EXPECT_EQ(Published(), "the GPU lacks INT8 dot product / compute derivative support");
        EXPECT_TRUE(upscaler->fsr4_failed);
        EXPECT_TRUE(upscaler->reset);
        EXPECT_FALSE(upscaler->UseFsr4());
        upscaler.reset();
    }
}

TEST_F(Fsr4Recording, TheFrameRecordCarriesTheUpscalersState) {
    struct Row {
        bool invert;
        bool negate_bit;
        float sign;
    };
    const Row rows[] = {{false, false, 1.0f}, {true, false, -1.0f}, {false, true, -1.0f},
                        {true, true, 1.0f}};
    Prepare(true);
    settings.upscaler = Vulkan::kProviderDlss;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.invert << row.negate_bit);
        settings.fsr4_invert_jitter = row.invert;
        ToggleScope negate{row.negate_bit ? Vulkan::UpscalerRules::kNegateFsr3Jitter : 0};
        upscaler->jitter = {0.25f, -0.125f};
        Record(true);
        const FakeNgx::Values& evaluated = FakeNgx::Get().evaluations.back();
        EXPECT_EQ(std::get<float>(evaluated.at("Jitter.Offset.X")), 0.25f * row.sign);
        EXPECT_EQ(std::get<float>(evaluated.at("Jitter.Offset.Y")), -0.125f * row.sign);
        EXPECT_EQ(std::get<float>(evaluated.at("FrameTimeDeltaInMsec")), 16.0f);
        EXPECT_EQ(FakeNgx::Get().resources.at("Output").resource.image_view_info.width, 32u);
        EXPECT_EQ(FakeNgx::Get().resources.at("MotionVectors").resource.image_view_info.format,
                  VK_FORMAT_R16G16_SFLOAT);
    }
    EXPECT_EQ(settings.upscaler.load(), Vulkan::kProviderDlss);
    EXPECT_EQ(Published(), "(none)");
}

TEST_F(Fsr4Recording, PublishedProblemTextsStayReadable) {
    Prepare(true);
    settings.upscaler = Vulkan::kProviderDlss;
    // Evaluation failures are not fatal: each text is published as it comes,
    // and a pointer the menu read earlier still reads its text after any
    // number of newer ones (three texts, nine frames).
    const auto text = [](u32 i) {
        return "DLSS evaluation failed (0xbad0000" + std::to_string(i % 3) + ")";
    };
    std::vector<const char*> pointers;
    for (u32 i = 0; i < 9; ++i) {
        FakeNgx::Get().evaluate_result = 0xbad00000 | (i % 3);
        Record(false);
        pointers.push_back(ZovSettings::Get().fsr4_problem.load());
        EXPECT_EQ(Published(), text(i));
    }
    for (u32 i = 0; i < 9; ++i) {
        EXPECT_EQ(std::string(pointers[i]), text(i));
        // One kept text per distinct problem.
        EXPECT_EQ(pointers[i], pointers[i % 3]);
    }
    // A frame recorded without a problem clears the published text.
    FakeNgx::Get().evaluate_result = FakeNgx::kSuccess;
    Record(true);
    EXPECT_EQ(Published(), "(none)");
    EXPECT_FALSE(upscaler->fsr4_failed);
}

// FSR 4 and DLSS take the same inputs: switching between them keeps the
// images, without waiting for the GPU or starting the history over.
TEST_F(Fsr4Recording, SwitchingBetweenFsr4AndDlssKeepsTheResources) {
    auto support = Vulkan::UpscalerSupport::Of(parts.instance);
    support.fsr4 = true;
    Build(support);
    AddDlss();
    settings.upscaler = Vulkan::kProviderFsr4;
    EXPECT_EQ(Ensure(), "Upscaler: FSR 4 inputs 16x16 -> 32x32\n");
    const vk::Image linear = *upscaler->fsr4_linear_image;
    const vk::Image output = *upscaler->output_image;
    upscaler->reset = false;
    const u64 tick = parts.scheduler.CurrentTick();
    for (const int provider :
         {Vulkan::kProviderDlss, Vulkan::kProviderFsr4, Vulkan::kProviderDlss}) {
        SCOPED_TRACE(provider);
        settings.upscaler = provider;
        ASSERT_TRUE(upscaler->UseFsr4());
        EXPECT_EQ(Ensure(), "");
    }
    EXPECT_EQ(parts.scheduler.CurrentTick(), tick);
    EXPECT_EQ(*upscaler->fsr4_linear_image, linear);
    EXPECT_EQ(*upscaler->output_image, output);
    EXPECT_FALSE(upscaler->reset);
}

// When DLSS releases its feature at the frame start (here for a new model
// preset), the frame start reports the history invalid, though nothing of
// the upscaler's own changed.
TEST_F(Fsr4Recording, DlssReleasingItsFeatureInvalidatesTheHistory) {
    Prepare(true);
    settings.upscaler = Vulkan::kProviderDlss;
    FrameStarts();
    Record(true);
    upscaler->dispatched_last_frame = true;
    EXPECT_FALSE(upscaler->OnFrameStart());
    Record(true);
    upscaler->dispatched_last_frame = true;
    upscaler->reset = false;
    settings.dlss_preset = 4;
    EXPECT_TRUE(upscaler->OnFrameStart());
    EXPECT_TRUE(upscaler->reset);
    EXPECT_EQ(upscaler->jitter_index, 1u);
}

// The frame record's sharpness is at most 1 whatever the setting: the toy v07
// model's post pass adds the sharpness its constants carry to the output's
// alpha, and the row at 0 gives the rest of that alpha.
TEST_F(Fsr4Recording, TheSharpnessReachesFsr4AtMostOne) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("fsr4_sharpness_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const V07Test::Weights weights;
    V07Test::WriteModel(dir.string(), 1, 32, 32, weights);
    const VulkanTest::EnvScope env{{"ZOV_FSR4_DIR", dir.c_str()}, {"ZOV_FSR4_OPT", "0"}};
    // The backend's device probes answer as a capable GPU would; lavapipe
    // runs the toy shaders.
    static constexpr FfxFsr4VkDeviceProbes kCapable{true, true, true, true, true,
                                                    true, true, true, true};
    ffxFsr4VkSetDeviceProbesForTest(&kCapable);
    auto support = Vulkan::UpscalerSupport::Of(parts.instance);
    support.fsr4 = true;
    Build(support);
    upscaler->fsr4 = std::make_unique<Vulkan::Fsr4Upscaler>(
        parts.instance, parts.scheduler, Vulkan::Fsr4Upscaler::Capabilities{true});
    settings.upscaler = Vulkan::kProviderFsr4;
    settings.sharpen = false;
    upscaler->applied_preset = 1;
    Ensure();
    // The linear copy stands in for the colour, the motion image for the depth.
    const vk::Image images[] = {*upscaler->fsr4_linear_image, *upscaler->motion_image,
                                *upscaler->output_image};
    for (const vk::Image image : images) {
        const vk::ImageMemoryBarrier2 barrier = Vulkan::UpscalerImages::ToGeneral(
            image, vk::PipelineStageFlagBits2::eNone, {}, vk::PipelineStageFlagBits2::eAllCommands,
            vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
            vk::ImageLayout::eUndefined);
        parts.scheduler.CommandBuffer().pipelineBarrier2(
            vk::DependencyInfo{{}, {}, {}, barrier});
    }
    const Vulkan::Fsr4Upscaler::Image color{*upscaler->fsr4_linear_image,
                                            *upscaler->fsr4_linear_view, 16, 16};
    const Vulkan::Fsr4Upscaler::Image depth{*upscaler->motion_image, *upscaler->motion_view, 16,
                                            16};
    const auto alpha = [&](float sharpness) {
        settings.sharpness = sharpness;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(upscaler->RecordFsr4(parts.scheduler.CommandBuffer(), color, depth, 16, 16,
                                         32, 32, 16.0f));
        testing::internal::GetCapturedStdout();
        parts.scheduler.Finish();
        return UpscalerTest::Read(parts.scheduler, *upscaler->output_image,
                                  vk::Format::eR16G16B16A16Sfloat, 32, 32)
            .At(3, 5, 3);
    };
    const float rest = alpha(0.0f);
    EXPECT_EQ(alpha(0.5f), rest + 0.5f);
    EXPECT_EQ(alpha(1.6f), rest + 1.0f);
    EXPECT_EQ(Published(), "(none)");
    upscaler.reset();
    parts.scheduler.Finish();
    ffxFsr4VkSetDeviceProbesForTest(nullptr);
    fs::remove_all(dir);
}

} // namespace
