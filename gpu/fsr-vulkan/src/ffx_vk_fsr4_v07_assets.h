#pragma once

// The FSR 4 v07 model's presets and the file names of one model (pre pass,
// twelve model passes, post pass, weights, RCAS and auto exposure).

#include <cstdint>

enum FfxFsr4ModelPreset : uint32_t {
    FFX_FSR4_MODEL_PRESET_NATIVE_AA = 0,
    FFX_FSR4_MODEL_PRESET_QUALITY = 1,
    FFX_FSR4_MODEL_PRESET_BALANCED = 2,
    FFX_FSR4_MODEL_PRESET_PERFORMANCE = 3,
    FFX_FSR4_MODEL_PRESET_ULTRA_PERFORMANCE = 4,
    FFX_FSR4_MODEL_PRESET_DRS = 5,
};

constexpr uint32_t kFfxFsr4AssetNameSize = 96;

struct FfxFsr4V07AssetSet {
    FfxFsr4ModelPreset preset;
    char tier[5];
    char pre[kFfxFsr4AssetNameSize];
    char model[12][kFfxFsr4AssetNameSize];
    char post[kFfxFsr4AssetNameSize];
    char initializer[kFfxFsr4AssetNameSize];
    char prePassWeights[kFfxFsr4AssetNameSize];
    char rcas[kFfxFsr4AssetNameSize];
    char spdAutoExposure[kFfxFsr4AssetNameSize];
};

// "native", "quality", "balanced", "performance", "ultraperf", "drs"; "unknown" above.
const char* ffxFsr4ModelPresetName(uint32_t preset);

// False for a preset above 5, a null record, or an output outside 7680 x 4320.
bool ffxFsr4V07BuildAssetSet(uint32_t preset, uint32_t outputWidth, uint32_t outputHeight,
                             FfxFsr4V07AssetSet* out);
