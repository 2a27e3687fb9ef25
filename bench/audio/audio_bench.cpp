// Runs 2048-frame buffers of 8-channel float samples through a port's output
// path (volume, reorder and downmix, with the silent backend and no pacing)
// and, as baselines in the same run, memcpy of the same input and a plain
// per-sample volume loop. Goal: at least 0.3 of memcpy's throughput, and never
// slower than the plain loop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_report.h"
#include "runtime_audio.h"
#include "win32_crash.h"

namespace {

constexpr uint32_t kFrames = 2048;
constexpr size_t kSamples = size_t(kFrames) * 8;
constexpr double kBytes = double(kSamples * sizeof(float));
constexpr uint32_t kFloat8Channels = 5;  // the console's channel order

const std::vector<float>& input() {
    static const std::vector<float> samples = [] {
        std::vector<float> values(kSamples);
        for (size_t i = 0; i < kSamples; i++) {
            values[i] = float(int(i % 97) - 48) / 64.0f;
        }
        return values;
    }();
    return samples;
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<float> out(kSamples);
    for (auto _ : state) {
        std::memcpy(out.data(), input().data(), kSamples * sizeof(float));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void BM_PlainVolumeLoop(benchmark::State& state) {
    std::vector<float> out(kSamples);
    float volume[8];
    for (int c = 0; c < 8; c++) {
        volume[c] = float(32768 - c * 1000) / 32768.0f;
    }
    benchmark::DoNotOptimize(volume);
    for (auto _ : state) {
        const float* in = input().data();
        for (size_t i = 0; i < kSamples; i++) {
            out[i] = in[i] * volume[i % 8];
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

// sceAudioOutOutputs paces only its first entry; a first entry without data
// plays nothing, so the second runs the whole output path unpaced.
void BM_PortOutput(benchmark::State& state) {
    setenv("ZOV_AUDIO", "none", 1);
    sceAudioOutInit();
    const int32_t first = sceAudioOutOpen(0, 0, 0, 256, 48000, 1);
    const int32_t port = sceAudioOutOpen(0, 0, 0, kFrames, 48000, kFloat8Channels);
    int32_t volume[8];
    for (int c = 0; c < 8; c++) {
        volume[c] = 32768 - c * 1000;
    }
    if (first < 0 || port < 0 || sceAudioOutSetVolume(port, 0xFF, volume) != 0) {
        state.SkipWithError("cannot open the ports");
        return;
    }
    const AudioOutputParam params[2] = {{first, nullptr}, {port, input().data()}};
    for (auto _ : state) {
        if (sceAudioOutOutputs(params, 2) != int32_t(kSamples)) {
            state.SkipWithError("output failed");
            return;
        }
    }
    sceAudioOutClose(port);
    sceAudioOutClose(first);
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_PlainVolumeLoop);
BENCHMARK(BM_PortOutput);

}  // namespace

int main(int argc, char** argv) {
    // As the program does at start: with the fault dispatcher in place the
    // guest-pointer checks touch pages under recovery instead of asking the
    // kernel about each page.
    crash_win_install();
    const auto results = BenchReport::RunRegistered(argc, argv);
    const double port = kBytes / BenchReport::Get(results, "BM_PortOutput").cpu_ns;
    const double copy = kBytes / BenchReport::Get(results, "BM_Memcpy").cpu_ns;
    const double plain = kBytes / BenchReport::Get(results, "BM_PlainVolumeLoop").cpu_ns;
    // Both goals in the last line's form: the plain loop's first, memcpy's, the
    // figure this program exists for, last.
    BenchReport::PrintLastLine(
        BenchReport::Text("8-channel float port output %.1f GB/s against the plain volume loop "
                          "%.1f GB/s",
                          port, plain),
        port / plain, "at least 1");
    BenchReport::PrintLastLine(
        BenchReport::Text("8-channel float port output %.1f GB/s against memcpy %.1f GB/s", port,
                          copy),
        port / copy, "at least 0.3");
}
