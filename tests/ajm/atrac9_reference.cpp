/*
 * Builds ATRAC9 configuration words and runs libavcodec on whole superframes. A Direct is opened
 * once from such a word and then fed superframes in stream order, since the decoder carries state
 * from one to the next. reference_s16 turns its float samples into the integers to compare.
 */
#include "atrac9_reference.h"

#include <algorithm>
#include <cmath>

Config make_config(uint32_t rate_index, uint32_t channel_index, uint32_t frame_bytes,
                   uint32_t superframe_index, uint32_t reserved) {
    // Rate 7, channel index 0, 256 bytes and superframe index 2 give 0x701FF0, so the word is FE
    // 70 1F F0.
    const uint32_t bits = rate_index << 20 | channel_index << 17 | reserved << 16 |
                          (frame_bytes - 1) << 5 | superframe_index << 3;
    return {0xFE, static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
            static_cast<uint8_t>(bits)};
}

Direct::Direct(const Config& config, int superframe_size) {
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_ATRAC9);
    codec = avcodec_alloc_context3(decoder);
    // Owned by the context from here on and freed with it.
    codec->extradata = static_cast<uint8_t*>(av_mallocz(12 + AV_INPUT_BUFFER_PADDING_SIZE));
    codec->extradata_size = 12;
    codec->extradata[0] = 2;
    std::copy(config.begin(), config.end(), codec->extradata + 4);
    codec->block_align = superframe_size;
    if (avcodec_open2(codec, decoder, nullptr) < 0) {
        // Leaves codec null, which is how callers see that opening failed.
        avcodec_free_context(&codec);
    }
}

Direct::~Direct() {
    avcodec_free_context(&codec);
    av_frame_free(&frame);
    av_packet_free(&packet);
}

std::vector<std::vector<float>> Direct::decode(const std::vector<uint8_t>& superframe) {
    av_new_packet(packet, static_cast<int>(superframe.size()));
    std::copy(superframe.begin(), superframe.end(), packet->data);
    const int sent = avcodec_send_packet(codec, packet);
    av_packet_unref(packet);
    if (sent < 0 || avcodec_receive_frame(codec, frame) < 0) {
        return {};
    }
    std::vector<std::vector<float>> planes;
    for (int c = 0; c < frame->ch_layout.nb_channels; c++) {
        const auto* plane = reinterpret_cast<const float*>(frame->extended_data[c]);
        planes.emplace_back(plane, plane + frame->nb_samples);
    }
    // The planes point into the frame, so they are copied out before this.
    av_frame_unref(frame);
    return planes;
}

int16_t reference_s16(float sample) {
    // 1.0 scales to 32768 and is clamped to 32767, while -1.0 fits exactly.
    return static_cast<int16_t>(std::clamp(std::nearbyint(sample * 32768.0f), -32768.0f, 32767.0f));
}
