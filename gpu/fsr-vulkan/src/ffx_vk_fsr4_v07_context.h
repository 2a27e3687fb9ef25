#pragma once

// The v07 backend's context, placed in the caller's scratch memory: fixed
// tables only, so no memory is allocated per frame.

#include "ffx_vk_fsr4_v07.h"

namespace Fsr4V07 {

constexpr uint32_t kFrames = 3;
constexpr uint32_t kMaxResources = 192;
constexpr uint32_t kMaxExternalImages = 8;
constexpr uint32_t kMaxPipes = 32;
constexpr uint32_t kMaxJobs = 96;
constexpr uint32_t kMaxStaging = 32;
constexpr uint32_t kSetsPerPool = 64;
constexpr uint32_t kBindings = 44;
constexpr uint32_t kFullSrvSlots = 21;
constexpr uint32_t kFullUavSlots = 13;
constexpr uint32_t kConstSlots = 2;
constexpr uint32_t kRingSlice = 0x80000;
constexpr uint32_t kRingAlign = 256;
constexpr uint32_t kNoFrame = 0xFFFFFFFFu;
constexpr uint32_t kProfileQueries = 33; // per frame: start and up to 32 passes
constexpr VkResult kInvalidShader = static_cast<VkResult>(-1000012000);
constexpr VkResult kValidationFailed = static_cast<VkResult>(-1000011001);
constexpr VkResult kOutOfPoolMemory = static_cast<VkResult>(-1000069000);

enum ResKind : uint32_t { RES_NONE = 0, RES_BUFFER = 1, RES_IMAGE = 2 };
enum PipeKind : uint32_t { PIPE_MODEL = 0, PIPE_FULL = 1 };

struct VkRes {
    ResKind kind;
    VkBuffer buf;
    VkDeviceMemory mem;
    VkDeviceSize size;
    VkImage img;
    VkImageView view;
    VkFormat fmt;
    uint32_t w, h;
    VkDeviceSize allocationSize;
    bool external;
    bool needsInit;
    uint32_t apiState;
    VkImageLayout layout;
    VkPipelineStageFlags stageMask;
    VkAccessFlags accessMask;
    VkImageLayout restoreLayout;
    VkPipelineStageFlags restoreStageMask;
    VkAccessFlags restoreAccessMask;
    bool externalStateKnown;
    bool externalTouched;
};

struct VkPipe {
    VkPipeline pipeline;
    VkPipelineLayout layout;
    VkDescriptorSetLayout dsLayout;
    PipeKind kind;
    uint64_t bindingMask; // bit b: the shader declares binding b
    // The first pass whose set layout is defined as this one's: a set bound
    // for either stays bound across a switch between their pipelines.
    uint32_t layoutClass;
};

struct FrameLifetime {
    uint64_t frameId;
    uint32_t cbOff;
    bool inUse;
};

struct ExternalImageState {
    FfxFsr4VkExternalImageState state;
    uint64_t frameStamp; // the frame being recorded when it was set
    uint64_t serial;     // order of setting
};

// A resource slot of a queued job: the index into the resource table, or
// kNoSlot when the slot holds none. An index the table can never reach is
// kept as kBadSlot, which fails where the index would.
constexpr uint8_t kNoSlot = 0xFF;
constexpr uint8_t kBadSlot = 0xFE;
static_assert(kMaxResources <= kBadSlot);

// A staged constant block of a queued job; size 0 when the block does not lie
// within the ring, which fails as such a block would.
struct ConstantRange {
    uint32_t offset, size;
    bool operator==(const ConstantRange&) const = default;
};

// What execution reads of a compute job, in 80 bytes with its queue entry:
// scheduling copies only this out of the provider's record of ~7 KB, which is
// mostly empty slot arrays. A count above 254 is kept as 255 (every check
// fails it as it fails the count). Slots past the full passes' limits are not
// kept: a count above them fails execution before any slot is read.
struct ComputeJob {
    uint8_t pipeline; // handle, 1..16 (checked when scheduled)
    uint8_t srvTextureCount, uavTextureCount, srvBufferCount, uavBufferCount, constCount;
    uint8_t uavBufferBinding; // uavBufferBindings[0].bindingIndex
    uint32_t dimensions[3];
    ConstantRange cbs[kConstSlots];
    uint8_t srvTextures[kFullSrvSlots];
    uint8_t uavTextures[kFullUavSlots];
    uint8_t srvBuffers[2];
    uint8_t uavBuffers[2];
};

struct Job {
    FfxGpuJobType jobType;
    union {
        FfxClearFloatJobDescription clear;
        FfxCopyJobDescription copy;
        ComputeJob compute;
    };
};
static_assert(sizeof(Job) <= 80);

// A descriptor set kept in its frame's pool from one use of the frame to the
// next: allocating and freeing sets every frame costs more than the frame's
// dispatches. `used`: taken by the frame being recorded. `held` records, per
// binding, which of the backend's own resources the set holds there (kNoSlot:
// none known; within one generation an index names the same views and
// buffers), `heldConstants` the ring ranges of the two constant bindings; both
// are current while `generation` equals the context's resourceGeneration.
struct CachedSet {
    VkDescriptorSet set;
    VkDescriptorSetLayout layout;
    uint64_t generation;
    bool used;
    uint8_t held[kBindings];
    ConstantRange heldConstants[kConstSlots];
};

struct Staging {
    VkBuffer buf;
    VkDeviceMemory mem;
    uint32_t dstIdx;
    VkDeviceSize size;
    VkDeviceSize allocationSize;
    bool submitted;
    uint64_t frameId;
};

struct Blob {
    uint32_t* code;
    size_t size;
    const char* entry;
};

struct SpirvDescriptorLayout {
    VkDescriptorSetLayoutBinding bindings[kBindings];
    bool bindingPresent[kBindings];
    uint32_t bindingCount;
};

// The descriptor type a pass's binding must have; VK_DESCRIPTOR_TYPE_MAX_ENUM
// when the binding is not allowed.
VkDescriptorType ExpectedDescriptorType(uint32_t pass, uint32_t binding);
// Validates the shader against its pass's binding contract and, when asked,
// fills the layout. VK_SUCCESS or -1000012000.
VkResult ReflectShaderLayout(const uint32_t* code, size_t size, uint32_t pass,
                             SpirvDescriptorLayout* layout);

} // namespace Fsr4V07

// What every frame reads comes first and together, the big tables after it in
// the order a frame uses them: a frame is recorded with caches and address
// translations emptied by the wait for the one before, so each further page
// and line it touches is a miss.
struct FfxFsr4VkContext {
    VkDevice dev;
    uint32_t recordingFrame;
    uint32_t resCount;
    uint32_t jobCount;
    uint32_t stagingCount;
    uint32_t externalImageCount;
    uint32_t setCount[Fsr4V07::kFrames];
    // Changes whenever a resource of the backend's own is destroyed: its
    // handles may come back for a new resource, so no set's record of what
    // it holds can be trusted after it. Never 0.
    uint64_t resourceGeneration;
    uint64_t externalSerial;
    uint64_t lastBegunFrameId;
    Fsr4V07::FrameLifetime frame[Fsr4V07::kFrames];
    VkDescriptorPool pool[Fsr4V07::kFrames];
    VkBuffer cbRing;
    uint8_t* cbMap;
    VkQueryPool profPool;
    uint32_t profCount[Fsr4V07::kFrames];
    void* prePassWeights;
    size_t prePassWeightsSize;
    Fsr4V07::VkPipe pipe[Fsr4V07::kMaxPipes];
    Fsr4V07::Blob blobs[kFsr4ShaderSlots];
    Fsr4V07::ExternalImageState externalImages[Fsr4V07::kMaxExternalImages];
    Fsr4V07::Job jobs[Fsr4V07::kMaxJobs];
    Fsr4V07::VkRes res[Fsr4V07::kMaxResources];
    Fsr4V07::CachedSet sets[Fsr4V07::kFrames][Fsr4V07::kSetsPerPool];
    Fsr4V07::Staging staging[Fsr4V07::kMaxStaging];
    VkPhysicalDevice phys;
    const VkAllocationCallbacks* alloc;
    VkSampler linearSampler;
    VkDeviceMemory cbMem;
    VkDeviceSize cbAllocationSize;
    void* modelInitializer;
    size_t modelInitializerSize;
    bool fp16Supported, int8Supported, dotProductSupported, computeDerivativesSupported;
    bool stats;
    float profPeriodNs;
    uint32_t profPass[Fsr4V07::kFrames][32];
    double profMs[32];
    uint32_t profCalls[32];
    uint64_t profFrames;
};

namespace Fsr4V07 {

inline FfxFsr4VkContext* Ctx(FfxInterface* table) {
    return table ? static_cast<FfxFsr4VkContext*>(table->device) : nullptr;
}

// The first memory type allowed by `allowed` with every flag of `wanted`; -1: none.
int32_t FindMemType(const FfxFsr4VkContext& c, uint32_t allowed, VkMemoryPropertyFlags wanted);
VkResult MkBuf(FfxFsr4VkContext& c, VkDeviceSize size, VkBufferUsageFlags usage,
               VkMemoryPropertyFlags wanted, VkBuffer& buf, VkDeviceMemory& mem,
               VkDeviceSize& allocationSize);
void DestroyResource(FfxFsr4VkContext& c, VkRes& r);
void DestroyStaging(FfxFsr4VkContext& c, Staging& s);
void DestroyPipes(FfxFsr4VkContext& c);
// Frees every set of the three pools at once; the GPU must be done with them.
VkResult ResetDescriptorPools(FfxFsr4VkContext& c);
VkFormat ToVkFmt(uint32_t surfaceFormat);
// The entry of a registered view, or null.
const ExternalImageState* FindExternalImageState(const FfxFsr4VkContext& c, VkImageView view);
void ProfCollect(FfxFsr4VkContext& c, uint32_t frame);
void FillCallbacks(FfxInterface& table);
// Records the queued jobs into the command buffer; the queue is always emptied.
FfxErrorCode cbExecuteJobs(FfxInterface* table, void* commandList, uint32_t effect);
// Moves the registered images to their restore states and forgets them.
FfxErrorCode cbUnregisterRes(FfxInterface* table, void* commandList, uint32_t effect);

} // namespace Fsr4V07
