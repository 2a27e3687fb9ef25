// The v07 model's file names, presets, schedules, scratch tiers and the
// truncating half conversion of its RCAS constants.

#include <bit>
#include <cmath>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "ffx_vk_fsr4_v07_assets.h"
#include "ffx_vk_fsr4_v07_schedule.h"
#include "fsr411_rules.h"

namespace {

TEST(Fsr4V07Tables, PresetNames) {
    // The position is the preset number; 6 and 7 lie past the last known preset.
    const char* const names[] = {"native",    "quality", "balanced", "performance",
                                 "ultraperf", "drs",     "unknown",  "unknown"};
    for (uint32_t preset = 0; preset < std::size(names); ++preset) {
        EXPECT_STREQ(ffxFsr4ModelPresetName(preset), names[preset]) << preset;
    }
    // The largest index must also give the fallback name and not read beyond a table.
    EXPECT_STREQ(ffxFsr4ModelPresetName(UINT32_MAX), "unknown");
}

TEST(Fsr4V07Tables, AssetSets) {
    struct Row {
        uint32_t preset, w, h;
        const char* tier; // null: refused
    };
    // The tier is the smallest that holds both sides, limits included: 1920x1080 stays in "1080",
    // while one more pixel in either direction moves to "2160". Sizes past 7680x4320, a zero side
    // and preset 6 are refused.
    const Row rows[] = {
        {1, 1920, 1080, "1080"}, {1, 1921, 1080, "2160"}, {0, 1920, 1081, "2160"},
        {5, 3840, 2160, "2160"}, {4, 3841, 2160, "4320"}, {2, 7680, 4320, "4320"},
        {1, 7681, 1080, nullptr}, {1, 1920, 4321, nullptr}, {1, 0, 1080, nullptr},
        {6, 1920, 1080, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.preset << " " << r.w << "x" << r.h);
        FfxFsr4V07AssetSet set;
        ASSERT_EQ(ffxFsr4V07BuildAssetSet(r.preset, r.w, r.h, &set), r.tier != nullptr);
        if (!r.tier) {
            // A refused set has no contents to compare.
            continue;
        }
        const std::string p = ffxFsr4ModelPresetName(r.preset);
        // Shader names add the tier to this stem, but the two .bin names below do not, so the
        // tiers of a preset share their weights. The first row gives
        // fsr4_model_v07_i8_quality_1080_pre.spv.
        const std::string stem = "fsr4_model_v07_i8_" + p + "_";
        EXPECT_EQ(set.preset, r.preset);
        EXPECT_STREQ(set.tier, r.tier);
        EXPECT_EQ(set.pre, stem + r.tier + "_pre.spv");
        EXPECT_EQ(set.post, stem + r.tier + "_post.spv");
        // The array counts from 0 and the file names from 1, so model[11] is pass12.
        EXPECT_EQ(set.model[0], stem + r.tier + "_pass1.spv");
        EXPECT_EQ(set.model[11], stem + r.tier + "_pass12.spv");
        EXPECT_EQ(set.initializer, stem + "initializers.bin");
        EXPECT_EQ(set.prePassWeights, stem + "pre_weights.bin");
        EXPECT_STREQ(set.rcas, "rcas.spv");
        EXPECT_STREQ(set.spdAutoExposure, "spd_auto_exposure.spv");
    }
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(1, 1920, 1080, nullptr));
}

TEST(Fsr4V07Tables, Dot4ScheduleAt1920x1080) {
    FfxFsr4Dot4Schedule s;
    ASSERT_TRUE(ffxFsr4BuildDot4Schedule(1920, 1080, &s));
    EXPECT_EQ(s.alignedWidth, 1920u);
    EXPECT_EQ(s.alignedHeight, 1080u);
    const auto expect = [](const FfxFsr4DispatchSize& d, uint32_t x, uint32_t y) {
        EXPECT_EQ(d.x, x);
        EXPECT_EQ(d.y, y);
        EXPECT_EQ(d.z, 1u);
    };
    // Full-size passes cover 16 pixels per group: 1920 / 16 = 120, and 1080 / 16 = 67.5 rounds up
    // to 68.
    expect(s.pre, 120, 68);
    expect(s.post, 120, 68);
    expect(s.rcas, 120, 68);
    for (int k : {0, 1, 11}) {
        // 1920 / 128 = 15 and 1080 / 2 = 540.
        expect(s.model[k], 15, 540);
    }
    for (int k : {2, 3, 4, 9, 10}) {
        // Twice the divisors: 1920 / 256 = 7.5 rounds up to 8, and 1080 / 4 = 270.
        expect(s.model[k], 8, 270);
    }
    for (int k : {5, 6, 7}) {
        // Doubled once more: 1920 / 512 = 3.75 rounds up to 4, and 1080 / 8 = 135.
        expect(s.model[k], 4, 135);
    }
    // This pass stands apart with 64 in both directions: 1920 / 64 = 30, and 1080 / 64 = 16.875
    // rounds up to 17.
    expect(s.model[8], 30, 17);
    // An odd size is aligned to 8 first.
    ASSERT_TRUE(ffxFsr4BuildDot4Schedule(1001, 333, &s));
    EXPECT_EQ(s.alignedWidth, 1008u);
    EXPECT_EQ(s.alignedHeight, 336u);
    // From the aligned size: 1008 / 512 rounds up to 2, and 336 / 8 = 42.
    expect(s.model[5], 2, 42);
    for (auto [w, h] : {std::pair{0u, 1u}, {7681u, 1u}, {1u, 4321u}}) {
        EXPECT_FALSE(ffxFsr4BuildDot4Schedule(w, h, &s)) << w << "x" << h;
    }
    EXPECT_FALSE(ffxFsr4BuildDot4Schedule(64, 64, nullptr));
}

TEST(Fsr4V07Tables, SpdSchedulesAndScratchTiers) {
    struct Row {
        uint32_t w, h;
        FfxFsr4DispatchSize dispatch;
        uint32_t groups, mips;
    };
    // One group covers 64x64 pixels, and the mip count is the whole part of log2 of the longer
    // side. For 1920x1080 that is 30 * 17 = 510 groups and 10 mips; 65 pixels already need a
    // second group.
    const Row rows[] = {{1, 1, {1, 1, 1}, 1, 0},
                        {4096, 2, {64, 1, 1}, 64, 12},
                        {1920, 1080, {30, 17, 1}, 510, 10},
                        {65, 3, {2, 1, 1}, 2, 6}};
    for (const Row& r : rows) {
        FfxFsr4SpdSchedule s;
        ASSERT_TRUE(ffxFsr4BuildSpdSchedule(r.w, r.h, &s));
        EXPECT_EQ(s.dispatch.x, r.dispatch.x);
        EXPECT_EQ(s.dispatch.y, r.dispatch.y);
        EXPECT_EQ(s.dispatch.z, 1u);
        EXPECT_EQ(s.workgroupCount, r.groups);
        EXPECT_EQ(s.mipCount, r.mips);
    }
    FfxFsr4SpdSchedule s;
    EXPECT_FALSE(ffxFsr4BuildSpdSchedule(0, 1, &s));
    EXPECT_FALSE(ffxFsr4BuildSpdSchedule(1, 1, nullptr));

    // The size is fixed per tier, not per pixel: 1921 wide jumps to the second figure, and
    // 3840x2161 needs as much as 7680x4320. Unsupported sizes give 0.
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(1920, 1080), 20880256u);
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(1921, 1080), 83232256u);
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(3840, 2161), 332352256u);
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(7680, 4320), 332352256u);
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(7681, 1), 0u);
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(1, 0), 0u);
}

// Python's struct 'e' rounds to nearest even; the v07 conversion truncates.
TEST(Fsr4V07Tables, HalfConversionTruncates) {
    struct Row {
        uint32_t float_bits;
        uint16_t truncated;
        uint16_t nearest; // from Python
    };
    // The zeros in the last column are placeholders that the Python output replaces below.
    std::vector<Row> rows{
        {std::bit_cast<uint32_t>(1.0f), 0x3c00, 0},
        {std::bit_cast<uint32_t>(0.25f), 0x3400, 0},
        {std::bit_cast<uint32_t>(0.5f), 0x3800, 0},
        {0x3f801800, 0x3c00, 0}, // 1 + 3 * 2^-12: nearest goes up, truncation does not
        {0xbf7fffff, 0xbbff, 0}, // just below -1
        {0x477fe000, 0x7bff, 0}, // 65504
        {0x387fffff, 0x03ff, 0}, // just below 2^-14: subnormal, truncated
        {0x33800000, 0x0001, 0}, // 2^-24, the smallest subnormal
    };
    // The floats travel as decimal integers of their bits, so no text rounding can alter them. The
    // line break in the script is needed because a for statement cannot follow a semicolon.
    std::string command = std::string(ZOV_PYTHON) +
                          " -c \"import struct,sys\nfor a in sys.argv[1:]: print(struct.unpack("
                          "'<H', struct.pack('<e', struct.unpack('<f', struct.pack('<I', "
                          "int(a)))[0]))[0])\"";
    // A single process handles all rows and prints one result per argument, so the reading loop
    // must keep this order.
    for (const Row& r : rows) {
        command += " " + std::to_string(r.float_bits);
    }
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    for (Row& r : rows) {
        unsigned value = 0;
        // Also catches an interpreter that failed to start, since popen itself can succeed in that
        // case.
        ASSERT_EQ(std::fscanf(pipe, "%u", &value), 1);
        r.nearest = static_cast<uint16_t>(value);
    }
    pclose(pipe);
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.float_bits);
        const float value = std::bit_cast<float>(r.float_bits);
        EXPECT_EQ(float_to_half(value), r.truncated);
        // Fsr411::HalfBits rounds to nearest but flushes the two subnormal rows to a signed zero,
        // where Python would give 0x0400 and 0x0001.
        EXPECT_EQ(Fsr411::HalfBits(value), r.float_bits == 0x387fffff || r.float_bits == 0x33800000
                                               ? (r.float_bits >> 31) << 15 // no subnormals there
                                               : r.nearest);
    }
    EXPECT_EQ(rows[3].nearest, 0x3c01); // where the two differ
    // Beyond the table: overflow, infinity, NaN payload and sign.
    EXPECT_EQ(float_to_half(65505.0f), 0x7c00);
    // Infinity keeps its sign, and so does the NaN two lines down.
    EXPECT_EQ(float_to_half(-INFINITY), 0xfc00);
    EXPECT_EQ(float_to_half(std::bit_cast<float>(0x7fc00000u)), 0x7e00);
    // The payload bit 0x1000 is lost when 13 bits are dropped. The quiet bit 0x0200 is set anyway,
    // so the result stays a NaN and does not turn into 0xfc00, minus infinity.
    EXPECT_EQ(float_to_half(std::bit_cast<float>(0xff801000u)), 0xfe00);
    // Below 2^-24, the smallest half subnormal, so nothing is left after truncation.
    EXPECT_EQ(float_to_half(1.0e-9f), 0x0000);
}

} // namespace
