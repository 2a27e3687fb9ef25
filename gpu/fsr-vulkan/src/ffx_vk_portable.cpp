// The layer's pure parts: the validation of its records, the issue names, and
// the device-capability query.

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "ffx_vk_portable.h"
#include "ffx_vk_portable_vulkan.h"

namespace {

using Issues = std::uint64_t;

// The float nearest to pi. The camera check refuses this value itself, so a field of view must lie
// strictly below it.
constexpr float kPi = 3.1415927f;

// Relies on IEEE semantics: compiler options that assume finite math may turn this test into a
// constant.
bool IsFinite(float value) {
    return std::isfinite(value);
}

// What one image entry of a dispatch is checked against.
struct ImageRule {
    // When false, a null image means "not given" and its remaining fields are ignored.
    bool required;
    // The size the extent must reach; none for the exposure image.
    const FfxVkPortableExtent2D* minimum;
    // One shared bit is enough to pass; each rule in this file asks for a single bit.
    VkImageUsageFlags usage;
};

// Collects the issues of one image instead of stopping at the first, so that a caller sees them
// together. Only two cases end early: a record too short to read, and an optional image that was
// not given.
Issues ValidateImage(const FfxVkPortableImage& image, const ImageRule& rule) {
    // Comes before the null test, so an optional image that is left out must still have its
    // `structSize` set; a zero-filled record is reported here.
    if (image.structSize < sizeof(FfxVkPortableImage)) {
        return FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE;
    }
    Issues issues = 0;
    if (image.image == VK_NULL_HANDLE) {
        if (!rule.required) {
            return 0;
        }
        // No return here: the other fields of a required image are still checked, so one call can
        // report a missing handle and an undefined format.
        issues |= FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE;
    }
    if (image.format == VK_FORMAT_UNDEFINED) {
        issues |= FFX_VK_PORTABLE_VALIDATION_RESOURCE_FORMAT_UNDEFINED;
    }
    // Tested apart from the minimum because the exposure image has no minimum, yet an empty extent
    // is refused for it too.
    const bool zero = image.extent.width == 0 || image.extent.height == 0;
    const bool small = rule.minimum != nullptr && (image.extent.width < rule.minimum->width ||
                                                   image.extent.height < rule.minimum->height);
    if (zero || small) {
        issues |= FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL;
    }
    // The states are numbered from 0 to PRESENT without gaps, so one comparison refuses every
    // unknown value. A state added after PRESENT would be refused until this bound moves. Array
    // images fail, as exactly one layer is accepted, while extra mips pass.
    const bool usable = image.mipCount >= 1 && image.arrayLayers == 1 && image.aspect != 0 &&
                        image.state <= FFX_VK_PORTABLE_RESOURCE_STATE_PRESENT &&
                        (image.usage & rule.usage) != 0;
    if (!usable) {
        issues |= FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE;
    }
    return issues;
}

// Compares each axis by itself, not the area: 1000 x 2000 exceeds 2000 x 1000 although both cover
// the same number of pixels. Equal sizes do not exceed.
bool Exceeds(const FfxVkPortableExtent2D& size, const FfxVkPortableExtent2D& maximum) {
    return size.width > maximum.width || size.height > maximum.height;
}

// Reads both records without checking them; the dispatch validation has already refused null
// pointers and short records by the time it calls this.
Issues ValidateValues(const FfxVkPortableUpscaleCreateInfo& create,
                      const FfxVkPortableUpscaleDispatchInfo& info) {
    Issues issues = 0;
    // A new float in the dispatch record has to be added to this list, or a NaN in it would go
    // unnoticed.
    const float values[] = {info.jitterOffset.x,      info.jitterOffset.y,
                            info.motionVectorScale.x, info.motionVectorScale.y,
                            info.frameTimeMilliseconds, info.preExposure,
                            info.sharpness,           info.cameraNear,
                            info.cameraFar,           info.cameraVerticalFovRadians,
                            info.viewSpaceToMeters};
    for (const float value : values) {
        if (!IsFinite(value)) {
            issues |= FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE;
        }
    }
    // Every comparison below is false for a NaN, which therefore sets no bit
    // beyond NONFINITE_VALUE.
    if (info.frameTimeMilliseconds <= 0.0f) {
        issues |= FFX_VK_PORTABLE_VALIDATION_FRAME_TIME;
    }
    if (info.preExposure <= 0.0f) {
        issues |= FFX_VK_PORTABLE_VALIDATION_PRE_EXPOSURE;
    }
    // Both ends, 0 and 1, are allowed. The range is checked even when `enableSharpening` is off.
    if (info.sharpness < 0.0f || info.sharpness > 1.0f) {
        issues |= FFX_VK_PORTABLE_VALIDATION_SHARPNESS;
    }
    // With infinite depth the far plane is not compared with the near one, but it must still be
    // finite, because the loop above covers `cameraFar`. Otherwise near must be strictly less than
    // far; the inverted-depth flag does not swap them.
    const bool infinite_depth = (create.flags & FFX_VK_PORTABLE_CONTEXT_DEPTH_INFINITE) != 0;
    if (info.viewSpaceToMeters <= 0.0f || info.cameraVerticalFovRadians <= 0.0f ||
        info.cameraVerticalFovRadians >= kPi || info.cameraNear <= 0.0f ||
        (!infinite_depth && info.cameraNear >= info.cameraFar)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_CAMERA;
    }
    return issues;
}

// ---- Capability query ----

struct FormatNeed {
    VkFormat format;
    // The device must offer all of these bits together, not just some of them.
    VkFormatFeatureFlags features;
};

constexpr VkFormatFeatureFlags kSampled = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
constexpr VkFormatFeatureFlags kStorage = VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT;
constexpr VkFormatFeatureFlags kAttachment = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
constexpr VkFormatFeatureFlags kTransfer =
    VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
constexpr VkFormatFeatureFlags kTransferDst = VK_FORMAT_FEATURE_TRANSFER_DST_BIT;

// The count in the type has to match the list. With a larger count the rest would be zero-filled
// entries that ask for no features and so pass unnoticed. Two formats, R16_SNORM and
// R32G32_SFLOAT, are only sampled and copied into, so they ask for no storage support; R32_UINT
// also needs image atomics.
constexpr std::array<FormatNeed, 12> kFsr3Formats{{
    {VK_FORMAT_R8_UNORM, kSampled | kStorage | kAttachment | kTransfer},
    {VK_FORMAT_R8G8_UNORM, kSampled | kStorage | kTransfer},
    {VK_FORMAT_R8G8B8A8_UNORM, kSampled | kStorage | kTransfer},
    {VK_FORMAT_R16_SNORM, kSampled | kTransferDst},
    {VK_FORMAT_R16_SFLOAT, kSampled | kStorage | kAttachment | kTransfer},
    {VK_FORMAT_R16G16_SFLOAT, kSampled | kStorage | kAttachment | kTransfer},
    {VK_FORMAT_R16G16B16A16_SFLOAT, kSampled | kStorage | kAttachment | kTransfer},
    {VK_FORMAT_R16G16_SINT, kSampled | kStorage | kTransfer},
    {VK_FORMAT_R32_SFLOAT, kSampled | kStorage | kAttachment | kTransfer},
    {VK_FORMAT_R32G32_SFLOAT, kSampled | kTransferDst},
    {VK_FORMAT_R32G32B32A32_SFLOAT, kSampled | kStorage | kTransfer},
    {VK_FORMAT_R32_UINT,
     kSampled | kStorage | VK_FORMAT_FEATURE_STORAGE_IMAGE_ATOMIC_BIT | kTransfer},
}};

// Wanted as a set: a device that lacks one of these groups counts as lacking subgroup operations
// altogether.
constexpr VkSubgroupFeatureFlags kSubgroupOperations =
    VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_VOTE_BIT |
    VK_SUBGROUP_FEATURE_ARITHMETIC_BIT | VK_SUBGROUP_FEATURE_BALLOT_BIT |
    VK_SUBGROUP_FEATURE_SHUFFLE_BIT | VK_SUBGROUP_FEATURE_QUAD_BIT;

// Uses the usual two calls, the first for the number of families and the second for their records.
// A family that offers both graphics and compute counts as well as a compute-only one.
bool HasComputeQueue(const FfxVkPortable::VulkanEntries& vk, VkPhysicalDevice physical) {
    std::uint32_t count = 0;
    vk.getPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vk.getPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
    for (std::uint32_t i = 0; i < count; ++i) {
        if (families[i].queueCount > 0 && (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) != 0) {
            return true;
        }
    }
    return false;
}

// One missing feature on one format makes the whole answer false; which format failed is not
// reported.
bool HasFsr3Formats(const FfxVkPortable::VulkanEntries& vk, VkPhysicalDevice physical) {
    for (const FormatNeed& need : kFsr3Formats) {
        VkFormatProperties properties{};
        vk.getPhysicalDeviceFormatProperties(physical, need.format, &properties);
        // Looks at optimal tiling only, so support that exists just for linear images does not
        // count. Comparing with the full mask, not with zero, is what demands every bit.
        if ((properties.optimalTilingFeatures & need.features) != need.features) {
            return false;
        }
    }
    return true;
}

// The extended properties and features, from Vulkan 1.2 devices on.
void QueryExtended(const FfxVkPortable::VulkanEntries& vk, VkPhysicalDevice physical,
                   FfxVkPortableDeviceCapabilities& caps) {
    // The chain is built from its tail: each later structure takes the address of the one before
    // as its pNext, so the declarations cannot be reordered freely. The fields not named start at
    // zero, and a structure the driver does not know is skipped, so its values stay zero and read
    // as unsupported.
    VkPhysicalDeviceShaderIntegerDotProductProperties dot_props{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_PROPERTIES};
    VkPhysicalDeviceSubgroupSizeControlProperties size_props{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES, &dot_props};
    VkPhysicalDeviceSubgroupProperties subgroup_props{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES, &size_props};
    VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
                                           &subgroup_props};
    vk.getPhysicalDeviceProperties2(physical, &properties);

    // This structure came with Vulkan 1.2, which is why the caller checks the device version
    // before it calls this function.
    VkPhysicalDeviceVulkan12Features vk12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceSynchronization2Features sync2{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES, &vk12};
    VkPhysicalDeviceShaderIntegerDotProductFeatures dot{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_FEATURES, &sync2};
    VkPhysicalDeviceSubgroupSizeControlFeatures size_control{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES, &dot};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2,
                                       &size_control};
    // Fills the whole chain with what the physical device can do. That says nothing about what was
    // enabled on a logical device, which FfxVkPortableDeviceInfo carries separately.
    vk.getPhysicalDeviceFeatures2(physical, &features);

    caps.subgroupSize = subgroup_props.subgroupSize;
    caps.minSubgroupSize = size_props.minSubgroupSize;
    caps.maxSubgroupSize = size_props.maxSubgroupSize;
    // The operations alone are not enough: they must also be usable in compute shaders, which is a
    // separate mask.
    caps.subgroupOperations =
        (subgroup_props.supportedOperations & kSubgroupOperations) == kSubgroupOperations &&
        (subgroup_props.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) != 0;
    caps.subgroupSizeControl = size_control.subgroupSizeControl;
    caps.computeFullSubgroups = size_control.computeFullSubgroups;
    caps.shaderFloat16 = vk12.shaderFloat16;
    caps.shaderInt8 = vk12.shaderInt8;
    caps.storageBuffer8BitAccess = vk12.storageBuffer8BitAccess;
    caps.uniformAndStorageBuffer8BitAccess = vk12.uniformAndStorageBuffer8BitAccess;
    caps.shaderIntegerDotProduct = dot.shaderIntegerDotProduct;
    // Comes from the properties, not the features: the feature says the dot product instructions
    // exist, this one that the signed 8-bit form is faster than ordinary arithmetic.
    caps.acceleratedSignedInt8DotProduct = dot_props.integerDotProduct8BitSignedAccelerated;
    caps.timelineSemaphore = vk12.timelineSemaphore;
    caps.synchronization2 = sync2.synchronization2;
}

} // namespace

extern "C" {

// Returns at once for a null or short record, since no later field could be read; otherwise the
// issues add up. Extents are only compared, never used to allocate.
std::uint64_t ffxVkPortableValidateUpscaleCreateInfo(const FfxVkPortableUpscaleCreateInfo* info) {
    if (info == nullptr || info->structSize < sizeof(FfxVkPortableUpscaleCreateInfo)) {
        return FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE;
    }
    Issues issues = 0;
    if (info->maxRenderSize.width == 0 || info->maxRenderSize.height == 0 ||
        info->maxOutputSize.width == 0 || info->maxOutputSize.height == 0) {
        issues |= FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT;
    }
    // The output must be at least the render size on each axis, and equal sizes pass. The dispatch
    // check uses the same bit for an output beyond the context's maximum.
    if (info->maxOutputSize.width < info->maxRenderSize.width ||
        info->maxOutputSize.height < info->maxRenderSize.height) {
        issues |= FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM;
    }
    return issues;
}

std::uint64_t ffxVkPortableValidateUpscaleDispatchInfo(
    const FfxVkPortableUpscaleCreateInfo* create, const FfxVkPortableUpscaleDispatchInfo* info) {
    // The create record is checked again on every dispatch, and its issues are merged into the
    // result. It accepts a null `create`, so the call may precede the test below.
    Issues issues = ffxVkPortableValidateUpscaleCreateInfo(create);
    if (info == nullptr || info->structSize < sizeof(FfxVkPortableUpscaleDispatchInfo)) {
        return issues | FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE;
    }
    // The problem itself was already recorded by the first call; this return only keeps the code
    // below from reading `create`.
    if (create == nullptr || create->structSize < sizeof(FfxVkPortableUpscaleCreateInfo)) {
        return issues;
    }
    if (info->commandBuffer == VK_NULL_HANDLE) {
        issues |= FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE;
    }
    if (info->renderSize.width == 0 || info->renderSize.height == 0 ||
        info->outputSize.width == 0 || info->outputSize.height == 0) {
        issues |= FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT;
    }
    if (Exceeds(info->renderSize, create->maxRenderSize)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_RENDER_SIZE_EXCEEDS_MAXIMUM;
    }
    if (Exceeds(info->outputSize, create->maxOutputSize)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM;
    }
    const FfxVkPortableExtent2D* render = &info->renderSize;
    // Inputs are measured against this frame's render size, not the context's maximum, so an image
    // larger than the rendered area passes.
    const ImageRule input{true, render, VK_IMAGE_USAGE_SAMPLED_BIT};
    issues |= ValidateImage(info->color, input);
    issues |= ValidateImage(info->depth, input);
    issues |= ValidateImage(info->motionVectors, input);
    // The only image that is written: it needs storage usage and must cover the output size, where
    // the inputs need sampled usage.
    issues |= ValidateImage(info->output, {true, &info->outputSize, VK_IMAGE_USAGE_STORAGE_BIT});
    issues |= ValidateImage(info->exposure, {false, nullptr, VK_IMAGE_USAGE_SAMPLED_BIT});
    const ImageRule mask{false, render, VK_IMAGE_USAGE_SAMPLED_BIT};
    issues |= ValidateImage(info->reactiveMask, mask);
    issues |= ValidateImage(info->transparencyAndCompositionMask, mask);
    return issues | ValidateValues(*create, *info);
}

// Takes one bit, not a mask: null handle and zero extent together are 6, which gives "unknown".
// Split a mask into its bits first. The strings are literals, so they stay valid and must not be
// freed.
const char* ffxVkPortableValidationIssueName(std::uint64_t issue) {
    switch (issue) {
    case FFX_VK_PORTABLE_VALIDATION_NONE:
        return "none";
    case FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE:
        return "struct size";
    case FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE:
        return "null handle";
    case FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT:
        return "zero extent";
    case FFX_VK_PORTABLE_VALIDATION_RENDER_SIZE_EXCEEDS_MAXIMUM:
        return "render size exceeds maximum";
    case FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM:
        return "output size exceeds maximum";
    case FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL:
        return "resource too small";
    case FFX_VK_PORTABLE_VALIDATION_RESOURCE_FORMAT_UNDEFINED:
        return "resource format undefined";
    case FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE:
        return "resource usage";
    case FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE:
        return "non-finite value";
    case FFX_VK_PORTABLE_VALIDATION_FRAME_TIME:
        return "frame time";
    case FFX_VK_PORTABLE_VALIDATION_PRE_EXPOSURE:
        return "pre-exposure";
    case FFX_VK_PORTABLE_VALIDATION_SHARPNESS:
        return "sharpness";
    case FFX_VK_PORTABLE_VALIDATION_CAMERA:
        return "camera";
    case FFX_VK_PORTABLE_VALIDATION_INTERPOLATION_RECT:
        return "interpolation rectangle";
    case FFX_VK_PORTABLE_VALIDATION_LUMINANCE_RANGE:
        return "luminance range";
    default:
        return "unknown";
    }
}

// OK means that the query ran, not that the device can run anything; the caller has to read the
// prerequisite fields for that.
FfxVkPortableResult ffxVkPortableQueryDeviceCapabilities(VkPhysicalDevice physical,
                                                         FfxVkPortableDeviceCapabilities* caps) {
    if (physical == VK_NULL_HANDLE || caps == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    // Must be read before the record is cleared below. The caller sets this field even though the
    // rest of the record is pure output.
    if (caps->structSize < sizeof(FfxVkPortableDeviceCapabilities)) {
        return FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE;
    }
    // A larger record belongs to a newer caller: only our part is written.
    std::memset(caps, 0, sizeof(*caps));
    // The clearing wiped the size, so it is set again, to the part filled here. A caller with a
    // larger record can tell from it where the valid fields end.
    caps->structSize = sizeof(*caps);
    const FfxVkPortable::VulkanEntries& vk = FfxVkPortable::Vulkan();
    VkPhysicalDeviceProperties properties{};
    vk.getPhysicalDeviceProperties(physical, &properties);
    caps->apiVersion = properties.apiVersion;
    caps->driverVersion = properties.driverVersion;
    caps->vendorId = properties.vendorID;
    caps->deviceId = properties.deviceID;
    caps->hasComputeQueue = HasComputeQueue(vk, physical);
    caps->requiredFsr3StorageFormats = HasFsr3Formats(vk, physical);
    const std::uint32_t major = VK_API_VERSION_MAJOR(properties.apiVersion);
    const std::uint32_t minor = VK_API_VERSION_MINOR(properties.apiVersion);
    // Older devices stop here with success: on Vulkan 1.1 the basic fields are filled, while the
    // extended ones and the three prerequisites keep their cleared value, false.
    if (major == 0 || (major == 1 && minor < 2)) {
        return FFX_VK_PORTABLE_OK;
    }
    QueryExtended(vk, physical, *caps);
    VkPhysicalDeviceFeatures features{};
    vk.getPhysicalDeviceFeatures(physical, &features);
    // Without a compute queue the prerequisites stay false from the clearing, whatever the
    // features say.
    if (caps->hasComputeQueue) {
        // Uses results of both earlier steps, the format table and the extended query, so it has
        // to come after them.
        caps->fsr3ComputePrerequisites = caps->subgroupOperations &&
                                         caps->requiredFsr3StorageFormats &&
                                         features.shaderStorageImageWriteWithoutFormat;
        // Builds on the field set just above, so the order of these two assignments matters.
        caps->fsr3FrameGenerationPrerequisites =
            caps->fsr3ComputePrerequisites && caps->timelineSemaphore;
        // Independent of the FSR 3 fields: a device that fails the format table can still meet
        // this one. Acceleration is demanded as well as support, so a device that merely accepts
        // the dot product instructions does not qualify.
        caps->fsr4Int8Prerequisites =
            caps->shaderInt8 && caps->storageBuffer8BitAccess &&
            caps->uniformAndStorageBuffer8BitAccess && caps->shaderIntegerDotProduct &&
            caps->acceleratedSignedInt8DotProduct && caps->subgroupOperations;
    }
    return FFX_VK_PORTABLE_OK;
}

} // extern "C"
