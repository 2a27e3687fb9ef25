// Decodes the stored ATRAC9 superframes through audio jobs (one batch per
// pass: a control job that configures the instance, then a run job that
// decodes the whole stream) and, as the baseline, the same packets straight
// through avcodec_send_packet/avcodec_receive_frame. Both are reported as
// real-time factors. Goal: the jobs reach at least 0.85 of the baseline.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "runtime_ajm.h"

namespace {

// 48 kHz stereo, 4 frames of 256 bytes (1024 samples) per superframe.
constexpr uint8_t CONFIG[4] = {0xFE, 0x74, 0x1F, 0xF0};
constexpr int SUPERFRAME_SIZE = 1024;
constexpr int SUPERFRAME_SAMPLES = 1024;
constexpr double SAMPLE_RATE = 48000;
constexpr int PASSES = 1000;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each pass opens a decoder and decodes every superframe in order.
double direct_passes(const std::vector<uint8_t>& stream) {
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_ATRAC9);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < PASSES; pass++) {
        AVCodecContext* codec = avcodec_alloc_context3(decoder);
        codec->extradata = static_cast<uint8_t*>(av_mallocz(12 + AV_INPUT_BUFFER_PADDING_SIZE));
        codec->extradata_size = 12;
        codec->extradata[0] = 2;
        std::memcpy(codec->extradata + 4, CONFIG, 4);
        codec->block_align = SUPERFRAME_SIZE;
        if (avcodec_open2(codec, decoder, nullptr) < 0) return -1;
        for (size_t at = 0; at + SUPERFRAME_SIZE <= stream.size(); at += SUPERFRAME_SIZE) {
            av_new_packet(packet, SUPERFRAME_SIZE);
            std::memcpy(packet->data, stream.data() + at, SUPERFRAME_SIZE);
            if (avcodec_send_packet(codec, packet) < 0 || avcodec_receive_frame(codec, frame) < 0)
                return -1;
            av_packet_unref(packet);
            av_frame_unref(frame);
        }
        avcodec_free_context(&codec);
    }
    const double elapsed = seconds_since(start);
    av_packet_free(&packet);
    av_frame_free(&frame);
    return elapsed;
}

double job_passes(const std::vector<uint8_t>& stream, uint32_t context, uint32_t instance) {
    // Room for one more superframe: the run job stops for want of input only.
    std::vector<int16_t> out((stream.size() / SUPERFRAME_SIZE + 1) * SUPERFRAME_SAMPLES * 2);
    uint8_t control[8] = {};
    std::memcpy(control, CONFIG, 4);
    uint32_t control_result[2];
    uint32_t run_result[4];
    alignas(8) uint8_t batch_buffer[256];
    uint8_t* end = ajm_job_control(batch_buffer, instance, 1 << 14, control, sizeof control,
                                   control_result, sizeof control_result, nullptr);
    end = ajm_job_run(end, instance, 1 << 12, const_cast<uint8_t*>(stream.data()), stream.size(),
                      out.data(), out.size() * 2, run_result, sizeof run_result, nullptr);
    const auto size = static_cast<uint64_t>(end - batch_buffer);
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < PASSES; pass++) {
        uint32_t batch = 0;
        if (sceAjmBatchStartBuffer(context, batch_buffer, size, 0, nullptr, &batch) != 0 ||
            run_result[0] != 0x8 || sceAjmBatchWait(context, batch, 0, nullptr) != 0)
            return -1;
    }
    return seconds_since(start);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    std::ifstream in(AJM_FIXTURE, std::ios::binary);
    const std::vector<uint8_t> stream{std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>()};
    uint32_t context = 0, instance = 0;
    if (stream.size() < SUPERFRAME_SIZE || sceAjmInitialize(0, &context) != 0 ||
        sceAjmModuleRegister(context, 1, 0) != 0 ||
        sceAjmInstanceCreate(context, 1, 1, &instance) != 0) {
        std::fprintf(stderr, "cannot set up the fixture or the context\n");
        return 1;
    }
    std::vector<double> direct, jobs;
    for (int round = 0; round < 7; round++) {
        direct.push_back(direct_passes(stream));
        jobs.push_back(job_passes(stream, context, instance));
    }
    if (*std::min_element(direct.begin(), direct.end()) < 0 ||
        *std::min_element(jobs.begin(), jobs.end()) < 0) {
        std::fprintf(stderr, "decoding failed\n");
        return 1;
    }
    const double audio = double(stream.size() / SUPERFRAME_SIZE) * SUPERFRAME_SAMPLES /
                         SAMPLE_RATE * PASSES;
    const double direct_factor = audio / median(direct), job_factor = audio / median(jobs);
    std::printf("ATRAC9 stereo 48 kHz: audio jobs %.0fx real time, direct libavcodec %.0fx real "
                "time, ratio %.2f (goal at least 0.85)\n",
                job_factor, direct_factor, job_factor / direct_factor);
    return 0;
}
