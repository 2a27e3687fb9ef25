// The ATRAC9 layer against libavcodec itself: the same superframes decoded
// directly must give the same samples, rounded and clamped to 16 bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "atrac9_reference.h"
#include "runtime_atrac9.h"

namespace {

// Tries all 96 pairs of rate and layout. Sampling rate and channel count are compared with what
// libavcodec derives from the same word, the remaining fields with the tables and sizes here.
TEST(Atrac9Test, CodecInfoFollowsTheConfigurationWordAndMatchesLibavcodec) {
    const int frame_samples[16] = {64, 64, 128, 128, 128, 256, 256, 256,
                                   64, 64, 128, 128, 128, 256, 256, 256};
    // Layouts 1 and 2 both have two channels, so the channel count cannot tell them apart and
    // channelConfigIndex is checked as well.
    const int channels[6] = {1, 2, 2, 6, 8, 4};
    for (uint32_t rate = 0; rate < 16; rate++) {
        for (uint32_t layout = 0; layout < 6; layout++) {
            // Alternates between one and four frames per superframe, so that every rate and every
            // layout meets both. Rate 3 with layout 0 gives index 2: 4 frames of 103 bytes, a
            // superframe of 412.
            const uint32_t superframe_index = (rate + layout) % 2 ? 2 : 0;
            const Config config = make_config(rate, layout, 100 + rate, superframe_index);
            Atrac9Handle* handle = Atrac9GetHandle();
            ASSERT_EQ(Atrac9InitDecoder(handle, config.data()), 0) << rate << " " << layout;
            Atrac9CodecInfo info{};
            ASSERT_EQ(Atrac9GetCodecInfo(handle, &info), 0);
            const int frames = 1 << superframe_index;
            Direct direct(config, static_cast<int>((100 + rate) * frames));
            ASSERT_NE(direct.codec, nullptr);
            EXPECT_EQ(info.samplingRate, direct.codec->sample_rate) << rate;
            EXPECT_EQ(info.channels, direct.codec->ch_layout.nb_channels) << layout;
            EXPECT_EQ(info.channels, channels[layout]);
            EXPECT_EQ(info.channelConfigIndex, static_cast<int>(layout));
            EXPECT_EQ(info.frameSamples, frame_samples[rate]);
            EXPECT_EQ(info.framesInSuperframe, frames);
            EXPECT_EQ(info.superframeSize, static_cast<int>(100 + rate) * frames);
            EXPECT_EQ(Config({info.configData[0], info.configData[1], info.configData[2],
                              info.configData[3]}),
                      config);
            Atrac9ReleaseHandle(handle);
        }
    }
}

// A refused word must leave the handle unconfigured but still releasable: codec info and decoding
// fail on it too.
TEST(Atrac9Test, WordsThisDecoderCannotServeAreRefused) {
    Config wrong_sync = make_config(7, 0, 256, 2);
    wrong_sync[0] = 0xFF;
    const struct {
        const char* name;
        Config config;
    } rows[] = {
        {"sync byte", wrong_sync},
        {"reserved bit", make_config(7, 0, 256, 2, 1)},
        {"channel layout 6", make_config(7, 6, 256, 2)},
        {"channel layout 7", make_config(7, 7, 256, 2)},
        {"2 frames per superframe", make_config(7, 0, 256, 1)},
        {"8 frames per superframe", make_config(7, 0, 256, 3)},
    };
    for (const auto& row : rows) {
        Atrac9Handle* handle = Atrac9GetHandle();
        EXPECT_NE(Atrac9InitDecoder(handle, row.config.data()), 0) << row.name;
        Atrac9CodecInfo info{};
        EXPECT_EQ(Atrac9GetCodecInfo(handle, &info), -1) << row.name;
        // Starts at a value other than 0 to show that a failing decode resets the count itself.
        int used = 7;
        int16_t pcm[256];
        const uint8_t input[1024] = {};
        EXPECT_LT(Atrac9Decode(handle, input, pcm, &used), 0) << row.name;
        EXPECT_EQ(used, 0) << row.name;
        Atrac9ReleaseHandle(handle);
    }
    Atrac9Handle* handle = Atrac9GetHandle();
    const Config good = make_config(7, 0, 256, 2);
    ASSERT_EQ(Atrac9InitDecoder(handle, good.data()), 0);
    // A handle takes one configuration. Even the identical word is refused the second time, so a
    // caller that wants to start over needs a new handle.
    EXPECT_NE(Atrac9InitDecoder(handle, good.data()), 0) << "a second configuration";
    Atrac9ReleaseHandle(handle);
}

// Superframes that decode in a row from a fresh decoder, found by a seeded
// search: each candidate is tried after the accepted ones.
std::vector<std::vector<uint8_t>> decodable_sequence(const Config& config, int superframe_size,
                                                     int count) {
    // Most candidates do not decode; libavcodec need not say why.
    av_log_set_level(AV_LOG_QUIET);
    // The fixed seed makes each run find the same superframes.
    std::mt19937 random(1234);
    std::vector<std::vector<uint8_t>> sequence;
    // There is no limit on attempts: the loop ends only when count superframes have been accepted.
    while (static_cast<int>(sequence.size()) < count) {
        std::vector<uint8_t> candidate(static_cast<size_t>(superframe_size));
        for (uint8_t& byte : candidate) {
            byte = static_cast<uint8_t>(random());
        }
        // A new decoder for each candidate, because a rejected one may have disturbed the state.
        // Replaying the accepted superframes first brings it to the point where the candidate will
        // be decoded later.
        Direct direct(config, superframe_size);
        bool decodes = true;
        for (const auto& superframe : sequence) {
            decodes = decodes && !direct.decode(superframe).empty();
        }
        if (decodes && !direct.decode(candidate).empty()) {
            sequence.push_back(candidate);
        }
    }
    return sequence;
}

// Both decoders get the same superframes in the same order, so their state stays in step.
// libavcodec returns a superframe at once, while the layer returns it frame by frame, so each
// frame is compared with its slice of the planes.
TEST(Atrac9Test, FramesAreTheSamplesLibavcodecGivesRoundedAndClamped) {
    // 48 kHz, 4 frames of 256 bytes, 256 samples each.
    const int superframe_size = 1024, frame_samples = 256, frames = 4;
    const struct {
        const char* name;
        Config config;
        int channels;
        int random_superframes;
    } rows[] = {
        {"mono", make_config(7, 0, 256, 2), 1, 3},
        {"stereo", make_config(7, 2, 256, 2), 2, 1},
    };
    for (const auto& row : rows) {
        // Searching happens on decoders of its own, so the two compared below both start fresh.
        std::vector<std::vector<uint8_t>> sequence =
            decodable_sequence(row.config, superframe_size, row.random_superframes);
        Direct direct(row.config, superframe_size);
        Atrac9Handle* handle = Atrac9GetHandle();
        ASSERT_EQ(Atrac9InitDecoder(handle, row.config.data()), 0) << row.name;
        int clamped = 0;
        for (size_t s = 0; s < sequence.size(); s++) {
            const auto planes = direct.decode(sequence[s]);
            ASSERT_EQ(planes.size(), static_cast<size_t>(row.channels)) << row.name;
            int consumed = 0;
            for (int f = 0; f < frames; f++) {
                // Room for 256 samples of two channels, the wider of the rows.
                int16_t pcm[512];
                int used = 0;
                ASSERT_EQ(Atrac9Decode(handle, sequence[s].data() + consumed, pcm, &used), 0)
                    << row.name << " " << s;
                // The layer reports how many bytes each frame used, and that is where the next
                // call starts. The individual counts are not checked, just that four of them add
                // up to the 1024 bytes of the superframe.
                consumed += used;
                // Interleaved: sample i of channel c at i * channels + c.
                for (int i = 0; i < frame_samples * row.channels; i++) {
                    // In stereo, i = 5 of frame 1 is channel 1, sample 256 + 2 = 258 of that
                    // plane.
                    const float sample =
                        planes[static_cast<size_t>(i % row.channels)]
                              [static_cast<size_t>(f * frame_samples + i / row.channels)];
                    // Counts the samples outside full scale. Without any, the comparison would
                    // pass even if the layer did not clamp.
                    clamped += std::fabs(sample) > 1.0f;
                    ASSERT_EQ(pcm[i], reference_s16(sample))
                        << row.name << " " << s << " " << f << " " << i;
                }
            }
            EXPECT_EQ(consumed, superframe_size) << row.name << " " << s;
        }
        EXPECT_GT(clamped, 0) << row.name << ": random content reaches beyond full scale";
        Atrac9ReleaseHandle(handle);
    }
}

}  // namespace
