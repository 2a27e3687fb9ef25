// The upscaler's text and arithmetic rules, against tables and against exact
// values from Python (decimal rounding, fractions).

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_temporal_upscaler_rules.h"

namespace {

using namespace Vulkan::UpscalerRules;

// Runs the Python reference script with one argument and returns its output line by line, newlines
// included. If the pipe can't be opened the list is empty, so callers must check the number of
// lines first; otherwise their loops would pass without testing anything.
std::vector<std::string> ReferenceLines(const char* what) {
    std::string command = ZOV_PYTHON;
    command.append(" ").append(UPSCALER_REFERENCE).append(" ").append(what);
    std::vector<std::string> lines;
    std::FILE* pipe = popen(command.c_str(), "r");
    char line[256];
    // The pipe is tested first because fgets must not be given a null stream. A line over 255
    // characters would arrive as two entries and upset the callers' count.
    while (pipe != nullptr && std::fgets(line, sizeof(line), pipe) != nullptr) {
        lines.emplace_back(line);
    }
    if (pipe != nullptr) {
        pclose(pipe);
    }
    return lines;
}

TEST(UpscalerRules, SizeTextsOutsideTheDeviceOrMalformedAreRefused) {
    struct Row {
        const char* text;
        bool taken;
        u32 width;
        u32 height;
    };
    // Text after the height is ignored and blanks before either number are skipped, but a blank
    // before the x is refused. The limit itself is allowed: 16384 passes and 16385 does not.
    // 4294967297 is 2^32 + 1 and would turn into a width of 1 if cut to 32 bits.
    const Row rows[] = {
        {"2560x1440", true, 2560, 1440},
        {"1280x720 trailing", true, 1280, 720},
        {" 1280x 720", true, 1280, 720},
        {"16384x16384", true, 16384, 16384},
        // Malformed or zero.
        {"0x1080", false, 0, 0},
        {"2560x", false, 0, 0},
        {"2560", false, 0, 0},
        {"x720", false, 0, 0},
        {"1280 x 720", false, 0, 0},
        {"", false, 0, 0},
        // A sign would wrap through %u; beyond the device's largest image.
        {"-1x720", false, 0, 0},
        {"1280x-720", false, 0, 0},
        {"16385x720", false, 0, 0},
        {"4294967297x720", false, 0, 0},
        {"1280x99999999999999999999", false, 0, 0},
    };
    for (const Row& row : rows) {
        const auto size = ParseSize(row.text, 16384);
        ASSERT_EQ(size.has_value(), row.taken) << row.text;
        // The zeros in the refused rows are fillers and are not compared.
        if (size) {
            EXPECT_EQ(size->width, row.width) << row.text;
            EXPECT_EQ(size->height, row.height) << row.text;
        }
    }
    EXPECT_FALSE(ParseSize(nullptr, 16384));
}

TEST(UpscalerRules, PresetFileFieldsCountOnlyInRange) {
    struct Row {
        const char* text;
        int preset; // -1: not taken
        int output;
        int provider;
    };
    // The accepted rows reach 4, 14 and 5, and one more in each field is refused. A number out of
    // range loses only its own field, but text that is no number ends the reading: in "2 x 4" the
    // 4 is not taken either. 4294967298 is 2^32 + 2 and must not pass as preset 2.
    const Row rows[] = {
        {"2", 2, -1, -1},
        {"2 1", 2, 1, -1},
        {"2 1 9", 2, 1, -1},
        {"4\n14\n5\n", 4, 14, 5},
        {"0 0 0", 0, 0, 0},
        {"5 15 6", -1, -1, -1},
        {"-1 3 4", -1, 3, 4},
        {"2 x 4", 2, -1, -1},
        {"", -1, -1, -1},
        {"text", -1, -1, -1},
        // Outside long, outside int: out of range, the other fields still count.
        {"99999999999999999999999 1 2", -1, 1, 2},
        {"4294967298 1 2", -1, 1, 2},
        {"1 2 -9223372036854775809", 1, 2, -1},
    };
    for (const Row& row : rows) {
        const PresetFile file = ParsePresetFile(row.text);
        EXPECT_EQ(file.preset.value_or(-1), row.preset) << row.text;
        EXPECT_EQ(file.output.value_or(-1), row.output) << row.text;
        EXPECT_EQ(file.provider.value_or(-1), row.provider) << row.text;
    }
}

TEST(UpscalerRules, RenderSizesMatchDecimalRounding) {
    const auto lines = ReferenceLines("render");
    ASSERT_EQ(lines.size(), 75u);
    for (const std::string& line : lines) {
        u32 width = 0, height = 0, render_w = 0, render_h = 0;
        int preset = 0;
        // All five fields must be read, or the zeros set above would be compared as if they came
        // from the reference.
        ASSERT_EQ(std::sscanf(line.c_str(), "%u %u %d %u %u", &width, &height, &preset, &render_w,
                              &render_h),
                  5);
        const double scale = kPresetScales[static_cast<std::size_t>(preset)];
        EXPECT_EQ(RenderSide(width, scale), render_w) << line;
        EXPECT_EQ(RenderSide(height, scale), render_h) << line;
    }
    // Never below 2.
    EXPECT_EQ(RenderSide(1, 3.0), 2u);
    // Even a side of zero gives 2, so the result can't be an empty extent.
    EXPECT_EQ(RenderSide(0, 1.0), 2u);
}

TEST(UpscalerRules, JitterPhasesFollowTheAreaRatio) {
    struct Row {
        u32 output;
        u32 render;
        u32 phases;
    };
    // The count is 8 times the squared ratio, rounded up: 1920 over 1280 is 1.5, so 8 * 2.25 = 18,
    // and 1920 over 1130 gives about 23.1, so 24. It is held between 8 and 256, and a zero on
    // either side gives 8.
    const Row rows[] = {
        {1920, 1920, 8}, {1920, 1280, 18}, {1920, 1130, 24}, {1920, 960, 32},
        {1920, 640, 72}, {1920, 0, 8},     {0, 1920, 8},     {1920, 2, 256},
        {640, 1920, 8},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(JitterPhases(row.output, row.render), row.phases)
            << row.output << " over " << row.render;
    }
}

// A radical inverse mirrors the digits of the index behind the point: in base 2, index 1 gives
// 0.5, index 2 gives 0.25 and index 3 gives 0.75.
TEST(UpscalerRules, RadicalInversesMatchExactFractions) {
    const auto lines = ReferenceLines("halton");
    ASSERT_EQ(lines.size(), 256u);
    for (const std::string& line : lines) {
        u32 index = 0;
        double h2 = 0, h3 = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%u %lf %lf", &index, &h2, &h3), 3);
        EXPECT_NEAR(RadicalInverse(index, 2), h2, 1e-6) << line;
        EXPECT_NEAR(RadicalInverse(index, 3), h3, 1e-6) << line;
        // Strictly above 0 holds because the reference indices start above 0; index 0 has no
        // digits to mirror and would give 0.
        EXPECT_GT(RadicalInverse(index, 3), 0.0f);
        EXPECT_LT(RadicalInverse(index, 3), 1.0f);
    }
}

} // namespace
