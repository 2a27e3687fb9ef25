#pragma once

// The FSR 4 v07 provider: the INT8 model's upscale in the shape of the
// FidelityFX upscale API (create, dispatch, destroy), with every GPU action
// going through a backend's callback table. Not thread-safe; the backend
// table for a creation is one process-wide pointer set around it.

#include <cstdint>

#include "ffx_vk_fsr4_v07_types.h"

constexpr uint64_t kFsr4CreateContextDescUpscale = 0x10000;
constexpr uint64_t kFsr4DispatchDescUpscale = 0x10001;

// Return codes of the context functions.
constexpr int32_t kFsr4Ok = 0;
constexpr int32_t kFsr4Error = 1;
constexpr int32_t kFsr4ErrorParameter = 6;

struct ffxApiHeader {
    uint64_t type;
    ffxApiHeader* pNext;
};

struct FfxApiDimensions2D {
    uint32_t width, height;
};

struct FfxApiFloatCoords2D {
    float x, y;
};

struct ffxCreateContextDescUpscale {
    ffxApiHeader header;
    uint32_t flags;
    FfxApiDimensions2D maxRenderSize;
    FfxApiDimensions2D maxUpscaleSize;
};

struct ffxDispatchDescUpscale {
    ffxApiHeader header;
    void* commandList;
    FfxApiResource color, depth, motionVectors, exposure, reactive, transparencyAndComposition,
        output;
    FfxApiFloatCoords2D jitterOffset;
    FfxApiFloatCoords2D motionVectorScale;
    FfxApiDimensions2D renderSize;
    FfxApiDimensions2D upscaleSize;
    bool enableSharpening;
    bool enableAutoExposure;
    float sharpness;
    float frameTimeDelta;
    float preExposure;
    bool reset;
    float cameraNear, cameraFar, cameraFovAngleVertical, viewSpaceToMetersFactor;
    uint32_t flags;
};

struct Fsr4Context;
using Fsr4ContextHandle = Fsr4Context*;

void ffxFsr4V07SetBackendInterface(FfxInterface* backend);
int32_t ffxFsr4V07CreateContext(Fsr4ContextHandle* out, const ffxApiHeader* desc,
                                const void* allocationCallbacks);
int32_t ffxFsr4V07Dispatch(Fsr4ContextHandle* ctx, const ffxApiHeader* desc);
int32_t ffxFsr4V07DestroyContext(Fsr4ContextHandle* ctx);

// The provider reads the model initializer and the pre-pass weights from the
// backend context (ffxFsr4VkGetModelInitializer, ffxFsr4VkGetPrePassWeights).
// Tests that drive it with a fake table serve them instead; null restores them.
using FfxFsr4BlobQuery = const void* (*)(FfxInterface*, size_t* bytes);
void ffxFsr4V07SetBlobQueriesForTest(FfxFsr4BlobQuery initializer, FfxFsr4BlobQuery prePassWeights);
