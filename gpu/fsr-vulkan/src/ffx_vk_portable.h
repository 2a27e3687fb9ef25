#pragma once

// The portable FSR 3.1 layer: plain records, result codes and entry points
// that the temporal upscaler calls instead of the FidelityFX SDK. Every record
// starts with `structSize`, which the caller sets to the size declared here; a
// smaller value is refused, a larger one accepted (a newer caller).
//
// The layer takes its Vulkan entries from the loader and depends on nothing
// else of the program.

#include <cstdint>

#include <vulkan/vulkan_core.h>

extern "C" {

struct FfxVkPortableExtent2D {
    std::uint32_t width;
    std::uint32_t height;
};

struct FfxVkPortableFloat2 {
    float x;
    float y;
};

// The device the context works on and the features the caller enabled on it.
struct FfxVkPortableDeviceInfo {
    std::uint32_t structSize;
    VkInstance instance;
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    PFN_vkGetDeviceProcAddr getDeviceProcAddr;
    const VkAllocationCallbacks* allocationCallbacks;
    VkQueue queue;
    std::uint32_t queueFamilyIndex;
    VkBool32 deviceCoherentMemoryEnabled;
    VkBool32 shaderFloat16Enabled;
    VkBool32 subgroupSizeControlEnabled;
    VkBool32 computeFullSubgroupsEnabled;
    VkBool32 synchronization2Enabled;
    VkBool32 bufferMarkerEnabled;
    VkBool32 debugUtilsEnabled;
    VkBool32 shaderStorageBufferArrayNonUniformIndexingEnabled;
    VkBool32 accelerationStructureEnabled;
    VkBool32 shaderStorageImageWriteWithoutFormatEnabled;
};

enum FfxVkPortableContextFlagBits : std::uint32_t {
    FFX_VK_PORTABLE_CONTEXT_HDR_COLOR_INPUT = 1,
    FFX_VK_PORTABLE_CONTEXT_DISPLAY_RESOLUTION_MOTION_VECTORS = 2,
    FFX_VK_PORTABLE_CONTEXT_JITTERED_MOTION_VECTORS = 4,
    FFX_VK_PORTABLE_CONTEXT_DEPTH_INVERTED = 8,
    FFX_VK_PORTABLE_CONTEXT_DEPTH_INFINITE = 16,
    FFX_VK_PORTABLE_CONTEXT_AUTO_EXPOSURE = 32,
    FFX_VK_PORTABLE_CONTEXT_DYNAMIC_RESOLUTION = 64,
    FFX_VK_PORTABLE_CONTEXT_DEBUG_CHECKING = 128,
};

struct FfxVkPortableUpscaleCreateInfo {
    std::uint32_t structSize;
    std::uint32_t flags; // FfxVkPortableContextFlagBits
    FfxVkPortableExtent2D maxRenderSize;
    FfxVkPortableExtent2D maxOutputSize;
};

// The state an image is in when the recorded work starts.
enum FfxVkPortableResourceState : std::uint32_t {
    FFX_VK_PORTABLE_RESOURCE_STATE_UNDEFINED = 0,
    FFX_VK_PORTABLE_RESOURCE_STATE_GENERIC_READ = 1,
    FFX_VK_PORTABLE_RESOURCE_STATE_COMPUTE_READ = 2,
    FFX_VK_PORTABLE_RESOURCE_STATE_UNORDERED_ACCESS = 3,
    FFX_VK_PORTABLE_RESOURCE_STATE_TRANSFER_SOURCE = 4,
    FFX_VK_PORTABLE_RESOURCE_STATE_TRANSFER_DESTINATION = 5,
    FFX_VK_PORTABLE_RESOURCE_STATE_COLOR_ATTACHMENT = 6,
    FFX_VK_PORTABLE_RESOURCE_STATE_DEPTH_ATTACHMENT = 7,
    FFX_VK_PORTABLE_RESOURCE_STATE_PRESENT = 8,
};

// An image handed to a dispatch; `image` none means "not given".
struct FfxVkPortableImage {
    std::uint32_t structSize;
    VkImage image;
    VkFormat format;
    FfxVkPortableExtent2D extent;
    std::uint32_t mipCount;
    std::uint32_t arrayLayers;
    VkImageUsageFlags usage;
    VkImageAspectFlags aspect;
    std::uint32_t state; // FfxVkPortableResourceState
};

struct FfxVkPortableUpscaleDispatchInfo {
    std::uint32_t structSize;
    VkCommandBuffer commandBuffer;
    FfxVkPortableImage color;
    FfxVkPortableImage depth;
    FfxVkPortableImage motionVectors;
    FfxVkPortableImage exposure;
    FfxVkPortableImage reactiveMask;
    FfxVkPortableImage transparencyAndCompositionMask;
    FfxVkPortableImage output;
    FfxVkPortableFloat2 jitterOffset;
    FfxVkPortableFloat2 motionVectorScale;
    FfxVkPortableExtent2D renderSize;
    FfxVkPortableExtent2D outputSize;
    float frameTimeMilliseconds;
    float preExposure;
    float cameraNear;
    float cameraFar;
    float cameraVerticalFovRadians;
    float viewSpaceToMeters;
    float sharpness;
    VkBool32 enableSharpening;
    VkBool32 reset;
    std::uint64_t frameId; // the caller's count; the dispatch does not read it
};

struct FfxVkPortableMemoryUsage {
    std::uint32_t structSize;
    std::uint64_t totalUsageInBytes;
    std::uint64_t aliasableUsageInBytes;
};

struct FfxVkPortableDeviceCapabilities {
    std::uint32_t structSize;
    std::uint32_t apiVersion;
    std::uint32_t driverVersion;
    std::uint32_t vendorId;
    std::uint32_t deviceId;
    std::uint32_t subgroupSize;
    std::uint32_t minSubgroupSize;
    std::uint32_t maxSubgroupSize;
    VkBool32 hasComputeQueue;
    VkBool32 subgroupOperations;
    VkBool32 subgroupSizeControl;
    VkBool32 computeFullSubgroups;
    VkBool32 shaderFloat16;
    VkBool32 shaderInt8;
    VkBool32 storageBuffer8BitAccess;
    VkBool32 uniformAndStorageBuffer8BitAccess;
    VkBool32 shaderIntegerDotProduct;
    VkBool32 acceleratedSignedInt8DotProduct;
    VkBool32 timelineSemaphore;
    VkBool32 synchronization2;
    VkBool32 requiredFsr3StorageFormats;
    VkBool32 fsr3ComputePrerequisites;
    VkBool32 fsr3FrameGenerationPrerequisites;
    VkBool32 fsr4Int8Prerequisites;
};

enum FfxVkPortableResult : std::int32_t {
    FFX_VK_PORTABLE_OK = 0,
    FFX_VK_PORTABLE_ERROR_INVALID_POINTER = -1,
    FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE = -2,
    FFX_VK_PORTABLE_ERROR_VULKAN = -3,
    FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT = -4,
    FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY = -5,
    FFX_VK_PORTABLE_ERROR_UNSUPPORTED = -6,
    FFX_VK_PORTABLE_ERROR_BACKEND = -7,
};

enum FfxVkPortableValidationIssueBits : std::uint64_t {
    FFX_VK_PORTABLE_VALIDATION_NONE = 0,
    FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE = 1,
    FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE = 2,
    FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT = 4,
    FFX_VK_PORTABLE_VALIDATION_RENDER_SIZE_EXCEEDS_MAXIMUM = 8,
    FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM = 16,
    FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL = 32,
    FFX_VK_PORTABLE_VALIDATION_RESOURCE_FORMAT_UNDEFINED = 64,
    FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE = 128,
    FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE = 256,
    FFX_VK_PORTABLE_VALIDATION_FRAME_TIME = 512,
    FFX_VK_PORTABLE_VALIDATION_PRE_EXPOSURE = 1024,
    FFX_VK_PORTABLE_VALIDATION_SHARPNESS = 2048,
    FFX_VK_PORTABLE_VALIDATION_CAMERA = 4096,
    FFX_VK_PORTABLE_VALIDATION_INTERPOLATION_RECT = 8192,
    FFX_VK_PORTABLE_VALIDATION_LUMINANCE_RANGE = 16384,
};

// The layer's context, opaque to callers.
struct FfxVkPortableUpscaleContext;

// Creates a context for the given maximum sizes. `*outContext` is none
// first, and the new context on success.
FfxVkPortableResult ffxVkPortableUpscaleContextCreate(const FfxVkPortableDeviceInfo* deviceInfo,
                                                      const FfxVkPortableUpscaleCreateInfo* createInfo,
                                                      FfxVkPortableUpscaleContext** outContext);
// Records one upscale into `dispatchInfo->commandBuffer`; submits nothing.
FfxVkPortableResult ffxVkPortableUpscaleContextRecordDispatch(
    FfxVkPortableUpscaleContext* context, const FfxVkPortableUpscaleDispatchInfo* dispatchInfo);
FfxVkPortableResult ffxVkPortableUpscaleContextGetMemoryUsage(FfxVkPortableUpscaleContext* context,
                                                              FfxVkPortableMemoryUsage* usage);
// The GPU must no longer use the context's images.
FfxVkPortableResult ffxVkPortableUpscaleContextDestroy(FfxVkPortableUpscaleContext* context);
FfxVkPortableResult ffxVkPortableQueryDeviceCapabilities(
    VkPhysicalDevice physicalDevice, FfxVkPortableDeviceCapabilities* capabilities);

// Issue bits (FfxVkPortableValidationIssueBits), 0 when valid.
std::uint64_t ffxVkPortableValidateUpscaleCreateInfo(const FfxVkPortableUpscaleCreateInfo* createInfo);
std::uint64_t ffxVkPortableValidateUpscaleDispatchInfo(
    const FfxVkPortableUpscaleCreateInfo* createInfo,
    const FfxVkPortableUpscaleDispatchInfo* dispatchInfo);
// The text of one issue bit; "unknown" for any other value.
const char* ffxVkPortableValidationIssueName(std::uint64_t issue);

} // extern "C"

static_assert(sizeof(FfxVkPortableDeviceInfo) == 104);
static_assert(sizeof(FfxVkPortableUpscaleCreateInfo) == 24);
static_assert(sizeof(FfxVkPortableImage) == 48);
static_assert(sizeof(FfxVkPortableUpscaleDispatchInfo) == 432);
static_assert(sizeof(FfxVkPortableMemoryUsage) == 24);
