#pragma once

// The FSR 4 v07 Vulkan backend: runs the v07 provider's jobs on Vulkan. It is
// made from the 16 pass shaders and the two weight blobs, lives in a block of
// memory the caller supplies, and fills the callback table through which the
// provider creates resources, stages constants and schedules jobs; executing
// records the queued jobs into the caller's command buffer. It keeps three
// frames of constants and descriptor sets and never waits for the GPU: the
// caller retires only frames whose work has finished.
//
// Single-threaded: everything is called from the thread that records.

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan.h>

#include "ffx_vk_fsr4_v07_types.h"

constexpr uint32_t kFsr4ShaderSlots = 16; // 0 pre, 1-12 model, 13 post, 14 RCAS, 15 SPD

struct FfxFsr4VkShaderBlob {
    const uint32_t* spirv;
    size_t sizeBytes;
    const char* entryPoint; // null: "main"
};

struct FfxFsr4VkCreateInfo {
    VkDevice device;
    VkPhysicalDevice physicalDevice;
    const VkAllocationCallbacks* allocator;
    FfxFsr4VkShaderBlob shaders[kFsr4ShaderSlots];
    const void* modelInitializer;
    size_t modelInitializerSize;
    const void* prePassWeights;
    size_t prePassWeightsSize;
    void* scratchBuffer;
    size_t scratchBufferSize;
};

// The state the caller guarantees for an image at execution, and the state
// the backend leaves it in.
struct FfxFsr4VkExternalImageState {
    uint32_t structSize; // 48
    VkImage image;
    VkImageView view;
    VkImageLayout layout;
    VkPipelineStageFlags stageMask;
    VkAccessFlags accessMask;
    VkImageLayout restoreLayout;
    VkPipelineStageFlags restoreStageMask;
    VkAccessFlags restoreAccessMask;
};
static_assert(sizeof(FfxFsr4VkExternalImageState) == 48);

struct FfxFsr4VkContext;

size_t ffxFsr4VkGetScratchMemorySize();
VkResult ffxFsr4VkCreateContext(const FfxFsr4VkCreateInfo* ci, FfxInterface* out);
void ffxFsr4VkDestroyContext(FfxFsr4VkContext* context);
VkResult ffxFsr4VkBeginFrame(FfxInterface* table, uint64_t frameId);
VkResult ffxFsr4VkRetireFrame(FfxInterface* table, uint64_t completedFrameId);
VkResult ffxFsr4VkSetExternalImageState(FfxInterface* table,
                                        const FfxFsr4VkExternalImageState* state);
const void* ffxFsr4VkGetModelInitializer(FfxInterface* table, size_t* bytes);
const void* ffxFsr4VkGetPrePassWeights(FfxInterface* table, size_t* bytes);
// -1000012000 when the shader breaks the binding contract of its pass.
VkResult ffxFsr4VkValidateShaderLayout(const FfxFsr4VkShaderBlob* blob, uint32_t pass);

// The device and format answers of context creation. Tests install their
// own to reach the later steps on a device that lacks the features; null
// restores the device's own answers.
struct FfxFsr4VkDeviceProbes {
    bool derivativesExtension;
    bool shaderFloat16, shaderInt8, shaderIntegerDotProduct, computeDerivativeGroupLinear;
    bool shaderInt16, shaderStorageImageExtendedFormats, shaderStorageImageWriteWithoutFormat;
    bool formatsFilterable; // the three formats sample with linear filtering
};
void ffxFsr4VkSetDeviceProbesForTest(const FfxFsr4VkDeviceProbes* probes);
