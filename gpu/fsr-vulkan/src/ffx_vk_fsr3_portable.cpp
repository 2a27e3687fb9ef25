// The FSR 3.1 context of the portable layer: create, record a dispatch,
// memory usage and destroy over the upscaler SDK interface (fsr3_sdk.h), plus
// the three images the SDK shares between frames, which the layer owns.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "ffx_vk_portable.h"
#include "ffx_vk_portable_vulkan.h"
#include "fsr3_sdk.h"

using namespace Fsr3Sdk;

namespace {

// Checks the arguments of a C interface, turns them into the SDK's structures and keeps one heap
// object per upscaler. Create builds that object step by step and enters it in a set of live
// contexts at the very end; the dispatch, memory and destroy calls reach it through LockLive,
// which looks it up in the set and holds its mutex for the length of the call. The owned images
// are sized from the SDK context's limits and passed to each dispatch, flagged undefined until one
// has succeeded. SDK and Vulkan errors are folded into the layer's own result codes before they
// reach the caller.
constexpr std::uint64_t kMagic = 0x46535233564b4354ull;

// Null handles mean there is nothing to release, so a default-made one may go to
// destroyOwnedImage. The name is kept as a pointer and must outlive the image; the literals in
// kOwnedImages do.
struct OwnedImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ResourceDescription description{};
    const char* name = nullptr;
};

} // namespace

// Its address is both the caller's handle and its key in g_live, and the mutex inside keeps it
// from being copied or moved.
struct FfxVkPortableUpscaleContext {
    // kMagic from create until destroy sets it to 0; LockLive tests it after the set lookup.
    std::uint64_t magic = 0;
    FfxVkPortableDeviceInfo deviceInfo{};
    FfxVkPortableUpscaleCreateInfo createInfo{};
    // The pointer calloc returned, and so the one to free; the SDK gets an aligned address inside
    // this block.
    void* scratchAllocation = nullptr;
    std::size_t scratchSize = 0;
    Fsr3UpscalerContext ffxContext{};
    bool ffxContextCreated = false;
    // False until a dispatch returns FFX_OK; decides whether the shared images are passed as
    // undefined.
    bool sharedResourcesInitialized = false;
    OwnedImage dilatedDepth;
    OwnedImage dilatedMotionVectors;
    OwnedImage reconstructedPreviousDepth;
    std::mutex mutex;
    // The SDK keeps referring to its device record for the life of the
    // context, so each context has its own: one process-wide record would be
    // overwritten by the next create while earlier contexts still use it.
    DeviceContextVk deviceContext{};
};

namespace {

// The contexts alive, so that a call with a destroyed context's pointer is
// refused instead of reading freed memory.
std::mutex g_live_mutex;
std::unordered_set<FfxVkPortableUpscaleContext*> g_live;

// Finds a live context and locks it (and with `remove`, takes it out of the
// set). The set's lock is held until the context's is taken, so a concurrent
// destroy cannot free it in between; the locks are always taken in this order.
std::unique_lock<std::mutex> LockLive(FfxVkPortableUpscaleContext* context, bool remove = false) {
    std::scoped_lock live{g_live_mutex};
    // The lookup must come first: it compares the pointer only, and the object is read once it is
    // known to be alive.
    if (!g_live.contains(context) || context->magic != kMagic) {
        // An empty lock owns nothing, which is how callers recognise a refusal.
        return {};
    }
    // Erased before waiting for the context's mutex, so a second destroy of the same pointer no
    // longer finds it and is refused.
    if (remove) {
        g_live.erase(context);
    }
    // If another call is using this context, the wait happens with the set's lock held, so calls
    // on other contexts wait as well.
    return std::unique_lock{context->mutex};
}

// Codes not listed, FFX_ERROR_INCOMPLETE_INTERFACE among them, come out as a backend error.
FfxVkPortableResult fromFfxResult(ErrorCode code) {
    switch (code) {
    case FFX_OK:
        return FFX_VK_PORTABLE_OK;
    case FFX_ERROR_INVALID_SIZE:
    case FFX_ERROR_INVALID_ENUM:
    case FFX_ERROR_INVALID_ARGUMENT:
    case FFX_ERROR_OUT_OF_RANGE:
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    case FFX_ERROR_INVALID_POINTER:
    case FFX_ERROR_NULL_DEVICE:
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    case FFX_ERROR_OUT_OF_MEMORY:
    case FFX_ERROR_INSUFFICIENT_MEMORY:
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    default:
        return FFX_VK_PORTABLE_ERROR_BACKEND;
    }
}

// Only VK_SUCCESS counts as success; a positive status such as VK_INCOMPLETE ends in the default
// case.
FfxVkPortableResult FromVkResult(VkResult result) {
    switch (result) {
    case VK_SUCCESS:
        return FFX_VK_PORTABLE_OK;
    case VK_ERROR_OUT_OF_HOST_MEMORY:
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    case VK_ERROR_FEATURE_NOT_PRESENT:
    case VK_ERROR_FORMAT_NOT_SUPPORTED:
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    default:
        return FFX_VK_PORTABLE_ERROR_VULKAN;
    }
}

// The SDK's message callback, used with debug checking. Written with the
// narrow stream functions: standard error already carries narrow text, and a
// wide write to a narrow-oriented stream prints nothing.
void ffxMessage(MessageType type, const wchar_t* message) {
    const wchar_t* prefix = type == MessageType::ERROR ? L"portable FSR3 error: "
                                                        : L"portable FSR3 warning: ";
    // %ls converts the wide text by the current locale; a character the locale cannot represent
    // makes the call fail with an encoding error.
    std::fprintf(stderr, "%ls%ls\n", prefix, message != nullptr ? message : L"(no message)");
}

// Notes, for the create call running on this thread, whether the SDK created
// its backend context: only then may a failed create be undone with destroy.
struct BackendTracker {
    CreateBackendContextFunc original = nullptr;
    bool created = false;
};
// The SDK's callback has no parameter for user data, so the tracker is found through this pointer.
// It is per thread so that creates running at the same time do not see each other's tracker.
thread_local BackendTracker* t_tracker = nullptr;

ErrorCode trackedCreateBackendContext(Interface* backend, std::uint32_t* effectContextId) {
    // Without a tracker there is no original function to forward to, as when the hook is called
    // outside a create or on another thread.
    if (t_tracker == nullptr || t_tracker->original == nullptr) {
        return FFX_ERROR_INCOMPLETE_INTERFACE;
    }
    const ErrorCode result = t_tracker->original(backend, effectContextId);
    if (result == FFX_OK) {
        t_tracker->created = true;
    }
    return result;
}

// Clears the pointer on leaving the scope, so it cannot outlive the tracker on the creating call's
// stack. It does not nest: the destructor sets null and does not restore an earlier tracker.
class ScopedTracker {
public:
    explicit ScopedTracker(BackendTracker& tracker) {
        t_tracker = &tracker;
    }
    ~ScopedTracker() {
        t_tracker = nullptr;
    }
};

// VK_FORMAT_UNDEFINED stands for a format the owned images do not support, and createOwnedImage
// refuses it.
VkFormat OwnedFormat(SurfaceFormat format) {
    switch (format) {
    case SurfaceFormat::R32_UINT:
        return VK_FORMAT_R32_UINT;
    case SurfaceFormat::R16G16_FLOAT:
        return VK_FORMAT_R16G16_SFLOAT;
    case SurfaceFormat::R16G16_SINT:
        return VK_FORMAT_R16G16_SINT;
    case SurfaceFormat::R32_FLOAT:
        return VK_FORMAT_R32_SFLOAT;
    default:
        return VK_FORMAT_UNDEFINED;
    }
}

// Releases the image before the memory bound to it, with the same allocation callbacks they were
// made with, as Vulkan requires. The handles are reset at the end, so a second call does nothing.
void destroyOwnedImage(const FfxVkPortableDeviceInfo& device, OwnedImage& owned) {
    const FfxVkPortable::VulkanEntries& vk = FfxVkPortable::Vulkan();
    if (owned.image != VK_NULL_HANDLE) {
        vk.destroyImage(device.device, owned.image, device.allocationCallbacks);
    }
    if (owned.memory != VK_NULL_HANDLE) {
        vk.freeMemory(device.device, owned.memory, device.allocationCallbacks);
    }
    owned = {};
}

// The first device-local memory type the image allows (device-coherent types
// only when that feature is on), else the first allowed type.
bool PickMemoryType(const FfxVkPortableDeviceInfo& device, std::uint32_t allowed,
                    std::uint32_t& type) {
    VkPhysicalDeviceMemoryProperties properties{};
    FfxVkPortable::Vulkan().getPhysicalDeviceMemoryProperties(device.physicalDevice, &properties);
    bool found_any = false;
    for (std::uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
        const VkMemoryPropertyFlags flags = properties.memoryTypes[i].propertyFlags;
        // Bit i of the mask stands for memory type i: a mask of 0b1010 leaves types 1 and 3 to
        // try.
        if ((allowed & (1u << i)) == 0 ||
            ((flags & VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD) != 0 &&
             !device.deviceCoherentMemoryEnabled)) {
            continue;
        }
        if ((flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0) {
            type = i;
            return true;
        }
        // Keeps the first fallback only; a device-local type found later still replaces it.
        if (!found_any) {
            type = i;
            found_any = true;
        }
    }
    // When this is false, type is left as the caller set it.
    return found_any;
}

// Builds into a local and assigns it to the caller's image only when creation, allocation and
// binding have all succeeded. On failure the partial image is released and the caller's stays as
// it was.
FfxVkPortableResult createOwnedImage(const FfxVkPortableDeviceInfo& device,
                                     const CreateResourceDescription& description,
                                     const char* name, OwnedImage& owned) {
    const ResourceDescription& resource = description.resourceDescription;
    const VkFormat format = OwnedFormat(resource.format);
    if (format == VK_FORMAT_UNDEFINED) {
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }
    VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                              VK_IMAGE_USAGE_STORAGE_BIT;
    if ((resource.usage & FFX_RESOURCE_USAGE_RENDERTARGET) != 0) {
        usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    }
    // The description's depth serves as the layer count, since the image is always 2D. It starts
    // in the undefined layout, which is why SharedResource flags it until a dispatch has
    // succeeded.
    const VkImageCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        .imageType = VK_IMAGE_TYPE_2D,
        .format = format,
        .extent = {resource.width, resource.height, 1},
        .mipLevels = resource.mipCount,
        .arrayLayers = resource.depth,
        .samples = VK_SAMPLE_COUNT_1_BIT,
        .tiling = VK_IMAGE_TILING_OPTIMAL,
        .usage = usage,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
    };
    const FfxVkPortable::VulkanEntries& vk = FfxVkPortable::Vulkan();
    OwnedImage made;
    VkResult result = vk.createImage(device.device, &info, device.allocationCallbacks, &made.image);
    if (result != VK_SUCCESS) {
        return FromVkResult(result);
    }
    VkMemoryRequirements requirements{};
    vk.getImageMemoryRequirements(device.device, made.image, &requirements);
    std::uint32_t type = 0;
    if (!PickMemoryType(device, requirements.memoryTypeBits, type)) {
        destroyOwnedImage(device, made);
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }
    const VkMemoryAllocateInfo allocate{
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        .allocationSize = requirements.size,
        .memoryTypeIndex = type,
    };
    result = vk.allocateMemory(device.device, &allocate, device.allocationCallbacks, &made.memory);
    // Binding is tried only with memory in hand; a failure of either call reaches the same cleanup
    // below.
    if (result == VK_SUCCESS) {
        result = vk.bindImageMemory(device.device, made.image, made.memory, 0);
    }
    if (result != VK_SUCCESS) {
        destroyOwnedImage(device, made);
        return FromVkResult(result);
    }
    made.description = resource;
    made.name = name;
    owned = made;
    return FFX_VK_PORTABLE_OK;
}

struct OwnedImageSpec {
    // A pointer to member, so that one constant table serves every context: context.*spec.member
    // is that context's image.
    OwnedImage FfxVkPortableUpscaleContext::*member;
    const char* sdk_name;
    std::uint32_t id;
    SurfaceFormat format;
    std::uint32_t usage;
    const char* name;
};

// The render target bit makes createOwnedImage add colour attachment usage; the reconstructed
// depth, with FFX_RESOURCE_USAGE_UAV alone, goes without it.
constexpr std::uint32_t kSharedUsage = FFX_RESOURCE_USAGE_RENDERTARGET | FFX_RESOURCE_USAGE_UAV |
                                       FFX_RESOURCE_USAGE_DCC_RENDERTARGET;

// Creation and destruction both walk this table, so a row is enough to have an image made and
// released. Handing it to the SDK also takes a member in the context and an entry in the dispatch
// description.
const OwnedImageSpec kOwnedImages[] = {
    {&FfxVkPortableUpscaleContext::dilatedDepth, "FSR3UPSCALER_DilatedDepth", 10,
     SurfaceFormat::R32_FLOAT, kSharedUsage, "portable FSR3 dilated depth"},
    {&FfxVkPortableUpscaleContext::dilatedMotionVectors, "FSR3UPSCALER_DilatedVelocity", 9,
     SurfaceFormat::R16G16_FLOAT, kSharedUsage, "portable FSR3 dilated motion vectors"},
    {&FfxVkPortableUpscaleContext::reconstructedPreviousDepth,
     "FSR3UPSCALER_ReconstructedPrevNearestDepth", 8, SurfaceFormat::R32_UINT,
     FFX_RESOURCE_USAGE_UAV, "portable FSR3 reconstructed previous depth"},
};

// Also works after a create that stopped partway: images not yet made have null handles and are
// skipped.
void DestroyOwnedImages(FfxVkPortableUpscaleContext& context) {
    for (const OwnedImageSpec& spec : kOwnedImages) {
        destroyOwnedImage(context.deviceInfo, context.*spec.member);
    }
}

// Runs after the SDK context is created, because the size comes from the description stored there.
// It stops at the first failure and leaves the images already made to the caller, which releases
// them through ReleaseContext.
FfxVkPortableResult CreateOwnedImages(FfxVkPortableUpscaleContext& context) {
    const Dimensions2D size = context.ffxContext.contextDescription.maxRenderSize;
    for (const OwnedImageSpec& spec : kOwnedImages) {
        const CreateResourceDescription description{
            .resourceDescription = {ResourceType::TEXTURE2D, spec.format, size.width, size.height,
                                    1, 1, FFX_RESOURCE_FLAGS_NONE, spec.usage},
            .initialState = ResourceState::UNORDERED_ACCESS,
            .name = spec.sdk_name,
            .id = spec.id,
        };
        const FfxVkPortableResult result =
            createOwnedImage(context.deviceInfo, description, spec.name, context.*spec.member);
        if (result != FFX_VK_PORTABLE_OK) {
            return result;
        }
    }
    return FFX_VK_PORTABLE_OK;
}

// Undoes a create from its last successful step on.
void ReleaseContext(FfxVkPortableUpscaleContext* context) {
    // Needs no record of how far create got: null image handles are skipped and free accepts null.
    // The SDK context is not touched here, so once it exists it must be destroyed before this
    // call.
    DestroyOwnedImages(*context);
    std::free(context->scratchAllocation);
    delete context;
}

// Replaces the whole record. Flags are compared with VK_FALSE, so any non-zero value counts as
// enabled.
void FillDeviceContext(const FfxVkPortableDeviceInfo& info, DeviceContextVk& device) {
    device = DeviceContextVk{
        .vkDevice = info.device,
        .vkPhysicalDevice = info.physicalDevice,
        .vkDeviceProcAddr = info.getDeviceProcAddr,
        .deviceCoherentMemoryEnabled = info.deviceCoherentMemoryEnabled != VK_FALSE,
        .shaderFloat16Enabled = info.shaderFloat16Enabled != VK_FALSE,
        .subgroupSizeControlEnabled = info.subgroupSizeControlEnabled != VK_FALSE,
        .computeFullSubgroupsEnabled = info.computeFullSubgroupsEnabled != VK_FALSE,
        .synchronization2Enabled = info.synchronization2Enabled != VK_FALSE,
        .bufferMarkerEnabled = info.bufferMarkerEnabled != VK_FALSE,
        .debugUtilsEnabled = info.debugUtilsEnabled != VK_FALSE,
        .shaderStorageBufferArrayNonUniformIndexingEnabled =
            info.shaderStorageBufferArrayNonUniformIndexingEnabled != VK_FALSE,
        .accelerationStructureEnabled = info.accelerationStructureEnabled != VK_FALSE,
    };
}

// ---- Dispatch ----

bool IsDepthFormat(VkFormat format) {
    switch (format) {
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_X8_D24_UNORM_PACK32:
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_D16_UNORM_S8_UINT:
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
        return true;
    default:
        return false;
    }
}

// Combined formats such as VK_FORMAT_D24_UNORM_S8_UINT pass both this test and IsDepthFormat, so
// ToResource gives them both target bits.
bool IsStencilFormat(VkFormat format) {
    switch (format) {
    case VK_FORMAT_S8_UINT:
    case VK_FORMAT_D16_UNORM_S8_UINT:
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
        return true;
    default:
        return false;
    }
}

// Describes a caller's image to the SDK, deriving the usage bits from its format and Vulkan usage.
// A null image gives an empty Resource and no error.
Resource ToResource(const FfxVkPortableImage& image, const Entries& sdk) {
    if (image.image == VK_NULL_HANDLE) {
        return {};
    }
    std::uint32_t usage = FFX_RESOURCE_USAGE_READ_ONLY;
    if (IsDepthFormat(image.format)) {
        usage |= FFX_RESOURCE_USAGE_DEPTHTARGET;
    }
    if (IsStencilFormat(image.format)) {
        usage |= FFX_RESOURCE_USAGE_STENCILTARGET;
    }
    if ((image.usage & VK_IMAGE_USAGE_STORAGE_BIT) != 0) {
        usage |= FFX_RESOURCE_USAGE_UAV;
    }
    // Indexed by the numeric value of image.state, so the order must follow the layer's state
    // values: 3 gives UNORDERED_ACCESS. Values past the end are passed as COMMON.
    static constexpr ResourceState kStates[] = {
        ResourceState::COMMON,        ResourceState::GENERIC_READ,     ResourceState::COMPUTE_READ,
        ResourceState::UNORDERED_ACCESS, ResourceState::COPY_SRC,      ResourceState::COPY_DEST,
        ResourceState::RENDER_TARGET, ResourceState::DEPTH_ATTACHMENT, ResourceState::PRESENT,
    };
    const bool known = image.state < std::size(kStates);
    const ResourceState state = known ? kStates[image.state] : ResourceState::COMMON;
    std::uint32_t flags = FFX_RESOURCE_FLAGS_NONE;
    // The table has no entry for undefined contents; they are reported by this flag, beside
    // whatever state the lookup gave.
    if (image.state == FFX_VK_PORTABLE_RESOURCE_STATE_UNDEFINED) {
        flags |= FFX_RESOURCE_FLAGS_UNDEFINED;
    }
    // The array layers go where the description has its depth, the counterpart of what
    // createOwnedImage reads back.
    return Resource{
        .resource = image.image,
        .description = {ResourceType::TEXTURE2D, sdk.getSurfaceFormatVK(image.format),
                        image.extent.width, image.extent.height, image.arrayLayers,
                        image.mipCount, flags, usage},
        .state = state,
        .name = nullptr,
    };
}

// Works on a copy of the stored description, so the undefined flag of one dispatch does not stay
// for the next. The state is given as UNORDERED_ACCESS each time, which relies on the SDK leaving
// the images in it.
Resource SharedResource(const OwnedImage& owned, bool initialized) {
    Resource resource{
        .resource = owned.image,
        .description = owned.description,
        .state = ResourceState::UNORDERED_ACCESS,
        .name = owned.name,
    };
    if (!initialized) {
        resource.description.flags |= FFX_RESOURCE_FLAGS_UNDEFINED;
    }
    return resource;
}

// A size equal to the maximum passes: with a maximum of 1920x1080, 1920x1081 exceeds it by its
// height alone.
bool Exceeds(const FfxVkPortableExtent2D& size, const Dimensions2D& maximum) {
    return size.width > maximum.width || size.height > maximum.height;
}

} // namespace

extern "C" {

// Checks the arguments and the device before allocating, then makes the context, its scratch
// memory, the SDK interface, the SDK context and the images in that order; a step that fails
// releases what came before. The context enters g_live last, so no other call can reach it half
// built. Once outContext itself has passed its check, the caller's pointer is null on every
// failure.
FfxVkPortableResult ffxVkPortableUpscaleContextCreate(const FfxVkPortableDeviceInfo* deviceInfo,
                                                      const FfxVkPortableUpscaleCreateInfo* createInfo,
                                                      FfxVkPortableUpscaleContext** outContext) {
    if (outContext == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    *outContext = nullptr;
    if (deviceInfo == nullptr || createInfo == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    // A larger structure is accepted and only the part known here is copied; a smaller one would
    // be read past its end.
    if (deviceInfo->structSize < sizeof(FfxVkPortableDeviceInfo) ||
        createInfo->structSize < sizeof(FfxVkPortableUpscaleCreateInfo)) {
        return FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE;
    }
    if (deviceInfo->physicalDevice == VK_NULL_HANDLE || deviceInfo->device == VK_NULL_HANDLE ||
        deviceInfo->getDeviceProcAddr == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    // Flags may use bits 0 to 7; 256 is the first value with a bit above them.
    if (ffxVkPortableValidateUpscaleCreateInfo(createInfo) != 0 || createInfo->flags >= 256) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    FfxVkPortableDeviceCapabilities caps{};
    caps.structSize = sizeof(caps);
    const FfxVkPortableResult queried =
        ffxVkPortableQueryDeviceCapabilities(deviceInfo->physicalDevice, &caps);
    if (queried != FFX_VK_PORTABLE_OK) {
        return queried;
    }
    // Vulkan cannot be asked which features a device was created with, so the caller has to state
    // that this one is on.
    if (!caps.fsr3ComputePrerequisites || !deviceInfo->shaderStorageImageWriteWithoutFormatEnabled) {
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }

    auto* context = new (std::nothrow) FfxVkPortableUpscaleContext{};
    if (context == nullptr) {
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    }
    context->magic = kMagic;
    // Copies the structure, not what its pointers refer to: the allocation callbacks are used
    // again when the images are destroyed and must stay valid until then.
    std::memcpy(&context->deviceInfo, deviceInfo, sizeof(FfxVkPortableDeviceInfo));
    context->deviceInfo.structSize = sizeof(FfxVkPortableDeviceInfo);
    std::memcpy(&context->createInfo, createInfo, sizeof(FfxVkPortableUpscaleCreateInfo));
    context->createInfo.structSize = sizeof(FfxVkPortableUpscaleCreateInfo);

    const Entries& sdk = Active();
    // The count of 1 is passed to getInterfaceVK again below; the two must agree, as the size is
    // worked out for it.
    context->scratchSize = sdk.getScratchMemorySizeVK(deviceInfo->physicalDevice, 1);
    context->scratchAllocation = std::calloc(context->scratchSize + 31, 1);
    if (context->scratchAllocation == nullptr) {
        ReleaseContext(context);
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    }
    const auto address = reinterpret_cast<std::uintptr_t>(context->scratchAllocation);
    // Rounds up to a multiple of 32, and the 31 spare bytes keep scratchSize bytes behind the
    // result: an address ending in 0x10 moves up by 16, one ending in 0x01 by the full 31.
    void* scratch = reinterpret_cast<void*>((address + 31) & ~std::uintptr_t{31});

    FillDeviceContext(*deviceInfo, context->deviceContext);
    Fsr3UpscalerContextDescription description{};
    ErrorCode code = sdk.getInterfaceVK(&description.backendInterface, &context->deviceContext,
                                        scratch, context->scratchSize, 1);
    if (code != FFX_OK) {
        ReleaseContext(context);
        return fromFfxResult(code);
    }
    const bool debug = (createInfo->flags & FFX_VK_PORTABLE_CONTEXT_DEBUG_CHECKING) != 0;
    // The low seven bits go through unchanged, so the layer's flags there must have the SDK's
    // values; debug checking is translated by name.
    description.flags = (createInfo->flags & 0x7fu) |
                        (debug ? FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING : 0u);
    description.maxRenderSize = {createInfo->maxRenderSize.width, createInfo->maxRenderSize.height};
    description.maxUpscaleSize = {createInfo->maxOutputSize.width,
                                  createInfo->maxOutputSize.height};
    description.fpMessage = debug ? &ffxMessage : nullptr;
    // The original function is saved before the hook takes its place, since the hook forwards to
    // it.
    BackendTracker tracker{description.backendInterface.fpCreateBackendContext, false};
    description.backendInterface.fpCreateBackendContext = &trackedCreateBackendContext;
    {
        ScopedTracker scoped{tracker};
        code = sdk.fsr3UpscalerContextCreate(&context->ffxContext, &description);
    }
    if (code != FFX_OK) {
        if (tracker.created) {
            sdk.fsr3UpscalerContextDestroy(&context->ffxContext);
        }
        ReleaseContext(context);
        return fromFfxResult(code);
    }
    context->ffxContextCreated = true;

    const FfxVkPortableResult made = CreateOwnedImages(*context);
    if (made != FFX_VK_PORTABLE_OK) {
        // The SDK context goes first, while the scratch memory and device record it was built on
        // still exist.
        sdk.fsr3UpscalerContextDestroy(&context->ffxContext);
        ReleaseContext(context);
        return made;
    }
    {
        std::scoped_lock live{g_live_mutex};
        g_live.insert(context);
    }
    *outContext = context;
    return FFX_VK_PORTABLE_OK;
}

// Translates the parameters into the SDK's dispatch description and lets the SDK record into the
// caller's command buffer. The context stays locked throughout, so dispatches on one context run
// one after another, and the initialized flag is read and updated under the same lock.
FfxVkPortableResult ffxVkPortableUpscaleContextRecordDispatch(
    FfxVkPortableUpscaleContext* context, const FfxVkPortableUpscaleDispatchInfo* info) {
    if (context == nullptr || info == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    if (info->structSize < sizeof(FfxVkPortableUpscaleDispatchInfo)) {
        return FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE;
    }
    const std::unique_lock lock = LockLive(context);
    // owns_lock is tested first because the context may be read only after LockLive has accepted
    // it.
    if (!lock.owns_lock() || !context->ffxContextCreated ||
        ffxVkPortableValidateUpscaleDispatchInfo(&context->createInfo, info) != 0) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    const Entries& sdk = Active();
    // One flag covers the three shared images, since each dispatch is given all of them.
    const bool initialized = context->sharedResourcesInitialized;
    const Fsr3UpscalerDispatchDescription description{
        .commandList = info->commandBuffer,
        .color = ToResource(info->color, sdk),
        .depth = ToResource(info->depth, sdk),
        .motionVectors = ToResource(info->motionVectors, sdk),
        .exposure = ToResource(info->exposure, sdk),
        .reactive = ToResource(info->reactiveMask, sdk),
        .transparencyAndComposition = ToResource(info->transparencyAndCompositionMask, sdk),
        .dilatedDepth = SharedResource(context->dilatedDepth, initialized),
        .dilatedMotionVectors = SharedResource(context->dilatedMotionVectors, initialized),
        .reconstructedPrevNearestDepth =
            SharedResource(context->reconstructedPreviousDepth, initialized),
        .output = ToResource(info->output, sdk),
        .jitterOffset = {info->jitterOffset.x, info->jitterOffset.y},
        .motionVectorScale = {info->motionVectorScale.x, info->motionVectorScale.y},
        .renderSize = {info->renderSize.width, info->renderSize.height},
        .upscaleSize = {info->outputSize.width, info->outputSize.height},
        .enableSharpening = info->enableSharpening != VK_FALSE,
        .sharpness = info->sharpness,
        .frameTimeDelta = info->frameTimeMilliseconds,
        .preExposure = info->preExposure,
        .reset = info->reset != VK_FALSE,
        .cameraNear = info->cameraNear,
        .cameraFar = info->cameraFar,
        .cameraFovAngleVertical = info->cameraVerticalFovRadians,
        .viewSpaceToMetersFactor = info->viewSpaceToMeters,
        .flags = 0,
    };
    // These are the limits the SDK context was created with, and maxRenderSize also sized the
    // owned images, so a larger render size would not fit them.
    const Fsr3UpscalerContextDescription& created = context->ffxContext.contextDescription;
    if (Exceeds(info->renderSize, created.maxRenderSize) ||
        Exceeds(info->outputSize, created.maxUpscaleSize)) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    if (context->ffxContext.device == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    const ErrorCode code = sdk.fsr3upscalerDispatch(&context->ffxContext, &description);
    // A failed dispatch recorded nothing, so the shared images keep their
    // undefined contents (and layout) for the next one.
    if (code == FFX_OK) {
        // Stays true for the rest of the context's life: neither a later failure nor info->reset,
        // which is only passed on, clears it.
        context->sharedResourcesInitialized = true;
    }
    return fromFfxResult(code);
}

// Asks the SDK's backend for the figures of this context's effect and writes them only on success.
// The owned images are allocated by createOwnedImage, outside the SDK, and their sizes are not
// added here.
FfxVkPortableResult ffxVkPortableUpscaleContextGetMemoryUsage(FfxVkPortableUpscaleContext* context,
                                                              FfxVkPortableMemoryUsage* usage) {
    if (context == nullptr || usage == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    if (usage->structSize < sizeof(FfxVkPortableMemoryUsage)) {
        return FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE;
    }
    const std::unique_lock lock = LockLive(context);
    if (!lock.owns_lock() || !context->ffxContextCreated) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    if (context->ffxContext.device == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    Interface& backend = context->ffxContext.contextDescription.backendInterface;
    EffectMemoryUsage effect{};
    // A backend without this function ends as a backend error, by way of fromFfxResult.
    const ErrorCode code = backend.fpGetEffectGpuMemoryUsage != nullptr
                               ? backend.fpGetEffectGpuMemoryUsage(
                                     &backend, context->ffxContext.effectContextId, &effect)
                               : FFX_ERROR_INCOMPLETE_INTERFACE;
    if (code != FFX_OK) {
        return fromFfxResult(code);
    }
    usage->totalUsageInBytes = effect.totalUsageInBytes;
    usage->aliasableUsageInBytes = effect.aliasableUsageInBytes;
    return FFX_VK_PORTABLE_OK;
}

// Takes the context out of the live set, waits for a call still using it, then releases the SDK
// context, the images, the scratch memory and the object. Null does nothing and succeeds. An SDK
// error is returned only after everything has been released, so the pointer is dead in that case
// too and a retry is refused.
FfxVkPortableResult ffxVkPortableUpscaleContextDestroy(FfxVkPortableUpscaleContext* context) {
    if (context == nullptr) {
        return FFX_VK_PORTABLE_OK;
    }
    ErrorCode code = FFX_OK;
    {
        const std::unique_lock lock = LockLive(context, true);
        if (!lock.owns_lock()) {
            return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
        }
        context->magic = 0;
        if (context->ffxContextCreated) {
            code = Active().fsr3UpscalerContextDestroy(&context->ffxContext);
        }
        DestroyOwnedImages(*context);
        std::free(context->scratchAllocation);
        context->scratchAllocation = nullptr;
    }
    // Outside the block, because the lock must let go of the mutex before the object holding it is
    // deleted. No thread can be waiting on that mutex: LockLive waits with the set's lock held,
    // and the context has left the set.
    delete context;
    if (code == FFX_OK) {
        return FFX_VK_PORTABLE_OK;
    }
    // Coarser than fromFfxResult: FFX_ERROR_INVALID_ARGUMENT, for one, comes out as a backend
    // error here.
    return code == FFX_ERROR_INVALID_POINTER ? FFX_VK_PORTABLE_ERROR_INVALID_POINTER
                                             : FFX_VK_PORTABLE_ERROR_BACKEND;
}

} // extern "C"
