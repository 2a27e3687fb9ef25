// Decodes the stored ATRAC9 superframes through audio jobs (one batch per
// pass: a control job that configures the instance, then a run job that
// decodes the whole stream) and, as the baseline, the same packets straight
// through avcodec_send_packet/avcodec_receive_frame with a decoder opened per
// pass. Both are reported as real-time factors. Goal: the jobs reach at
// least 0.85 of the baseline.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "bench_report.h"
#include "runtime_ajm.h"
#include "win32_crash.h"

namespace {

// 48 kHz stereo, 4 frames of 256 bytes (1024 samples) per superframe.
constexpr uint8_t CONFIG[4] = {0xFE, 0x74, 0x1F, 0xF0};
constexpr size_t SUPERFRAME_SIZE = 1024;
constexpr int SUPERFRAME_SAMPLES = 1024;
constexpr double SAMPLE_RATE = 48000;

const std::vector<uint8_t>& stream() {
    static const std::vector<uint8_t> bytes = [] {
        std::ifstream in(AJM_FIXTURE, std::ios::binary);
        return std::vector<uint8_t>{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
    }();
    return bytes;
}

double audio_seconds() {
    return double(stream().size() / SUPERFRAME_SIZE) * SUPERFRAME_SAMPLES / SAMPLE_RATE;
}

void fail(benchmark::State& state, const char* what) {
    state.SkipWithError(what);
}

void BM_DirectDecode(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = stream();
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_ATRAC9);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (auto _ : state) {
        AVCodecContext* codec = avcodec_alloc_context3(decoder);
        codec->extradata = static_cast<uint8_t*>(av_mallocz(12 + AV_INPUT_BUFFER_PADDING_SIZE));
        codec->extradata_size = 12;
        codec->extradata[0] = 2;
        std::memcpy(codec->extradata + 4, CONFIG, 4);
        codec->block_align = SUPERFRAME_SIZE;
        if (avcodec_open2(codec, decoder, nullptr) < 0) return fail(state, "cannot open");
        for (size_t at = 0; at + SUPERFRAME_SIZE <= bytes.size(); at += SUPERFRAME_SIZE) {
            av_new_packet(packet, SUPERFRAME_SIZE);
            std::memcpy(packet->data, bytes.data() + at, SUPERFRAME_SIZE);
            if (avcodec_send_packet(codec, packet) < 0 || avcodec_receive_frame(codec, frame) < 0)
                return fail(state, "does not decode");
            av_packet_unref(packet);
            av_frame_unref(frame);
        }
        avcodec_free_context(&codec);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
}

void BM_AudioJobs(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = stream();
    uint32_t context = 0, instance = 0;
    if (sceAjmInitialize(0, &context) != 0 || sceAjmModuleRegister(context, 1, 0) != 0 ||
        sceAjmInstanceCreate(context, 1, 1, &instance) != 0)
        return fail(state, "cannot set up the context");
    // Room for one more superframe: the run job stops for want of input only.
    std::vector<int16_t> out((bytes.size() / SUPERFRAME_SIZE + 1) * SUPERFRAME_SAMPLES * 2);
    uint8_t control[8] = {};
    std::memcpy(control, CONFIG, 4);
    uint32_t control_result[2];
    uint32_t run_result[2];
    alignas(8) uint8_t batch_buffer[256];
    uint8_t* end = ajm_job_control(batch_buffer, instance, 1 << 14, control, sizeof control,
                                   control_result, sizeof control_result, nullptr);
    end = ajm_job_run(end, instance, 1 << 12, const_cast<uint8_t*>(bytes.data()), bytes.size(),
                      out.data(), out.size() * 2, run_result, sizeof run_result, nullptr);
    const auto size = static_cast<uint64_t>(end - batch_buffer);
    for (auto _ : state) {
        uint32_t batch = 0;
        if (sceAjmBatchStartBuffer(context, batch_buffer, size, 0, nullptr, &batch) != 0 ||
            run_result[0] != 0x8 || sceAjmBatchWait(context, batch, 0, nullptr) != 0)
            return fail(state, "the jobs failed");
    }
    sceAjmFinalize(context);
}

BENCHMARK(BM_DirectDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AudioJobs)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // As the program does at start: with the fault dispatcher in place the
    // guest-pointer checks touch pages under recovery instead of asking the
    // kernel about each page.
    crash_win_install();
    if (stream().size() < SUPERFRAME_SIZE) {
        std::fprintf(stderr, "cannot read %s\n", AJM_FIXTURE);
        return 1;
    }
    const auto results = BenchReport::RunRegistered(argc, argv);
    const double jobs = audio_seconds() * 1e9 / BenchReport::Get(results, "BM_AudioJobs").cpu_ns;
    const double direct =
        audio_seconds() * 1e9 / BenchReport::Get(results, "BM_DirectDecode").cpu_ns;
    BenchReport::PrintLastLine(
        BenchReport::Text("ATRAC9 stereo 48 kHz through audio jobs %.0fx real time, direct "
                          "libavcodec %.0fx real time",
                          jobs, direct),
        jobs / direct, "at least 0.85");
    return 0;
}
