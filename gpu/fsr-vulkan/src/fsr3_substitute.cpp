// The substitute's SDK entries: scratch size, backend interface, effect
// creation (pipelines), upscaler contexts and their memory.

#include <cstring>
#include <new>

#include "ffx_vk_portable_vulkan.h"
#include "fsr3_substitute.h"
#include "shaders/fsr3_accumulate_comp.h"
#include "shaders/fsr3_accumulate_downscale_comp.h"
#include "shaders/fsr3_accumulate_downscale_masked_comp.h"
#include "shaders/fsr3_accumulate_masked_comp.h"
#include "shaders/fsr3_dilate_comp.h"
#include "shaders/fsr3_rcas_comp.h"

namespace Fsr3Sdk::SubstituteImpl {

namespace {

// Only the two out-of-memory results keep their meaning. Any other failure, VK_ERROR_DEVICE_LOST
// for example, becomes FFX_ERROR_BACKEND_API_ERROR.
ErrorCode FromVk(VkResult result) {
    switch (result) {
    case VK_SUCCESS:
        return FFX_OK;
    case VK_ERROR_OUT_OF_HOST_MEMORY:
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return FFX_ERROR_OUT_OF_MEMORY;
    default:
        return FFX_ERROR_BACKEND_API_ERROR;
    }
}

struct Binding {
    std::uint32_t binding;
    VkDescriptorType type;
};

constexpr VkDescriptorType kSampled = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
constexpr VkDescriptorType kStorage = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
constexpr VkDescriptorType kCombined = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;

// What CreatePass needs to build one pipeline. codeSize counts bytes, as vkCreateShaderModule
// expects, although code points to 32-bit words.
struct PassLayout {
    std::vector<Binding> bindings;
    const std::uint32_t* code;
    std::size_t codeSize;
};

// The value of pass is the row index, so the rows must stay in the order of the Pass enum and pass
// must be below PASS_COUNT.
const PassLayout& Layout(Pass pass) {
    // The four accumulate variants share this list, so one set of descriptors fits whichever
    // variant is bound. A binding changed in one of those shaders has to change in all four.
    static const std::vector<Binding> accumulate{{0, kSampled}, {1, kStorage}, {2, kStorage},
                                                 {3, kStorage}, {4, kCombined}, {5, kStorage},
                                                 {6, kSampled}, {7, kSampled}, {8, kStorage}};
    static const PassLayout kLayouts[PASS_COUNT] = {
        {{{0, kSampled}, {1, kSampled}, {2, kStorage}, {3, kStorage}, {4, kStorage}},
         FSR3_DILATE_COMP, sizeof(FSR3_DILATE_COMP)},
        {accumulate, FSR3_ACCUMULATE_COMP, sizeof(FSR3_ACCUMULATE_COMP)},
        {accumulate, FSR3_ACCUMULATE_DOWNSCALE_COMP, sizeof(FSR3_ACCUMULATE_DOWNSCALE_COMP)},
        {accumulate, FSR3_ACCUMULATE_MASKED_COMP, sizeof(FSR3_ACCUMULATE_MASKED_COMP)},
        {accumulate, FSR3_ACCUMULATE_DOWNSCALE_MASKED_COMP,
         sizeof(FSR3_ACCUMULATE_DOWNSCALE_MASKED_COMP)},
        {{{0, kStorage}, {1, kStorage}}, FSR3_RCAS_COMP, sizeof(FSR3_RCAS_COMP)},
    };
    return kLayouts[pass];
}

// Releases whatever part of the effect exists. The null checks let it undo a creation that stopped
// half way, and the resets at the end make a second call harmless. It does not wait for the GPU,
// so submitted work must have finished with these objects first.
void DestroyEffect(Backend& backend) {
    const VkDevice device = backend.device->vkDevice;
    for (std::uint32_t pass = 0; pass < PASS_COUNT; ++pass) {
        if (backend.pipelines[pass] != VK_NULL_HANDLE) {
            backend.vk.vkDestroyPipeline(device, backend.pipelines[pass], nullptr);
        }
        if (backend.pipelineLayouts[pass] != VK_NULL_HANDLE) {
            backend.vk.vkDestroyPipelineLayout(device, backend.pipelineLayouts[pass], nullptr);
        }
        if (backend.setLayouts[pass] != VK_NULL_HANDLE) {
            backend.vk.vkDestroyDescriptorSetLayout(device, backend.setLayouts[pass], nullptr);
        }
    }
    // The set layouts hold this sampler as an immutable one, so it goes after them.
    if (backend.linearSampler != VK_NULL_HANDLE) {
        backend.vk.vkDestroySampler(device, backend.linearSampler, nullptr);
    }
    backend.pipelines = {};
    backend.pipelineLayouts = {};
    backend.setLayouts = {};
    backend.linearSampler = VK_NULL_HANDLE;
    backend.effectCreated = false;
}

// Builds the set layout, pipeline layout and pipeline of one pass, storing each handle in the
// backend as it is made. On failure it returns at once and leaves the earlier handles there;
// CreateBackendContext then releases them through DestroyEffect.
VkResult CreatePass(Backend& backend, Pass pass) {
    const VkDevice device = backend.device->vkDevice;
    const PassLayout& layout = Layout(pass);
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (const Binding& binding : layout.bindings) {
        // A combined binding takes linearSampler as its immutable sampler, so the sampler must
        // exist before any pass is created. The other bindings have no sampler.
        bindings.push_back({binding.binding, binding.type, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                            binding.type == kCombined ? &backend.linearSampler : nullptr});
    }
    // With the push descriptor flag, descriptors are written straight into the command buffer, so
    // no descriptor pool or set is allocated for this layout.
    const VkDescriptorSetLayoutCreateInfo set_info{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO,
        .flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR,
        .bindingCount = static_cast<std::uint32_t>(bindings.size()),
        .pBindings = bindings.data(),
    };
    VkResult result =
        backend.vk.vkCreateDescriptorSetLayout(device, &set_info, nullptr, &backend.setLayouts[pass]);
    if (result != VK_SUCCESS) {
        return result;
    }
    // Every pass declares the same range from offset 0, so all the shaders must agree with the
    // layout of Constants.
    const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(Constants)};
    const VkPipelineLayoutCreateInfo pipeline_layout_info{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
        .setLayoutCount = 1,
        .pSetLayouts = &backend.setLayouts[pass],
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &range,
    };
    result = backend.vk.vkCreatePipelineLayout(device, &pipeline_layout_info, nullptr,
                                               &backend.pipelineLayouts[pass]);
    if (result != VK_SUCCESS) {
        return result;
    }
    const VkShaderModuleCreateInfo module_info{
        .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
        .codeSize = layout.codeSize,
        .pCode = layout.code,
    };
    VkShaderModule module = VK_NULL_HANDLE;
    result = backend.vk.vkCreateShaderModule(device, &module_info, nullptr, &module);
    if (result != VK_SUCCESS) {
        return result;
    }
    const VkComputePipelineCreateInfo pipeline_info{
        .sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO,
        .stage = {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                  .stage = VK_SHADER_STAGE_COMPUTE_BIT,
                  .module = module,
                  .pName = "main"},
        .layout = backend.pipelineLayouts[pass],
    };
    result = backend.vk.vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info,
                                                 nullptr, &backend.pipelines[pass]);
    // The module is needed only while the pipeline is being created, so it goes before the result
    // is looked at, on success and failure alike.
    backend.vk.vkDestroyShaderModule(device, module, nullptr);
    return result;
}

// Creates the sampler and then the pipelines of all passes. Either the whole effect exists
// afterwards or none of it does. A second call on a live effect is refused before anything is
// touched, since it would overwrite handles still in use.
ErrorCode CreateBackendContext(Interface* backend_interface, std::uint32_t* effectContextId) {
    if (backend_interface == nullptr || effectContextId == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    Backend* backend = BackendOf(*backend_interface);
    if (backend == nullptr) {
        return FFX_ERROR_NULL_DEVICE;
    }
    // One effect per backend: the layer asks for one context's scratch.
    if (backend->effectCreated) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    // Clamping keeps a sample taken just outside the image on its edge texels instead of wrapping
    // to the far side.
    const VkSamplerCreateInfo sampler_info{
        .sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO,
        .magFilter = VK_FILTER_LINEAR,
        .minFilter = VK_FILTER_LINEAR,
        .mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST,
        .addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
        .addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
        .addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
        .maxLod = 0.0f,
    };
    VkResult result = backend->vk.vkCreateSampler(backend->device->vkDevice, &sampler_info, nullptr,
                                                  &backend->linearSampler);
    // The sampler's result feeds the loop condition, so no pass is tried if the sampler failed,
    // and the first failing pass ends the loop with its result kept.
    for (std::uint32_t pass = 0; pass < PASS_COUNT && result == VK_SUCCESS; ++pass) {
        result = CreatePass(*backend, static_cast<Pass>(pass));
    }
    if (result != VK_SUCCESS) {
        DestroyEffect(*backend);
        return FromVk(result);
    }
    backend->effectCreated = true;
    // The count starts at zero here; CreateOwnImage adds to it and DestroyOwnImage subtracts.
    backend->effectMemoryBytes = 0;
    *effectContextId = 0;
    return FFX_OK;
}

// The context id is ignored because a backend holds a single effect, whose id is 0.
ErrorCode DestroyBackendContext(Interface* backend_interface, std::uint32_t) {
    Backend* backend = backend_interface != nullptr ? BackendOf(*backend_interface) : nullptr;
    if (backend == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    DestroyEffect(*backend);
    return FFX_OK;
}

ErrorCode GetEffectGpuMemoryUsage(Interface* backend_interface, std::uint32_t,
                                  EffectMemoryUsage* usage) {
    Backend* backend = backend_interface != nullptr ? BackendOf(*backend_interface) : nullptr;
    if (backend == nullptr || usage == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // This covers only the images made by CreateOwnImage, at the size Vulkan required for them.
    // Images the caller owns are not counted.
    usage->totalUsageInBytes = backend->effectMemoryBytes;
    usage->aliasableUsageInBytes = 0;
    return FFX_OK;
}

// Zero contexts count as one, so the scratch can hold a Backend in any case: 0 and 1 both give
// sizeof(Backend), 3 gives three times that.
std::size_t GetScratchMemorySize(VkPhysicalDevice, std::size_t maxContexts) {
    return sizeof(Backend) * (maxContexts == 0 ? 1 : maxContexts);
}

// Builds a Backend inside the caller's scratch memory and fills the interface that leads to it.
// Both scratch and device are kept by pointer and must outlive the interface. Scratch must also be
// aligned for a Backend, and must not be passed again while its effect is live, because the
// handles would be lost.
ErrorCode GetInterface(Interface* backend_interface, Device device, void* scratch,
                       std::size_t scratchSize, std::size_t maxContexts) {
    if (backend_interface == nullptr || device == nullptr || scratch == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    if (scratchSize < GetScratchMemorySize(device->vkPhysicalDevice, maxContexts)) {
        return FFX_ERROR_INSUFFICIENT_MEMORY;
    }
    if (device->vkDevice == VK_NULL_HANDLE || device->vkDeviceProcAddr == nullptr) {
        return FFX_ERROR_NULL_DEVICE;
    }
    // The Backend must sit at the very start of scratch, since BackendOf simply casts that address
    // back.
    auto* backend = new (scratch) Backend{};
    backend->device = device;
// Fetches one device function by its own name and stops at the first one the device does not
// offer. At that point no Vulkan object has been created and backend_interface is still unwritten,
// so there is nothing to undo.
#define FSR3_SUBSTITUTE_LOAD(name)                                                             \
    backend->vk.name = reinterpret_cast<PFN_##name>(device->vkDeviceProcAddr(device->vkDevice, #name)); \
    if (backend->vk.name == nullptr) {                                                         \
        return FFX_ERROR_BACKEND_API_ERROR;                                                    \
    }
    FSR3_SUBSTITUTE_DEVICE_ENTRIES(FSR3_SUBSTITUTE_LOAD)
#undef FSR3_SUBSTITUTE_LOAD
    *backend_interface = Interface{
        .fpCreateBackendContext = &CreateBackendContext,
        .fpDestroyBackendContext = &DestroyBackendContext,
        .fpGetEffectGpuMemoryUsage = &GetEffectGpuMemoryUsage,
        .device = device,
        .scratchBuffer = scratch,
        .scratchBufferSize = scratchSize,
        .maxContexts = maxContexts,
    };
    return FFX_OK;
}

// Destroys the views and images the context made, then the state itself. The effect must still be
// in place, because the device and its functions are reached through state->backend. As with
// DestroyEffect, the GPU must be done with them.
void ReleaseState(Fsr3UpscalerContext& context, ContextState* state) {
    Backend& backend = *state->backend;
    for (std::vector<VkImageView>& generation : state->views) {
        for (const VkImageView view : generation) {
            backend.vk.vkDestroyImageView(backend.device->vkDevice, view, nullptr);
        }
    }
    for (OwnImage& image : state->history) {
        DestroyOwnImage(backend, image);
    }
    delete state;
    context.internal = nullptr;
}

// Undoes CreateContext in reverse: first the state and its images, then the effect. The context
// must have been through CreateContext or be zeroed, as internal is read to decide whether there
// is anything to release. Destroying it twice returns FFX_OK the second time.
ErrorCode DestroyContext(Fsr3UpscalerContext* context) {
    if (context == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // A context whose create failed was already undone.
    if (context->internal == nullptr) {
        return FFX_OK;
    }
    ReleaseState(*context, static_cast<ContextState*>(context->internal));
    // This refers into the context itself, so the context can be cleared only after the backend
    // call has returned.
    Interface& backend = context->contextDescription.backendInterface;
    const ErrorCode code = backend.fpDestroyBackendContext(&backend, context->effectContextId);
    *context = {};
    return code;
}

// Creates the backend effect, then the state with its history images. Any failure after the null
// check leaves the context zeroed, so a later DestroyContext on it does nothing. The description
// must not lie inside the context, which is cleared before the description is read.
ErrorCode CreateContext(Fsr3UpscalerContext* context,
                        const Fsr3UpscalerContextDescription* description) {
    if (context == nullptr || description == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    *context = {};
    const Interface& given = description->backendInterface;
    if (given.fpCreateBackendContext == nullptr || given.fpDestroyBackendContext == nullptr ||
        given.fpGetEffectGpuMemoryUsage == nullptr) {
        return FFX_ERROR_INCOMPLETE_INTERFACE;
    }
    if (given.device == nullptr) {
        return FFX_ERROR_NULL_DEVICE;
    }
    const Dimensions2D render = description->maxRenderSize;
    const Dimensions2D output = description->maxUpscaleSize;
    // Output may equal the render size but not be smaller in either direction: 1280x720 to
    // 1920x1080 passes, 1920x1080 to 1280x1440 fails on width. As render is at least 1x1, this
    // also rules out an empty output.
    if (render.width == 0 || render.height == 0 || output.width < render.width ||
        output.height < render.height) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    context->contextDescription = *description;
    context->device = given.device;
    // From here on the context's own copy of the interface is used, the same one DestroyContext
    // will call, so the caller's description need not live on.
    Interface& backend_interface = context->contextDescription.backendInterface;
    ErrorCode code = backend_interface.fpCreateBackendContext(&backend_interface,
                                                              &context->effectContextId);
    if (code != FFX_OK) {
        *context = {};
        return code;
    }
    // The nothrow form turns a failed allocation into an error code, with the effect just created
    // given back first.
    auto* state = new (std::nothrow) ContextState{};
    if (state == nullptr) {
        backend_interface.fpDestroyBackendContext(&backend_interface, context->effectContextId);
        *context = {};
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    state->backend = BackendOf(backend_interface);
    // History is kept at the largest output size, 8 bytes a texel: 1920x1080 needs at least
    // 16,588,800 bytes for each image.
    for (OwnImage& image : state->history) {
        code = CreateOwnImage(*state->backend, VK_FORMAT_R16G16B16A16_SFLOAT, output,
                              VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                  VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                              image);
        if (code != FFX_OK) {
            break;
        }
    }
    // This must come before the check below. DestroyContext returns early when internal is null,
    // which would leave the state, the images made so far and the effect behind.
    context->internal = state;
    if (code != FFX_OK) {
        DestroyContext(context);
        return code;
    }
    return FFX_OK;
}

// The cases come from the shared format list, so a new format is added there once and VulkanFormat
// follows. Each Vulkan format may appear only once, or the duplicate case label will not compile.
SurfaceFormat GetSurfaceFormat(VkFormat format) {
    switch (format) {
#define FSR3_SDK_FORMAT_CASE(name, vk)                                                         \
    case vk:                                                                                   \
        return SurfaceFormat::name;
        FSR3_SDK_SURFACE_FORMATS(FSR3_SDK_FORMAT_CASE)
#undef FSR3_SDK_FORMAT_CASE
    default:
        return SurfaceFormat::UNKNOWN;
    }
}

ErrorCode Dispatch(Fsr3UpscalerContext* context, const Fsr3UpscalerDispatchDescription* description) {
    if (context == nullptr || description == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // Internal is null in a context that was never created, failed to create or was destroyed.
    if (context->internal == nullptr) {
        return FFX_ERROR_NULL_DEVICE;
    }
    return RecordDispatch(*context, *static_cast<ContextState*>(context->internal), *description);
}

} // namespace

// Valid only for an interface filled by GetInterface, which placed the Backend at this address. A
// null scratch buffer gives a null Backend, which the callers above that test for it turn into an
// error.
Backend* BackendOf(const Interface& backend_interface) {
    return static_cast<Backend*>(backend_interface.scratchBuffer);
}

// The inverse of GetSurfaceFormat: UNKNOWN, or a value outside the list, gives
// VK_FORMAT_UNDEFINED.
VkFormat VulkanFormat(SurfaceFormat format) {
    switch (format) {
#define FSR3_SDK_FORMAT_CASE(name, vk)                                                         \
    case SurfaceFormat::name:                                                                  \
        return vk;
        FSR3_SDK_SURFACE_FORMATS(FSR3_SDK_FORMAT_CASE)
#undef FSR3_SDK_FORMAT_CASE
    default:
        return VK_FORMAT_UNDEFINED;
    }
}

// Makes a single-mip 2D image with its own memory and a colour view, and adds its size to the
// backend's count. Pass an empty out, as its old handles would be overwritten. On failure nothing
// stays allocated.
ErrorCode CreateOwnImage(Backend& backend, VkFormat format, Dimensions2D size,
                         VkImageUsageFlags usage, OwnImage& out) {
    const VkDevice device = backend.device->vkDevice;
    const VkImageCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        .imageType = VK_IMAGE_TYPE_2D,
        .format = format,
        .extent = {size.width, size.height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = VK_SAMPLE_COUNT_1_BIT,
        .tiling = VK_IMAGE_TILING_OPTIMAL,
        .usage = usage,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
    };
    VkResult result = backend.vk.vkCreateImage(device, &info, nullptr, &out.image);
    if (result != VK_SUCCESS) {
        return FromVk(result);
    }
    VkMemoryRequirements requirements{};
    backend.vk.vkGetImageMemoryRequirements(device, out.image, &requirements);
    VkPhysicalDeviceMemoryProperties properties{};
    // This is a physical device query, which vkGetDeviceProcAddr does not supply, so it goes
    // through the replaceable table instead of backend.vk.
    FfxVkPortable::Vulkan().getPhysicalDeviceMemoryProperties(backend.device->vkPhysicalDevice,
                                                              &properties);
    // UINT32_MAX means no type found yet and ends the loop once replaced, so the lowest fitting
    // index wins. If memoryTypeBits is binary 1010 and only types 2 and 3 are device local, type 2
    // fails the mask and 3 is chosen.
    std::uint32_t type = UINT32_MAX;
    for (std::uint32_t i = 0; i < properties.memoryTypeCount && type == UINT32_MAX; ++i) {
        const VkMemoryPropertyFlags flags = properties.memoryTypes[i].propertyFlags;
        // Vulkan forbids allocating from a device-coherent AMD type unless that feature was
        // enabled on the device, so such types are skipped without it.
        if ((requirements.memoryTypeBits & (1u << i)) != 0 &&
            (flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0 &&
            ((flags & VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD) == 0 ||
             backend.device->deviceCoherentMemoryEnabled)) {
            type = i;
        }
    }
    if (type == UINT32_MAX) {
        DestroyOwnImage(backend, out);
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    const VkMemoryAllocateInfo allocate{
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        .allocationSize = requirements.size,
        .memoryTypeIndex = type,
    };
    result = backend.vk.vkAllocateMemory(device, &allocate, nullptr, &out.memory);
    if (result == VK_SUCCESS) {
        result = backend.vk.vkBindImageMemory(device, out.image, out.memory, 0);
    }
    // The view can be created only once memory is bound to the image, so each step runs only if
    // the one before succeeded, and one check below handles all three failures.
    VkImageViewCreateInfo view_info{
        .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
        .image = out.image,
        .viewType = VK_IMAGE_VIEW_TYPE_2D,
        .format = format,
        .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
    };
    if (result == VK_SUCCESS) {
        result = backend.vk.vkCreateImageView(device, &view_info, nullptr, &out.view);
    }
    if (result != VK_SUCCESS) {
        DestroyOwnImage(backend, out);
        return FromVk(result);
    }
    // The size is recorded only when everything succeeded. The failure paths above call
    // DestroyOwnImage while bytes is still 0 in a fresh image, so the count stays right.
    out.bytes = requirements.size;
    backend.effectMemoryBytes += out.bytes;
    return FFX_OK;
}

// Goes from view to image to memory, each after what depends on it. Missing handles are skipped,
// so it also cleans up an image that CreateOwnImage left half built.
void DestroyOwnImage(Backend& backend, OwnImage& image) {
    const VkDevice device = backend.device->vkDevice;
    if (image.view != VK_NULL_HANDLE) {
        backend.vk.vkDestroyImageView(device, image.view, nullptr);
    }
    if (image.image != VK_NULL_HANDLE) {
        backend.vk.vkDestroyImage(device, image.image, nullptr);
    }
    if (image.memory != VK_NULL_HANDLE) {
        backend.vk.vkFreeMemory(device, image.memory, nullptr);
    }
    // Clearing the image after this subtraction keeps a second call from taking its bytes off
    // again.
    backend.effectMemoryBytes -= image.bytes;
    image = {};
}

} // namespace Fsr3Sdk::SubstituteImpl

namespace Fsr3Sdk {

// The initialisers are matched by position, so they must follow the member order of Entries.
const Entries& Substitute() {
    static const Entries entries{
        &SubstituteImpl::GetScratchMemorySize, &SubstituteImpl::GetInterface,
        &SubstituteImpl::CreateContext,        &SubstituteImpl::DestroyContext,
        &SubstituteImpl::GetSurfaceFormat,     &SubstituteImpl::Dispatch,
    };
    return entries;
}

} // namespace Fsr3Sdk
