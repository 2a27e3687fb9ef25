// libavcodec's atrac9 decoder used directly: the reference that the ATRAC9
// layer and the jobs above it are checked against.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

using Config = std::array<uint8_t, 4>;

Config make_config(uint32_t rate_index, uint32_t channel_index, uint32_t frame_bytes,
                   uint32_t superframe_index, uint32_t reserved = 0);

struct Direct {
    AVCodecContext* codec = nullptr;
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();

    Direct(const Config& config, int superframe_size);
    ~Direct();
    // The superframe's samples per channel, or empty when it does not decode.
    std::vector<std::vector<float>> decode(const std::vector<uint8_t>& superframe);
};

// A decoded sample as the layer hands it out: rounded and clamped.
int16_t reference_s16(float sample);
