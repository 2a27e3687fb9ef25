/*
 * Checks the sample arithmetic behind audio output by calling the conversion, downmix and gain
 * functions directly on small arrays, with no port or device opened first. Conversion scales each
 * channel by its volume and can reorder the surround pairs; the downmix folds eight float channels
 * to a clamped stereo pair. Expected values come from literals, from a formula written out in the
 * test, or from running conversion and downmix in sequence. The cases share only the full-volume
 * table, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "runtime_audio_mix.h"

namespace {

// Volumes are fixed point with 32768 as unity, so this table leaves samples unscaled.
constexpr int32_t kFull[8] = {32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768};

TEST(AudioMixTest, SixteenBitVolumeTruncatesTowardZero) {
    struct Case {
        int16_t in;
        int32_t volume;
        int16_t out;
    };
    // The negative odd samples tell truncation from an arithmetic shift: -3 * 16384 / 32768 is
    // -1.5, which must give -1, while a shift would give -2.
    const Case cases[] = {
        {1000, 16384, 500}, {3, 16384, 1},          {-3, 16384, -1},  {-32768, 32768, -32768},
        {32767, 32768, 32767}, {32767, 0, 0},       {7, 24576, 5},    {-7, 24576, -5},
    };
    for (const Case& c : cases) {
        int32_t volume[8] = {c.volume};
        int16_t out = 0;
        audio_convert(&c.in, &out, 1, 1, false, false, volume);
        EXPECT_EQ(out, c.out) << c.in << " at volume " << c.volume;
    }
}

TEST(AudioMixTest, FloatVolumeIsPerChannel) {
    const float in[4] = {0.5f, -0.5f, 1.0f, 0.25f};
    const int32_t volume[8] = {16384, 8192};
    float out[4];
    audio_convert(in, out, 2, 2, true, false, volume);
    EXPECT_FLOAT_EQ(out[0], 0.25f);
    EXPECT_FLOAT_EQ(out[1], -0.125f);
    EXPECT_FLOAT_EQ(out[2], 0.5f);
    EXPECT_FLOAT_EQ(out[3], 0.0625f);
}

TEST(AudioMixTest, NonStandardOrderMovesTheSurroundPairs) {
    // Tens give the frame and units the channel, so a misplaced sample shows where it came from.
    const int16_t in[16] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17};
    int16_t out[16];
    audio_convert(in, out, 2, 8, false, true, kFull);
    const int16_t expected[16] = {0, 1, 2, 3, 6, 7, 4, 5, 10, 11, 12, 13, 16, 17, 14, 15};
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(out[i], expected[i]) << i;
    }
    int16_t kept[16];
    audio_convert(in, kept, 2, 8, false, false, kFull);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(kept[i], in[i]) << i;
    }
}

TEST(AudioMixTest, DownmixFoldsAndClamps) {
    // Five frames: four through the grouped loop, one through the tail.
    const float frame[8] = {0.1f, -0.2f, 0.05f, 0.9f, 0.02f, -0.03f, 0.04f, 0.01f};
    float in[5 * 8];
    for (int f = 0; f < 5; f++) {
        for (int c = 0; c < 8; c++) {
            in[f * 8 + c] = frame[c] * float(f + 1);
        }
    }
    float out[10];
    // 5 dB as a linear factor, 10^(5/20).
    const float gain = 1.7782794f;
    audio_downmix(in, out, 5, false, kFull, gain);
    const double k = std::sqrt(0.5);
    for (int f = 0; f < 5; f++) {
        const double s = f + 1;
        // Channel 2 feeds both sides, 4 and 6 the left, 5 and 7 the right. Channel 3 is left out,
        // and its large 0.9 input would make a leak obvious.
        double left = (0.1 + k * (0.05 + 0.02 + 0.04)) * s * gain;
        double right = (-0.2 + k * (0.05 - 0.03 + 0.01)) * s * gain;
        left = std::fmax(-1.0, std::fmin(1.0, left));
        right = std::fmax(-1.0, std::fmin(1.0, right));
        EXPECT_NEAR(out[f * 2], left, 1e-5) << f;
        EXPECT_NEAR(out[f * 2 + 1], right, 1e-5) << f;
    }
    EXPECT_EQ(out[8], 1.0f);  // the fifth frame's left side clamps
}

// The fold applies volumes and the reorder itself; it must agree with
// converting first and folding the standard-order result at full volume.
TEST(AudioMixTest, DownmixAppliesVolumeAndOrder) {
    constexpr uint32_t kFrames = 7;  // the grouped loop and the tail
    float in[kFrames * 8];
    for (uint32_t i = 0; i < kFrames * 8; i++) {
        in[i] = float(int(i * 37 % 19) - 9) / 10.0f;
    }
    const int32_t volume[8] = {32768, 16384, 8192, 0, 24576, 4096, 30000, 12000};
    for (bool remap : {false, true}) {
        float converted[kFrames * 8];
        audio_convert(in, converted, kFrames, 8, true, remap, volume);
        float expected[kFrames * 2], folded[kFrames * 2];
        // The input here is already scaled and in standard order, so the reorder is off and the
        // volumes are full; otherwise both would be applied twice.
        audio_downmix(converted, expected, kFrames, false, kFull, 1.5f);
        audio_downmix(in, folded, kFrames, remap, volume, 1.5f);
        for (uint32_t i = 0; i < kFrames * 2; i++) {
            EXPECT_NEAR(folded[i], expected[i], 1e-6) << i << (remap ? " reordered" : "");
        }
    }
}

// The grouped frames add in the documented order on every CPU, so results
// are the same bit for bit, also for infinities, NaN and negative zero.
TEST(AudioMixTest, DownmixAddsInItsDocumentedOrder) {
    // A multiple of the four-frame group, so no frame reaches the tail loop.
    constexpr uint32_t kFrames = 64;
    float in[kFrames * 8];
    for (uint32_t i = 0; i < kFrames * 8; i++) {
        in[i] = float(int(i * 7919 % 2003) - 1001) / 313.0f;
    }
    const float odd[] = {NAN, INFINITY, -INFINITY, -0.0f, 1e30f, -1e-30f, 3e38f};
    for (uint32_t i = 0; i < std::size(odd); i++) {
        // The stride of 37 puts each odd value in a frame and channel of its own: infinity, at
        // index 37, lands in frame 4, channel 5.
        in[i * 37 % (kFrames * 8)] = odd[i];
    }
    const int32_t volume[8] = {32768, 30001, 20000, 1000, 32767, 12345, 0, 7};
    const float gain = 1.7782794f;
    const float k = 0.70710677f;
    const float left_fold[8] = {1, 0, k, 0, k, 0, k, 0};
    const float right_fold[8] = {0, 1, k, 0, 0, k, 0, k};
    const int order[8] = {0, 1, 2, 3, 6, 7, 4, 5};
    for (bool remap : {false, true}) {
        float w[2][8];
        for (int c = 0; c < 8; c++) {
            const int position = remap ? order[c] : c;
            // Volume and gain are multiplied before the fold factor; another order could round
            // differently and break the bitwise match.
            const float scale = float(volume[c]) / 32768.0f * gain;
            w[0][c] = left_fold[position] * scale;
            w[1][c] = right_fold[position] * scale;
        }
        float out[kFrames * 2];
        audio_downmix(in, out, kFrames, remap, volume, gain);
        for (uint32_t f = 0; f < kFrames; f++) {
            const float* s = in + f * 8;
            for (int side = 0; side < 2; side++) {
                float q[4];
                for (int j = 0; j < 4; j++) {
                    // Channels four apart are paired first, then the four partial sums are added
                    // two by two. Float addition is not associative, so this grouping is part of
                    // the expected result.
                    q[j] = s[j] * w[side][j] + s[j + 4] * w[side][j + 4];
                }
                const float sum = (q[0] + q[1]) + (q[2] + q[3]);
                // The negated comparison sends NaN to -1. Infinity in channel 5 meets a zero left
                // weight, giving NaN and so -1, while the right side clamps to 1.
                const float expected = !(sum > -1.0f) ? -1.0f : sum > 1.0f ? 1.0f : sum;
                // Comparing bytes also tells negative zero from zero, which == would not.
                EXPECT_EQ(std::memcmp(&out[f * 2 + side], &expected, sizeof expected), 0)
                    << "frame " << f << " side " << side << ": " << out[f * 2 + side] << " vs "
                    << expected << (remap ? " reordered" : "");
            }
        }
    }
}

TEST(AudioMixTest, GainFromDecibels) {
    struct Case {
        const char* value;
        double db;
    };
    // Both limits are exclusive: 24 and -60 fall back to 5 dB, as an unset value does, while 23.5
    // and -59.5 are kept.
    const Case cases[] = {
        {nullptr, 5}, {"0", 0},    {"-6", -6},   {"23.5", 23.5}, {"24", 5},
        {"100", 5},   {"-60", 5},  {"-59.5", -59.5},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(audio_downmix_gain(c.value), std::pow(10.0, c.db / 20.0), 1e-5)
            << (c.value ? c.value : "unset");
    }
}

}  // namespace
