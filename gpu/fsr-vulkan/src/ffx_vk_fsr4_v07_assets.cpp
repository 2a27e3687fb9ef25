/*
 * Builds the file names of one model from a preset and an output size: both go into the pass
 * shader names, the two weight files depend on the preset alone, and the RCAS and auto exposure
 * shaders on neither.
 */
#include "ffx_vk_fsr4_v07_assets.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

template <typename... Args>
bool Format(char (&field)[kFfxFsr4AssetNameSize], const char* format, Args... args) {
    // snprintf returns the length the whole text needs, so a result of 96 or more means the name
    // was cut and counts as a failure.
    const int length = std::snprintf(field, sizeof(field), format, args...);
    return length >= 0 && length < static_cast<int>(sizeof(field));
}

} // namespace

const char* ffxFsr4ModelPresetName(uint32_t preset) {
    static const char* const kNames[] = {"native",      "quality",   "balanced",
                                         "performance", "ultraperf", "drs"};
    return preset < std::size(kNames) ? kNames[preset] : "unknown";
}

bool ffxFsr4V07BuildAssetSet(uint32_t preset, uint32_t w, uint32_t h, FfxFsr4V07AssetSet* out) {
    if (preset > FFX_FSR4_MODEL_PRESET_DRS || !out || w < 1 || w > 7680 || h < 1 || h > 4320) {
        return false;
    }
    std::memset(out, 0, sizeof(*out));
    out->preset = static_cast<FfxFsr4ModelPreset>(preset);
    const char* p = ffxFsr4ModelPresetName(preset);
    // Both sides must fit a tier: 2560 x 1080 is too wide for "1080" and takes "2160".
    const char* t = w <= 1920 && h <= 1080 ? "1080" : w <= 3840 && h <= 2160 ? "2160" : "4320";
    std::strcpy(out->tier, t);
    bool ok = Format(out->pre, "fsr4_model_v07_i8_%s_%s_pre.spv", p, t) &&
              Format(out->post, "fsr4_model_v07_i8_%s_%s_post.spv", p, t) &&
              Format(out->initializer, "fsr4_model_v07_i8_%s_initializers.bin", p) &&
              Format(out->prePassWeights, "fsr4_model_v07_i8_%s_pre_weights.bin", p) &&
              Format(out->rcas, "rcas.spv") && Format(out->spdAutoExposure, "spd_auto_exposure.spv");
    // Pass numbers start at 1 and the array at 0, so pass 12 lands in model[11].
    for (unsigned k = 1; ok && k <= 12; ++k) {
        ok = Format(out->model[k - 1], "fsr4_model_v07_i8_%s_%s_pass%u.spv", p, t, k);
    }
    return ok;
}
