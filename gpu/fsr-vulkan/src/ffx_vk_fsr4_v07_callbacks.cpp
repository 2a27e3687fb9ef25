// The v07 backend's callback table: pipelines from the 16 shaders, the
// provider's resources, registration of the caller's images, constants in the
// ring and the job queue.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <string>
#include <vector>

#include "ffx_vk_fsr4_v07_context.h"

using namespace Fsr4V07;

namespace {

constexpr uint32_t kSdkVersion = 0x800000;

// True for passes 0, 13, 14 and 15. Passes 1 to 12 are the model, whose pipelines may share a
// layout class.
bool IsFullPassIndex(uint32_t pass) {
    return pass == 0 || pass >= 13;
}

// Prints what the driver reports about a pipeline's first executable. This is a diagnostic: if the
// entry point is absent or a query fails, it returns quietly and the pipeline stays usable.
void PrintPipelineStats(FfxFsr4VkContext& c, uint32_t pass, VkPipeline pipeline) {
    const auto statistics = reinterpret_cast<PFN_vkGetPipelineExecutableStatisticsKHR>(
        vkGetDeviceProcAddr(c.dev, "vkGetPipelineExecutableStatisticsKHR"));
    if (!statistics) {
        return;
    }
    const VkPipelineExecutableInfoKHR info{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR,
        .pipeline = pipeline,
        .executableIndex = 0,
    };
    // The first call asks for the count alone, the second fills the array. Vulkan wants sType set
    // in the elements it fills, so the vector starts with copies of a prepared one.
    uint32_t count = 0;
    if (statistics(c.dev, &info, &count, nullptr) != VK_SUCCESS) {
        return;
    }
    std::vector<VkPipelineExecutableStatisticKHR> stats(
        count, {.sType = VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR});
    if (statistics(c.dev, &info, &count, stats.data()) != VK_SUCCESS) {
        return;
    }
    std::printf("FSR 4 pass %u:", pass);
    for (const VkPipelineExecutableStatisticKHR& s : stats) {
        // Values in the other statistic formats are skipped, name included.
        if (s.format == VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_BOOL32_KHR) {
            std::printf(" %s=%u", s.name, s.value.b32);
        } else if (s.format == VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_UINT64_KHR) {
            std::printf(" %s=%llu", s.name, static_cast<unsigned long long>(s.value.u64));
        }
    }
    std::printf("\n");
}

// Builds the set layout, pipeline layout and pipeline of one pass from the bindings its shader
// declares. On failure the objects already made stay in c.pipe[pass] for DestroyPipes to release.
// Passes must be built in ascending order, because the layout class at the end is looked up among
// the earlier ones.
bool MkPipeline(FfxFsr4VkContext& c, uint32_t pass) {
    const Blob& blob = c.blobs[pass];
    SpirvDescriptorLayout layout{};
    // SPIR-V is a stream of 32-bit words, so a size that is no multiple of four cannot be a
    // module. A shader without bindings is refused too.
    if (blob.size < 4 || blob.size % 4 != 0 ||
        ReflectShaderLayout(blob.code, blob.size, pass, &layout) != VK_SUCCESS ||
        layout.bindingCount == 0) {
        return false;
    }
    std::sort(layout.bindings, layout.bindings + layout.bindingCount,
              [](const auto& a, const auto& b) { return a.binding < b.binding; });
    // Binding 35 gets the context's linear sampler fixed into the layout, so no sampler has to be
    // written when a descriptor set is filled.
    for (uint32_t i = 0; i < layout.bindingCount; ++i) {
        if (layout.bindings[i].binding == 35) {
            layout.bindings[i].pImmutableSamplers = &c.linearSampler;
        }
    }
    VkPipe& p = c.pipe[pass];
    const VkDescriptorSetLayoutCreateInfo set_info{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO,
        .bindingCount = layout.bindingCount,
        .pBindings = layout.bindings,
    };
    if (vkCreateDescriptorSetLayout(c.dev, &set_info, c.alloc, &p.dsLayout) != VK_SUCCESS) {
        // DestroyPipes destroys every handle that is not null, so a failed create must not leave a
        // stray value here. The same holds for the two handles below.
        p.dsLayout = VK_NULL_HANDLE;
        return false;
    }
    const VkPipelineLayoutCreateInfo layout_info{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
        .setLayoutCount = 1,
        .pSetLayouts = &p.dsLayout,
    };
    if (vkCreatePipelineLayout(c.dev, &layout_info, c.alloc, &p.layout) != VK_SUCCESS) {
        p.layout = VK_NULL_HANDLE;
        return false;
    }
    const VkShaderModuleCreateInfo module_info{
        .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
        .codeSize = blob.size,
        .pCode = blob.code,
    };
    VkShaderModule module;
    if (vkCreateShaderModule(c.dev, &module_info, c.alloc, &module) != VK_SUCCESS) {
        return false;
    }
    // Statistics can be read back later only from a pipeline created with the capture flag, so the
    // choice is made here.
    const VkComputePipelineCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO,
        .flags = c.stats ? VkPipelineCreateFlags{VK_PIPELINE_CREATE_CAPTURE_STATISTICS_BIT_KHR} : 0u,
        .stage =
            {
                .sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                .stage = VK_SHADER_STAGE_COMPUTE_BIT,
                .module = module,
                .pName = blob.entry ? blob.entry : "main",
            },
        .layout = p.layout,
    };
    const VkResult result =
        vkCreateComputePipelines(c.dev, VK_NULL_HANDLE, 1, &info, c.alloc, &p.pipeline);
    // The module is needed only while the pipeline is being created. Destroying it before the
    // result is looked at covers success and failure alike.
    vkDestroyShaderModule(c.dev, module, c.alloc);
    if (result != VK_SUCCESS) {
        p.pipeline = VK_NULL_HANDLE;
        return false;
    }
    if (c.stats) {
        PrintPipelineStats(c, pass, p.pipeline);
    }
    p.kind = IsFullPassIndex(pass) ? PIPE_FULL : PIPE_MODEL;
    p.bindingMask = 0;
    // Bit b is set when the shader declares binding b: bindings 0, 1 and 35 give 2^35 + 3. The
    // value is widened before the shift because b passes 31, and the mask can hold kBindings up to
    // 64.
    for (uint32_t b = 0; b < kBindings; ++b) {
        p.bindingMask |= uint64_t{layout.bindingPresent[b]} << b;
    }
    // A model pass's bindings are storage buffers by contract, so the same
    // bindings make the same layout.
    p.layoutClass = pass;
    // A model pass takes the class of the first earlier model pass with the same mask, else its
    // own number. If passes 1, 2 and 5 declare the same bindings, all three end in class 1. For a
    // full pass the loop condition fails at once and the class stays its own index.
    for (uint32_t earlier = 0; earlier < pass && p.kind == PIPE_MODEL; ++earlier) {
        const VkPipe& e = c.pipe[earlier];
        if (e.kind == PIPE_MODEL && e.dsLayout && e.bindingMask == p.bindingMask) {
            p.layoutClass = e.layoutClass;
            break;
        }
    }
    return true;
}

uint32_t cbGetSDKVersion(FfxInterface*) {
    return kSdkVersion;
}

// Adds up the constant ring, the backend's own resources and the staging buffers still held.
// Registered resources count as zero, since their memory belongs to the caller. The sizes are
// those of the allocations, which can be larger than what was asked for.
FfxErrorCode cbGetEffectGpuMemUsage(FfxInterface* table, uint32_t, FfxEffectMemoryUsage* out) {
    FfxFsr4VkContext* c = Ctx(table);
    if (!c || !out) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    uint64_t total = c->cbAllocationSize;
    for (uint32_t i = 0; i < c->resCount; ++i) {
        total += c->res[i].external ? 0 : c->res[i].allocationSize;
    }
    for (uint32_t i = 0; i < c->stagingCount; ++i) {
        total += c->staging[i].allocationSize;
    }
    *out = {total, 0};
    return FFX_OK;
}

// Builds the pipelines of all 16 passes up front, so that cbCreatePipeline later only has to look
// them up. The queue is emptied first, so jobs left from before do not run in the new context.
FfxErrorCode cbCreateBackendCtx(FfxInterface* table, uint32_t effect, const FfxBindlessConfig*,
                                uint32_t* id) {
    FfxFsr4VkContext* c = Ctx(table);
    if (effect != FFX_EFFECT_FSR4UPSCALER || !id || !c) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    *id = 0;
    c->jobCount = 0;
    // All blobs are checked before the first pipeline is built, so an incomplete set fails with no
    // Vulkan object made.
    for (const Blob& blob : c->blobs) {
        if (!blob.code || !blob.size) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
    }
    for (uint32_t pass = 0; pass < kFsr4ShaderSlots; ++pass) {
        // One failing pass undoes the passes before it as well, and the parts already made for the
        // failing one.
        if (!MkPipeline(*c, pass)) {
            DestroyPipes(*c);
            c->jobCount = 0;
            return FFX_ERROR_BACKEND_API_ERROR;
        }
    }
    return FFX_OK;
}

FfxErrorCode cbGetDeviceCaps(FfxInterface* table, FfxDeviceCapabilities* out) {
    FfxFsr4VkContext* c = Ctx(table);
    if (!out || !c) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    *out = {};
    out->minimumSupportedShaderModel = FFX_SHADER_MODEL_6_4;
    out->fp16Supported = c->fp16Supported;
    // 8-bit support is reported only together with the integer dot product; a device with one of
    // the two counts as having neither.
    out->int8Supported = c->int8Supported && c->dotProductSupported;
    return FFX_OK;
}

// Releases the pipelines, resources and staging buffers but keeps the context itself, its ring and
// its descriptor pools.
FfxErrorCode cbDestroyBackendCtx(FfxInterface* table, uint32_t) {
    FfxFsr4VkContext* c = Ctx(table);
    if (!c) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // Submitted work may still use the objects destroyed below, so the device must be idle first.
    // If the wait fails, nothing is destroyed and only the queue is dropped.
    if (vkDeviceWaitIdle(c->dev) != VK_SUCCESS) {
        c->jobCount = 0;
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    DestroyPipes(*c);
    for (uint32_t i = 0; i < c->resCount; ++i) {
        DestroyResource(*c, c->res[i]);
    }
    // With the count at zero, every index handed out before is out of range and the callbacks
    // refuse it.
    c->resCount = 0;
    for (uint32_t i = 0; i < c->stagingCount; ++i) {
        DestroyStaging(*c, c->staging[i]);
    }
    c->stagingCount = 0;
    c->jobCount = 0;
    if (ResetDescriptorPools(*c) != VK_SUCCESS) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    // This also clears the in-use marks, so cbStageCbuf refuses constants until a frame is in use
    // again.
    std::memset(c->frame, 0, sizeof(c->frame));
    c->recordingFrame = kNoFrame;
    return FFX_OK;
}

// Creates an image, its device-local memory and its view, in that order, because a view needs an
// image with memory bound. On failure the parts already made stay in r, and the caller releases
// them with DestroyResource. A 1D texture may come with height 0 and becomes a 2D image one row
// high.
VkResult MkImg(FfxFsr4VkContext& c, VkRes& r, VkFormat format, uint32_t width, uint32_t height) {
    const VkImageCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        .imageType = VK_IMAGE_TYPE_2D,
        .format = format,
        .extent = {width, std::max(height, 1u), 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = VK_SAMPLE_COUNT_1_BIT,
        .tiling = VK_IMAGE_TILING_OPTIMAL,
        .usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT,
        .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
    };
    if (const VkResult result = vkCreateImage(c.dev, &info, c.alloc, &r.img); result != VK_SUCCESS) {
        r.img = VK_NULL_HANDLE;
        return result;
    }
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(c.dev, r.img, &req);
    const int32_t type = FindMemType(c, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type < 0) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    const VkMemoryAllocateInfo allocate{
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        .allocationSize = req.size,
        .memoryTypeIndex = static_cast<uint32_t>(type),
    };
    if (const VkResult result = vkAllocateMemory(c.dev, &allocate, c.alloc, &r.mem);
        result != VK_SUCCESS) {
        r.mem = VK_NULL_HANDLE;
        return result;
    }
    r.allocationSize = req.size;
    if (const VkResult result = vkBindImageMemory(c.dev, r.img, r.mem, 0); result != VK_SUCCESS) {
        return result;
    }
    const VkImageViewCreateInfo view{
        .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
        .image = r.img,
        .viewType = VK_IMAGE_VIEW_TYPE_2D,
        .format = format,
        .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
    };
    if (const VkResult result = vkCreateImageView(c.dev, &view, c.alloc, &r.view);
        result != VK_SUCCESS) {
        r.view = VK_NULL_HANDLE;
        return result;
    }
    return VK_SUCCESS;
}

// Creates a texture or a buffer and appends it to the resource table; the index returned is its
// slot. The record is built in a local and stored last, so a failure leaves the table as it was.
FfxErrorCode cbCreateRes(FfxInterface* table, const FfxCreateResourceDescription* desc, uint32_t,
                         FfxResourceInternal* out) {
    FfxFsr4VkContext* c = Ctx(table);
    if (!c || !desc || !out) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // Set before the checks, so that a failed call does not leave an old index in the result.
    out->internalIndex = kFfxResourceNone;
    if (c->resCount >= kMaxResources) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    VkRes r{};
    if (desc->type == FFX_RESOURCE_TYPE_TEXTURE1D || desc->type == FFX_RESOURCE_TYPE_TEXTURE2D) {
        const VkFormat format = ToVkFmt(desc->format);
        if (format == VK_FORMAT_UNDEFINED || desc->width == 0 ||
            (desc->type == FFX_RESOURCE_TYPE_TEXTURE2D && desc->height == 0)) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        if (MkImg(*c, r, format, desc->width, desc->height) != VK_SUCCESS) {
            DestroyResource(*c, r);
            return FFX_ERROR_BACKEND_API_ERROR;
        }
        r.kind = RES_IMAGE;
        r.fmt = format;
        r.w = desc->width;
        r.h = std::max(desc->height, 1u);
        // A new image is still in the undefined layout and has no contents, and this flag records
        // that.
        r.needsInit = true;
    } else if (desc->type == FFX_RESOURCE_TYPE_BUFFER) {
        // The size is that of the initial data if there is some, else four bytes per unit of
        // width: width 256 gives 1024 bytes. Width 0 gives 4, since Vulkan allows no empty buffer.
        // The cast keeps the product from wrapping at 32 bits.
        VkDeviceSize size = desc->initDataSize;
        if (desc->initDataSize == 0) {
            if (desc->initData) {
                return FFX_ERROR_INVALID_SIZE;
            }
            size = desc->width ? static_cast<VkDeviceSize>(desc->width) * 4 : 4;
        }
        // Checked before the buffer is made, so a full staging table fails with nothing to undo.
        if (desc->initData && c->stagingCount >= kMaxStaging) {
            return FFX_ERROR_OUT_OF_RANGE;
        }
        constexpr VkBufferUsageFlags kUsage =
            VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
            VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        if (MkBuf(*c, size, kUsage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, r.buf, r.mem,
                  r.allocationSize) != VK_SUCCESS) {
            DestroyResource(*c, r);
            return FFX_ERROR_BACKEND_API_ERROR;
        }
        r.kind = RES_BUFFER;
        r.size = size;
        if (desc->initData) {
            Staging s{};
            // This is the slot r takes at the end of the function, so resCount must not change in
            // between.
            s.dstIdx = c->resCount;
            s.size = desc->initDataSize;
            void* mapped = nullptr;
            // The buffer's own memory is device-local and need not be visible to the CPU, so the
            // data goes into a host-visible buffer that is kept with its target slot until it can
            // be copied over.
            if (MkBuf(*c, s.size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                      s.buf, s.mem, s.allocationSize) != VK_SUCCESS ||
                vkMapMemory(c->dev, s.mem, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) {
                DestroyStaging(*c, s);
                DestroyResource(*c, r);
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            // The data is copied during the call, so the caller may free its own afterwards. The
            // memory is coherent, which makes an explicit flush unnecessary.
            std::memcpy(mapped, desc->initData, s.size);
            vkUnmapMemory(c->dev, s.mem);
            c->staging[c->stagingCount++] = s;
        }
    } else {
        return FFX_ERROR_INVALID_ENUM;
    }
    out->internalIndex = c->resCount;
    c->res[c->resCount++] = r;
    return FFX_OK;
}

// Puts an image or buffer of the caller into the resource table without taking it over: the
// external mark makes DestroyResource leave its handles alone. A null resource is no error; it
// gives FFX_OK with the index "none", which a job may carry for an empty slot.
FfxErrorCode cbRegisterRes(FfxInterface* table, const FfxApiResource* resource, uint32_t,
                           FfxResourceInternal* out) {
    FfxFsr4VkContext* c = Ctx(table);
    if (!c || !out) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    out->internalIndex = kFfxResourceNone;
    if (!resource || !resource->resource) {
        return FFX_OK;
    }
    if (c->resCount >= kMaxResources) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    const FfxResourceDescription& d = resource->description;
    VkRes r{};
    r.external = true;
    if (d.type == FFX_RESOURCE_TYPE_BUFFER) {
        if (d.width == 0) {
            return FFX_ERROR_INVALID_SIZE;
        }
        r.kind = RES_BUFFER;
        r.buf = reinterpret_cast<VkBuffer>(resource->resource);
        // For a registered buffer the width is the size in bytes, whereas cbCreateRes takes four
        // bytes per unit of width when there is no initial data.
        r.size = d.width;
    } else if (d.type == FFX_RESOURCE_TYPE_TEXTURE1D || d.type == FFX_RESOURCE_TYPE_TEXTURE2D) {
        const VkFormat format = ToVkFmt(d.format);
        if (format == VK_FORMAT_UNDEFINED || d.width == 0 ||
            (d.type == FFX_RESOURCE_TYPE_TEXTURE2D && d.height == 0)) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        // For images the resource value is the view, not the VkImage. The image, its layout and
        // the masks come from the state the caller has set for that view, so that must happen
        // before registration; an unknown view is refused.
        const auto view = reinterpret_cast<VkImageView>(resource->resource);
        const ExternalImageState* entry = FindExternalImageState(*c, view);
        if (!entry) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        const FfxFsr4VkExternalImageState& s = entry->state;
        r.kind = RES_IMAGE;
        r.img = s.image;
        r.view = view;
        r.layout = s.layout;
        r.stageMask = s.stageMask;
        r.accessMask = s.accessMask;
        r.restoreLayout = s.restoreLayout;
        r.restoreStageMask = s.restoreStageMask;
        r.restoreAccessMask = s.restoreAccessMask;
        r.w = d.width;
        r.h = std::max(d.height, 1u);
        r.fmt = format;
        r.apiState = resource->state;
        r.externalStateKnown = true;
    } else {
        return FFX_ERROR_INVALID_ENUM;
    }
    out->internalIndex = c->resCount;
    c->res[c->resCount++] = r;
    return FFX_OK;
}

// Returns the handle in the form cbRegisterRes takes: the view for an image, the VkBuffer for a
// buffer. An index out of range gives an empty record.
FfxApiResource cbGetRes(FfxInterface* table, FfxResourceInternal index) {
    FfxFsr4VkContext* c = Ctx(table);
    FfxApiResource out{};
    if (!c || index.internalIndex >= c->resCount) {
        return out;
    }
    const VkRes& r = c->res[index.internalIndex];
    out.resource = r.kind == RES_IMAGE ? reinterpret_cast<uint64_t>(r.view)
                                       : reinterpret_cast<uint64_t>(r.buf);
    return out;
}

// Static resources need no work here, so the call is accepted and ignored.
FfxErrorCode cbRegStaticRes(FfxInterface*, const void*, uint32_t) {
    return FFX_OK;
}

// Describes the resource as it is stored, which can differ from the request: a 1D texture comes
// back as 2D with height 1, and a buffer created with width 256 and no data comes back with width
// 1024, its size in bytes.
FfxResourceDescription cbGetResDesc(FfxInterface* table, FfxResourceInternal index) {
    FfxFsr4VkContext* c = Ctx(table);
    FfxResourceDescription out{};
    if (!c || index.internalIndex >= c->resCount) {
        return out;
    }
    const VkRes& r = c->res[index.internalIndex];
    if (r.kind == RES_IMAGE) {
        out.type = FFX_RESOURCE_TYPE_TEXTURE2D;
        out.width = r.w;
        out.height = r.h;
    } else {
        out.type = FFX_RESOURCE_TYPE_BUFFER;
        out.width = static_cast<uint32_t>(r.size);
        out.height = 1;
    }
    out.depth = 1;
    out.mipCount = 1;
    return out;
}

// Empties the slot but does not close the gap: resCount stays, so the other indices keep their
// meaning, and new resources are still appended at the end. Nothing here waits, so the GPU must be
// done with the resource.
FfxErrorCode cbDestroyRes(FfxInterface* table, FfxResourceInternal index, uint32_t) {
    FfxFsr4VkContext* c = Ctx(table);
    if (!c || index.internalIndex >= c->resCount) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    DestroyResource(*c, c->res[index.internalIndex]);
    // The index stays in range while its handles are gone, so the index alone does not show the
    // change; the counter does.
    ++c->resourceGeneration;
    return FFX_OK;
}

FfxErrorCode cbMapRes(FfxInterface* table, FfxResourceInternal index, void** ptr) {
    FfxFsr4VkContext* c = Ctx(table);
    // Memory is recorded only for buffers the backend made, so a buffer registered by the caller
    // is refused.
    if (!c || !ptr || index.internalIndex >= c->resCount ||
        c->res[index.internalIndex].kind != RES_BUFFER || !c->res[index.internalIndex].mem) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    return vkMapMemory(c->dev, c->res[index.internalIndex].mem, 0, VK_WHOLE_SIZE, 0, ptr) ==
                   VK_SUCCESS
               ? FFX_OK
               : FFX_ERROR_BACKEND_API_ERROR;
}

FfxErrorCode cbUnmapRes(FfxInterface* table, FfxResourceInternal index) {
    FfxFsr4VkContext* c = Ctx(table);
    if (!c || index.internalIndex >= c->resCount ||
        c->res[index.internalIndex].kind != RES_BUFFER || !c->res[index.internalIndex].mem) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    vkUnmapMemory(c->dev, c->res[index.internalIndex].mem);
    return FFX_OK;
}

// Copies constants into the ring slice of the frame being recorded and returns where they lie.
// Each frame has a slice of its own, so writing this one leaves alone what the GPU may still read
// for the others.
FfxErrorCode cbStageCbuf(FfxInterface* table, const void* data, uint32_t size,
                         FfxConstantBuffer* out) {
    FfxFsr4VkContext* c = Ctx(table);
    if (!c || !out) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    if (size == 0 || size > kRingSlice || !data) {
        return FFX_ERROR_INVALID_SIZE;
    }
    // The range test comes first because recordingFrame can be kNoFrame, which must not be used as
    // an index.
    const uint32_t k = c->recordingFrame;
    if (k >= kFrames || !c->frame[k].inUse) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // Rounds up to the next multiple of kRingAlign. With an alignment of 256, an offset of 300
    // becomes 512 and 512 stays as it is.
    const uint32_t offset = (c->frame[k].cbOff + kRingAlign - 1) / kRingAlign * kRingAlign;
    // A full slice is an error and does not wrap to its start, where constants of the same frame's
    // earlier jobs lie.
    if (offset + size > kRingSlice) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    const uint32_t at = k * kRingSlice + offset;
    std::memcpy(c->cbMap + at, data, size);
    c->frame[k].cbOff = offset + size;
    *out = {};
    // This is a byte offset from the start of the whole ring, not a handle; QueuedConstants reads
    // it back as such.
    out->resource = at;
    out->description.width = size;
    return FFX_OK;
}

// The pass a pipeline description names: "PRE", "POST", "RCAS", "SPD", else
// the number that ends the name, else the description's pass index.
uint32_t PassOf(const FfxPipelineDescription& d) {
    // The words are matched anywhere in the name and in capitals only, and the first hit wins: a
    // name with both "PRE" and "POST" is pass 0. A null name matches nothing and ends at the pass
    // index.
    const std::wstring name = d.name ? d.name : L"";
    if (name.find(L"PRE") != std::wstring::npos) {
        return 0;
    }
    if (name.find(L"POST") != std::wstring::npos) {
        return 13;
    }
    if (name.find(L"RCAS") != std::wstring::npos) {
        return 14;
    }
    if (name.find(L"SPD") != std::wstring::npos) {
        return 15;
    }
    // Walks back from the end over the digits, so "model_pass12" leaves "12".
    size_t digits = name.size();
    while (digits > 0 && name[digits - 1] >= L'0' && name[digits - 1] <= L'9') {
        --digits;
    }
    // Nine digits are the most that surely fit in 32 bits: 999999999 does, while a ten-digit
    // number may not. A longer run is treated like no number.
    if (digits == name.size() || name.size() - digits > 9) {
        return d.passIndex;
    }
    return static_cast<uint32_t>(std::wcstoul(name.c_str() + digits, nullptr, 10));
}

// Creates no Vulkan object. It finds the pass the description means and hands out the pipeline
// cbCreateBackendCtx has built for it, so the backend context must exist first.
FfxErrorCode cbCreatePipeline(FfxInterface* table, const FfxShaderBlob* blob,
                              const FfxPipelineDescription* desc, uint32_t,
                              FfxPipelineState* out) {
    FfxFsr4VkContext* c = Ctx(table);
    if (!c || !desc || !out) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    *out = {};
    const uint32_t pass = PassOf(*desc);
    if (pass > 15) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    if (!c->blobs[pass].code || !c->pipe[pass].pipeline) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    // Handles are the pass plus one, so that 0 can mean "no pipeline"; cbScheduleJob takes the one
    // off again.
    out->pipeline = pass + 1;
    if (blob) {
        out->srvTextureCount = blob->srvTextureCount;
        out->uavTextureCount = blob->uavTextureCount;
        out->srvBufferCount = blob->srvBufferCount;
        out->uavBufferCount = blob->uavBufferCount;
        out->constCount = blob->cbvCount;
    } else {
        // Without a blob the pipeline counts as a plain buffer pass: two buffers read, two
        // written, and no textures or constants, as the record was cleared above.
        out->srvBufferCount = out->uavBufferCount = 2;
    }
    return FFX_OK;
}

// The pipeline belongs to the context and lives until DestroyPipes. Clearing the handle is enough
// to make cbScheduleJob refuse it from now on.
FfxErrorCode cbDestroyPipeline(FfxInterface*, FfxPipelineState* state, uint32_t) {
    if (state) {
        state->pipeline = 0;
    }
    return FFX_OK;
}

bool IsBuffer(const FfxFsr4VkContext& c, FfxResourceInternal r) {
    return r.internalIndex < c.resCount && c.res[r.internalIndex].kind == RES_BUFFER;
}

// Capped, because a plain cast would turn 256 into 0 and the job would seem to have no bindings at
// all.
uint8_t QueuedCount(uint32_t count) {
    return static_cast<uint8_t>(std::min(count, 255u));
}

// Shrinks an index to one byte and keeps two cases apart: a slot left empty on purpose and an
// index beyond the table. This needs kMaxResources to be small enough that no real index equals
// one of the two markers.
uint8_t QueuedSlot(FfxResourceInternal r) {
    return r.internalIndex == kFfxResourceNone ? kNoSlot
           : r.internalIndex < kMaxResources   ? static_cast<uint8_t>(r.internalIndex)
                                               : kBadSlot;
}

ConstantRange QueuedConstants(const FfxConstantBuffer& cb) {
    const uint64_t ring = uint64_t{kFrames} * kRingSlice;
    // A range that leaves the ring is queued as empty. The offset is tested alone first, so that a
    // huge one cannot wrap the sum in the second test and pass it.
    if (cb.resource > ring || cb.resource + cb.description.width > ring) {
        return {0, 0};
    }
    return {static_cast<uint32_t>(cb.resource), cb.description.width};
}

// Queues what execution will read of a job.
void Keep(const FfxGpuJobDescription& from, Job& to) {
    // Clears and copies are kept whole. A compute job is cut down to counts, one-byte slots and
    // ring ranges, which keeps the queue far smaller than the provider's descriptions.
    to.jobType = from.jobType;
    if (from.jobType == FFX_GPU_JOB_CLEAR_FLOAT) {
        to.clear = from.clearJobDescriptor;
        return;
    }
    if (from.jobType == FFX_GPU_JOB_COPY) {
        to.copy = from.copyJobDescriptor;
        return;
    }
    const FfxComputeJobDescription& d = from.computeJobDescriptor;
    const FfxPipelineState& p = d.pipeline;
    ComputeJob& j = to.compute;
    // cbScheduleJob has already checked that the handle lies between 1 and 16, so the byte holds
    // it unchanged.
    j.pipeline = static_cast<uint8_t>(p.pipeline);
    std::copy(std::begin(d.dimensions), std::end(d.dimensions), j.dimensions);
    // The counts are stored as given, up to 255, while the loops below stop at the room there is.
    // A job that names too many textures therefore still shows it by its count.
    j.srvTextureCount = QueuedCount(p.srvTextureCount);
    j.uavTextureCount = QueuedCount(p.uavTextureCount);
    j.srvBufferCount = QueuedCount(p.srvBufferCount);
    j.uavBufferCount = QueuedCount(p.uavBufferCount);
    j.constCount = QueuedCount(p.constCount);
    j.uavBufferBinding = QueuedCount(p.uavBufferBindings[0].bindingIndex);
    for (uint32_t i = 0; i < std::min(p.srvTextureCount, kFullSrvSlots); ++i) {
        j.srvTextures[i] = QueuedSlot(d.srvTextures[i].resource);
    }
    for (uint32_t i = 0; i < std::min(p.uavTextureCount, kFullUavSlots); ++i) {
        j.uavTextures[i] = QueuedSlot(d.uavTextures[i].resource);
    }
    // Both buffer slots are taken whatever the counts say, so an unused one has to carry the index
    // "none".
    for (uint32_t i = 0; i < 2; ++i) {
        j.srvBuffers[i] = QueuedSlot(d.srvBuffers[i].resource);
        j.uavBuffers[i] = QueuedSlot(d.uavBuffers[i].resource);
    }
    for (uint32_t i = 0; i < std::min(p.constCount, kConstSlots); ++i) {
        j.cbs[i] = QueuedConstants(d.cbs[i]);
    }
}

// Checks a job and appends a reduced copy to the queue; no Vulkan command is recorded here. The
// job names resources by index, so they must stay in the table until it has been executed.
FfxErrorCode cbScheduleJob(FfxInterface* table, const FfxGpuJobDescription* job) {
    FfxFsr4VkContext* c = Ctx(table);
    if (!c || !job) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    switch (job->jobType) {
    case FFX_GPU_JOB_COMPUTE: {
        const FfxComputeJobDescription& d = job->computeJobDescriptor;
        const uint64_t handle = d.pipeline.pipeline;
        // The range test has to come first, since handle - 1 is the array index in the tests after
        // it. A dispatch with a zero dimension would do no work and is refused.
        if (handle < 1 || handle > kFsr4ShaderSlots || !c->blobs[handle - 1].code ||
            !c->pipe[handle - 1].pipeline || !d.dimensions[0] || !d.dimensions[1] ||
            !d.dimensions[2]) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        break;
    }
    case FFX_GPU_JOB_COPY: {
        const FfxCopyJobDescription& d = job->copyJobDescriptor;
        // The buffer tests guard the table lookups that follow. The sums are made in 64 bits: an
        // offset of 0xFFFFFFF0 plus a size of 0x20 would wrap to 0x10 in 32 bits and seem to fit.
        if (!IsBuffer(*c, d.src) || !IsBuffer(*c, d.dst) || d.size == 0 ||
            uint64_t{d.srcOffset} + d.size > c->res[d.src.internalIndex].size ||
            uint64_t{d.dstOffset} + d.size > c->res[d.dst.internalIndex].size) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        break;
    }
    case FFX_GPU_JOB_CLEAR_FLOAT: {
        const FfxResourceInternal t = job->clearJobDescriptor.target;
        if (t.internalIndex >= c->resCount || c->res[t.internalIndex].kind == RES_NONE) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        break;
    }
    default:
        return FFX_ERROR_INVALID_ENUM;
    }
    // Tested after the job itself, so a bad job gets its own error even when the queue is full.
    if (c->jobCount >= kMaxJobs) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    Keep(*job, c->jobs[c->jobCount++]);
    return FFX_OK;
}

FfxErrorCode cbSwapChain(const void*) {
    return FFX_OK;
}

// Constants go through the context's own ring, so an allocator offered by the provider is not
// used.
void cbRegCbAlloc(FfxInterface*, void*) {}

} // namespace

namespace Fsr4V07 {

// Returns the first memory type that is allowed for the object and has all the wanted properties,
// or -1. With allowed = 0b0110, types 1 and 2 are candidates, and 2 is taken only if 1 lacks a
// property. Vulkan orders the types so that the first match is a good choice.
int32_t FindMemType(const FfxFsr4VkContext& c, uint32_t allowed, VkMemoryPropertyFlags wanted) {
    VkPhysicalDeviceMemoryProperties props;
    vkGetPhysicalDeviceMemoryProperties(c.phys, &props);
    for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
        if ((allowed & (1u << i)) && (props.memoryTypes[i].propertyFlags & wanted) == wanted) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Creates a buffer with memory of its own. On failure it frees nothing: what exists is left in buf
// and mem for the caller to release. Both must be null on entry, because an early failure returns
// without touching mem.
VkResult MkBuf(FfxFsr4VkContext& c, VkDeviceSize size, VkBufferUsageFlags usage,
               VkMemoryPropertyFlags wanted, VkBuffer& buf, VkDeviceMemory& mem,
               VkDeviceSize& allocationSize) {
    const VkBufferCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .size = size,
        .usage = usage,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
    };
    if (const VkResult r = vkCreateBuffer(c.dev, &info, c.alloc, &buf); r != VK_SUCCESS) {
        buf = VK_NULL_HANDLE;
        return r;
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(c.dev, buf, &req);
    const int32_t type = FindMemType(c, req.memoryTypeBits, wanted);
    if (type < 0) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    const VkMemoryAllocateInfo allocate{
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        .allocationSize = req.size,
        .memoryTypeIndex = static_cast<uint32_t>(type),
    };
    if (const VkResult r = vkAllocateMemory(c.dev, &allocate, c.alloc, &mem); r != VK_SUCCESS) {
        mem = VK_NULL_HANDLE;
        return r;
    }
    // Noted before the bind, so that it is right as soon as the memory exists. The driver may ask
    // for more than size, and this is what the memory total counts.
    allocationSize = req.size;
    return vkBindBufferMemory(c.dev, buf, mem, 0);
}

static void DestroyBufferAndMemory(FfxFsr4VkContext& c, VkBuffer buf, VkDeviceMemory mem) {
    if (buf) {
        vkDestroyBuffer(c.dev, buf, c.alloc);
    }
    if (mem) {
        vkFreeMemory(c.dev, mem, c.alloc);
    }
}

// Releases a resource in the reverse order of its making, view before image before memory, and
// empties the slot. The null tests let it take a half-built record, which the creation callbacks
// rely on. Handles of the caller are only forgotten.
void DestroyResource(FfxFsr4VkContext& c, VkRes& r) {
    if (!r.external) {
        if (r.view) {
            vkDestroyImageView(c.dev, r.view, c.alloc);
        }
        if (r.img) {
            vkDestroyImage(c.dev, r.img, c.alloc);
        }
        DestroyBufferAndMemory(c, r.buf, r.mem);
    }
    r = {};
}

void DestroyStaging(FfxFsr4VkContext& c, Staging& s) {
    DestroyBufferAndMemory(c, s.buf, s.mem);
    s = {};
}

// Destroys the pipelines and layouts of all passes, half-built ones included, and empties their
// records, after which cbCreatePipeline and cbScheduleJob refuse those passes. The GPU must no
// longer be using them.
void DestroyPipes(FfxFsr4VkContext& c) {
    // Sets of these layouts must not be written again; they stay in their
    // pools until those are reset.
    std::fill(std::begin(c.setCount), std::end(c.setCount), 0u);
    for (VkPipe& p : c.pipe) {
        if (p.pipeline) {
            vkDestroyPipeline(c.dev, p.pipeline, c.alloc);
        }
        if (p.layout) {
            vkDestroyPipelineLayout(c.dev, p.layout, c.alloc);
        }
        if (p.dsLayout) {
            vkDestroyDescriptorSetLayout(c.dev, p.dsLayout, c.alloc);
        }
        p = {};
    }
}

// Gives back the descriptor sets of all frames at once, so the GPU must have finished with every
// one. It stops at the first pool that fails and leaves the later ones as they are.
VkResult ResetDescriptorPools(FfxFsr4VkContext& c) {
    for (uint32_t k = 0; k < kFrames; ++k) {
        c.setCount[k] = 0;
        if (c.pool[k]) {
            if (const VkResult r = vkResetDescriptorPool(c.dev, c.pool[k], 0); r != VK_SUCCESS) {
                return r;
            }
        }
    }
    return VK_SUCCESS;
}

// Translates the surface formats the backend supports. Others give VK_FORMAT_UNDEFINED, which
// creation and registration turn into an invalid-argument error.
VkFormat ToVkFmt(uint32_t surfaceFormat) {
    switch (surfaceFormat) {
    case FFX_SURFACE_FORMAT_R32G32B32A32_FLOAT:
        return VK_FORMAT_R32G32B32A32_SFLOAT;
    case FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT:
        return VK_FORMAT_R16G16B16A16_SFLOAT;
    case FFX_SURFACE_FORMAT_R8_UINT:
        return VK_FORMAT_R8_UINT;
    case FFX_SURFACE_FORMAT_R32_UINT:
        return VK_FORMAT_R32_UINT;
    case FFX_SURFACE_FORMAT_R8G8B8A8_UNORM:
        return VK_FORMAT_R8G8B8A8_UNORM;
    case FFX_SURFACE_FORMAT_R11G11B10_FLOAT:
        // Both names mean the same bits: Vulkan lists the parts of a packed format from the
        // highest bit down, so red is in the lowest 11.
        return VK_FORMAT_B10G11R11_UFLOAT_PACK32;
    case FFX_SURFACE_FORMAT_R16G16_FLOAT:
        return VK_FORMAT_R16G16_SFLOAT;
    case FFX_SURFACE_FORMAT_R16G16_UINT:
        return VK_FORMAT_R16G16_UINT;
    case FFX_SURFACE_FORMAT_R16_FLOAT:
        return VK_FORMAT_R16_SFLOAT;
    case FFX_SURFACE_FORMAT_R8_UNORM:
        return VK_FORMAT_R8_UNORM;
    case FFX_SURFACE_FORMAT_R32_FLOAT:
        return VK_FORMAT_R32_SFLOAT;
    default:
        return VK_FORMAT_UNDEFINED;
    }
}

// Connects the table to the functions of this backend. The provider has to create the backend
// context before it asks for pipelines; in a frame it then registers images, stages constants,
// schedules jobs and at last has them executed.
void FillCallbacks(FfxInterface& t) {
    t.fpGetSDKVersion = cbGetSDKVersion;
    t.fpGetEffectGpuMemoryUsage = cbGetEffectGpuMemUsage;
    t.fpCreateBackendContext = cbCreateBackendCtx;
    t.fpGetDeviceCapabilities = cbGetDeviceCaps;
    t.fpDestroyBackendContext = cbDestroyBackendCtx;
    t.fpCreateResource = cbCreateRes;
    t.fpRegisterResource = cbRegisterRes;
    t.fpGetResource = cbGetRes;
    t.fpUnregisterResources = cbUnregisterRes;
    t.fpRegisterStaticResource = cbRegStaticRes;
    t.fpGetResourceDescription = cbGetResDesc;
    t.fpDestroyResource = cbDestroyRes;
    t.fpMapResource = cbMapRes;
    t.fpUnmapResource = cbUnmapRes;
    t.fpStageConstantBufferDataFunc = cbStageCbuf;
    t.fpCreatePipeline = cbCreatePipeline;
    t.fpDestroyPipeline = cbDestroyPipeline;
    t.fpScheduleGpuJob = cbScheduleJob;
    t.fpExecuteGpuJobs = cbExecuteJobs;
    t.fpSwapChainConfigureFrameGeneration = cbSwapChain;
    t.fpRegisterConstantBufferAllocator = cbRegCbAlloc;
}

} // namespace Fsr4V07
