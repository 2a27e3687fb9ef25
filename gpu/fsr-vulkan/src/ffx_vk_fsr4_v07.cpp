// The v07 backend's context: creation in the caller's memory, the three
// frames, the external image table and GPU timing.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "ffx_vk_fsr4_v07_context.h"

using namespace Fsr4V07;

namespace {

// Set only by ffxFsr4VkSetDeviceProbesForTest. The pointer is kept rather than the contents, so
// the struct behind it must stay alive for as long as contexts may be created; null means the real
// device is queried.
const FfxFsr4VkDeviceProbes* g_probes = nullptr;

// Looks at the first character only: "1" and "10" are true, while an unset or empty variable and
// "0" are false.
bool EnvBeginsWithOne(const char* name) {
    const char* value = std::getenv(name);
    return value && value[0] == '1';
}

// The extension list is read first because it decides whether the derivatives struct may be
// chained into the feature query that follows.
FfxFsr4VkDeviceProbes ProbeDevice(VkPhysicalDevice phys) {
    FfxFsr4VkDeviceProbes p{};
    uint32_t count = 0;
    vkEnumerateDeviceExtensionProperties(phys, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> extensions(count);
    vkEnumerateDeviceExtensionProperties(phys, nullptr, &count, extensions.data());
    for (const VkExtensionProperties& e : extensions) {
        p.derivativesExtension = p.derivativesExtension ||
                                 std::strcmp(e.extensionName, "VK_KHR_compute_shader_derivatives") == 0;
    }
    VkPhysicalDeviceComputeShaderDerivativesFeaturesNV derivatives{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COMPUTE_SHADER_DERIVATIVES_FEATURES_NV,
    };
    // The derivatives struct joins the chain only if the device lists the extension, since a
    // struct of an unsupported extension must not be passed. Left out, it keeps its zeroed fields
    // and the feature reads as false.
    VkPhysicalDeviceVulkan13Features f13{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES,
        .pNext = p.derivativesExtension ? &derivatives : nullptr,
    };
    VkPhysicalDeviceVulkan12Features f12{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES,
        .pNext = &f13,
    };
    VkPhysicalDeviceFeatures2 f2{.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, .pNext = &f12};
    // One call fills the whole chain: f2, then f12, f13 and, where linked, derivatives.
    vkGetPhysicalDeviceFeatures2(phys, &f2);
    p.shaderFloat16 = f12.shaderFloat16;
    p.shaderInt8 = f12.shaderInt8;
    p.shaderIntegerDotProduct = f13.shaderIntegerDotProduct;
    p.computeDerivativeGroupLinear =
        p.derivativesExtension && derivatives.computeDerivativeGroupLinear;
    p.shaderInt16 = f2.features.shaderInt16;
    p.shaderStorageImageExtendedFormats = f2.features.shaderStorageImageExtendedFormats;
    p.shaderStorageImageWriteWithoutFormat = f2.features.shaderStorageImageWriteWithoutFormat;
    // Starts true and is ANDed per format, so a single unsuitable format clears it for good.
    p.formatsFilterable = true;
    for (VkFormat format : {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R8G8B8A8_UNORM,
                            VK_FORMAT_R32_SFLOAT}) {
        VkFormatProperties props;
        vkGetPhysicalDeviceFormatProperties(phys, format, &props);
        constexpr VkFormatFeatureFlags kWanted =
            VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
        // Comparing with kWanted demands both bits; a format that can be sampled but not linearly
        // filtered fails.
        p.formatsFilterable =
            p.formatsFilterable && (props.optimalTilingFeatures & kWanted) == kWanted;
    }
    return p;
}

// On success the caller owns the copy and must release it with std::free. Callers rule out a zero
// size first, because malloc(0) may return null and would look like a lack of memory.
bool CopyBytes(const void* from, size_t size, void*& to) {
    to = std::malloc(size);
    if (!to) {
        return false;
    }
    std::memcpy(to, from, size);
    return true;
}

// Builds the context step by step and returns at the first failure without undoing anything.
// ffxFsr4VkCreateContext then runs ffxFsr4VkDestroyContext on the half-built context, so each step
// must leave its handle either valid or null.
VkResult CreateSteps(FfxFsr4VkContext& c, const FfxFsr4VkCreateInfo& ci) {
    const FfxFsr4VkDeviceProbes p = g_probes ? *g_probes : ProbeDevice(c.phys);
    c.fp16Supported = p.shaderFloat16;
    c.int8Supported = p.shaderInt8;
    c.dotProductSupported = p.shaderIntegerDotProduct;
    c.computeDerivativesSupported = p.derivativesExtension && p.computeDerivativeGroupLinear;
    // Features are tested before formats, so a device lacking both reports
    // VK_ERROR_FEATURE_NOT_PRESENT.
    if (!p.derivativesExtension || !c.fp16Supported || !c.int8Supported ||
        !c.dotProductSupported || !c.computeDerivativesSupported || !p.shaderInt16 ||
        !p.shaderStorageImageExtendedFormats || !p.shaderStorageImageWriteWithoutFormat) {
        return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    if (!p.formatsFilterable) {
        return VK_ERROR_FORMAT_NOT_SUPPORTED;
    }
    for (uint32_t slot = 0; slot < kFsr4ShaderSlots; ++slot) {
        const FfxFsr4VkShaderBlob& blob = ci.shaders[slot];
        // A slot with neither code nor size is simply absent and stays empty; a size without code
        // is a caller error.
        if (!blob.spirv) {
            if (blob.sizeBytes != 0) {
                return kInvalidShader;
            }
            continue;
        }
        // SPIR-V is a stream of 32-bit words, so the size must be a nonzero multiple of 4: 1024
        // bytes pass, 1022 do not.
        if (blob.sizeBytes == 0 || blob.sizeBytes % 4 != 0) {
            return kInvalidShader;
        }
        void* copy = nullptr;
        if (!CopyBytes(blob.spirv, blob.sizeBytes, copy)) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        // The copy is stored before reflection so that a rejected shader is still freed by
        // ffxFsr4VkDestroyContext.
        c.blobs[slot] = {static_cast<uint32_t*>(copy), blob.sizeBytes, blob.entryPoint};
        if (const VkResult r = ReflectShaderLayout(c.blobs[slot].code, blob.sizeBytes, slot, nullptr);
            r != VK_SUCCESS) {
            return r;
        }
    }
    // Each negation yields a bool, so pointer and size must be present or absent together. Null
    // with size 0 is accepted as "not supplied"; null with size 64, or a pointer with size 0, is
    // refused.
    if (!ci.modelInitializer != !ci.modelInitializerSize ||
        !ci.prePassWeights != !ci.prePassWeightsSize) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (ci.modelInitializer) {
        if (!CopyBytes(ci.modelInitializer, ci.modelInitializerSize, c.modelInitializer)) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        c.modelInitializerSize = ci.modelInitializerSize;
    }
    if (ci.prePassWeights) {
        if (!CopyBytes(ci.prePassWeights, ci.prePassWeightsSize, c.prePassWeights)) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        c.prePassWeightsSize = ci.prePassWeightsSize;
    }
    const VkSamplerCreateInfo sampler{
        .sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO,
        .magFilter = VK_FILTER_LINEAR,
        .minFilter = VK_FILTER_LINEAR,
        .mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR,
        .addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
        .addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
        .addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
        .maxLod = 1000.0f,
    };
    if (const VkResult r = vkCreateSampler(c.dev, &sampler, c.alloc, &c.linearSampler);
        r != VK_SUCCESS) {
        // The handle is not meaningful after a failed create, and destruction tests it against
        // null.
        c.linearSampler = VK_NULL_HANDLE;
        return r;
    }
    c.stats = EnvBeginsWithOne("ZOV_FSR4_STATS");
    // Profiling is optional: if the query pool cannot be created, the handle stays null,
    // ProfCollect returns early and context creation carries on.
    if (EnvBeginsWithOne("ZOV_FSR4_PROFILE")) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(c.phys, &props);
        c.profPeriodNs = props.limits.timestampPeriod;
        // One pool serves all frames; frame k owns the kProfileQueries entries starting at k *
        // kProfileQueries.
        const VkQueryPoolCreateInfo info{
            .sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO,
            .queryType = VK_QUERY_TYPE_TIMESTAMP,
            .queryCount = kFrames * kProfileQueries,
        };
        if (vkCreateQueryPool(c.dev, &info, c.alloc, &c.profPool) != VK_SUCCESS) {
            c.profPool = VK_NULL_HANDLE;
        }
    }
    // A single buffer holds one slice of kRingSlice bytes per frame. Host-coherent memory means
    // CPU writes through cbMap need no explicit flush.
    if (const VkResult r = MkBuf(c, kFrames * kRingSlice,
                                 VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                     VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                 c.cbRing, c.cbMem, c.cbAllocationSize);
        r != VK_SUCCESS) {
        return r;
    }
    void* mapped = nullptr;
    // Mapped once and kept mapped until the context is destroyed.
    if (const VkResult r = vkMapMemory(c.dev, c.cbMem, 0, VK_WHOLE_SIZE, 0, &mapped);
        r != VK_SUCCESS) {
        return r;
    }
    c.cbMap = static_cast<uint8_t*>(mapped);
    // These are totals per pool, shared by up to 64 sets. On average a set can hold 16 storage
    // buffers (1024 / 64), 21 sampled images (1344 / 64) and 13 storage images (832 / 64).
    const VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1024}, {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 64},
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1344},  {VK_DESCRIPTOR_TYPE_SAMPLER, 64},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 832},
    };
    const VkDescriptorPoolCreateInfo pool{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
        .flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT,
        .maxSets = 64,
        .poolSizeCount = static_cast<uint32_t>(std::size(sizes)),
        .pPoolSizes = sizes,
    };
    // One pool per frame slot. If a later one fails, the pools already made are released by
    // ffxFsr4VkDestroyContext.
    for (VkDescriptorPool& p : c.pool) {
        if (const VkResult r = vkCreateDescriptorPool(c.dev, &pool, c.alloc, &p); r != VK_SUCCESS) {
            p = VK_NULL_HANDLE;
            return r;
        }
    }
    return VK_SUCCESS;
}

// The entry for a view: its own, a free one, or in a full table the one set
// longest ago before this frame. Views change whenever the caller rebuilds its
// images; a table that never freed an entry would refuse every later view.
ExternalImageState* PickExternalSlot(FfxFsr4VkContext& c, VkImageView view) {
    // Looking for the view first keeps it unique in the table. A second entry for the same view
    // would be hidden behind the older one in FindExternalImageState.
    for (uint32_t i = 0; i < c.externalImageCount; ++i) {
        if (c.externalImages[i].state.view == view) {
            return &c.externalImages[i];
        }
    }
    if (c.externalImageCount < kMaxExternalImages) {
        // The new entry is counted before it has contents, so the caller must fill it straight
        // away.
        return &c.externalImages[c.externalImageCount++];
    }
    ExternalImageState* oldest = nullptr;
    for (ExternalImageState& entry : c.externalImages) {
        // Entries set during the current frame are never evicted. With serials 7 (this frame), 3
        // and 5, the one with 3 is reused; if every entry belongs to this frame, the result is
        // null.
        if (entry.frameStamp != c.lastBegunFrameId && (!oldest || entry.serial < oldest->serial)) {
            oldest = &entry;
        }
    }
    return oldest;
}

} // namespace

// Pass null to go back to querying the device.
void ffxFsr4VkSetDeviceProbesForTest(const FfxFsr4VkDeviceProbes* probes) {
    g_probes = probes;
}

size_t ffxFsr4VkGetScratchMemorySize() {
    return sizeof(FfxFsr4VkContext);
}

// A failure in the first check leaves *out untouched; any later failure leaves it zeroed. The
// scratch buffer becomes the context itself, so it must be suitably aligned and outlive the
// context.
VkResult ffxFsr4VkCreateContext(const FfxFsr4VkCreateInfo* ci, FfxInterface* out) {
    if (!ci || !out || !ci->scratchBuffer) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    *out = {};
    if (ci->scratchBufferSize < sizeof(FfxFsr4VkContext) || !ci->device || !ci->physicalDevice) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // Zeroing makes every handle null and every count 0, which ffxFsr4VkDestroyContext relies on
    // when creation stops halfway.
    std::memset(ci->scratchBuffer, 0, sizeof(FfxFsr4VkContext));
    auto* c = static_cast<FfxFsr4VkContext*>(ci->scratchBuffer);
    c->dev = ci->device;
    c->phys = ci->physicalDevice;
    c->alloc = ci->allocator;
    // Zero is a valid frame index, so "not recording" has to be set explicitly after the memset.
    c->recordingFrame = kNoFrame;
    c->resourceGeneration = 1;
    if (const VkResult r = CreateSteps(*c, *ci); r != VK_SUCCESS) {
        ffxFsr4VkDestroyContext(c);
        *out = {};
        return r;
    }
    FillCallbacks(*out);
    out->scratchBuffer = ci->scratchBuffer;
    out->scratchBufferSize = ci->scratchBufferSize;
    // The interface's device field carries the context pointer, not the VkDevice.
    out->device = c;
    return VK_SUCCESS;
}

// Releases what the context owns but not the scratch memory, which stays with the caller. The GPU
// must have finished with these objects, as nothing here waits for it.
void ffxFsr4VkDestroyContext(FfxFsr4VkContext* c) {
    if (!c) {
        return;
    }
    c->jobCount = 0;
    DestroyPipes(*c);
    for (Blob& blob : c->blobs) {
        // Empty slots hold null, which std::free ignores.
        std::free(blob.code);
        blob = {};
    }
    std::free(c->modelInitializer);
    std::free(c->prePassWeights);
    c->modelInitializer = c->prePassWeights = nullptr;
    c->modelInitializerSize = c->prePassWeightsSize = 0;
    for (uint32_t i = 0; i < c->resCount; ++i) {
        DestroyResource(*c, c->res[i]);
    }
    c->resCount = 0;
    for (uint32_t i = 0; i < c->stagingCount; ++i) {
        DestroyStaging(*c, c->staging[i]);
    }
    c->stagingCount = 0;
    if (c->cbMap) {
        vkUnmapMemory(c->dev, c->cbMem);
        c->cbMap = nullptr;
    }
    if (c->cbRing) {
        vkDestroyBuffer(c->dev, c->cbRing, c->alloc);
    }
    if (c->cbMem) {
        vkFreeMemory(c->dev, c->cbMem, c->alloc);
    }
    c->cbRing = VK_NULL_HANDLE;
    c->cbMem = VK_NULL_HANDLE;
    for (uint32_t k = 0; k < kFrames; ++k) {
        if (c->pool[k]) {
            // Destroying a pool frees the sets allocated from it, so only the count needs
            // resetting afterwards.
            vkDestroyDescriptorPool(c->dev, c->pool[k], c->alloc);
        }
        c->pool[k] = VK_NULL_HANDLE;
        c->setCount[k] = 0;
    }
    std::memset(c->frame, 0, sizeof(c->frame));
    c->recordingFrame = kNoFrame;
    if (c->profPool) {
        vkDestroyQueryPool(c->dev, c->profPool, c->alloc);
        c->profPool = VK_NULL_HANDLE;
    }
    if (c->linearSampler) {
        vkDestroySampler(c->dev, c->linearSampler, c->alloc);
        c->linearSampler = VK_NULL_HANDLE;
    }
}

// Claims the first slot not in use. One frame can record at a time, and once all kFrames slots are
// taken the result is VK_NOT_READY until ffxFsr4VkRetireFrame frees one.
VkResult ffxFsr4VkBeginFrame(FfxInterface* table, uint64_t frameId) {
    FfxFsr4VkContext* c = Ctx(table);
    if (!c) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (c->recordingFrame != kNoFrame) {
        return kValidationFailed;
    }
    for (uint32_t k = 0; k < kFrames; ++k) {
        if (c->frame[k].inUse) {
            continue;
        }
        if (!c->pool[k]) {
            return VK_ERROR_DEVICE_LOST;
        }
        // The frame's sets from its last use are free again: that use was retired.
        for (uint32_t i = 0; i < c->setCount[k]; ++i) {
            c->sets[k][i].used = false;
        }
        c->frame[k] = {frameId, 0, true};
        c->recordingFrame = k;
        // ffxFsr4VkSetExternalImageState stamps entries with this id, which protects them from
        // eviction until the next frame begins.
        c->lastBegunFrameId = frameId;
        return VK_SUCCESS;
    }
    return VK_NOT_READY;
}

// Frees each frame whose id is at most completed, so ids must grow over time. With frames 5, 6 and
// 7 in use and completed 6, frames 5 and 6 are freed and 7 stays.
VkResult ffxFsr4VkRetireFrame(FfxInterface* table, uint64_t completed) {
    FfxFsr4VkContext* c = Ctx(table);
    if (!c) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (c->recordingFrame != kNoFrame) {
        // A frame still recording can only be closed by an id that covers it. Otherwise the call
        // fails before anything is released, even for older frames that have finished.
        if (completed < c->frame[c->recordingFrame].frameId) {
            return kValidationFailed;
        }
        c->recordingFrame = kNoFrame;
    }
    for (uint32_t i = 0; i < kFrames; ++i) {
        if (!c->frame[i].inUse || c->frame[i].frameId > completed) {
            continue;
        }
        // Timings are read before the slot is given up, because its next use writes to the same
        // query range.
        ProfCollect(*c, i);
        if (!c->pool[i]) {
            return VK_ERROR_DEVICE_LOST;
        }
        c->frame[i] = {};
    }
    // Removal moves the last entry into the gap, so i does not advance and the moved entry is
    // checked next. With three entries and the first removed, entry 2 lands at 0 and the count
    // drops to 2. Unsubmitted entries are kept whatever their frame id.
    for (uint32_t i = 0; i < c->stagingCount;) {
        Staging& s = c->staging[i];
        if (s.submitted && s.frameId <= completed) {
            DestroyStaging(*c, s);
            s = c->staging[--c->stagingCount];
            c->staging[c->stagingCount] = {};
        } else {
            ++i;
        }
    }
    return VK_SUCCESS;
}

VkResult ffxFsr4VkSetExternalImageState(FfxInterface* table,
                                        const FfxFsr4VkExternalImageState* state) {
    FfxFsr4VkContext* c = Ctx(table);
    if (!c) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // Vulkan does not allow a barrier to transition an image to the undefined or preinitialized
    // layout, so neither can be a layout to restore.
    if (!state || state->structSize != sizeof(FfxFsr4VkExternalImageState) || !state->image ||
        !state->view || !state->stageMask || !state->restoreStageMask ||
        state->restoreLayout == VK_IMAGE_LAYOUT_UNDEFINED ||
        state->restoreLayout == VK_IMAGE_LAYOUT_PREINITIALIZED) {
        return kValidationFailed;
    }
    // Setting a known view again overwrites its entry and renews both stamp and serial, so age
    // counts from the latest call.
    ExternalImageState* slot = PickExternalSlot(*c, state->view);
    if (!slot) {
        return kOutOfPoolMemory;
    }
    *slot = {*state, c->lastBegunFrameId, ++c->externalSerial};
    return VK_SUCCESS;
}

// The returned memory belongs to the context and is valid until it is destroyed. bytes may be
// null; without a context or an initializer the result is null with size 0.
const void* ffxFsr4VkGetModelInitializer(FfxInterface* table, size_t* bytes) {
    const FfxFsr4VkContext* c = Ctx(table);
    if (bytes) {
        *bytes = c ? c->modelInitializerSize : 0;
    }
    return c ? c->modelInitializer : nullptr;
}

// Same ownership and null handling as ffxFsr4VkGetModelInitializer.
const void* ffxFsr4VkGetPrePassWeights(FfxInterface* table, size_t* bytes) {
    const FfxFsr4VkContext* c = Ctx(table);
    if (bytes) {
        *bytes = c ? c->prePassWeightsSize : 0;
    }
    return c ? c->prePassWeights : nullptr;
}

namespace Fsr4V07 {

// Returns null for a view that was never set or has been evicted. The pointer refers into the
// table, so a later ffxFsr4VkSetExternalImageState may change what it shows.
const ExternalImageState* FindExternalImageState(const FfxFsr4VkContext& c, VkImageView view) {
    for (uint32_t i = 0; i < c.externalImageCount; ++i) {
        if (c.externalImages[i].state.view == view) {
            return &c.externalImages[i];
        }
    }
    return nullptr;
}

// Turns one frame's timestamps into per-pass sums. n passes need n + 1 stamps, pass j running from
// stamp j to j + 1, so n must stay below kProfileQueries.
void ProfCollect(FfxFsr4VkContext& c, uint32_t frame) {
    if (!c.profPool || c.profCount[frame] == 0) {
        return;
    }
    const uint32_t n = c.profCount[frame];
    // Cleared before the read, so a frame whose results cannot be fetched is dropped rather than
    // counted later.
    c.profCount[frame] = 0;
    uint64_t stamps[kProfileQueries];
    // Without the wait flag the call does not block; stamps that are not ready give a result other
    // than VK_SUCCESS.
    if (vkGetQueryPoolResults(c.dev, c.profPool, frame * kProfileQueries, n + 1, sizeof(stamps),
                              stamps, sizeof(uint64_t), VK_QUERY_RESULT_64_BIT) != VK_SUCCESS) {
        return;
    }
    for (uint32_t j = 0; j < n; ++j) {
        const uint32_t pass = c.profPass[frame][j];
        // Ticks times nanoseconds per tick, scaled to milliseconds: 50,000 ticks at 10 ns are
        // 500,000 ns, or 0.5 ms.
        c.profMs[pass] += static_cast<double>(stamps[j + 1] - stamps[j]) * c.profPeriodNs * 1e-6;
        ++c.profCalls[pass];
    }
    // Only frames that were read successfully count, and every 300th of them prints a report and
    // restarts the sums.
    if (++c.profFrames % 300 != 0) {
        return;
    }
    double total = 0;
    for (double ms : c.profMs) {
        total += ms;
    }
    std::printf("FSR 4 profile: %.3f ms/frame over %llu frames\n", total / 300, 300ull);
    static const char* const kNames[] = {
        "pre",      "model 1",  "model 2",  "model 3", "model 4", "model 5",
        "model 6",  "model 7",  "model 8",  "model 9", "model 10", "model 11",
        "model 12", "post",     "rcas",     "spd auto exposure"};
    for (uint32_t k = 0; k < 32; ++k) {
        if (c.profCalls[k] > 0) {
            // Averages are over all 300 frames, not over the pass's own calls: a 1 ms pass that
            // ran in 30 of them shows 0.100. Indices from 16 up have no name and print as "?".
            std::printf("  %6.3f ms/frame  %s\n", c.profMs[k] / 300,
                        k < std::size(kNames) ? kNames[k] : "?");
        }
        c.profMs[k] = 0;
        c.profCalls[k] = 0;
    }
    // Pushes the report out at once even when stdout is a pipe or file and therefore buffered.
    std::fflush(stdout);
}

} // namespace Fsr4V07
