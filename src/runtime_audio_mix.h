// Sample work of the audio output ports: per-channel volume with the
// 8-channel reorder, and the 8-to-2 downmix. Pure functions on host buffers.
#pragma once

#include <cstdint>

// Applies volume[c] / 32768 to every sample of channel c. Float samples stay
// float; 16-bit samples are scaled in float and truncated toward zero. With
// `remap` (8 channels in the console's non-standard order) channel c is
// stored at position {0, 1, 2, 3, 6, 7, 4, 5}[c] of the frame.
void audio_convert(const void* in, void* out, uint32_t frames, uint32_t channels, bool is_float,
                   bool remap, const int32_t volume[8]);

// Folds 8-channel float frames into stereo, applying volume[c] / 32768 to
// channel c first (and the reorder of audio_convert with `remap`):
// left = c0 + k(c2 + c4 + c6), right = c1 + k(c2 + c5 + c7) in standard
// order, k = 1/sqrt(2), each times the gain and clamped to -1..1 (NaN gives
// -1); channel 3 is dropped. Every group of four frames adds in one fixed
// order, whatever the CPU: with w[c] = fold weight x (volume[c] / 32768 x gain)
// and q[j] = s[j] w[j] + s[j+4] w[j+4], a side is (q0 + q1) + (q2 + q3).
void audio_downmix(const float* in, float* out, uint32_t frames, bool remap,
                   const int32_t volume[8], float gain);

// The downmix gain from ZOV_AUDIO_GAIN_DB's value (null when unset): a
// decimal number of dB strictly between -60 and 24, else 5 dB.
float audio_downmix_gain(const char* value);
