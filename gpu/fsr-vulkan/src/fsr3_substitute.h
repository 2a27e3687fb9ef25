#pragma once

// Our own temporal upscaler behind the SDK interface: the backend (device
// entries and the effect's pipelines, kept in the scratch memory the layer
// hands over) and the per-context state (the history pair and the views of
// recent dispatches). Written from the published technique: jitter-aware
// reconstruction, depth and motion history rejection, reactive mask, RCAS.

#include <array>
#include <cstdint>
#include <vector>

#include "fsr3_sdk.h"

namespace Fsr3Sdk::SubstituteImpl {

// The device entries the upscaler records and creates with, taken through the
// device context's getDeviceProcAddr.
struct DeviceEntries {
#define FSR3_SUBSTITUTE_DEVICE_ENTRIES(X)                                                      \
    X(vkCreateImage)                                                                           \
    X(vkDestroyImage)                                                                          \
    X(vkGetImageMemoryRequirements)                                                            \
    X(vkAllocateMemory)                                                                        \
    X(vkFreeMemory)                                                                            \
    X(vkBindImageMemory)                                                                       \
    X(vkCreateImageView)                                                                       \
    X(vkDestroyImageView)                                                                      \
    X(vkCreateSampler)                                                                         \
    X(vkDestroySampler)                                                                        \
    X(vkCreateDescriptorSetLayout)                                                             \
    X(vkDestroyDescriptorSetLayout)                                                            \
    X(vkCreatePipelineLayout)                                                                  \
    X(vkDestroyPipelineLayout)                                                                 \
    X(vkCreateShaderModule)                                                                    \
    X(vkDestroyShaderModule)                                                                   \
    X(vkCreateComputePipelines)                                                                \
    X(vkDestroyPipeline)                                                                       \
    X(vkCmdPipelineBarrier)                                                                    \
    X(vkCmdClearColorImage)                                                                    \
    X(vkCmdBindPipeline)                                                                       \
    X(vkCmdPushConstants)                                                                      \
    X(vkCmdPushDescriptorSetKHR)                                                               \
    X(vkCmdDispatch)
#define FSR3_SUBSTITUTE_DECLARE(name) PFN_##name name;
    FSR3_SUBSTITUTE_DEVICE_ENTRIES(FSR3_SUBSTITUTE_DECLARE)
#undef FSR3_SUBSTITUTE_DECLARE
};

// The accumulation comes in four variants from ACCUMULATE on, the offset
// made of ACCUMULATE_DOWNSCALE (render pixels smaller than output pixels: each
// neighbourhood read on its own) and ACCUMULATE_MASKED (a reactive or
// transparency mask given: read only then).
enum Pass : std::uint32_t { DILATE, ACCUMULATE, SHARPEN = ACCUMULATE + 4, PASS_COUNT };
constexpr std::uint32_t ACCUMULATE_DOWNSCALE = 1;
constexpr std::uint32_t ACCUMULATE_MASKED = 2;

// The push constants of every pass (fsr3_common.glsl).
struct Constants {
    std::int32_t renderSize[2];
    std::int32_t outputSize[2];
    std::int32_t historySize[2];
    float jitter[2];
    float motionScale[2];
    float preExposure;
    float rcasConstant;
    std::uint32_t flags;
};

enum ConstantFlags : std::uint32_t {
    FLAG_RESET = 1,
    FLAG_HDR = 2,
    FLAG_DEPTH_INVERTED = 4,
    FLAG_REACTIVE = 8,
    FLAG_TRANSPARENCY = 16,
    FLAG_WRITE_OUTPUT = 32,
};

// Lives in the layer's scratch memory, which is freed without running
// destructors: plain handles only.
struct Backend {
    DeviceContextVk* device;
    DeviceEntries vk;
    bool effectCreated;
    VkSampler linearSampler;
    std::array<VkDescriptorSetLayout, PASS_COUNT> setLayouts;
    std::array<VkPipelineLayout, PASS_COUNT> pipelineLayouts;
    std::array<VkPipeline, PASS_COUNT> pipelines;
    std::uint64_t effectMemoryBytes;
};

struct OwnImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkDeviceSize bytes = 0;
};

// Views of the images one dispatch was given, kept until that dispatch is
// old enough to have finished (the same frames-in-flight bound the SDK's
// backend assumes).
constexpr std::size_t kViewGenerations = 4;

struct ContextState {
    Backend* backend = nullptr;
    std::array<OwnImage, 2> history;
    std::uint32_t historyNext = 0;
    bool historyReady = false;
    std::array<std::vector<VkImageView>, kViewGenerations> views;
    std::uint64_t dispatchCount = 0;
};

Backend* BackendOf(const Interface& backend);

// Creates a 2D image with device-local memory, counted in the effect's usage.
ErrorCode CreateOwnImage(Backend& backend, VkFormat format, Dimensions2D size,
                         VkImageUsageFlags usage, OwnImage& out);
void DestroyOwnImage(Backend& backend, OwnImage& image);

VkFormat VulkanFormat(SurfaceFormat format);

ErrorCode RecordDispatch(Fsr3UpscalerContext& context, ContextState& state,
                         const Fsr3UpscalerDispatchDescription& description);

} // namespace Fsr3Sdk::SubstituteImpl
