#pragma once

// Dispatch sizes of the FSR 4 v07 passes for an output size, the auto-exposure
// (SPD) schedule for a render size, the model's scratch tiers, and the
// truncating half conversion of the RCAS constants.

#include <cstdint>

struct FfxFsr4DispatchSize {
    uint32_t x, y, z;
};

struct FfxFsr4Dot4Schedule {
    uint32_t alignedWidth;
    uint32_t alignedHeight;
    FfxFsr4DispatchSize pre;
    FfxFsr4DispatchSize model[12];
    FfxFsr4DispatchSize post;
    FfxFsr4DispatchSize rcas;
};

struct FfxFsr4SpdSchedule {
    FfxFsr4DispatchSize dispatch;
    uint32_t workgroupCount;
    uint32_t mipCount;
};

bool ffxFsr4BuildDot4Schedule(uint32_t outputWidth, uint32_t outputHeight,
                              FfxFsr4Dot4Schedule* out);
bool ffxFsr4BuildSpdSchedule(uint32_t renderWidth, uint32_t renderHeight,
                             FfxFsr4SpdSchedule* out);
// 0 outside 7680 x 4320; else the scratch bytes of the size's tier.
uint64_t ffxFsr4GetDot4ScratchSize(uint32_t maxOutputWidth, uint32_t maxOutputHeight);
// IEEE binary16 with the mantissa truncated (no rounding).
uint16_t float_to_half(float value);
