// The extra sharpen pass and the reactive mask passes on lavapipe against the
// CPU ports of their formulas (RCAS as AMD published it for FSR 1).

#include <cmath>
#include <sstream>

#include "gpu_submit.h"
#include "pass_model.h"
#include "upscaler_fixture.h"

namespace {

using UpscalerTest::Fill;
using UpscalerTest::MakeTexels;
using UpscalerTest::Read;
using UpscalerTest::Stored;
using UpscalerTest::Texels;
using VulkanTest::ToggleScope;

// Half-float format of the output image, the opaque snapshot and the test scenes.
constexpr vk::Format kHdr = vk::Format::eR16G16B16A16Sfloat;

// Fills all four channels, alpha included, from a linear congruential generator, so a seed gives
// the same texels on each run. The shift keeps 24 bits, which a float holds exactly; dividing by
// 2^24 gives 0 up to just below 1, so with a peak of 3 the values run from 0.02 to about 3.02.
Texels Noise(u32 w, u32 h, u32 seed, float peak) {
    Texels t = MakeTexels(w, h);
    u32 state = seed;
    for (float& v : t.rgba) {
        state = state * 1664525u + 1013904223u;
        v = 0.02f + peak * float(state >> 8) / float(1u << 24);
    }
    return t;
}

// Largest difference over the colour channels (and alpha when asked).
float Worst(const Texels& gpu, const Texels& cpu, u32 channels) {
    float worst = 0.0f;
    for (u32 y = 0; y < cpu.height; ++y) {
        for (u32 x = 0; x < cpu.width; ++x) {
            for (u32 c = 0; c < channels; ++c) {
                const float want = cpu.At(x, y, c);
                // The error is relative to the expected value, but the divisor never drops below
                // 1/16, so tiny absolute errors on dark texels are not blown up: 0.0001 off at
                // 0.01 counts as 0.0016, not 0.01.
                const float diff =
                    std::fabs(gpu.At(x, y, c) - want) / std::max(std::fabs(want), 1.0f / 16.0f);
                // std::max(worst, NaN) would return worst and hide a NaN texel, so NaN becomes
                // infinity and fails the caller's limit.
                worst = std::max(worst, std::isnan(diff) ? INFINITY : diff);
            }
        }
    }
    return worst;
}

class Passes : public UpscalerTest::Fixture {
protected:
    explicit Passes(bool workers = false) : Fixture{workers} {}

    // Resources for an FSR 3.1 run at render size = output size, or render
    // half the output.
    void Prepare(u32 w, u32 h, u32 out_w, u32 out_h) {
        settings.upscaler = Vulkan::kProviderFsr3;
        Build();
        testing::internal::CaptureStdout();
        ASSERT_TRUE(upscaler->EnsureResources(w, h, out_w, out_h, true));
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string prefix = "Upscaler: FSR 3 context " + std::to_string(w) + "x" +
                                   std::to_string(h) + " -> " + std::to_string(out_w) + "x" +
                                   std::to_string(out_h) + " (HDR scene color), ";
        EXPECT_EQ(out.substr(0, prefix.size()), prefix);
        EXPECT_EQ(out.substr(out.size() - 4), " MB\n");
    }

    // Runs the pass in place on the output image: uploads input, records the pass over w x h
    // texels, waits with Finish, then reads back the full input size. The strength comes from the
    // settings at the call, so tests set provider and sharpness first.
    Texels Sharpened(const Texels& input, u32 w, u32 h) {
        Fill(parts.scheduler, *upscaler->output_image, kHdr, input);
        upscaler->ExtraSharpen(*upscaler->output_image, false, w, h);
        parts.scheduler.Finish();
        return Read(parts.scheduler, *upscaler->output_image, kHdr, input.width, input.height);
    }
};

// The rows follow one rule: sharpness is capped at 2, and FSR 3 and FSR 4 get only what exceeds 1,
// since the provider covers the rest. FSR 3 at 2.5 leaves 2 - 1 = 1, FSR 4 at 1.6 leaves 0.6,
// while DLSS at 2.5 gets the full 2. With sharpen off, no pass runs.
TEST_F(Passes, ExtraSharpenAppliesWhatTheProviderDidNot) {
    struct Row {
        int provider;
        bool sharpen;
        float sharpness;
        float strength; // 0: no pass
    };
    const Row rows[] = {
        {Vulkan::kProviderFsr3, true, 1.0f, 0.0f},  {Vulkan::kProviderDlss, true, 1.0f, 1.0f},
        {Vulkan::kProviderFsr3, true, 2.5f, 1.0f},  {Vulkan::kProviderDlss, true, 2.5f, 2.0f},
        {Vulkan::kProviderFsr4, true, 1.6f, 0.6f},  {Vulkan::kProviderDlss, true, 0.3f, 0.3f},
        {Vulkan::kProviderFsr3, false, 2.0f, 0.0f}, {Vulkan::kProviderDlss, false, 2.0f, 0.0f},
    };
    Prepare(17, 9, 17, 9);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.provider) + " " + std::to_string(row.sharpness));
        settings.upscaler = row.provider;
        settings.sharpen = row.sharpen;
        settings.sharpness = row.sharpness;
        const Texels input = Stored(Noise(17, 9, 5, 3.0f), kHdr); // HDR up to 3
        const Texels gpu = Sharpened(input, 17, 9);
        // With no pass the image must come back as uploaded. Comparing all four channels also
        // catches a pass that ran and overwrote the noisy alpha.
        const Texels want = row.strength > 0.0f ? UpscalerModel::Sharpen(input, row.strength)
                                                : input;
        EXPECT_LE(Worst(gpu, want, 4), 1e-3f);
    }
}

TEST_F(Passes, ExtraSharpenKeepsFlatAreasAndStaysWithinThePeak) {
    Prepare(16, 16, 16, 16);
    settings.upscaler = Vulkan::kProviderDlss;
    settings.sharpness = 2.0f;
    Texels flat = MakeTexels(16, 16);
    for (u32 i = 0; i < 256; ++i) {
        // These values are exact in half floats, so a pass that leaves flat colour alone can be
        // held to equality.
        flat.rgba[i * 4 + 0] = 1.5f;
        flat.rgba[i * 4 + 1] = 0.25f;
        flat.rgba[i * 4 + 2] = 0.75f;
        flat.rgba[i * 4 + 3] = 0.5f;
    }
    const Texels gpu = Sharpened(flat, 16, 16);
    for (u32 i = 0; i < 256; ++i) {
        EXPECT_EQ(gpu.rgba[i * 4 + 0], 1.5f);
        EXPECT_EQ(gpu.rgba[i * 4 + 1], 0.25f);
        EXPECT_EQ(gpu.rgba[i * 4 + 2], 0.75f);
        // The pass writes alpha 1 whatever the input held, here 0.5.
        EXPECT_EQ(gpu.rgba[i * 4 + 3], 1.0f);
    }
    // A bright edge: no channel leaves 0..local peak.
    Texels edge = Stored(Noise(16, 16, 9, 0.5f), kHdr);
    for (u32 y = 0; y < 16; ++y) {
        edge.At(8, y, 0) = 6.0f;
    }
    const Texels sharpened = Sharpened(edge, 16, 16);
    EXPECT_LE(Worst(sharpened, UpscalerModel::Sharpen(edge, 2.0f), 4), 1e-3f);
    for (float v : sharpened.rgba) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 6.0f);
    }
}

TEST_F(Passes, ExtraSharpenOnTheUiImageWritesEightBits) {
    Prepare(16, 16, 16, 16);
    settings.upscaler = Vulkan::kProviderDlss;
    settings.sharpness = 0.8f;
    auto ui = UpscalerTest::MakeImage(vk::Format::eR8G8B8A8Unorm, 16, 16);
    // A peak of 0.96 keeps the noise at or below about 0.98, inside the 0..1 range of the 8-bit
    // format, so nothing clips on upload.
    const Texels input = Stored(Noise(16, 16, 21, 0.96f), vk::Format::eR8G8B8A8Unorm);
    Fill(parts.scheduler, *ui.image, vk::Format::eR8G8B8A8Unorm, input);
    upscaler->ExtraSharpen(*ui.image, true, 16, 16);
    parts.scheduler.Finish();
    ASSERT_TRUE(upscaler->ui_storage_view);
    const Texels gpu = Read(parts.scheduler, *ui.image, vk::Format::eR8G8B8A8Unorm, 16, 16);
    const Texels want = Stored(UpscalerModel::Sharpen(input, 0.8f), vk::Format::eR8G8B8A8Unorm);
    float worst = 0.0f;
    for (std::size_t i = 0; i < want.rgba.size(); ++i) {
        // Differences are absolute here: one 1/255 step on a dark texel would count as about 0.063
        // in Worst, with its 1/16 floor.
        worst = std::max(worst, std::fabs(gpu.rgba[i] - want.rgba[i]));
    }
    EXPECT_LE(worst, 1.0f / 255.0f); // one step of rounding apart at most
}

class PassesWithWorkers : public Passes {
protected:
    PassesWithWorkers() : Passes{true} {}
};

// Two passes are recorded before Finish. Each must keep the strength and scratch image it had when
// recorded: reading the settings late would run the first with 0.5 in place of 1.
TEST_F(PassesWithWorkers, RecordedSharpenKeepsItsValuesAcrossSettingAndScratchChanges) {
    Prepare(16, 16, 16, 16);
    settings.upscaler = Vulkan::kProviderFsr3;
    settings.sharpness = 2.0f;
    const Texels input = Stored(Noise(16, 16, 17, 2.0f), kHdr);
    Fill(parts.scheduler, *upscaler->output_image, kHdr, input);
    upscaler->ExtraSharpen(*upscaler->output_image, false, 16, 16);
    // The raw handle is kept because the next call replaces extra_sharpen_image; the first command
    // still needs the old image until it has run.
    const vk::Image first_scratch = *upscaler->extra_sharpen_image;
    // Both change before the first command runs on a worker.
    settings.sharpness = 1.5f;
    // Covers only the top left 8x8 texels, with strength 1.5 - 1 = 0.5; the smaller size makes the
    // upscaler swap its scratch image.
    upscaler->ExtraSharpen(*upscaler->output_image, false, 8, 8);
    EXPECT_NE(*upscaler->extra_sharpen_image, first_scratch);
    parts.scheduler.Finish();
    const Texels gpu = Read(parts.scheduler, *upscaler->output_image, kHdr, 16, 16);

    // Sharpness 2 on FSR 3 gives strength 1. Stored rounds the result to half floats, as the
    // second pass reads it back from the image.
    const Texels first = Stored(UpscalerModel::Sharpen(input, 1.0f), kHdr);
    // The corner is cut out so that the port treats its border as the image edge: texels at x = 8
    // or y = 8 must not feed the second pass.
    Texels corner = MakeTexels(8, 8);
    for (u32 y = 0; y < 8; ++y) {
        for (u32 x = 0; x < 8; ++x) {
            for (u32 c = 0; c < 4; ++c) {
                corner.At(x, y, c) = first.At(x, y, c);
            }
        }
    }
    const Texels second = UpscalerModel::Sharpen(corner, 0.5f);
    Texels want = first;
    for (u32 y = 0; y < 8; ++y) {
        for (u32 x = 0; x < 8; ++x) {
            for (u32 c = 0; c < 4; ++c) {
                want.At(x, y, c) = second.At(x, y, c);
            }
        }
    }
    // Twice the limit of a single pass, as the first pass's error goes into the second.
    EXPECT_LE(Worst(gpu, want, 4), 2e-3f);
}

TEST_F(Passes, ReactiveMaskByDifference) {
    Prepare(17, 9, 17, 9);
    settings.reactive = true;
    settings.reactive_scale = 1.0f;
    // Changes under 0.2 give 0 and results are capped at 0.9, so the three hand-set pixels show
    // one case each: 0.1 gives 0, 0.5 stays 0.5, 0.95 becomes 0.9.
    settings.reactive_threshold = 0.2f;
    settings.reactive_max = 0.9f;
    Texels before = Stored(Noise(17, 9, 3, 1.5f), kHdr);
    Texels after = Stored(Noise(17, 9, 4, 1.5f), kHdr);
    // A pixel whose largest channel changes by 10 %, 50 % and 95 % of its peak.
    const float changed[] = {0.9f, 0.5f, 0.05f};
    for (u32 x = 0; x < 3; ++x) {
        for (u32 c = 0; c < 3; ++c) {
            before.At(x, 0, c) = 1.0f;
            after.At(x, 0, c) = 1.0f;
        }
        after.At(x, 0, 1) = changed[x];
    }
    before.At(3, 0, 0) = -2.0f; // negative colour counts as 0
    auto scene = UpscalerTest::MakeImage(kHdr, 17, 9);
    Fill(parts.scheduler, *upscaler->opaque_image, kHdr, before);
    Fill(parts.scheduler, *scene.image, kHdr, after);
    upscaler->opaque_valid = true;
    ASSERT_TRUE(upscaler->RecordReactive(*scene.view));
    parts.scheduler.Finish();
    const Texels gpu =
        UpscalerTest::ReadSampled(parts.scheduler, *upscaler->reactive_image, vk::Format::eR8Unorm, 17, 9);
    EXPECT_EQ(gpu.At(0, 0, 0), 0.0f);
    EXPECT_NEAR(gpu.At(1, 0, 0), 0.5f, 1.0f / 255.0f);
    EXPECT_NEAR(gpu.At(2, 0, 0), 0.9f, 1.0f / 255.0f);
    // The port takes scale, maximum, threshold, in that order, unlike the settings above.
    const Texels want = UpscalerModel::Reactive(before, after, 1.0f, 0.9f, 0.2f);
    float worst = 0.0f;
    for (u32 y = 0; y < 9; ++y) {
        for (u32 x = 0; x < 17; ++x) {
            worst = std::max(worst, std::fabs(gpu.At(x, y, 0) - want.At(x, y, 0)));
        }
    }
    EXPECT_LE(worst, 1.0f / 255.0f); // R8 keeps 1/255 steps, rounded either way
}

TEST_F(Passes, ReactiveMaskIsNotRecordedWithoutItsConditions) {
    Prepare(16, 16, 16, 16);
    auto scene = UpscalerTest::MakeImage(kHdr, 16, 16);
    Fill(parts.scheduler, *scene.image, kHdr, Noise(16, 16, 1, 1.0f));
    Fill(parts.scheduler, *upscaler->opaque_image, kHdr, Noise(16, 16, 2, 1.0f));
    struct Row {
        const char* name;
        bool opaque_valid;
        int provider;
        bool reactive;
        u64 toggles;
        bool recorded;
    };
    // The first two rows meet all conditions; each later row breaks exactly one, so a wrong result
    // points to that condition.
    const Row rows[] = {
        {"all met", true, Vulkan::kProviderFsr3, true, 0, true},
        {"fsr4", true, Vulkan::kProviderFsr4, true, 0, true},
        {"no snapshot", false, Vulkan::kProviderFsr3, true, 0, false},
        {"dlss", true, Vulkan::kProviderDlss, true, 0, false},
        {"taa", true, Vulkan::kProviderTaa, true, 0, false},
        {"setting off", true, Vulkan::kProviderFsr3, false, 0, false},
        {"bit 27", true, Vulkan::kProviderFsr3, true, u64{1} << 27, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ToggleScope toggles{row.toggles};
        upscaler->opaque_valid = row.opaque_valid;
        settings.upscaler = row.provider;
        settings.reactive = row.reactive;
        EXPECT_EQ(upscaler->RecordReactive(*scene.view), row.recorded);
    }
    // Runs the recorded passes while scene still exists, since they refer to its view.
    parts.scheduler.Finish();
}

TEST_F(Passes, Fsr4ReactiveBlendsTheCurrentFrameWhereMasked) {
    Prepare(9, 5, 17, 9);
    const Texels output = Stored(Noise(17, 9, 31, 1.0f), kHdr);
    const Texels current = Stored(Noise(9, 5, 32, 1.0f), kHdr);
    Texels mask = MakeTexels(9, 5);
    for (u32 y = 0; y < 5; ++y) {
        for (u32 x = 0; x < 9; ++x) {
            // Columns 0 to 2 are 0, then the mask rises from 0.375 at x = 3 to 1 at x = 8. The
            // zero columns leave room for filtering: output pixel 0 has its centre at 0.5 * 9 / 17
            // = 0.26 render pixels, and even shifted by the 0.25 jitter it blends only zeros.
            mask.At(x, y, 0) = x < 3 ? 0.0f : float(x) / 8.0f;
        }
    }
    mask = Stored(mask, vk::Format::eR8Unorm);
    auto color = UpscalerTest::MakeImage(kHdr, 9, 5);
    Fill(parts.scheduler, *color.image, kHdr, current);
    Fill(parts.scheduler, *upscaler->reactive_image, vk::Format::eR8Unorm, mask);
    Fill(parts.scheduler, *upscaler->output_image, kHdr, output);
    upscaler->jitter = {0.25f, -0.25f};
    VulkanTest::RecordAndSubmit(parts.scheduler, [&](vk::CommandBuffer cmd) {
        upscaler->RecordFsr4Reactive(cmd, *color.view, 9, 5, 17, 9);
    });
    const Texels gpu = Read(parts.scheduler, *upscaler->output_image, kHdr, 17, 9);
    const Texels want =
        UpscalerModel::Fsr4Reactive(output, current, mask, {9.0f, 5.0f}, {0.25f, -0.25f}, 1.0f);
    // Filtered fetches carry the device's sub-texel precision (8 bits on
    // lavapipe): a weight may be 1/512 off, on values up to 1.
    float worst = 0.0f;
    for (std::size_t i = 0; i < want.rgba.size(); ++i) {
        worst = std::max(worst, std::fabs(gpu.rgba[i] - want.rgba[i]));
    }
    EXPECT_LE(worst, 4e-3f);
    // Where the mask is 0 the upscaled value stays exactly.
    EXPECT_EQ(gpu.At(0, 4, 1), output.At(0, 4, 1));
}

} // namespace
