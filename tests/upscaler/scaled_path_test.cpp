// The UI-phase path in a fixed-render run (render 16x16, output 32x32): which
// draw starts the UI, which background lies under it, and the provider runs
// into the UI image: the own TAA recorded at once, FSR 3.1 as one deferred
// dispatch over the recording fake SDK.

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "child_test.h"
#include "fake_sdk.h"
#include "pass_images.h"
#include "scheduler_fixture.h"
#include "ui_fixture.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler_rules.h"

namespace {

using UpscalerTest::Texels;
using Vulkan::UiComposition::Background;
using VulkanTest::ToggleScope;

constexpr vk::Format kLdr = vk::Format::eR8G8B8A8Unorm;
constexpr vk::Format kD32S8 = vk::Format::eD32SfloatS8Uint;
constexpr u64 kTrigger = 0x34e8a281;
constexpr u64 kOtherShader = 0x12345678;

TEST(UiComposition, MovieShadersAndTheBackgroundChoice) {
    for (const u64 hash : {0x09957251ULL, 0x24042a9bULL, 0x34e8a281ULL, 0x81d336ceULL,
                           0xa400228bULL}) {
        EXPECT_TRUE(Vulkan::UiComposition::MovieShader(hash)) << std::hex << hash;
    }
    EXPECT_FALSE(Vulkan::UiComposition::MovieShader(0));
    EXPECT_FALSE(Vulkan::UiComposition::MovieShader(0x134e8a281ULL));

    struct Row {
        bool scaled, ui_draw, scene_ready, fsr_active;
        Background expected;
    };
    const Row rows[] = {
        {false, true, true, true, Background::None},
        {true, false, true, true, Background::None},
        {true, true, true, true, Background::Temporal},
        {true, true, false, true, Background::Copy},
        {true, true, true, false, Background::Copy},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Vulkan::UiComposition::Choose(row.scaled, row.ui_draw, row.scene_ready,
                                                row.fsr_active),
                  row.expected);
    }
}

TEST(UiComposition, FrameTimeOutsideItsRangeIsSixteenPointSix) {
    EXPECT_EQ(Vulkan::UpscalerRules::FrameMs(0), 16.6f);
    EXPECT_EQ(Vulkan::UpscalerRules::FrameMs(-5'000'000), 16.6f);
    EXPECT_EQ(Vulkan::UpscalerRules::FrameMs(200'100'000), 16.6f);
    EXPECT_EQ(Vulkan::UpscalerRules::FrameMs(200'000'000), 200.0f);
    EXPECT_EQ(Vulkan::UpscalerRules::FrameMs(8'000'000), 8.0f);
}

class ScaledPath : public UpscalerTest::UiFixture {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        ldr = Guest(0, 16, 16);
        depth = Guest(1, 16, 16, kD32S8);
        ClearColour(ldr, 0.25f);
        ClearDepth(depth, 0.5f);
        parts.camera.depth_id = depth;
        upscaler->ldr_target = ldr;
        upscaler->jitter = {0.0f, 0.0f};
    }

    // The rasterizer's call before a draw; what it printed.
    std::string Draw(u64 vs, VideoCore::ImageId color, VideoCore::ImageId depth_id,
                     bool native_viewport = false) {
        testing::internal::CaptureStdout();
        upscaler->OnDraw(vs, color, depth_id, native_viewport);
        return testing::internal::GetCapturedStdout();
    }

    Texels UiColour() {
        parts.scheduler.Finish();
        return UpscalerTest::Read(parts.scheduler, *upscaler->ui_image, kLdr, upscaler->ui_width,
                                  upscaler->ui_height);
    }

    std::size_t Dispatches() const {
        return Fsr3Test::Fake().dispatches.size();
    }

    // A frame of the own TAA, which runs at the render size, up to its UI start.
    void TaaFrame() {
        settings.upscaler = Vulkan::kProviderTaa;
        FrameStarts();
        upscaler->target_width = 16;
        upscaler->target_height = 16;
        upscaler->ldr_target = ldr;
        upscaler->jitter = {0.0f, 0.0f};
        Draw(kTrigger, ldr, depth);
    }

    VideoCore::ImageId ldr{};
    VideoCore::ImageId depth{};
    Fsr3Test::InstallFake fake;
};

TEST_F(ScaledPath, RenderTargetSizes) {
    upscaler->render_width = 1280;
    upscaler->render_height = 720;
    EXPECT_TRUE(upscaler->RenderTarget(1280, 720));
    EXPECT_TRUE(upscaler->RenderTarget(1287, 727));
    EXPECT_FALSE(upscaler->RenderTarget(1288, 720));
    EXPECT_FALSE(upscaler->RenderTarget(1280, 728));
    EXPECT_FALSE(upscaler->RenderTarget(1279, 720));
    upscaler->scaled_session = false;
    EXPECT_TRUE(upscaler->RenderTarget(1920, 1080));
    EXPECT_FALSE(upscaler->RenderTarget(1280, 720));
}

TEST_F(ScaledPath, AtTheNativeOutputOnlyTheTriggerEndsTheFrame) {
    upscaler->scaled_session = false;
    upscaler->target_width = 1920;
    upscaler->target_height = 1080;
    Draw(kOtherShader, ldr, depth, true);
    EXPECT_FALSE(upscaler->done_this_frame);
    Draw(kTrigger, ldr, depth);
    EXPECT_TRUE(upscaler->done_this_frame);
    EXPECT_FALSE(upscaler->ui_phase);
}

// Draws that are no UI start: the phase stays off and nothing is recorded.
TEST_F(ScaledPath, DrawsThatDoNotStartTheUi) {
    settings.upscaler = Vulkan::kProviderOff;
    const VideoCore::ImageId display = Guest(2, 16, 16);
    Vulkan::FrameCapture::AddDisplayBuffer(Address(2));
    const VideoCore::ImageId hdr = Guest(3, 16, 16, vk::Format::eR16G16B16A16Sfloat);
    const VideoCore::ImageId wide = Guest(4, 24, 16);
    Draw(kTrigger, display, depth);
    Draw(kTrigger, hdr, depth);
    Draw(kTrigger, wide, depth);
    Draw(kOtherShader, ldr, depth); // not a candidate
    Draw(kTrigger, VideoCore::kInvalidImageId, depth);
    EXPECT_FALSE(upscaler->ui_phase);
    EXPECT_FALSE(upscaler->done_this_frame);
    EXPECT_EQ(upscaler->ui_width, 0u);
    // A draw spanning the game's 1920x1080 viewport into a passing target is one.
    Draw(kOtherShader, ldr, depth, true);
    EXPECT_TRUE(upscaler->ui_phase);
}

// Without a scene ready or an active provider the scene is stretched under
// the UI and the next provider run starts without history.
TEST_F(ScaledPath, TheCopyBackgroundWhenNoProviderCanRun) {
    struct Row {
        const char* name;
        int provider;
        bool failed;
        u64 toggles;
        bool ldr_seen;
    };
    const Row rows[] = {
        {"no LDR target", Vulkan::kProviderFsr3, false, 0, false},
        {"off", Vulkan::kProviderOff, false, 0, true},
        {"failed", Vulkan::kProviderFsr3, true, 0, true},
        {"bit 24", Vulkan::kProviderFsr3, false, Vulkan::UpscalerRules::kInactive, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ToggleScope toggles{row.toggles};
        FrameStarts();
        settings.upscaler = row.provider;
        upscaler->failed = row.failed;
        upscaler->ldr_target = row.ldr_seen ? ldr : VideoCore::kInvalidImageId;
        upscaler->reset = false;
        Draw(kTrigger, ldr, depth);
        EXPECT_TRUE(upscaler->ui_phase);
        EXPECT_TRUE(upscaler->reset);
        EXPECT_EQ(Dispatches(), 0u);
        const Texels ui = UiColour();
        EXPECT_NEAR(ui.At(31, 31, 0), std::round(0.25f * 255.0f) / 255.0f, 1e-6f);
    }
}

// "dlss" on a device without the DLSS provider runs the FSR 3.1 branch: one
// dispatch straight into the UI image, recorded with its command buffer.
TEST_F(ScaledPath, Fsr3BranchDispatchesIntoTheUiImage) {
    settings.upscaler = Vulkan::kProviderDlss;
    settings.reactive = true;
    FrameStarts();
    upscaler->ldr_target = ldr;
    upscaler->mask_ready = true; // never a mask for "dlss"
    ASSERT_FALSE(upscaler->UseFsr4());
    Draw(kTrigger, ldr, depth);
    ASSERT_EQ(Dispatches(), 1u);
    const auto& record = Fsr3Test::Fake().dispatches[0];
    EXPECT_EQ(record.output.resource, static_cast<void*>(VkImage{*upscaler->ui_image}));
    EXPECT_NE(record.commandList, reinterpret_cast<VkCommandBuffer>(uintptr_t{1}));
    EXPECT_EQ(record.reactive.resource, nullptr);
    EXPECT_EQ(record.renderSize.width, 16u);
    EXPECT_EQ(record.upscaleSize.width, 32u);
    EXPECT_EQ(record.frameTimeDelta, 16.6f); // the first run of the process
    EXPECT_TRUE(upscaler->ui_phase);
    EXPECT_TRUE(upscaler->done_this_frame);
    EXPECT_FALSE(upscaler->reset);
    EXPECT_TRUE(upscaler->dispatched_last_frame);
    EXPECT_EQ(upscaler->ui_color, ldr);
    EXPECT_EQ(upscaler->ui_depth, depth);

    // A dispatch that fails as it runs: its line, and the next frame start
    // turns it into a failure; this frame's UI goes on.
    FrameStarts();
    upscaler->ldr_target = ldr;
    Fsr3Test::Fake().dispatchResult = Fsr3Sdk::FFX_ERROR_BACKEND_API_ERROR;
    EXPECT_EQ(Draw(kTrigger, ldr, depth), "Upscaler: FSR 3 scaled dispatch failed\n");
    EXPECT_TRUE(upscaler->ui_phase);
    EXPECT_TRUE(upscaler->dispatch_failed);
    Fsr3Test::Fake().dispatchResult = Fsr3Sdk::FFX_OK;
    FrameStarts();
    EXPECT_TRUE(upscaler->failed);
}

// The own TAA at render size = output size: a reset frame's output is the
// current colour, blitted into the UI image.
TEST_F(ScaledPath, TaaFillsTheUiImage) {
    TaaFrame();
    ASSERT_TRUE(upscaler->ui_phase);
    EXPECT_FALSE(upscaler->failed);
    EXPECT_FALSE(upscaler->reset);
    EXPECT_EQ(upscaler->ui_width, 16u);
    const Texels ui = UiColour();
    for (u32 y = 0; y < ui.height; ++y) {
        for (u32 x = 0; x < ui.width; ++x) {
            ASSERT_NEAR(ui.At(x, y, 0), std::round(0.25f * 255.0f) / 255.0f, 1.0f / 255.0f)
                << x << "," << y;
        }
    }
}

// A later UI draw with another depth buffer starts the UI depth from it once.
TEST_F(ScaledPath, ANewDepthBufferIsPreparedOnce) {
    settings.upscaler = Vulkan::kProviderOff;
    Draw(kTrigger, ldr, depth);
    ASSERT_TRUE(upscaler->ui_phase);
    const vk::Image colour_image = *upscaler->ui_image;
    const VideoCore::ImageId other = Guest(5, 16, 16, vk::Format::eD32Sfloat);
    ClearDepth(other, 0.75f);
    EXPECT_EQ(Draw(kOtherShader, ldr, other),
              "UI: native composition 32x32 (scene 16x16), independent of FSR history\n");
    EXPECT_EQ(upscaler->ui_depth, other);
    EXPECT_EQ(upscaler->ui_depth_format, vk::Format::eD32Sfloat);
    EXPECT_EQ(*upscaler->ui_image, colour_image);
    EXPECT_EQ(Draw(kOtherShader, ldr, other), "");
    // A draw into another target is no UI draw.
    EXPECT_EQ(Draw(kOtherShader, Guest(3, 16, 16), depth), "");
    EXPECT_EQ(upscaler->ui_depth, other);
}

// Output beyond the game's 1920x1080: a fixed 1280x720 render brought to
// 2560x1440, by FSR 3.1 straight into the UI image, or stretched under the
// UI when no provider runs; the UI images are made at the output size.
class ScaledPathBeyondNative : public ScaledPath {
protected:
    void SetUp() override {
        UpscalerTest::UiFixture::SetUp();
        ldr = Guest(0, 1280, 720);
        depth = Guest(1, 1280, 720, kD32S8);
        ClearColour(ldr, 0.75f);
        ClearDepth(depth, 0.5f);
        parts.camera.depth_id = depth;
    }

    VulkanTest::EnvScope large{{"ZOV_OUTPUT_RES", "2560x1440"}, {"ZOV_RENDER_RES", "1280x720"}};
};

TEST_F(ScaledPathBeyondNative, TheUiImageHasTheOutputSize) {
    const std::string line =
        "UI: native composition 2560x1440 (scene 1280x720), independent of FSR history\n";
    settings.upscaler = Vulkan::kProviderFsr3;
    FrameStarts();
    ASSERT_EQ(upscaler->target_width, 2560u);
    ASSERT_EQ(upscaler->render_width, 1280u);
    upscaler->ldr_target = ldr;
    EXPECT_EQ(Draw(kTrigger, ldr, depth),
              "Upscaler: FSR 3 context 1280x720 -> 2560x1440 (tonemapped frame), 0.1 MB\n" + line);
    ASSERT_TRUE(upscaler->ui_phase);
    ASSERT_EQ(Dispatches(), 1u);
    const auto& record = Fsr3Test::Fake().dispatches[0];
    EXPECT_EQ(record.output.resource, static_cast<void*>(VkImage{*upscaler->ui_image}));
    EXPECT_EQ(record.renderSize.width, 1280u);
    EXPECT_EQ(record.renderSize.height, 720u);
    EXPECT_EQ(record.upscaleSize.width, 2560u);
    EXPECT_EQ(record.upscaleSize.height, 1440u);
    EXPECT_EQ(upscaler->ui_width, 2560u);
    EXPECT_EQ(upscaler->ui_height, 1440u);
    // The UI depth: the scene's depth stretched to the output.
    const std::vector<float> ui_depth = UiDepth();
    ASSERT_EQ(ui_depth.size(), 2560u * 1440u);
    EXPECT_EQ(ui_depth[1439u * 2560u + 2559u], 0.5f);

    // Without a provider the scene is stretched under the UI, the images kept.
    settings.upscaler = Vulkan::kProviderOff;
    FrameStarts();
    upscaler->ldr_target = ldr;
    EXPECT_EQ(Draw(kTrigger, ldr, depth), "");
    ASSERT_TRUE(upscaler->ui_phase);
    EXPECT_EQ(Dispatches(), 1u);
    const Texels ui = UiColour();
    const float colour = std::round(0.75f * 255.0f) / 255.0f;
    for (const auto& [x, y] : {std::pair{0u, 0u}, {2559u, 1439u}, {1280u, 720u}, {2559u, 0u}}) {
        EXPECT_NEAR(ui.At(x, y, 0), colour, 1e-6f) << x << "," << y;
    }
}

// Run by the test below in a process of its own, with the dump's trigger
// file there from the start: the trigger, the folder and the diagnostics
// switch are read once per process. The dump comes at the 30th run.
TEST_F(ScaledPath, DISABLED_TaaDiagnosticsDumpBothHistories) {
    for (int run = 0; run < 30; ++run) {
        TaaFrame();
        ASSERT_TRUE(upscaler->ui_phase);
    }
    // Queued behind the file writes, for the work Finish submits.
    std::promise<void> written;
    parts.scheduler.DeferPriorityOperation([&written] { written.set_value(); });
    parts.scheduler.Finish();
    written.get_future().wait();

    const std::string dir = std::getenv("ZOV_DUMP_DIR");
    const auto file = [&](const char* name) {
        std::ifstream in{dir + "/" + name, std::ios::binary};
        return std::vector<u8>{std::istreambuf_iterator<char>{in}, {}};
    };
    const std::vector<u8> history = file("f000_previous_history_16x16_rgba32f.raw");
    const std::vector<u8> sample = file("f000_history_sample_16x16_rgba16f.raw");
    ASSERT_EQ(history.size(), 16u * 16u * 16u);
    ASSERT_EQ(sample.size(), 16u * 16u * 8u);
    EXPECT_EQ(file("f000_input_16x16_rgba.raw").size(), 16u * 16u * 4u);
    EXPECT_EQ(file("f000_motion_16x16_rg16f.raw").size(), 16u * 16u * 4u);
    EXPECT_EQ(file("f000_output_16x16_rgba16f.raw").size(), 16u * 16u * 8u);
    EXPECT_EQ(file("f000_depth_16x16_f32.raw").size(), 16u * 16u * 4u);
    // Texel (5, 7) of an unchanging scene of 64/255 at depth 0.5: the history
    // holds the colour over the depth, the diagnostic image the history's
    // colour as the TAA took it.
    const std::size_t texel = 7 * 16 + 5;
    std::array<float, 4> kept;
    std::memcpy(kept.data(), history.data() + texel * 16, sizeof(kept));
    std::array<_Float16, 4> sampled;
    std::memcpy(sampled.data(), sample.data() + texel * 8, sizeof(sampled));
    const float colour = 64.0f / 255.0f;
    for (u32 c = 0; c < 3; ++c) {
        EXPECT_NEAR(kept[c], colour, 1e-3f) << c;
        EXPECT_NEAR(static_cast<float>(sampled[c]), colour, 1e-3f) << c;
    }
    EXPECT_NEAR(kept[3], 0.5f, 1e-3f);
}

TEST(ScaledPathDump, TaaDiagnosticsDumpBothHistories) {
    namespace fs = std::filesystem;
    std::string dir = (fs::temp_directory_path() / "zov_taa_dump_XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string trigger = dir + "/trigger";
    std::ofstream{trigger} << "dump";
    const VulkanTest::EnvScope env{{"ZOV_DUMP_TRIGGER", trigger.c_str()},
                                   {"ZOV_DUMP_DIR", dir.c_str()},
                                   {"ZOV_DUMP_FRAMES", "1"},
                                   {"ZOV_TAA_DIAGNOSTICS", "1"}};
    const auto outcome =
        MotionTest::RunTestInChild("ScaledPath.DISABLED_TaaDiagnosticsDumpBothHistories", "");
    EXPECT_TRUE(MotionTest::PassedOne(outcome)) << outcome.out;
    fs::remove_all(dir);
}

} // namespace
