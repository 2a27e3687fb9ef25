/*
 * Turns an output or render size into compute group counts and scratch bytes, and packs floats
 * into half precision. The two schedule builders check their input before they write, so a false
 * return leaves `*out` as it was. The dot4 builder and the scratch lookup share one range test and
 * so accept the same sizes; the SPD builder has its own checks. Nothing here keeps state.
 */
#include "ffx_vk_fsr4_v07_schedule.h"

#include <algorithm>
#include <bit>

namespace {

constexpr uint32_t CeilDiv(uint32_t a, uint32_t b) {
    return (a + b - 1) / b;
}

bool InOutputRange(uint32_t w, uint32_t h) {
    return w >= 1 && w <= 7680 && h >= 1 && h <= 4320;
}

} // namespace

bool ffxFsr4BuildDot4Schedule(uint32_t w, uint32_t h, FfxFsr4Dot4Schedule* out) {
    if (!out || !InOutputRange(w, h)) {
        return false;
    }
    const uint32_t aw = CeilDiv(w, 8) * 8;
    const uint32_t ah = CeilDiv(h, 8) * 8;
    *out = {};
    out->alignedWidth = aw;
    out->alignedHeight = ah;
    // Counts round up so that a partial group still covers the edge: 1920 x 1080 gives 120 x 68,
    // as 1080 / 16 is 67.5.
    out->pre = out->post = out->rcas = {CeilDiv(aw, 16), CeilDiv(ah, 16), 1};
    // The model passes work at 1/2, 1/4 and 1/8 of the aligned rows.
    const FfxFsr4DispatchSize half{CeilDiv(aw, 128), ah / 2, 1};
    // The row divisions are exact because `ah` is a multiple of 8. For 1920 x 1080: half 15 x 540,
    // quarter 8 x 270, eighth 4 x 135.
    const FfxFsr4DispatchSize quarter{CeilDiv(aw, 256), ah / 4, 1};
    const FfxFsr4DispatchSize eighth{CeilDiv(aw, 512), ah / 8, 1};
    for (int k : {0, 1, 11}) {
        out->model[k] = half;
    }
    for (int k : {2, 3, 4, 9, 10}) {
        out->model[k] = quarter;
    }
    for (int k : {5, 6, 7}) {
        out->model[k] = eighth;
    }
    out->model[8] = {CeilDiv(aw, 64), CeilDiv(ah, 64), 1};
    return true;
}

bool ffxFsr4BuildSpdSchedule(uint32_t rw, uint32_t rh, FfxFsr4SpdSchedule* out) {
    if (rw == 0 || rh == 0 || !out) {
        return false;
    }
    const uint32_t x = CeilDiv(rw, 64);
    const uint32_t y = CeilDiv(rh, 64);
    const uint64_t groups = static_cast<uint64_t>(x) * y;
    if (groups > UINT32_MAX) {
        return false;
    }
    const uint32_t largest = std::max(rw, rh);
    out->dispatch = {x, y, 1};
    out->workgroupCount = static_cast<uint32_t>(groups);
    // A largest side of 1920 has bit width 11 and gives 10 mips; the cap of 12 is reached at 4096.
    out->mipCount = largest < 2 ? 0 : std::min<uint32_t>(std::bit_width(largest) - 1, 12);
    return true;
}

uint64_t ffxFsr4GetDot4ScratchSize(uint32_t w, uint32_t h) {
    if (!InOutputRange(w, h)) {
        return 0;
    }
    // Both sides must fit: 1080 x 1920 is too tall for this tier and takes the next.
    if (w <= 1920 && h <= 1080) {
        return 20880256;
    }
    if (w <= 3840 && h <= 2160) {
        return 83232256;
    }
    return 332352256;
}

uint16_t float_to_half(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
    const uint32_t magnitude = bits & 0x7fffffff;
    if (magnitude > 0x7f800000) {
        // A NaN keeps its upper payload bits; one whose kept bits are all zero
        // stays a NaN rather than turning into infinity.
        const uint16_t payload = static_cast<uint16_t>((magnitude >> 13) & 0x3ff);
        return sign | 0x7c00 | (payload ? payload : 0x200);
    }
    if (magnitude > 0x477fe000) { // beyond 65504, and infinity
        return sign | 0x7c00;
    }
    if (magnitude < 0x38800000) { // below 2^-14: a subnormal half, truncated
        const uint32_t exponent = magnitude >> 23;
        if (exponent < 103) {
            return sign;
        }
        const uint32_t mantissa = (magnitude & 0x7fffff) | 0x800000;
        // Exponent 103 shifts by 23 and leaves 1, the smallest subnormal, 2^-24.
        return sign | static_cast<uint16_t>(mantissa >> (126 - exponent));
    }
    // Rebiases the exponent from 127 to 15, hence 112: 1.0f (0x3f800000) becomes 0x3c00.
    return sign | static_cast<uint16_t>(((magnitude >> 23) - 112) << 10 |
                                        ((magnitude & 0x7fffff) >> 13));
}
