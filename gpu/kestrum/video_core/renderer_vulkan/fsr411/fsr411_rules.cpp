/*
 * Does the arithmetic that fits the pass chain to one output and render size. ChooseVariant
 * selects the tile table, WantedSet the name from which the scratch size and large-set flag
 * follow, and PassGroups combines these into dispatch counts; the Make functions fill the uniform
 * data. Nothing here keeps state between calls. Sizes should pass SizeError first, because later
 * code divides by them and subtracts them unsigned.
 */
#include "fsr411_rules.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "fsr411.h"

namespace Fsr411 {

namespace {

// Needs b above zero and a + b - 1 within 32 bits; CeilDiv(1080, 16) is 1095 / 16 = 68.
constexpr uint32_t CeilDiv(uint32_t a, uint32_t b) {
    return (a + b - 1) / b;
}
constexpr uint32_t AlignUp(uint32_t a, uint32_t b) {
    return CeilDiv(a, b) * b;
}

} // namespace

// Tile entry 0 is zero and must never be a divisor: pass index 1, which would select it, is
// kPrePass and returns earlier in PassGroups.
const Rules kInt8{"INT8",
                  "",
                  {{0, 0}, {64, 1}, {64, 1}, {64, 1}, {64, 1}, {64, 1}, {64, 1}, {64, 1}, {64, 1},
                   {64, 1}, {64, 1}, {64, 1}, {64, 1}},
                  {16, 16},
                  {32, 32},
                  4};
// A macro because an array member cannot be initialised from another array; both FP8 variants
// share these tiles.
#define FSR411_FP8_TILES                                                                        \
    {{0, 0}, {16, 8}, {16, 8}, {32, 1}, {16, 4}, {16, 4}, {32, 1}, {16, 2}, {16, 2}, {16, 1},   \
     {16, 4}, {16, 1}, {16, 8}}
const Rules kFp8{"FP8", "fp8/", FSR411_FP8_TILES, {64, 2}, {64, 2}, 32};
const Rules kFp8Emulated{"FP8 (emulated)", "fp8emu/", FSR411_FP8_TILES, {64, 2}, {64, 2}, 32};
#undef FSR411_FP8_TILES

// PassGroups derives N from the position, so reordering or inserting a name breaks its formula and
// the fixed pass indices.
const std::array<const char*, kPassCount> kPasses{
    "spd",         "prepass",     "pass0_post",  "pass1",       "pass1_post", "pass2",
    "pass2_post",  "pass3",       "pass3_post",  "pass4",       "pass4_post", "pass5",
    "pass5_post",  "pass6",       "pass6_post",  "pass7",       "pass7_post", "pass8",
    "pass8_post",  "pass9",       "pass9_post",  "pass10",      "pass10_post", "pass11",
    "pass11_post", "pass12",      "pass12_post", "postpass",    "rcas"};

// Entries are shift counts, not divisors: level 3 means one eighth.
const uint32_t kRunLevel[13] = {0, 1, 1, 2, 2, 2, 3, 3, 3, 3, 2, 2, 1};
// Differs from kRunLevel only at 0, 9 and 11; pass 9 runs at level 3 while its post pass works at
// level 2.
const uint32_t kPostLevel[13] = {1, 1, 1, 2, 2, 2, 3, 3, 3, 2, 2, 1, 1};

const Rules& ChooseVariant(std::string_view variant, const Features& features,
                           const std::function<bool(const Rules&)>& probe) {
    // The one choice that skips the probe. An "fp8emu" request that cannot be met falls through to
    // native FP8 and then INT8, and any other text, even an empty one, takes that same path. INT8
    // is returned unprobed, so its files may still be absent.
    if (variant == "int8") {
        return kInt8;
    }
    if (variant == "fp8emu" && features.fp16_matrices && probe(kFp8Emulated)) {
        return kFp8Emulated;
    }
    if (features.fp8_matrices && probe(kFp8)) {
        return kFp8;
    }
    return kInt8;
}

std::string SizeError(uint32_t ow, uint32_t oh, uint32_t rw, uint32_t rh) {
    // Render size may equal the output but not exceed it in either direction.
    if (ow == 0 || oh == 0 || rw == 0 || rh == 0 || rw > ow || rh > oh || oh > 2160 || ow > 3840) {
        return "unsupported size " + std::to_string(rw) + "x" + std::to_string(rh) + " -> " +
               std::to_string(ow) + "x" + std::to_string(oh);
    }
    return {};
}

std::string WantedSet(uint32_t ow, uint32_t oh, bool ultra_performance) {
    // Either dimension can force the large set: 2560x1080 gives "t2160".
    return std::string(oh > 1080 || ow > 1920 ? "t2160" : "t1080") +
           (ultra_performance ? "_m1" : "_m0");
}

bool IsLargeSet(std::string_view set) {
    return set.starts_with("t2160");
}

uint32_t ScratchSize(std::string_view set) {
    return IsLargeSet(set) ? 83232256u : 20880256u;
}

uint32_t SpdMips(uint32_t rw, uint32_t rh) {
    const uint32_t largest = std::max(rw, rh);
    // For zero, bit_width - 1 is -1, which would convert to a huge unsigned value and clamp to 12.
    if (largest < 2) {
        return 0;
    }
    // Floor of log2: 1920 has bit width 11, so 10 mips.
    return std::min<uint32_t>(std::bit_width(largest) - 1, 12);
}

float RcasA(float sharpness) {
    // Sharpness 0, 0.5 and 1 give 2, 1 and 0 stops, hence 0.25, 0.5 and 1. NaN fails both range
    // tests and carries through.
    float stops = 2.0f - 2.0f * sharpness;
    if (sharpness < 0.0f) {
        stops = 2.0f;
    } else if (sharpness > 1.0f) {
        stops = 0.0f;
    }
    return std::exp2(-stops);
}

uint16_t HalfBits(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
    const uint32_t magnitude = bits & 0x7fffffff;
    if (magnitude > 0x7f800000) {
        return sign | 0x7e00; // NaN stays NaN
    }
    if (magnitude < 0x38800000) { // below 2^-14
        return sign;
    }
    // Rebias from 127 to 15. The test above leaves at least 1 here, so the subtraction cannot
    // wrap; 0.25 gives 125 - 127 + 15 = 13, hence 0x3400.
    const uint32_t exponent = (magnitude >> 23) - 127 + 15;
    if (exponent >= 31) {
        return sign | 0x7c00;
    }
    uint32_t half = (exponent << 10) | ((magnitude & 0x7fffff) >> 13);
    // The 13 dropped bits; 0x1000 is exactly halfway and rounds up only from an odd value. So
    // 65520 goes from 0x7bff to 0x7c00, infinity.
    const uint32_t rest = magnitude & 0x1fff;
    if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) {
        ++half; // a carry into the exponent is the correct next value
    }
    return sign | static_cast<uint16_t>(std::min<uint32_t>(half, 0x7c00));
}

Groups PassGroups(const Rules& rules, size_t pass, const DispatchSizes& s, uint32_t local_x) {
    // Multiples of 8 keep the shifts by up to 3 exact: 1366 becomes 1368.
    const uint32_t aw = AlignUp(s.ow, 8);
    const uint32_t ah = AlignUp(s.oh, 8);
    switch (pass) {
    case kSpdPass:
        return {CeilDiv(s.rw, 64), CeilDiv(s.rh, 64)};
    case kRcasPass:
        return {CeilDiv(s.ow, 16), CeilDiv(s.oh, 16)};
    case kPrePass:
        return {CeilDiv(aw, rules.prepass[0]), CeilDiv(ah, rules.prepass[1])};
    case kPostPass:
        return {CeilDiv(aw, rules.postpass[0]), CeilDiv(ah, rules.postpass[1])};
    default:
        break;
    }
    // "pass0_post" is 2, then "passN" at 2N + 1 and "passN_post" at 2N + 2.
    const uint32_t n = static_cast<uint32_t>((pass - 1) / 2);
    // Index 13 is "pass6": at 1920x1080 level 3 gives 240x135, so INT8's 64x1 tile needs 4x135
    // groups.
    if (pass % 2 == 1) {
        const uint32_t level = kRunLevel[n];
        return {CeilDiv(aw >> level, rules.tile[n][0]), CeilDiv(ah >> level, rules.tile[n][1])};
    }
    const uint32_t level = kPostLevel[n];
    const uint32_t w = aw >> level;
    const uint32_t h = ah >> level;
    const uint32_t a = rules.post_align;
    const uint32_t max_w = (s.large_set ? 3840u : 1920u) >> level;
    // Needs w <= max_w or it wraps, so large_set must match the output width. INT8 "pass0_post" at
    // 1920x1080 has w 960, h 540, u 1, p 1 and r 962, so 2 * 962 + 2 * 540 = 3004 invocations, 47
    // groups at local_x 64.
    const uint32_t u = AlignUp(max_w, a) + 1 - w;
    const uint32_t p = std::min(u, a + 1);
    const uint32_t r = w + p + 1;
    return {CeilDiv(2 * r + (p + 1) * h, local_x), 1};
}

TensorSizes MakeTensorSizes(uint32_t ow, uint32_t oh) {
    const uint32_t aw = AlignUp(ow, 8);
    const uint32_t ah = AlignUp(oh, 8);
    // Divisor of each entry's size.
    constexpr uint32_t kShift[17] = {1, 0, 1, 1, 2, 2, 2, 3, 3, 3, 2, 2, 1, 1, 0, 0, 0};
    TensorSizes sizes{};
    for (size_t i = 0; i < 17; ++i) {
        // Four words per entry fill 68 of the 128. For 1920x1080, entry 0 is 960x540 and entry 7
        // is 240x135.
        sizes[i * 4] = aw >> kShift[i];
        sizes[i * 4 + 1] = ah >> kShift[i];
    }
    return sizes;
}

MlsrBlock MakeMlsr(const BlockInput& in) {
    const float ow = static_cast<float>(in.ow);
    const float oh = static_cast<float>(in.oh);
    const float rw = static_cast<float>(in.rw);
    const float rh = static_cast<float>(in.rh);
    MlsrBlock b{};
    b.inv_size[0] = 1.0f / ow;
    b.inv_size[1] = 1.0f / oh;
    // Output over render size, so at least 1 for accepted sizes: 3840 / 2560 = 1.5.
    b.scale[0] = ow / rw;
    b.scale[1] = oh / rh;
    b.inv_scale[0] = 1.0f / b.scale[0];
    b.inv_scale[1] = 1.0f / b.scale[1];
    b.jitter[0] = in.jitter[0];
    b.jitter[1] = in.jitter[1];
    b.mv_scale[0] = in.motion_scale[0] / rw;
    b.mv_scale[1] = in.motion_scale[1] / rh;
    // Both fields take the output size; the actual render size goes into width_lr and height_lr.
    b.tex_size[0] = b.max_render_size[0] = ow;
    b.tex_size[1] = b.max_render_size[1] = oh;
    b.width = in.ow;
    b.height = in.oh;
    b.reset = in.reset ? 1 : 0;
    b.width_lr = in.rw;
    b.height_lr = in.rh;
    b.pre_exposure = in.pre;
    b.previous_pre_exposure = in.previous_pre;
    b.rcas_enabled = in.sharpen ? 1 : 0;
    // The raw sharpness, whereas MakeRcas converts it through RcasA.
    b.rcas_sharpness = in.sharpness;
    return b;
}

SpdBlock MakeSpd(const BlockInput& in) {
    SpdBlock b{};
    b.mips = SpdMips(in.rw, in.rh);
    // Must equal x * y of PassGroups for kSpdPass: 1280x720 gives 20 * 12 = 240.
    b.work_groups = CeilDiv(in.rw, 64) * CeilDiv(in.rh, 64);
    b.inv_input_size[0] = 1.0f / static_cast<float>(in.rw);
    b.inv_input_size[1] = 1.0f / static_cast<float>(in.rh);
    b.pre_exposure = in.pre;
    return b;
}

RcasBlock MakeRcas(const BlockInput& in) {
    const float a = RcasA(in.sharpness);
    // Widened to 32 bits so the shift below stays unsigned. Sharpness 0 gives 0x3e800000 and then
    // 0x34003400, the half value in both halves.
    const uint32_t h = HalfBits(a);
    RcasBlock b{};
    b.config[0] = std::bit_cast<uint32_t>(a);
    b.config[1] = h | (h << 16);
    b.pre_exposure = in.pre;
    return b;
}

} // namespace Fsr411
