// The upscaler's FSR 4 and DLSS recording: the provider the settings choose,
// the frame record it is given, the problem texts published for the settings
// menu, and the fall-back to FSR 3.1 when the provider can never work. DLSS
// runs over the fake NGX core of the DLSS tests.

#include <string>
#include <vector>

#include "fake_ngx.h"
#include "upscaler_fixture.h"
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
            testing::internal::CaptureStdout();
            upscaler->dlss = std::make_unique<Vulkan::DlssUpscaler>(
                parts.instance, parts.scheduler, Vulkan::DlssHost{true, FAKE_NGX_PATH});
            upscaler->dlss->OnFrameStart(false);
            testing::internal::GetCapturedStdout();
        }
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

} // namespace
