/*
 * Turns ATRAC9 superframes into interleaved 16-bit samples with libavcodec, handing out one frame
 * per call. A handle starts empty, is configured once from a 4-byte word and can then decode. When
 * no decoded frame is left, a decode call sends a whole superframe and keeps its planar float
 * samples in the handle; otherwise it only converts the next slice of them. The next_frame cursor
 * ties both paths together and has no lock, so calls on one handle must not overlap.
 */
#include "runtime_atrac9.h"

#include <immintrin.h>

#include <cstring>
#include <iterator>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

struct Atrac9Handle {
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;  // the last superframe, planar float
    Atrac9CodecInfo info{};
    int frame_bytes = 0;
    int next_frame = 0;  // of the decoded superframe; framesInSuperframe: none left
};

namespace {

constexpr uint8_t SYNC_BYTE = 0xFE;
constexpr int32_t SAMPLE_RATES[16] = {11025, 12000, 16000, 22050, 24000,  32000,  44100,  48000,
                                      44100, 48000, 64000, 88200, 96000, 128000, 176400, 192000};
constexpr int32_t FRAME_SAMPLES[16] = {64, 64, 128, 128, 128, 256, 256, 256,
                                       64, 64, 128, 128, 128, 256, 256, 256};
// The 3-bit index can reach 7, so parse_config refuses 6 and 7; the two tables above cover their
// whole 4-bit index.
constexpr int32_t CHANNELS[6] = {1, 2, 2, 6, 8, 4};
// libavcodec's atrac9 decoder takes the word behind a u32 version of 2 and
// before four zero bytes.
constexpr int EXTRADATA_BYTES = 12;
constexpr uint32_t EXTRADATA_VERSION = 2;

// The fields of a configuration word: a sync byte, then from the top bit of
// byte 1: sample-rate index (4 bits), channel-configuration index (3), a
// reserved 0 (1), frame bytes - 1 (11), superframe index (2), padding (3).
bool parse_config(const uint8_t config[4], Atrac9CodecInfo* info, int* frame_bytes) {
    // Example: FE 72 0B F0 gives bits 0x720BF0, so rate index 7 (48000 Hz, 256 samples), channel
    // index 1 (2 channels), 95 + 1 = 96 frame bytes and superframe index 2 (4 frames, 384 bytes in
    // all).
    const uint32_t bits = uint32_t{config[1]} << 16 | uint32_t{config[2]} << 8 | config[3];
    const uint32_t rate_index = bits >> 20;
    const uint32_t channel_index = bits >> 17 & 7;
    const uint32_t reserved = bits >> 16 & 1;
    const int bytes = static_cast<int>((bits >> 5 & 0x7FF) + 1);
    const uint32_t superframe_index = bits >> 3 & 3;
    // This decoder serves superframes of 1 or 4 frames only.
    if (config[0] != SYNC_BYTE || reserved != 0 || channel_index >= std::size(CHANNELS) ||
        (superframe_index != 0 && superframe_index != 2)) {
        return false;
    }
    info->channels = CHANNELS[channel_index];
    info->channelConfigIndex = static_cast<int32_t>(channel_index);
    info->samplingRate = SAMPLE_RATES[rate_index];
    info->framesInSuperframe = 1 << superframe_index;
    info->superframeSize = bytes * info->framesInSuperframe;
    info->frameSamples = FRAME_SAMPLES[rate_index];
    info->wlength = 0;
    std::memcpy(info->configData, config, 4);
    *frame_bytes = bytes;
    return true;
}

// Samples are scaled, clamped and rounded to nearest-even with SSE
// instructions (a NaN gives -32768): libm's calls cost as much as the
// decoding itself.
int16_t to_s16(float sample) {
    // The limit must stay the second operand: MAXSS returns that one when either is a NaN. A
    // sample of 1.0 scales to 32768 and is cut to 32767.
    const __m128 scaled = _mm_set_ss(sample * 32768.0f);
    const __m128 low = _mm_max_ss(scaled, _mm_set_ss(-32768.0f));
    return static_cast<int16_t>(_mm_cvtss_si32(_mm_min_ss(low, _mm_set_ss(32767.0f))));
}

__m128i to_s32x4(const float* samples) {
    const __m128 scaled = _mm_mul_ps(_mm_loadu_ps(samples), _mm_set1_ps(32768.0f));
    const __m128 low = _mm_max_ps(scaled, _mm_set1_ps(-32768.0f));
    return _mm_cvtps_epi32(_mm_min_ps(low, _mm_set1_ps(32767.0f)));
}

// Interleaves `count` samples of each plane into pcm.
void interleave(const float* const* planes, int channels, int first, int count, int16_t* pcm) {
    // The vector loops and the scalar loop share this index: the scalar loop finishes what is left
    // of mono and stereo and does all the work for other channel counts.
    int i = 0;
    if (channels == 1) {
        for (; i + 8 <= count; i += 8) {
            const __m128i packed =
                _mm_packs_epi32(to_s32x4(planes[0] + first + i), to_s32x4(planes[0] + first + i + 4));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + i), packed);
        }
    } else if (channels == 2) {
        for (; i + 4 <= count; i += 4) {
            const __m128i left = to_s32x4(planes[0] + first + i);
            const __m128i right = to_s32x4(planes[1] + first + i);
            // Each pack holds its four samples twice; unpacking the low halves gives L0 R0 L1 R1
            // and so on, eight 16-bit values per step.
            const __m128i pairs =
                _mm_unpacklo_epi16(_mm_packs_epi32(left, left), _mm_packs_epi32(right, right));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + i * 2), pairs);
        }
    }
    for (; i < count; i++) {
        for (int c = 0; c < channels; c++) {
            pcm[i * channels + c] = to_s16(planes[c][first + i]);
        }
    }
}

// Sends one superframe and takes its decoded samples.
int decode_superframe(Atrac9Handle* handle, const uint8_t* input) {
    const int size = handle->info.superframeSize;
    int error = av_new_packet(handle->packet, size);
    if (error < 0) {
        return error;
    }
    // The copy is needed because libavcodec may read past the end of a packet; av_new_packet adds
    // padding that the caller's buffer need not have.
    std::memcpy(handle->packet->data, input, static_cast<size_t>(size));
    error = avcodec_send_packet(handle->codec, handle->packet);
    av_packet_unref(handle->packet);
    if (error < 0) {
        return error;
    }
    error = avcodec_receive_frame(handle->codec, handle->frame);
    if (error < 0) {
        return error;
    }
    const int expected = handle->info.frameSamples * handle->info.framesInSuperframe;
    // interleave indexes the planes by the configured sizes, so a frame of another shape would be
    // read out of bounds.
    if (handle->frame->format != AV_SAMPLE_FMT_FLTP || handle->frame->nb_samples != expected ||
        handle->frame->ch_layout.nb_channels != handle->info.channels) {
        av_frame_unref(handle->frame);
        return AVERROR_INVALIDDATA;
    }
    // Only a checked superframe resets the cursor. After an error it still says none left, so the
    // next call sends its input as a new superframe.
    handle->next_frame = 0;
    return 0;
}

}  // namespace

Atrac9Handle* Atrac9GetHandle() {
    auto* handle = new (std::nothrow) Atrac9Handle;
    if (!handle) {
        return nullptr;
    }
    handle->packet = av_packet_alloc();
    handle->frame = av_frame_alloc();
    if (!handle->packet || !handle->frame) {
        Atrac9ReleaseHandle(handle);
        return nullptr;
    }
    return handle;
}

void Atrac9ReleaseHandle(Atrac9Handle* handle) {
    if (!handle) {
        return;
    }
    avcodec_free_context(&handle->codec);
    av_packet_free(&handle->packet);
    av_frame_free(&handle->frame);
    delete handle;
}

int Atrac9InitDecoder(Atrac9Handle* handle, const uint8_t config[4]) {
    Atrac9CodecInfo info;
    int frame_bytes = 0;
    if (handle->codec || !parse_config(config, &info, &frame_bytes)) {
        return -1;
    }
    // The lookup walks libavcodec's whole codec list: once is enough.
    static const AVCodec* const decoder = avcodec_find_decoder(AV_CODEC_ID_ATRAC9);
    AVCodecContext* codec = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    if (!codec) {
        return -1;
    }
    // The context owns this buffer and frees it with av_free, so it has to come from libavutil's
    // allocator.
    codec->extradata =
        static_cast<uint8_t*>(av_mallocz(EXTRADATA_BYTES + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!codec->extradata) {
        avcodec_free_context(&codec);
        return -1;
    }
    codec->extradata_size = EXTRADATA_BYTES;
    for (int i = 0; i < 4; i++) {
        codec->extradata[i] = static_cast<uint8_t>(EXTRADATA_VERSION >> (8 * i));
    }
    std::memcpy(codec->extradata + 4, config, 4);
    codec->block_align = info.superframeSize;
    if (avcodec_open2(codec, decoder, nullptr) < 0) {
        avcodec_free_context(&codec);
        return -1;
    }
    // The handle changes only after every step has succeeded, so a failed configuration leaves it
    // unconfigured and open to another try.
    handle->codec = codec;
    handle->info = info;
    handle->frame_bytes = frame_bytes;
    handle->next_frame = info.framesInSuperframe;
    return 0;
}

int Atrac9GetCodecInfo(Atrac9Handle* handle, Atrac9CodecInfo* info) {
    if (!handle->codec) {
        return -1;
    }
    *info = handle->info;
    return 0;
}

int Atrac9Decode(Atrac9Handle* handle, const uint8_t* input, int16_t* pcm, int* bytes_used) {
    *bytes_used = 0;
    if (!handle->codec) {
        return AVERROR(EINVAL);
    }
    // With 96-byte frames, four to a superframe, the first call reads 384 bytes but reports 96;
    // the next three read no input and report 96 each. A failed call reports 0.
    if (handle->next_frame == handle->info.framesInSuperframe) {
        if (const int error = decode_superframe(handle, input)) {
            return error;
        }
    }
    const int samples = handle->info.frameSamples;
    interleave(reinterpret_cast<const float* const*>(handle->frame->extended_data),
               handle->info.channels, handle->next_frame * samples, samples, pcm);
    handle->next_frame++;
    *bytes_used = handle->frame_bytes;
    return 0;
}
