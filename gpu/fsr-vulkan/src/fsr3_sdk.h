#pragma once

// The upscaler SDK as the portable layer sees it: the entries it calls and the
// records it fills, declared with only the fields the layer reads or sets
// (plus one `internal` pointer where an implementation keeps its own state).
// Two implementations stand behind it: our own temporal upscaler
// (fsr3_substitute) and, in tests, a recording fake. The layer calls whichever
// table `Active()` returns.

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan_core.h>

namespace Fsr3Sdk {

enum ErrorCode : std::int32_t {
    FFX_OK = 0,
    FFX_ERROR_INVALID_POINTER,
    FFX_ERROR_INVALID_SIZE,
    FFX_ERROR_INVALID_ENUM,
    FFX_ERROR_INVALID_ARGUMENT,
    FFX_ERROR_OUT_OF_RANGE,
    FFX_ERROR_NULL_DEVICE,
    FFX_ERROR_OUT_OF_MEMORY,
    FFX_ERROR_INSUFFICIENT_MEMORY,
    FFX_ERROR_INCOMPLETE_INTERFACE,
    FFX_ERROR_BACKEND_API_ERROR,
};

// Surface formats, one per Vulkan format the backend converts, so that the
// backend can turn each back into the exact Vulkan format of its views.
#define FSR3_SDK_SURFACE_FORMATS(X)                                                            \
    X(R32G32B32A32_FLOAT, VK_FORMAT_R32G32B32A32_SFLOAT)                                       \
    X(R16G16B16A16_FLOAT, VK_FORMAT_R16G16B16A16_SFLOAT)                                       \
    X(R32G32_FLOAT, VK_FORMAT_R32G32_SFLOAT)                                                   \
    X(R32_UINT, VK_FORMAT_R32_UINT)                                                            \
    X(R32_FLOAT, VK_FORMAT_R32_SFLOAT)                                                         \
    X(R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM)                                                \
    X(R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_SRGB)                                                  \
    X(B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM)                                                \
    X(B8G8R8A8_SRGB, VK_FORMAT_B8G8R8A8_SRGB)                                                  \
    X(R11G11B10_FLOAT, VK_FORMAT_B10G11R11_UFLOAT_PACK32)                                      \
    X(R10G10B10A2_UNORM, VK_FORMAT_A2B10G10R10_UNORM_PACK32)                                   \
    X(R16G16_FLOAT, VK_FORMAT_R16G16_SFLOAT)                                                   \
    X(R16G16_SINT, VK_FORMAT_R16G16_SINT)                                                      \
    X(R16G16_UINT, VK_FORMAT_R16G16_UINT)                                                      \
    X(R16_FLOAT, VK_FORMAT_R16_SFLOAT)                                                         \
    X(R16_UNORM, VK_FORMAT_R16_UNORM)                                                          \
    X(R16_SNORM, VK_FORMAT_R16_SNORM)                                                          \
    X(R8_UNORM, VK_FORMAT_R8_UNORM)                                                            \
    X(R8G8_UNORM, VK_FORMAT_R8G8_UNORM)                                                        \
    X(D16_UNORM, VK_FORMAT_D16_UNORM)                                                          \
    X(X8_D24_UNORM, VK_FORMAT_X8_D24_UNORM_PACK32)                                             \
    X(D32_FLOAT, VK_FORMAT_D32_SFLOAT)                                                         \
    X(D16_UNORM_S8_UINT, VK_FORMAT_D16_UNORM_S8_UINT)                                          \
    X(D24_UNORM_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT)                                          \
    X(D32_FLOAT_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT)

enum class SurfaceFormat : std::uint32_t {
    UNKNOWN = 0,
#define FSR3_SDK_FORMAT_ENUM(name, vk) name,
    FSR3_SDK_SURFACE_FORMATS(FSR3_SDK_FORMAT_ENUM)
#undef FSR3_SDK_FORMAT_ENUM
};

enum ResourceUsage : std::uint32_t {
    FFX_RESOURCE_USAGE_READ_ONLY = 0,
    FFX_RESOURCE_USAGE_RENDERTARGET = 1 << 0,
    FFX_RESOURCE_USAGE_UAV = 1 << 1,
    FFX_RESOURCE_USAGE_DEPTHTARGET = 1 << 2,
    FFX_RESOURCE_USAGE_STENCILTARGET = 1 << 3,
    FFX_RESOURCE_USAGE_DCC_RENDERTARGET = 1 << 4,
};

enum ResourceFlags : std::uint32_t {
    FFX_RESOURCE_FLAGS_NONE = 0,
    // The contents are undefined: nothing is to be kept from them.
    FFX_RESOURCE_FLAGS_UNDEFINED = 1 << 0,
};

enum class ResourceState : std::uint32_t {
    COMMON,
    GENERIC_READ,
    COMPUTE_READ,
    UNORDERED_ACCESS,
    COPY_SRC,
    COPY_DEST,
    RENDER_TARGET,
    DEPTH_ATTACHMENT,
    PRESENT,
};

enum class ResourceType : std::uint32_t { NONE, TEXTURE2D };

struct Dimensions2D {
    std::uint32_t width;
    std::uint32_t height;
};

struct FloatCoords2D {
    float x;
    float y;
};

struct ResourceDescription {
    ResourceType type;
    SurfaceFormat format;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t depth; // array layers of a 2D texture
    std::uint32_t mipCount;
    std::uint32_t flags; // ResourceFlags
    std::uint32_t usage; // ResourceUsage
};

// A resource the caller owns, as one dispatch hands it over.
struct Resource {
    void* resource; // VkImage
    ResourceDescription description;
    ResourceState state;
    const char* name;
};

// What the upscaler asks its backend to create for one of its resources.
struct CreateResourceDescription {
    ResourceDescription resourceDescription;
    ResourceState initialState;
    const char* name;
    std::uint32_t id;
};

// The Vulkan device the backend works on. Each context keeps its own.
struct DeviceContextVk {
    VkDevice vkDevice;
    VkPhysicalDevice vkPhysicalDevice;
    PFN_vkGetDeviceProcAddr vkDeviceProcAddr;
    bool deviceCoherentMemoryEnabled;
    bool shaderFloat16Enabled;
    bool subgroupSizeControlEnabled;
    bool computeFullSubgroupsEnabled;
    bool synchronization2Enabled;
    bool bufferMarkerEnabled;
    bool debugUtilsEnabled;
    bool shaderStorageBufferArrayNonUniformIndexingEnabled;
    bool accelerationStructureEnabled;
};

using Device = DeviceContextVk*;

struct EffectMemoryUsage {
    std::uint64_t totalUsageInBytes;
    std::uint64_t aliasableUsageInBytes;
};

struct Interface;
using CreateBackendContextFunc = ErrorCode (*)(Interface* backend, std::uint32_t* effectContextId);
using DestroyBackendContextFunc = ErrorCode (*)(Interface* backend, std::uint32_t effectContextId);
using GetEffectGpuMemoryUsageFunc = ErrorCode (*)(Interface* backend, std::uint32_t effectContextId,
                                                  EffectMemoryUsage* usage);

// The backend interface: entries plus the scratch memory it lives in.
struct Interface {
    CreateBackendContextFunc fpCreateBackendContext;
    DestroyBackendContextFunc fpDestroyBackendContext;
    GetEffectGpuMemoryUsageFunc fpGetEffectGpuMemoryUsage;
    Device device;
    void* scratchBuffer;
    std::size_t scratchBufferSize;
    std::size_t maxContexts;
};

enum class MessageType : std::uint32_t { ERROR, WARNING };
using MessageFunc = void (*)(MessageType type, const wchar_t* message);

// Context flags: bits 1 to 64 as the layer's, and debug checking.
enum ContextFlags : std::uint32_t {
    FFX_FSR3UPSCALER_ENABLE_HIGH_DYNAMIC_RANGE = 1 << 0,
    FFX_FSR3UPSCALER_ENABLE_DISPLAY_RESOLUTION_MOTION_VECTORS = 1 << 1,
    FFX_FSR3UPSCALER_ENABLE_MOTION_VECTORS_JITTER_CANCELLATION = 1 << 2,
    FFX_FSR3UPSCALER_ENABLE_DEPTH_INVERTED = 1 << 3,
    FFX_FSR3UPSCALER_ENABLE_DEPTH_INFINITE = 1 << 4,
    FFX_FSR3UPSCALER_ENABLE_AUTO_EXPOSURE = 1 << 5,
    FFX_FSR3UPSCALER_ENABLE_DYNAMIC_RESOLUTION = 1 << 6,
    FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING = 1 << 8,
};

struct Fsr3UpscalerContextDescription {
    std::uint32_t flags; // ContextFlags
    Dimensions2D maxRenderSize;
    Dimensions2D maxUpscaleSize;
    Interface backendInterface;
    MessageFunc fpMessage;
};

struct Fsr3UpscalerContext {
    Fsr3UpscalerContextDescription contextDescription;
    Device device;
    std::uint32_t effectContextId;
    void* internal;
};

struct Fsr3UpscalerDispatchDescription {
    VkCommandBuffer commandList;
    Resource color;
    Resource depth;
    Resource motionVectors;
    Resource exposure;
    Resource reactive;
    Resource transparencyAndComposition;
    Resource dilatedDepth;
    Resource dilatedMotionVectors;
    Resource reconstructedPrevNearestDepth;
    Resource output;
    FloatCoords2D jitterOffset;
    FloatCoords2D motionVectorScale;
    Dimensions2D renderSize;
    Dimensions2D upscaleSize;
    bool enableSharpening;
    float sharpness;
    float frameTimeDelta;
    float preExposure;
    bool reset;
    float cameraNear;
    float cameraFar;
    float cameraFovAngleVertical;
    float viewSpaceToMetersFactor;
    std::uint32_t flags;
};

struct Entries {
    std::size_t (*getScratchMemorySizeVK)(VkPhysicalDevice physicalDevice, std::size_t maxContexts);
    ErrorCode (*getInterfaceVK)(Interface* backend, Device device, void* scratch,
                                std::size_t scratchSize, std::size_t maxContexts);
    ErrorCode (*fsr3UpscalerContextCreate)(Fsr3UpscalerContext* context,
                                           const Fsr3UpscalerContextDescription* description);
    ErrorCode (*fsr3UpscalerContextDestroy)(Fsr3UpscalerContext* context);
    SurfaceFormat (*getSurfaceFormatVK)(VkFormat format);
    ErrorCode (*fsr3upscalerDispatch)(Fsr3UpscalerContext* context,
                                      const Fsr3UpscalerDispatchDescription* description);
};

// Our own temporal upscaler.
const Entries& Substitute();

// The table the layer calls now: the substitute unless a test put another.
const Entries& Active();

// Makes the layer call `entries` for the life of the object (tests only; not
// while another thread is inside the layer).
class ScopedEntries {
public:
    explicit ScopedEntries(const Entries& entries);
    ~ScopedEntries();
    ScopedEntries(const ScopedEntries&) = delete;
    ScopedEntries& operator=(const ScopedEntries&) = delete;

private:
    const Entries* previous;
};

} // namespace Fsr3Sdk
