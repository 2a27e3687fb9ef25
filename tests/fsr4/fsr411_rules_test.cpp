// The replayer's fixed tables: variants, pass sets, size checks, uniform
// values and dispatch sizes, against hand-worked values and Python's halves.

#include <bit>
#include <cstdio>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fsr411.h"
#include "fsr411_rules.h"

namespace {

using namespace Fsr411;

// Checks the fixed decisions behind a replayed frame, without a GPU. ChooseVariant picks a Rules
// table, SizeError and WantedSet refuse a size or name its pass set, the Make functions turn a
// BlockInput into shader constants, and PassGroups turns a pass index and the sizes into group
// counts. Pass indices refer to kPasses throughout, so its order is pinned first. Expected values
// are worked by hand, except the half floats, for which Python is run.
TEST(Fsr411Rules, PassesRunInTheirFixedOrder) {
    // Must hold before the table is indexed, since the checks below read up to index 28.
    ASSERT_EQ(kPasses.size(), 29u);
    EXPECT_STREQ(kPasses[kSpdPass], "spd");
    EXPECT_STREQ(kPasses[kPrePass], "prepass");
    EXPECT_STREQ(kPasses[2], "pass0_post");
    for (int n = 1; n <= 12; ++n) {
        // Pass n stands at 2n + 1 and its post pass at 2n + 2, so pass 12 takes 25 and 26 and
        // leaves 27 and 28 for the last two. The std::string on the right makes this a comparison
        // of text, not of pointers.
        EXPECT_EQ(kPasses[2 * n + 1], "pass" + std::to_string(n));
        EXPECT_EQ(kPasses[2 * n + 2], "pass" + std::to_string(n) + "_post");
    }
    EXPECT_STREQ(kPasses[kPostPass], "postpass");
    EXPECT_STREQ(kPasses[kRcasPass], "rcas");
}

TEST(Fsr411Rules, VariantChoice) {
    struct Row {
        const char* variant;
        Features features;
        bool fp8_files, emu_files;
        const Rules* expected;
    };
    // Emulation is used only when "fp8emu" asks for it: in the third row its files are there, yet
    // missing FP8 files lead to INT8. If emulation cannot be had, the choice goes on as if nothing
    // had been asked, to FP8 when the GPU and the files allow it, else to INT8. Names are
    // case-sensitive: "FP8" is no known name and acts like an empty one.
    const Row rows[] = {
        {"", {}, true, true, &kInt8},
        {"", {true, false}, true, true, &kFp8},
        {"", {true, true}, false, true, &kInt8},
        {"int8", {true, true}, true, true, &kInt8},
        {"fp8emu", {false, true}, true, true, &kFp8Emulated},
        {"fp8emu", {true, false}, true, true, &kFp8}, // no fp16 matrices: as unset
        {"fp8emu", {true, true}, true, false, &kFp8},
        {"fp8emu", {false, true}, true, false, &kInt8},
        {"FP8", {true, false}, true, true, &kFp8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.variant << " fp8 " << row.features.fp8_matrices
                                        << " fp16 " << row.features.fp16_matrices);
        const Rules& chosen = ChooseVariant(row.variant, row.features, [&](const Rules& r) {
            // Answers whether a variant's files exist. It says no for kInt8, so INT8 has to be the
            // fallback that needs no yes.
            return &r == &kFp8 ? row.fp8_files : &r == &kFp8Emulated && row.emu_files;
        });
        // Compares addresses: the result must be one of the shared tables, not a copy.
        EXPECT_EQ(&chosen, row.expected);
    }
    EXPECT_STREQ(kFp8Emulated.folder, "fp8emu/");
    EXPECT_STREQ(kInt8.folder, "");
}

TEST(Fsr411Rules, SetsAndSizeChecks) {
    struct Row {
        uint32_t ow, oh, rw, rh;
        bool ultra;
        const char* set; // null: the size check fails
    };
    // One pixel over 1920 or over 1080 moves to the t2160 set, and one over 3840 or 2160 is
    // refused. The render size may equal the output size but not exceed it on either axis, and
    // zero is refused.
    const Row rows[] = {
        {1920, 1080, 960, 540, false, "t1080_m0"},
        {1920, 1080, 640, 360, true, "t1080_m1"},
        {1921, 1080, 960, 540, false, "t2160_m0"},
        {1920, 1088, 960, 540, true, "t2160_m1"},
        {3840, 2160, 3840, 2160, false, "t2160_m0"},
        {1, 1, 1, 1, false, "t1080_m0"},
        {3841, 2160, 1920, 1080, false, nullptr},
        {3840, 2161, 1920, 1080, false, nullptr},
        {1920, 1080, 1921, 540, false, nullptr},
        {1920, 1080, 960, 1081, false, nullptr},
        {0, 1080, 960, 540, false, nullptr},
        {1920, 1080, 0, 540, false, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.rw << "x" << r.rh << " -> " << r.ow << "x" << r.oh);
        const std::string error = SizeError(r.ow, r.oh, r.rw, r.rh);
        if (!r.set) {
            // The message names the render size first, then the output size, the reverse of
            // SizeError's parameters.
            EXPECT_EQ(error, "unsupported size " + std::to_string(r.rw) + "x" +
                                 std::to_string(r.rh) + " -> " + std::to_string(r.ow) + "x" +
                                 std::to_string(r.oh));
            continue;
        }
        EXPECT_EQ(error, "");
        EXPECT_EQ(WantedSet(r.ow, r.oh, r.ultra), r.set);
    }
    EXPECT_EQ(ScratchSize("t2160_m1"), 83232256u);
    EXPECT_EQ(ScratchSize("t1080_m0"), 20880256u);
}

TEST(Fsr411Rules, SpdMipsAndRcasAttenuation) {
    // The expected count is the whole part of log2 of the longer side, at most 12: 3840 lies
    // between 2^11 and 2^12 and gives 11, while 8192 is 2^13 and is held to 12.
    const std::tuple<uint32_t, uint32_t, uint32_t> mips[] = {
        {1, 1, 0}, {2, 1, 1}, {3, 3, 1}, {4, 1, 2}, {3840, 2160, 11}, {1, 8192, 12}, {4096, 2, 12}};
    for (const auto& [w, h, expected] : mips) {
        EXPECT_EQ(SpdMips(w, h), expected) << w << "x" << h;
    }
    // The values fit 4^(s - 1) with s held to 0..1: 0 gives 1/4, 0.5 gives 1/2 and 1 gives 1.
    const std::pair<float, float> attenuation[] = {
        {-1.0f, 0.25f}, {0.0f, 0.25f}, {0.5f, 0.5f}, {1.0f, 1.0f}, {2.0f, 1.0f}};
    for (const auto& [sharpness, a] : attenuation) {
        EXPECT_EQ(RcasA(sharpness), a) << sharpness;
    }
}

// Python's struct 'e' rounds to nearest, ties to even.
std::vector<uint16_t> PythonHalves(const std::vector<float>& values) {
    // Each float travels as the decimal number of its bit pattern, so no digits are lost on the
    // command line. Python rebuilds the float from the bits, packs it as a half and prints the
    // half's bits, one number to a line.
    std::string command = std::string(ZOV_PYTHON) +
                          " -c \"import struct,sys\nfor a in sys.argv[1:]: print(struct.unpack("
                          "'<H', struct.pack('<e', struct.unpack('<f', struct.pack('<I', "
                          "int(a)))[0]))[0])\"";
    for (float v : values) {
        command += " " + std::to_string(std::bit_cast<uint32_t>(v));
    }
    std::vector<uint16_t> halves;
    FILE* pipe = popen(command.c_str(), "r");
    unsigned value;
    // If Python cannot be started or stops early the list comes out short, which the caller's size
    // check catches.
    while (pipe && std::fscanf(pipe, "%u", &value) == 1) {
        halves.push_back(static_cast<uint16_t>(value));
    }
    if (pipe) {
        pclose(pipe);
    }
    return halves;
}

TEST(Fsr411Rules, HalvesRoundToNearestEven) {
    // Only values whose halves are normal and finite belong here: Python raises an error on
    // overflow and produces subnormals, where HalfBits gives infinity and zero. 65519 is just
    // under the halfway point 65520 and still rounds down to 65504; 2047.5 is a tie and goes to
    // the even 2048.
    const std::vector<float> values{
        1.0f, 0.25f, 0.5f, -2.0f, 0.70710677f, 1.0f / 3.0f, 0.1f,
        std::bit_cast<float>(0x3f801000u), // 1 + 2^-11: a tie, stays even
        std::bit_cast<float>(0x3f803000u), // 1 + 3 * 2^-11: a tie, rounds up
        std::bit_cast<float>(0x3f801001u), // just above the tie
        65504.0f, 65519.0f, 6.1035156e-05f /* 2^-14 */, 2047.5f, 0.99999994f};
    const auto expected = PythonHalves(values);
    ASSERT_EQ(expected.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(HalfBits(values[i]), expected[i]) << values[i];
    }
    EXPECT_EQ(HalfBits(1.0f), 0x3c00);
    EXPECT_EQ(HalfBits(0.25f), 0x3400);
    // Outside the normal range: no subnormals, overflow to infinity.
    EXPECT_EQ(HalfBits(3.0e-5f), 0x0000);
    // The sign survives the flush to zero.
    EXPECT_EQ(HalfBits(-3.0e-5f), 0x8000);
    // Halfway between 65504, the largest half, and 65536: the tie rounds up, out of range.
    EXPECT_EQ(HalfBits(65520.0f), 0x7c00);
    EXPECT_EQ(HalfBits(-1.0e9f), 0xfc00);
    EXPECT_EQ(HalfBits(std::bit_cast<float>(0x7f800000u)), 0x7c00);
}

TEST(Fsr411Rules, RcasBlockCarriesTheHalfInBothHalves) {
    BlockInput in{.ow = 8, .oh = 8, .rw = 4, .rh = 4, .pre = 2.0f, .sharpness = 0.5f};
    const RcasBlock block = MakeRcas(in);
    EXPECT_EQ(block.config[0], std::bit_cast<uint32_t>(0.5f));
    // Sharpness 0.5 gives an attenuation of 0.5, whose half is 0x3800, packed twice into one word;
    // the word before it carries the same value as a full float.
    EXPECT_EQ(block.config[1], 0x38003800u);
    EXPECT_EQ(block.config[2], 0u);
    EXPECT_EQ(block.pre_exposure, 2.0f);
}

TEST(Fsr411Rules, UniformBlocks) {
    const BlockInput in{.ow = 1920,
                        .oh = 1080,
                        .rw = 960,
                        .rh = 540,
                        .jitter = {0.25f, -0.5f},
                        .motion_scale = {96.0f, -54.0f},
                        .reset = true,
                        .pre = 1.5f,
                        .previous_pre = 0.75f,
                        .sharpen = true,
                        .sharpness = 0.25f};
    const MlsrBlock m = MakeMlsr(in);
    EXPECT_EQ(m.inv_size[0], 1.0f / 1920);
    EXPECT_EQ(m.scale[1], 2.0f);
    EXPECT_EQ(m.inv_scale[0], 0.5f);
    EXPECT_EQ(m.jitter[1], -0.5f);
    // The motion scale is divided by the render size: 96 / 960 = 0.1 and -54 / 540 = -0.1.
    EXPECT_EQ(m.mv_scale[0], 0.1f);
    EXPECT_EQ(m.mv_scale[1], -0.1f);
    // This follows the output width, not the render width of 960.
    EXPECT_EQ(m.max_render_size[0], 1920.0f);
    EXPECT_EQ(m.mv_jitter_cancellation[0], 0.0f);
    EXPECT_EQ(m.height, 1080u);
    EXPECT_EQ(m.reset, 1u);
    EXPECT_EQ(m.height_lr, 540u);
    EXPECT_EQ(m.previous_pre_exposure, 0.75f);
    EXPECT_EQ(m.rcas_enabled, 1u);
    EXPECT_EQ(m.rcas_sharpness, 0.25f);
    const SpdBlock s = MakeSpd(in);
    // The SPD block works on the render size: 960 lies between 2^9 and 2^10, so 9 mips.
    EXPECT_EQ(s.mips, 9u);
    // Groups of 64 x 64, rounded up: 960 / 64 = 15 and 540 / 64 = 8.4, so 9.
    EXPECT_EQ(s.work_groups, 15u * 9u);
    EXPECT_EQ(s.inv_input_size[1], 1.0f / 540);
}

TEST(Fsr411Rules, TensorSizesUseTheOutputRoundedToEight) {
    // 1917 goes up to 1920, while 1080 is already 135 * 8. Each level then halves both sides, down
    // to 240 x 135 at level 3.
    const TensorSizes t = MakeTensorSizes(1917, 1080); // AW 1920
    const std::pair<uint32_t, uint32_t> expected[17] = {
        {960, 540}, {1920, 1080}, {960, 540}, {960, 540}, {480, 270}, {480, 270},
        {480, 270}, {240, 135},   {240, 135}, {240, 135}, {480, 270}, {480, 270},
        {960, 540}, {960, 540},   {1920, 1080}, {1920, 1080}, {1920, 1080}};
    for (size_t i = 0; i < 17; ++i) {
        EXPECT_EQ(t[i * 4], expected[i].first) << i;
        EXPECT_EQ(t[i * 4 + 1], expected[i].second) << i;
        // An entry takes four words, of which the last two stay zero; the OR checks both at once.
        EXPECT_EQ(t[i * 4 + 2] | t[i * 4 + 3], 0u) << i;
    }
    // 17 entries * 4 words = 68; the rest is padding.
    for (size_t i = 68; i < t.size(); ++i) {
        EXPECT_EQ(t[i], 0u);
    }
}

TEST(Fsr411Rules, DispatchGroups) {
    struct Row {
        const Rules* rules;
        size_t pass;
        DispatchSizes sizes;
        // Divides the work of the post passes only. The rows above them all pass 64, yet their
        // counts come from the block sizes noted beside them.
        uint32_t local_x;
        Groups expected;
    };
    const DispatchSizes full{1920, 1080, 960, 540, false};
    const DispatchSizes small{1280, 720, 640, 360, false};
    // Sizes that divide evenly by nothing used here, to show the rounding up: SPD gets 1001 / 64 =
    // 15.6, so 16, and 333 / 64 = 5.2, so 6.
    const DispatchSizes odd{1917, 1075, 1001, 333, true};
    // The same pass can have another block size in another variant: at 960 x 540 pass1 takes 64 x
    // 1 blocks for INT8, giving 15 x 540, and 16 x 8 for FP8, giving 60 x 68. In the hand-worked
    // post rows R is W + P + 1, the quotient is rounded up (3004 / 64 = 46.9, so 47) and y is 1.
    // The last row divides by 1 and so shows the undivided sum, 2 * 966 + 6 * 540 = 5172.
    const Row rows[] = {
        {&kInt8, kSpdPass, full, 64, {15, 9}},
        {&kInt8, kSpdPass, odd, 64, {16, 6}},
        {&kInt8, kRcasPass, odd, 64, {120, 68}},
        {&kInt8, kPrePass, odd, 64, {120, 68}},     // AW 1920, AH 1080 in 16 x 16
        {&kFp8, kPrePass, full, 64, {30, 540}},     // 64 x 2
        {&kInt8, kPostPass, full, 64, {60, 34}},    // 32 x 32
        {&kInt8, 3, full, 64, {15, 540}},           // pass1: level 1, 64 x 1
        {&kFp8, 3, full, 64, {60, 68}},             // pass1: level 1, 16 x 8
        {&kFp8, 15, full, 64, {15, 68}},            // pass7: level 3, 16 x 2
        {&kFp8, 25, full, 64, {60, 68}},            // pass12: level 1, 16 x 8
        // Post passes, worked by hand: W, H, u, P, R, then (2R + (P + 1)H) / local.
        // pass0_post INT8 1920: W 960 H 540 u 1 P 1 R 962 -> 3004 / 64.
        {&kInt8, 2, full, 64, {47, 1}},
        // pass0_post INT8 1280: W 640 H 360 u 321 P 5 R 646 -> 3452 / 64.
        {&kInt8, 2, small, 64, {54, 1}},
        // pass7_post FP8 1920: L 3, W 240 H 135 MW 240 u 17 P 17 R 258 -> 2946 / 32.
        {&kFp8, 16, full, 32, {93, 1}},
        // pass9_post FP8 1280: L 2, W 320 H 180 MW 480 u 161 P 33 R 354 -> 6828 / 32.
        {&kFp8, 20, small, 32, {214, 1}},
        // pass12_post INT8, t2160 set at 1917: L 1, W 960 H 540 MW 1920 u 961 P 5 R 966.
        {&kInt8, 26, odd, 1, {5172, 1}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.rules->name << " " << kPasses[r.pass] << " "
                                        << r.sizes.ow << "x" << r.sizes.oh);
        const Groups g = PassGroups(*r.rules, r.pass, r.sizes, r.local_x);
        EXPECT_EQ(g.x, r.expected.x);
        EXPECT_EQ(g.y, r.expected.y);
    }
}

} // namespace
