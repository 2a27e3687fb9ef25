#include "runtime_audio_mix.h"

#include <cmath>
#include <cstdlib>

namespace {

constexpr uint32_t kRemap[8] = {0, 1, 2, 3, 6, 7, 4, 5};
constexpr float kDefaultGainDb = 5.0f;

float clamp_unit(float value) {
    return value < -1.0f ? -1.0f : (value > 1.0f ? 1.0f : value);
}

template <typename Sample>
void scale(const Sample* in, Sample* out, uint32_t frames, uint32_t channels, bool remap,
           const int32_t volume[8]) {
    float factor[8];
    uint32_t position[8];
    for (uint32_t c = 0; c < channels; c++) {
        factor[c] = float(volume[c]) / 32768.0f;
        position[c] = remap ? kRemap[c] : c;
    }
    for (uint32_t f = 0; f < frames; f++) {
        const Sample* src = in + size_t(f) * channels;
        Sample* dst = out + size_t(f) * channels;
        for (uint32_t c = 0; c < channels; c++) {
            // The float-to-int cast truncates toward zero.
            dst[position[c]] = Sample(float(src[c]) * factor[c]);
        }
    }
}

inline void mix_frame(const float* s, float* d, float gain) {
    constexpr float k = 0.70710677f;
    d[0] = clamp_unit((s[0] + k * (s[2] + s[4] + s[6])) * gain);
    d[1] = clamp_unit((s[1] + k * (s[2] + s[5] + s[7])) * gain);
}

}  // namespace

void audio_convert(const void* in, void* out, uint32_t frames, uint32_t channels, bool is_float,
                   bool remap, const int32_t volume[8]) {
    if (is_float) {
        scale(static_cast<const float*>(in), static_cast<float*>(out), frames, channels, remap,
              volume);
    } else {
        scale(static_cast<const int16_t*>(in), static_cast<int16_t*>(out), frames, channels,
              remap, volume);
    }
}

void audio_downmix(const float* in, float* out, uint32_t frames, float gain) {
    // Four frames per step: no step depends on another.
    uint32_t f = 0;
    for (; f + 4 <= frames; f += 4) {
        mix_frame(in + size_t(f) * 8, out + size_t(f) * 2, gain);
        mix_frame(in + size_t(f + 1) * 8, out + size_t(f + 1) * 2, gain);
        mix_frame(in + size_t(f + 2) * 8, out + size_t(f + 2) * 2, gain);
        mix_frame(in + size_t(f + 3) * 8, out + size_t(f + 3) * 2, gain);
    }
    for (; f < frames; f++) {
        mix_frame(in + size_t(f) * 8, out + size_t(f) * 2, gain);
    }
}

float audio_downmix_gain(const char* value) {
    double db = kDefaultGainDb;
    if (value != nullptr) {
        db = std::strtod(value, nullptr);
    }
    if (!(db > -60.0 && db < 24.0)) {
        db = kDefaultGainDb;
    }
    return float(std::pow(10.0, db / 20.0));
}
