#include "runtime_audio_mix.h"

#include <cmath>
#include <cstdlib>

#include <immintrin.h>

namespace {

constexpr uint32_t kRemap[8] = {0, 1, 2, 3, 6, 7, 4, 5};
constexpr float kDefaultGainDb = 5.0f;

// As _mm_max_ps then _mm_min_ps: NaN plays as -1.
float clamp_unit(float value) {
    return !(value > -1.0f) ? -1.0f : (value > 1.0f ? 1.0f : value);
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

// Fold weights by standard channel position; channel 3 (LFE) is dropped.
constexpr float k = 0.70710677f;  // 1/sqrt(2)
constexpr float kLeftWeight[8] = {1, 0, k, 0, k, 0, k, 0};
constexpr float kRightWeight[8] = {0, 1, k, 0, 0, k, 0, k};

// The downmix kernels take one weight per input channel and side and fold
// whole groups of four frames, giving the frames done. Both add in the same
// order, so they agree bit for bit: per frame q[j] = s[j] w[j] + s[j+4] w[j+4]
// for j < 4, then (q0 + q1) + (q2 + q3).

uint32_t downmix_sse(const float* in, float* out, uint32_t frames, const float left[8],
                     const float right[8]) {
    const __m128 left_low = _mm_load_ps(left), left_high = _mm_load_ps(left + 4);
    const __m128 right_low = _mm_load_ps(right), right_high = _mm_load_ps(right + 4);
    const __m128 lowest = _mm_set1_ps(-1.0f), highest = _mm_set1_ps(1.0f);
    uint32_t f = 0;
    // Per-frame weighted lanes, transposed so that one sum of four vectors
    // gives four frames' sides.
    for (; f + 4 <= frames; f += 4) {
        __m128 l[4], r[4];
        for (int i = 0; i < 4; i++) {
            const float* s = in + size_t(f + uint32_t(i)) * 8;
            const __m128 low = _mm_loadu_ps(s), high = _mm_loadu_ps(s + 4);
            l[i] = _mm_add_ps(_mm_mul_ps(low, left_low), _mm_mul_ps(high, left_high));
            r[i] = _mm_add_ps(_mm_mul_ps(low, right_low), _mm_mul_ps(high, right_high));
        }
        _MM_TRANSPOSE4_PS(l[0], l[1], l[2], l[3]);
        _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
        __m128 sum_l = _mm_add_ps(_mm_add_ps(l[0], l[1]), _mm_add_ps(l[2], l[3]));
        __m128 sum_r = _mm_add_ps(_mm_add_ps(r[0], r[1]), _mm_add_ps(r[2], r[3]));
        sum_l = _mm_min_ps(_mm_max_ps(sum_l, lowest), highest);
        sum_r = _mm_min_ps(_mm_max_ps(sum_r, lowest), highest);
        _mm_storeu_ps(out + size_t(f) * 2, _mm_unpacklo_ps(sum_l, sum_r));
        _mm_storeu_ps(out + size_t(f) * 2 + 4, _mm_unpackhi_ps(sum_l, sum_r));
    }
    return f;
}

// Two frames per 256-bit vector (frame i in the low half, frame i + 2 in the
// high), so that three horizontal adds leave the four frames' sides already
// interleaved for the store. No FMA, which would round differently.
__attribute__((target("avx"))) uint32_t downmix_avx(const float* in, float* out,
                                                     uint32_t frames, const float left[8],
                                                     const float right[8]) {
    const __m256 left_low = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(left));
    const __m256 left_high = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(left + 4));
    const __m256 right_low = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(right));
    const __m256 right_high = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(right + 4));
    const __m256 lowest = _mm256_set1_ps(-1.0f), highest = _mm256_set1_ps(1.0f);
    uint32_t f = 0;
    for (; f + 4 <= frames; f += 4) {
        const float* s = in + size_t(f) * 8;
        // Written out rather than looped: GCC at -O2 keeps a two-step loop
        // and passes its vectors through the stack.
        const __m256 low0 = _mm256_loadu2_m128(s + 16, s);
        const __m256 high0 = _mm256_loadu2_m128(s + 20, s + 4);
        const __m256 low1 = _mm256_loadu2_m128(s + 24, s + 8);
        const __m256 high1 = _mm256_loadu2_m128(s + 28, s + 12);
        const __m256 l0 = _mm256_add_ps(_mm256_mul_ps(low0, left_low), _mm256_mul_ps(high0, left_high));
        const __m256 r0 = _mm256_add_ps(_mm256_mul_ps(low0, right_low), _mm256_mul_ps(high0, right_high));
        const __m256 l1 = _mm256_add_ps(_mm256_mul_ps(low1, left_low), _mm256_mul_ps(high1, left_high));
        const __m256 r1 = _mm256_add_ps(_mm256_mul_ps(low1, right_low), _mm256_mul_ps(high1, right_high));
        // Per half: {q0 + q1, q2 + q3} of the left then the right side, for
        // frames 0 and 2, then 1 and 3; summed pairwise: L0 R0 L1 R1 | L2 R2 L3 R3.
        __m256 sum = _mm256_hadd_ps(_mm256_hadd_ps(l0, r0), _mm256_hadd_ps(l1, r1));
        sum = _mm256_min_ps(_mm256_max_ps(sum, lowest), highest);
        _mm256_storeu_ps(out + size_t(f) * 2, sum);
    }
    return f;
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

void audio_downmix(const float* in, float* out, uint32_t frames, bool remap,
                   const int32_t volume[8], float gain) {
    // Volume, reorder, fold and gain are all linear: one weight per input
    // channel and side.
    alignas(16) float left[8], right[8];
    for (uint32_t c = 0; c < 8; c++) {
        const uint32_t position = remap ? kRemap[c] : c;
        const float scale = float(volume[c]) / 32768.0f * gain;
        left[c] = kLeftWeight[position] * scale;
        right[c] = kRightWeight[position] * scale;
    }
    static const bool has_avx = __builtin_cpu_supports("avx");
    uint32_t f = has_avx ? downmix_avx(in, out, frames, left, right)
                         : downmix_sse(in, out, frames, left, right);
    for (; f < frames; f++) {
        const float* s = in + size_t(f) * 8;
        float sum_l = 0.0f, sum_r = 0.0f;
        for (uint32_t c = 0; c < 8; c++) {
            sum_l += s[c] * left[c];
            sum_r += s[c] * right[c];
        }
        out[size_t(f) * 2] = clamp_unit(sum_l);
        out[size_t(f) * 2 + 1] = clamp_unit(sum_r);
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
