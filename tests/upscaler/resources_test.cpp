// Resources: when they are rebuilt, what each provider kind gets, and the
// report lines.

#include <cstdio>

#include "ffx_vk_portable.h"
#include "upscaler_fixture.h"

namespace {

using UpscalerTest::Fixture;

// Calls EnsureResources directly, without drawing a frame. Whether it rebuilt is judged from
// outside: a rebuild prints a line, moves the scheduler's tick on and sets reset, while a call
// that keeps everything does none of these.
class Resources : public Fixture {
protected:
    // The call's result and what it printed.
    std::pair<bool, std::string> Ensure(u32 w, u32 h, u32 out_w, u32 out_h, bool hdr) {
        testing::internal::CaptureStdout();
        const bool ready = upscaler->EnsureResources(w, h, out_w, out_h, hdr);
        return {ready, testing::internal::GetCapturedStdout()};
    }
};

TEST_F(Resources, SizesTheFsr3LayerRefusesAreListedBeforeAnyContext) {
    struct Row {
        u32 w, h, out_w, out_h;
        const char* line;
    };
    // The two reasons add up. An output below the render size gives the second one, so 1920x1080
    // to 0x0 gets both, while 0x0 to 0x0 gets only the zero extent, as 0 is not below 0.
    const Row rows[] = {
        {1920, 1080, 0, 0,
         "Upscaler: create info invalid: zero extent output size exceeds maximum\n"},
        {1920, 1080, 1280, 720, "Upscaler: create info invalid: output size exceeds maximum\n"},
        {0, 0, 0, 0, "Upscaler: create info invalid: zero extent\n"},
        {16, 0, 32, 32, "Upscaler: create info invalid: zero extent\n"},
    };
    settings.upscaler = Vulkan::kProviderFsr3;
    Build();
    for (const Row& row : rows) {
        const auto [ready, out] = Ensure(row.w, row.h, row.out_w, row.out_h, true);
        EXPECT_FALSE(ready);
        EXPECT_EQ(out, row.line);
        // A refusal must leave nothing half made: no ready flag and no context.
        EXPECT_FALSE(upscaler->resources_ready);
        EXPECT_EQ(upscaler->context, nullptr);
    }
}

TEST_F(Resources, SameArgumentsKeepEverythingWithoutWaiting) {
    settings.upscaler = Vulkan::kProviderFsr3;
    Build();
    const auto [ready, out] = Ensure(16, 16, 32, 32, true);
    ASSERT_TRUE(ready);
    // Compares only the first 56 characters, up to the closing bracket, because the memory figure
    // behind it is not fixed here. The other colour mode's text is one character longer, hence 57
    // further down.
    EXPECT_EQ(out.substr(0, 56), "Upscaler: FSR 3 context 16x16 -> 32x32 (HDR scene color)");
    EXPECT_NE(upscaler->context, nullptr);
    EXPECT_TRUE(upscaler->reset);
    // The linear copy belongs to FSR 4 and the history pair to the own TAA, so neither may exist
    // for this provider.
    EXPECT_FALSE(upscaler->fsr4_linear_image.image);
    EXPECT_FALSE(upscaler->taa_history[0].image);
    // Motion is made at the render size and the output at the target size, which is why the two
    // differ here.
    EXPECT_EQ(upscaler->motion_image.image_ci.extent.width, 16u);
    EXPECT_EQ(upscaler->output_image.image_ci.extent.width, 32u);
    EXPECT_EQ(upscaler->reactive_image.image_ci.format, vk::Format::eR8Unorm);

    // Both flags are put opposite to what a rebuild leaves behind, so an unwanted rebuild in the
    // next call would be noticed.
    upscaler->reset = false;
    upscaler->opaque_valid = true;
    const vk::Image output = *upscaler->output_image;
    const u64 tick = parts.scheduler.CurrentTick();
    EXPECT_EQ(Ensure(16, 16, 32, 32, true), std::make_pair(true, std::string{}));
    EXPECT_EQ(parts.scheduler.CurrentTick(), tick); // no wait for the GPU
    EXPECT_EQ(*upscaler->output_image, output);
    EXPECT_FALSE(upscaler->reset);
    EXPECT_TRUE(upscaler->opaque_valid);

    // Another colour mode rebuilds, waits and starts the history over.
    const auto [rebuilt, line] = Ensure(16, 16, 32, 32, false);
    EXPECT_TRUE(rebuilt);
    EXPECT_GT(parts.scheduler.CurrentTick(), tick);
    EXPECT_EQ(line.substr(0, 57), "Upscaler: FSR 3 context 16x16 -> 32x32 (tonemapped frame)");
    EXPECT_TRUE(upscaler->reset);
    EXPECT_FALSE(upscaler->opaque_valid);
}

// The context line gives the megabytes our upscaler allocated: the history
// pair at the output size at least.
TEST_F(Resources, TheFsr3ContextLineGivesTheUpscalersMemory) {
    settings.upscaler = Vulkan::kProviderFsr3;
    Build();
    const auto [ready, out] = Ensure(256, 256, 512, 512, true);
    ASSERT_TRUE(ready);
    // The first field carries the size of the struct itself and has to be set before the query.
    FfxVkPortableMemoryUsage usage{sizeof(usage), 0, 0};
    ASSERT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(upscaler->context, &usage),
              FFX_VK_PORTABLE_OK);
    // Two images of 512x512 at 8 bytes a texel come to 4,194,304 bytes, the least the context can
    // report.
    EXPECT_GE(usage.totalUsageInBytes, 2u * 512 * 512 * 8);
    char line[128];
    // The expected text is built from the queried figure, in decimal megabytes with one digit:
    // 4,194,304 bytes would read 4.2 MB.
    std::snprintf(line, sizeof(line),
                  "Upscaler: FSR 3 context 256x256 -> 512x512 (HDR scene color), %.1f MB\n",
                  static_cast<double>(usage.totalUsageInBytes) / 1000000.0);
    EXPECT_EQ(out, line);
}

TEST_F(Resources, SwitchingToTaaDropsTheContextAndMakesTheHistoryPair) {
    settings.upscaler = Vulkan::kProviderFsr3;
    Build();
    // Render and output size are equal because the own TAA accepts nothing smaller than the
    // output, and the same arguments are used again after the switch.
    ASSERT_TRUE(Ensure(32, 32, 32, 32, true).first);
    ASSERT_NE(upscaler->context, nullptr);
    // Set to 1 so that the check for 0 below shows that the rebuild starts the pair from its first
    // image.
    upscaler->taa_next = 1;
    // The setting changes on the live upscaler, without another Build. The provider kind alone
    // must cause the rebuild, since all arguments stay the same.
    settings.upscaler = Vulkan::kProviderTaa;
    EXPECT_EQ(Ensure(32, 32, 32, 32, true),
              std::make_pair(true, std::string{"TAA: context 32x32 -> 32x32 (HDR scene color), "
                                               "no FSR model\n"}));
    EXPECT_EQ(upscaler->context, nullptr);
    EXPECT_TRUE(upscaler->resources_taa);
    EXPECT_EQ(upscaler->taa_next, 0u);
    for (const auto& history : upscaler->taa_history) {
        EXPECT_EQ(history.image_ci.format, vk::Format::eR32G32B32A32Sfloat);
        EXPECT_EQ(history.image_ci.extent.width, 32u);
    }
    // Below the output size the own TAA refuses.
    EXPECT_EQ(Ensure(16, 16, 32, 32, true),
              std::make_pair(false,
                             std::string{"TAA: remove ZOV_RENDER_RES to use native-resolution TAA\n"}));
}

TEST_F(Resources, Fsr4KindGetsTheLinearCopyAndNoContext) {
    settings.upscaler = Vulkan::kProviderFsr4;
    auto support = Vulkan::UpscalerSupport::Of(parts.instance);
    // Switched on by hand, so the FSR 4 path is taken whatever the device running the test
    // supports.
    support.fsr4 = true;
    Build(support);
    EXPECT_EQ(Ensure(16, 16, 32, 32, false),
              std::make_pair(true, std::string{"Upscaler: FSR 4 inputs 16x16 -> 32x32\n"}));
    EXPECT_EQ(upscaler->context, nullptr);
    EXPECT_TRUE(upscaler->resources_fsr4);
    EXPECT_EQ(upscaler->fsr4_linear_image.image_ci.extent.width, 16u);
    // A failed FSR 4 run turns the kind back to FSR 3.1: a rebuild with a context.
    upscaler->fsr4_failed = true;
    // The arguments are those of the call before, so it is the failure flag that drops the linear
    // copy and brings in a context.
    const auto [ready, out] = Ensure(16, 16, 32, 32, false);
    EXPECT_TRUE(ready);
    EXPECT_NE(upscaler->context, nullptr);
    EXPECT_FALSE(upscaler->fsr4_linear_image.image);
}

} // namespace
