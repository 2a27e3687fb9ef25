/*
 * Checks the presenter's rule functions with plain values alone: no window, swapchain or GPU is
 * set up here. Most tests walk a table or list of inputs with results worked out by hand, and
 * stream the input or row index so that a failure names its case. The sizing tests belong
 * together: one derives a frame from a swapchain size and an aspect ratio, the other places a
 * frame within an image. The last test goes through a child process, since its input is
 * environment variables.
 */
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "video_core/renderer_vulkan/vk_presenter_rules.h"

namespace {

using namespace Vulkan;

TEST(PresenterRules, ExpectedFrameSize) {
    struct Row {
        s32 width, height;
        float ratio;
        u32 frame_width, frame_height;
    };
    const float wide = 16.0f / 9.0f;
    // The frame is the largest of the given ratio that fits. 2560x1080 is too wide, so the height
    // stays and the width becomes 1080 * 16/9 = 1920; 1280x1024 is too tall, so the width stays
    // and the height becomes 1280 / (16/9) = 720. No side drops below 1, even where the ratio
    // would make it 0.
    const Row rows[] = {
        {2560, 1080, wide, 1920, 1080},
        {1280, 1024, wide, 1280, 720},
        {1920, 1080, 4.0f / 3.0f, 1440, 1080},
        {1366, 768, wide, 1365, 768}, // 1365.33 truncated
        {1920, 1200, wide, 1920, 1080},
        // Ratios no shown buffer gives still keep the sides within the swapchain's.
        {1920, 1080, 0.0f, 1, 1080},
        {1920, 1080, std::numeric_limits<float>::infinity(), 1920, 1},
        {1920, 1080, std::numeric_limits<float>::quiet_NaN(), 1920, 1},
    };
    for (const Row& row : rows) {
        const auto size = ExpectedFrameSize(row.width, row.height, row.ratio);
        // ASSERT rather than EXPECT: the checks below dereference the result, so a row without a
        // size has to end the test here.
        ASSERT_TRUE(size) << row.width << "x" << row.height;
        EXPECT_EQ(size->width, row.frame_width) << row.width << "x" << row.height << " " << row.ratio;
        EXPECT_EQ(size->height, row.frame_height) << row.width << "x" << row.height << " " << row.ratio;
    }
    // A zero or negative side yields no size at all, unlike an odd ratio.
    EXPECT_FALSE(ExpectedFrameSize(0, 1080, wide));
    EXPECT_FALSE(ExpectedFrameSize(1920, -1, wide));
}

TEST(PresenterRules, FitImage) {
    struct Row {
        s32 frame_width, frame_height, width, height;
        FitRect fit;
    };
    // Offsets are half the spare space, rounded down: (1920 - 1440) / 2 = 240, while the single
    // spare column of 1366 - 1365 gives 0 and so stays on the right. An empty side counts as 1,
    // hence (1920 - 1) / 2 = 959.
    const Row rows[] = {
        {1440, 1080, 1920, 1080, {240, 0, 1440, 1080}},
        {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
        {1920, 1080, 1920, 1200, {0, 60, 1920, 1080}},
        {1920, 1080, 2560, 1080, {320, 0, 1920, 1080}},
        {1365, 768, 1366, 768, {0, 0, 1365, 768}},
        // Degenerate frames still give a rectangle inside the image.
        {0, 1080, 1920, 1080, {959, 0, 1, 1080}},
        {1920, 0, 1920, 1080, {0, 539, 1920, 1}},
        {0, 0, 1920, 1080, {959, 0, 1, 1080}},
    };
    for (const Row& row : rows) {
        const FitRect fit = FitImage(row.frame_width, row.frame_height, row.width, row.height);
        EXPECT_EQ(fit.x, row.fit.x) << row.frame_width << "x" << row.frame_height;
        EXPECT_EQ(fit.y, row.fit.y) << row.frame_width << "x" << row.frame_height;
        EXPECT_EQ(fit.width, row.fit.width) << row.frame_width << "x" << row.frame_height;
        EXPECT_EQ(fit.height, row.fit.height) << row.frame_width << "x" << row.frame_height;
    }
}

TEST(PresenterRules, PresentFrameCount) {
    EXPECT_EQ(PresentFrameCount(nullptr, 3), 5u);
    EXPECT_EQ(PresentFrameCount("2", 3), 2u);
    EXPECT_EQ(PresentFrameCount("8", 3), 8u);
    // Both bounds, 2 and 8, are accepted. Values outside them are not clamped: "9" gives the same
    // 5 as no setting, not 8.
    for (const char* fallback : {"1", "9", "0", "abc", "", "-3"}) {
        EXPECT_EQ(PresentFrameCount(fallback, 3), 5u) << fallback;
    }
}

TEST(PresenterRules, ViewFormats) {
    using Libraries::VideoOut::PixelFormat;
    EXPECT_EQ(FrameViewFormat(PixelFormat::A8R8G8B8Srgb), vk::Format::eB8G8R8A8Srgb);
    EXPECT_EQ(FrameViewFormat(PixelFormat::A8B8G8R8Srgb), vk::Format::eR8G8B8A8Srgb);
    // The three share one UNORM view, which does no sRGB or PQ decoding when sampled, whereas the
    // 8-bit sRGB views above do decode.
    for (const PixelFormat ten : {PixelFormat::A2R10G10B10, PixelFormat::A2R10G10B10Srgb,
                                  PixelFormat::A2R10G10B10Bt2020Pq}) {
        EXPECT_EQ(FrameViewFormat(ten), vk::Format::eA2R10G10B10UnormPack32);
    }
    EXPECT_FALSE(FrameViewFormat(PixelFormat::A16R16G16B16Float));
    EXPECT_FALSE(FrameViewFormat(PixelFormat::Unknown));
}

// The encoder divides by the gamma and by 3.4 - gamma: what the guest hands in
// is brought into the range the colour settings accept.
TEST(PresenterRules, UsableGamma) {
    EXPECT_EQ(UsableGamma(1.0f), 1.0f);
    EXPECT_EQ(UsableGamma(0.0f), 0.1f);
    EXPECT_EQ(UsableGamma(-5.0f), 0.1f);
    EXPECT_EQ(UsableGamma(3.4f), 2.0f);
    EXPECT_EQ(UsableGamma(std::numeric_limits<float>::infinity()), 2.0f);
    // NaN needs its own answer, as it compares false with both bounds and would pass through an
    // ordinary clamp.
    EXPECT_EQ(UsableGamma(std::numeric_limits<float>::quiet_NaN()), 1.0f);
}

// ZOV_RCAS_ATTENUATION is in thousandths of a stop; the switches come along.
TEST(PresenterRules, ConfiguredFsr) {
    struct Row {
        const char* fsr;
        const char* rcas;
        const char* attenuation;
        const char* expected;
    };
    // The nullptr entries pin the defaults: upscaling off, RCAS on, attenuation 0.250. A "0"
    // attenuation counts as a real value and gives 0.000, not the default.
    const Row rows[] = {
        {"1", nullptr, "1500", "1 1 1.500"},
        {nullptr, "0", nullptr, "0 0 0.250"},
        {"1", "1", "0", "1 1 0.000"},
    };
    for (const Row& row : rows) {
        const std::string result = TestSupport::RunInChild(
            {{"ZOV_FSR1", row.fsr}, {"ZOV_RCAS", row.rcas}, {"ZOV_RCAS_ATTENUATION", row.attenuation}},
            [] {
                const auto fsr = ConfiguredFsr();
                char text[64];
                std::snprintf(text, sizeof(text), "%d %d %.3f", fsr.enable, fsr.use_rcas,
                              fsr.rcas_attenuation);
                return std::string{text};
            });
        EXPECT_EQ(result, row.expected) << &row - rows;
    }
}

} // namespace
