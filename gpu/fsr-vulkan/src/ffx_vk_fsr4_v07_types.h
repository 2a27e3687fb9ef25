/*
 * Declares the data that passes between an effect and its backend, and the table of callbacks that
 * connects them. Resources travel as small indices: creating or registering one yields an
 * FfxResourceInternal, which jobs then carry in their bindings. Work is described in an
 * FfxGpuJobDescription, handed over through the schedule callback, and recorded into a command
 * list by the execute callback. The records are plain aggregates without constructors or
 * destructors, so they own none of the memory their pointers name, and whoever fills one must set
 * each field that is read later.
 */
#pragma once

// The records the FSR 4 v07 provider and its backend exchange. They have the
// names and shapes of the FidelityFX SDK's backend records but are this
// library's own declarations; they are not the FSR 3.1 layer's records and
// the two sets are never mixed.

#include <cstddef>
#include <cstdint>

using FfxErrorCode = int32_t;
// The failure codes have the top bit set and are therefore negative as int32_t, while FFX_OK is 0.
// The casts are needed because a value such as 0x80000000u does not fit the enum's signed base
// type without one.
enum : FfxErrorCode {
    FFX_OK = 0,
    FFX_ERROR_INVALID_POINTER = static_cast<int32_t>(0x80000000u),
    FFX_ERROR_INVALID_SIZE = static_cast<int32_t>(0x80000002u),
    FFX_ERROR_INVALID_ENUM = static_cast<int32_t>(0x80000009u),
    FFX_ERROR_INVALID_ARGUMENT = static_cast<int32_t>(0x8000000Au),
    FFX_ERROR_OUT_OF_RANGE = static_cast<int32_t>(0x8000000Bu),
    FFX_ERROR_BACKEND_API_ERROR = static_cast<int32_t>(0x8000000Du),
};

constexpr uint32_t FFX_EFFECT_FSR4UPSCALER = 22;
constexpr uint32_t FFX_SHADER_MODEL_6_4 = 100;

enum FfxResourceType : uint32_t {
    FFX_RESOURCE_TYPE_BUFFER = 0,
    FFX_RESOURCE_TYPE_TEXTURE1D = 1,
    FFX_RESOURCE_TYPE_TEXTURE2D = 2,
    FFX_RESOURCE_TYPE_TEXTURE_CUBE = 3,
    FFX_RESOURCE_TYPE_TEXTURE3D = 4,
};

// These numbers are not VkFormat values and need translating before they reach Vulkan: R8_UNORM is
// 25 here but 9 there.
enum FfxSurfaceFormat : uint32_t {
    FFX_SURFACE_FORMAT_R32G32B32A32_FLOAT = 3,
    FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT = 4,
    FFX_SURFACE_FORMAT_R8_UINT = 7,
    FFX_SURFACE_FORMAT_R32_UINT = 8,
    FFX_SURFACE_FORMAT_R8G8B8A8_UNORM = 10,
    FFX_SURFACE_FORMAT_R11G11B10_FLOAT = 16,
    FFX_SURFACE_FORMAT_R16G16_FLOAT = 18,
    FFX_SURFACE_FORMAT_R16G16_UINT = 19,
    FFX_SURFACE_FORMAT_R16_FLOAT = 21,
    FFX_SURFACE_FORMAT_R8_UNORM = 25,
    FFX_SURFACE_FORMAT_R32_FLOAT = 28,
};

// Resource state bits the backend checks on registered images.
constexpr uint32_t FFX_RESOURCE_STATE_UNORDERED_ACCESS = 2;
// The states are single bits, so test them with a mask; an image that has both holds 6.
constexpr uint32_t FFX_RESOURCE_STATE_COMPUTE_READ = 4;

// The marker is all ones because 0 is a usable index. A zero-filled FfxResourceInternal therefore
// names resource 0, so "none" has to be written explicitly.
constexpr uint32_t kFfxResourceNone = 0xFFFFFFFFu;
struct FfxResourceInternal {
    uint32_t internalIndex; // kFfxResourceNone: none
};

// `type` and `format` are plain integers that take FfxResourceType and FfxSurfaceFormat values;
// the compiler does not check that a value belongs to its enum.
struct FfxResourceDescription {
    uint32_t type, format, width, height, depth, mipCount, flags, usage;
};

// resource: the VkImageView of an image, the VkBuffer of a buffer, or the
// byte offset of a staged constant block in the constant ring.
struct FfxApiResource {
    // What this number means depends on the kind of resource, and nothing in the field itself
    // tells a view, a buffer and a ring offset apart. An offset of 0 is a valid value.
    uint64_t resource;
    FfxResourceDescription description;
    uint32_t state;
};

// A staged constant block: resource = ring offset, description.width = size.
using FfxConstantBuffer = FfxApiResource;

struct FfxCreateResourceDescription {
    uint32_t type, format, width, height, depth, mipCount, flags, usage, state;
    // Borrowed memory: the record holds only the pointer and `initDataSize`, so the data must
    // outlive the call that reads it.
    const void* initData;
    size_t initDataSize;
    // Room for 63 characters and the terminator. The size of wchar_t differs between platforms,
    // and the record's size with it.
    wchar_t name[64];
};

struct FfxResourceBinding {
    uint32_t resourceIdentifier;
    uint32_t bindingIndex;
    uint32_t arrayIndex;
};

// Sizes the binding arrays of a pipeline and the matching view arrays of a compute job. They must
// stay equal, so that a slot valid in one is valid in the other.
constexpr uint32_t kFfxMaxSlots = 64;

struct FfxPipelineState {
    uint64_t rootSignature;
    uint64_t cmdSignature;
    // The added 1 keeps pass 0 apart from an empty record: pass 0 is stored as 1, and 0 names no
    // pass.
    uint64_t pipeline; // pass index + 1
    // The counts tell how many leading entries of the binding arrays are in use; none may exceed
    // kFfxMaxSlots.
    uint32_t uavTextureCount, srvTextureCount, srvBufferCount, uavBufferCount;
    uint32_t staticTextureSrvCount, staticBufferSrvCount, staticTextureUavCount,
        staticBufferUavCount;
    uint32_t constCount;
    FfxResourceBinding uavTextureBindings[kFfxMaxSlots];
    FfxResourceBinding srvTextureBindings[kFfxMaxSlots];
    FfxResourceBinding srvBufferBindings[kFfxMaxSlots];
    FfxResourceBinding uavBufferBindings[kFfxMaxSlots];
    // Three slots, matching `cbs` in FfxComputeJobDescription, so `constCount` may be at most 3.
    FfxResourceBinding constantBufferBindings[3];
    wchar_t name[64];
};

struct FfxTextureSrv {
    FfxResourceInternal resource;
    bool allMips;
    uint32_t mipIndex;
};
struct FfxTextureUav {
    FfxResourceInternal resource;
    uint32_t mipIndex;
};
struct FfxBufferView {
    FfxResourceInternal resource;
    uint32_t offset, size, stride;
};

struct FfxComputeJobDescription {
    // The pipeline is held by value, not by pointer, so the job keeps its own copy of the bindings
    // and does not follow later changes to the original.
    FfxPipelineState pipeline;
    uint32_t dimensions[3];
    FfxResourceInternal cmdArgument;
    uint32_t cmdArgumentOffset;
    FfxTextureSrv srvTextures[kFfxMaxSlots];
    FfxBufferView srvBuffers[kFfxMaxSlots];
    FfxTextureUav uavTextures[kFfxMaxSlots];
    FfxBufferView uavBuffers[kFfxMaxSlots];
    // Each entry is what the staging callback filled in: an offset and a size, not the constants
    // themselves.
    FfxConstantBuffer cbs[3];
    uint32_t flags;
};

struct FfxClearFloatJobDescription {
    float color[4];
    FfxResourceInternal target;
};

struct FfxCopyJobDescription {
    FfxResourceInternal src;
    uint32_t srcOffset;
    FfxResourceInternal dst;
    uint32_t dstOffset;
    // One size serves both ends of the copy, and each end has its own offset.
    uint32_t size;
};

struct FfxBarrierDescription {
    FfxResourceInternal resource;
    uint32_t state;
    uint32_t subResourceID;
};

struct FfxDiscardJobDescription {
    FfxResourceInternal target;
};

// Selects the union member of FfxGpuJobDescription that is valid. The raster type has no member of
// its own there.
enum FfxGpuJobType : uint32_t {
    FFX_GPU_JOB_CLEAR_FLOAT = 0,
    FFX_GPU_JOB_COPY = 1,
    FFX_GPU_JOB_COMPUTE = 2,
    FFX_GPU_JOB_BARRIER = 3,
    FFX_GPU_JOB_RASTER = 4,
    FFX_GPU_JOB_DISCARD = 5,
};

struct FfxGpuJobDescription {
    FfxGpuJobType jobType;
    wchar_t jobLabel[64];
    // Only the member that `jobType` names may be read. The compute member sets the size, over 6
    // KB, so even a barrier job is that large; pass jobs by pointer. A member with a non-trivial
    // constructor would take away the implicit default constructor.
    union {
        FfxClearFloatJobDescription clearJobDescriptor;
        FfxCopyJobDescription copyJobDescriptor;
        FfxComputeJobDescription computeJobDescriptor;
        FfxBarrierDescription barrierDescriptor;
        FfxDiscardJobDescription discardJobDescriptor;
    };
};

struct FfxDeviceCapabilities {
    uint32_t minimumSupportedShaderModel;
    uint32_t maximumSupportedShaderModel;
    uint32_t waveLaneCountMin, waveLaneCountMax;
    bool fp16Supported;
    bool raytracingSupported;
    bool int8Supported;
};

struct FfxEffectMemoryUsage {
    uint64_t totalUsageInBytes;
    uint64_t aliasableUsageInBytes;
};

struct FfxPipelineDescription {
    uint32_t flags;
    // Only a pointer, unlike the character array in FfxPipelineState, so the text must be copied
    // to outlive the caller's string.
    const wchar_t* name;
    uint32_t passIndex;
};

// The shader interface counts of a blob the SDK would compile; the backend
// copies them into a pipeline it makes through cbCreatePipeline.
struct FfxShaderBlob {
    const uint8_t* data;
    uint32_t size;
    uint32_t srvTextureCount, uavTextureCount, srvBufferCount, uavBufferCount, cbvCount;
};

struct FfxBindlessConfig {
    uint32_t maxTextureSrvs, maxBufferSrvs, maxTextureUavs, maxBufferUavs;
};

// Declared ahead because the callback types take a pointer to the table, while the table is itself
// made of those callbacks.
struct FfxInterface;
// clang-format off
using FfxGetSDKVersionFunc = uint32_t (*)(FfxInterface*);
using FfxGetEffectGpuMemoryUsageFunc = FfxErrorCode (*)(FfxInterface*, uint32_t effectContextId, FfxEffectMemoryUsage*);
using FfxCreateBackendContextFunc = FfxErrorCode (*)(FfxInterface*, uint32_t effect, const FfxBindlessConfig*, uint32_t* effectContextId);
using FfxGetDeviceCapabilitiesFunc = FfxErrorCode (*)(FfxInterface*, FfxDeviceCapabilities*);
using FfxDestroyBackendContextFunc = FfxErrorCode (*)(FfxInterface*, uint32_t effectContextId);
using FfxCreateResourceFunc = FfxErrorCode (*)(FfxInterface*, const FfxCreateResourceDescription*, uint32_t effectContextId, FfxResourceInternal* out);
using FfxRegisterResourceFunc = FfxErrorCode (*)(FfxInterface*, const FfxApiResource*, uint32_t effectContextId, FfxResourceInternal* out);
using FfxGetResourceFunc = FfxApiResource (*)(FfxInterface*, FfxResourceInternal);
using FfxUnregisterResourcesFunc = FfxErrorCode (*)(FfxInterface*, void* commandList, uint32_t effectContextId);
using FfxRegisterStaticResourceFunc = FfxErrorCode (*)(FfxInterface*, const void* binding, uint32_t effectContextId);
using FfxGetResourceDescriptionFunc = FfxResourceDescription (*)(FfxInterface*, FfxResourceInternal);
using FfxDestroyResourceFunc = FfxErrorCode (*)(FfxInterface*, FfxResourceInternal, uint32_t effectContextId);
using FfxMapResourceFunc = FfxErrorCode (*)(FfxInterface*, FfxResourceInternal, void** ptr);
using FfxUnmapResourceFunc = FfxErrorCode (*)(FfxInterface*, FfxResourceInternal);
using FfxStageConstantBufferDataFunc = FfxErrorCode (*)(FfxInterface*, const void* data, uint32_t size, FfxConstantBuffer* out);
using FfxCreatePipelineFunc = FfxErrorCode (*)(FfxInterface*, const FfxShaderBlob*, const FfxPipelineDescription*, uint32_t effectContextId, FfxPipelineState* out);
using FfxDestroyPipelineFunc = FfxErrorCode (*)(FfxInterface*, FfxPipelineState*, uint32_t effectContextId);
using FfxScheduleGpuJobFunc = FfxErrorCode (*)(FfxInterface*, const FfxGpuJobDescription*);
using FfxExecuteGpuJobsFunc = FfxErrorCode (*)(FfxInterface*, void* commandList, uint32_t effectContextId);
using FfxSwapChainConfigureFrameGenerationFunc = FfxErrorCode (*)(const void* config);
using FfxRegisterConstantBufferAllocatorFunc = void (*)(FfxInterface*, void* allocator);
// clang-format on

// The callback table, in slot order; every callback takes the table first and
// finds its backend context through `device`.
struct FfxInterface {
    FfxGetSDKVersionFunc fpGetSDKVersion;
    FfxGetEffectGpuMemoryUsageFunc fpGetEffectGpuMemoryUsage;
    FfxCreateBackendContextFunc fpCreateBackendContext;
    FfxGetDeviceCapabilitiesFunc fpGetDeviceCapabilities;
    FfxDestroyBackendContextFunc fpDestroyBackendContext;
    FfxCreateResourceFunc fpCreateResource;
    FfxRegisterResourceFunc fpRegisterResource;
    // Returns the record by value and has no error code, unlike the create and register callbacks,
    // which hand their result back through `out`.
    FfxGetResourceFunc fpGetResource;
    FfxUnregisterResourcesFunc fpUnregisterResources;
    FfxRegisterStaticResourceFunc fpRegisterStaticResource;
    FfxGetResourceDescriptionFunc fpGetResourceDescription;
    FfxDestroyResourceFunc fpDestroyResource;
    FfxMapResourceFunc fpMapResource;
    FfxUnmapResourceFunc fpUnmapResource;
    // Has to run before the job that uses the block is scheduled, since its output goes into that
    // job's `cbs`.
    FfxStageConstantBufferDataFunc fpStageConstantBufferDataFunc;
    FfxCreatePipelineFunc fpCreatePipeline;
    FfxDestroyPipelineFunc fpDestroyPipeline;
    FfxScheduleGpuJobFunc fpScheduleGpuJob;
    FfxExecuteGpuJobsFunc fpExecuteGpuJobs;
    // The one callback that gets no table, only `config`, so it cannot reach `device` through its
    // arguments.
    FfxSwapChainConfigureFrameGenerationFunc fpSwapChainConfigureFrameGeneration;
    FfxRegisterConstantBufferAllocatorFunc fpRegisterConstantBufferAllocator;
    void* scratchBuffer;
    size_t scratchBufferSize;
    void* device; // the backend context
};
