/*
 * Answers questions about the chosen GPU from snapshots taken while the object is built. Identity
 * and limits come from properties, optional abilities from the extension flags in ext, and finer
 * ones from saved feature structures, often combined with the flag of their extension. Handles and
 * views returned by the getters are borrowed and stay valid only as long as the object lives. The
 * private helpers run once, from the constructor, and write the members that the getters read.
 */
#pragma once

// The device object of the renderer: creates the Vulkan instance, picks the
// physical device, creates the logical device with the extensions and features
// the renderer can use, its queues, the memory allocator and the format table.
// Read-only after construction, so any thread may query it without a lock
// (the two live memory queries ask the driver each time).

#include <span>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_device_extensions.h"
#include "video_core/renderer_vulkan/vk_device_selection.h"
#include "video_core/renderer_vulkan/vk_format_table.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "window.h"

namespace Vulkan {

// Owns the Vulkan instance, the logical device, the debug messenger and the allocator. Everything
// created from them has to be destroyed before this object.
class Instance {
public:
    Instance(Frontend::WindowSDL& window, s32 physical_device_index, bool enable_validation,
             bool enable_crash_diagnostic);
    // A negative physical_device_index asks for automatic selection; any other value has to be a
    // position in the list returned by GetPhysicalDevices.
    Instance(const Frontend::WindowSystemInfo& window_info, s32 physical_device_index,
             bool enable_validation, bool enable_crash_diagnostic);
    ~Instance();

    // A copy would destroy the same allocator a second time. Deleting the copy operations also
    // suppresses the implicit moves, so the object stays where it was built.
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    vk::Instance GetInstance() const {
        return *instance;
    }
    vk::PhysicalDevice GetPhysicalDevice() const {
        return physical_device;
    }
    vk::Device GetDevice() const {
        return *device;
    }
    // Allocations made through this handle have to be released before the Instance is destroyed,
    // since its destructor takes the allocator down.
    VmaAllocator GetAllocator() const {
        return allocator;
    }
    // In the driver's enumeration order, which is the order the constructor's index refers to.
    std::span<const vk::PhysicalDevice> GetPhysicalDevices() const {
        return physical_devices;
    }
    std::span<const std::string> GetAvailableExtensions() const {
        return available_extensions;
    }
    u32 GetGraphicsQueueFamilyIndex() const {
        return queue_family_index;
    }
    // The same family as for graphics, because both roles share one queue. Resources therefore
    // need no ownership transfer between rendering and presenting.
    u32 GetPresentQueueFamilyIndex() const {
        return queue_family_index;
    }
    vk::Queue GetGraphicsQueue() const {
        return graphics_queue;
    }
    vk::Queue GetPresentQueue() const {
        return present_queue;
    }
    // A null handle when the readback queue was switched off or no family was found for it. In
    // that case GetReadbackQueueFamilyIndex returns NoFamily, which must not be passed to Vulkan
    // as an index.
    vk::Queue GetReadbackQueue() const {
        return readback_queue;
    }
    u32 GetReadbackQueueFamilyIndex() const {
        return readback_family_index;
    }
    bool IsGuestMemoryExportSupported() const {
        return ext.guest_memory_export;
    }
    void* GetProfilerContext() const {
        return profiler_context;
    }

    u32 GetVendorID() const {
        return properties.vendorID;
    }
    u32 GetDeviceID() const {
        return properties.deviceID;
    }
    u32 GetDriverVersion() const {
        return properties.driverVersion;
    }
    u32 ApiVersion() const {
        return properties.apiVersion;
    }
    // A view into the stored properties, not a copy, so it must not outlive this object.
    std::string_view GetModelName() const {
        return properties.deviceName;
    }
    // Pipeline cache data is tied to this identifier: a stored cache with a different one does not
    // fit this device and driver.
    std::span<const u8, VK_UUID_SIZE> GetPipelineCacheUUID() const {
        return properties.pipelineCacheUUID;
    }
    vk::DriverId GetDriverID() const {
        return driver_id;
    }
    std::string_view GetVendorName() const {
        return vendor_name;
    }
    std::string GetDriverVersionName() const;
    bool IsIntegrated() const {
        return properties.deviceType == vk::PhysicalDeviceType::eIntegratedGpu;
    }

    // Offsets of bound uniform buffers have to be multiples of this value. With an alignment of
    // 256, an offset of 300 has to be moved up to 512.
    u64 UniformMinAlignment() const {
        return properties.limits.minUniformBufferOffsetAlignment;
    }
    u64 StorageMinAlignment() const {
        return properties.limits.minStorageBufferOffsetAlignment;
    }
    // Nanoseconds per timestamp tick.
    double TimestampPeriod() const {
        // With a period of 10, a difference of 500 ticks is 5000 ns. The stored limit is a float
        // and is widened here, so large tick counts are multiplied in double precision.
        return properties.limits.timestampPeriod;
    }
    // Flushes and invalidations of non-coherent mapped memory have to cover whole atoms. With a
    // size of 64, a write to bytes 70 to 100 needs the range from 64 to 128.
    u64 NonCoherentAtomSize() const {
        return properties.limits.nonCoherentAtomSize;
    }
    u32 MaxComputeSharedMemorySize() const {
        return properties.limits.maxComputeSharedMemorySize;
    }
    // The limit of the X dimension only; Y and Z have limits of their own that may differ.
    u32 MaxComputeWorkGroupCountX() const {
        return properties.limits.maxComputeWorkGroupCount[0];
    }
    u32 MaxStorageBufferRange() const {
        return properties.limits.maxStorageBufferRange;
    }
    float MaxSamplerLodBias() const {
        return properties.limits.maxSamplerLodBias;
    }
    float MaxSamplerAnisotropy() const {
        return properties.limits.maxSamplerAnisotropy;
    }
    u32 GetMaxViewportWidth() const {
        return properties.limits.maxViewportDimensions[0];
    }
    u32 GetMaxViewportHeight() const {
        return properties.limits.maxViewportDimensions[1];
    }
    u32 GetMaxFramebufferWidth() const {
        return properties.limits.maxFramebufferWidth;
    }
    u32 GetMaxFramebufferHeight() const {
        return properties.limits.maxFramebufferHeight;
    }
    // A bit mask, not a number: each bit has the value of the sample count it stands for, so 0x5
    // means that 1 and 4 samples are possible.
    vk::SampleCountFlags GetColorSampleCounts() const {
        return properties.limits.framebufferColorSampleCounts;
    }
    vk::SampleCountFlags GetDepthSampleCounts() const {
        return properties.limits.framebufferDepthSampleCounts;
    }
    vk::SampleCountFlags GetStencilSampleCounts() const {
        return properties.limits.framebufferStencilSampleCounts;
    }
    u32 GetMaxSamplerAllocationCount() const {
        // Driver 28 reports a limit it does not keep.
        return static_cast<u32>(driver_id) == 28 ? 1024
                                                 : properties.limits.maxSamplerAllocationCount;
    }
    u32 SubgroupSize() const {
        return vk11_props.subgroupSize;
    }
    u32 MaxPushDescriptors() const {
        return push_descriptor_props.maxPushDescriptors;
    }
    // Upper bound for one device memory allocation; a larger request may fail even while the heap
    // has room.
    u64 MaxMemoryAllocationSize() const {
        return vk11_props.maxMemoryAllocationSize;
    }
    const vk::PhysicalDeviceVulkan12Properties& GetVk12Properties() const {
        return vk12_props;
    }
    const vk::PhysicalDeviceMemoryProperties& GetMemoryProperties() const {
        return memory_properties;
    }

    // Reads the reported features. The bits tested here and in the other getters based on
    // features, vk12_features and vk13_features are also copied into the device creation by
    // CreateDevice, so for them reported means enabled. A new getter has to keep that pairing.
    bool IsAnisotropicFilteringSupported() const {
        return features.samplerAnisotropy;
    }
    bool IsDepthBoundsSupported() const {
        return features.depthBounds;
    }
    bool IsShaderFloat64Supported() const {
        return features.shaderFloat64;
    }
    bool IsShaderInt64Supported() const {
        return features.shaderInt64;
    }
    bool IsShaderInt16Supported() const {
        return features.shaderInt16;
    }
    bool IsGeometryStageSupported() const {
        return features.geometryShader;
    }
    bool IsTessellationSupported() const {
        return features.tessellationShader;
    }
    bool IsShaderClipDistanceSupported() const {
        return features.shaderClipDistance;
    }
    bool IsLogicOpSupported() const {
        return features.logicOp;
    }
    bool IsStorageImageWriteWithoutFormatEnabled() const {
        return features.shaderStorageImageWriteWithoutFormat;
    }
    bool IsShaderFloat16Supported() const {
        return vk12_features.shaderFloat16;
    }
    // Gives the same answer as IsShaderFloat16Supported, because CreateDevice switches the feature
    // on whenever the device reports it.
    bool IsShaderFloat16Enabled() const {
        return vk12_features.shaderFloat16;
    }
    bool IsShaderInt8Supported() const {
        return vk12_features.shaderInt8;
    }
    bool IsBufferInt64AtomicsSupported() const {
        return vk12_features.shaderBufferInt64Atomics;
    }
    bool IsSharedInt64AtomicsSupported() const {
        return vk12_features.shaderSharedInt64Atomics;
    }
    bool IsSubgroupSizeControlEnabled() const {
        return vk13_features.subgroupSizeControl;
    }

    bool IsMaintenance8Supported() const {
        return ext.maintenance_8;
    }
    bool IsBufferMarkerSupported() const {
        return ext.buffer_marker;
    }
    bool IsAttachmentFeedbackLoopLayoutSupported() const {
        return ext.attachment_feedback_loop;
    }
    bool IsCustomBorderColorSupported() const {
        return ext.custom_border_color;
    }
    bool IsShaderStencilExportSupported() const {
        return ext.shader_stencil_export;
    }
    bool IsDepthClipControlSupported() const {
        return ext.depth_clip_control;
    }
    bool IsDepthClipEnableSupported() const {
        return ext.depth_clip_enable;
    }
    bool IsDepthRangeUnrestrictedSupported() const {
        return ext.depth_range_unrestricted;
    }
    // Says only that the extension is enabled. Its states are separate features, so the colour
    // write mask has to be asked for through IsDynamicColorWriteMaskSupported.
    bool IsExtendedDynamicState3Supported() const {
        return ext.dynamic_state_3;
    }
    bool IsVertexInputDynamicState() const {
        return ext.vertex_input_dynamic_state;
    }
    bool IsFragmentShaderBarycentricSupported() const {
        return ext.fragment_shader_barycentric;
    }
    bool IsAmdShaderExplicitVertexParameterSupported() const {
        return ext.amd_shader_explicit_vertex_parameter;
    }
    bool IsProvokingVertexSupported() const {
        return ext.provoking_vertex;
    }
    bool IsImageLoadStoreLodSupported() const {
        return ext.image_load_store_lod;
    }
    bool IsAmdGcnShaderSupported() const {
        return ext.amd_gcn_shader;
    }
    bool IsAmdShaderTrinaryMinMaxSupported() const {
        return ext.amd_shader_trinary_minmax;
    }
    bool IsImageViewMinLodSupported() const {
        return ext.image_view_min_lod;
    }
    bool IsDlssCapable() const {
        return ext.dlss_extensions;
    }
    bool IsBlockTexelViewSupported() const {
        return supports_block_texel_view;
    }
    // Tells a real zero from an unknown one: when this is false, both live memory queries return 0
    // whatever is in use.
    bool CanReportMemoryUsage() const {
        return ext.supports_memory_budget;
    }
    // Needs both parts: the extension may be present while the device leaves this particular state
    // unsupported. The other getters that pair an extension flag with a feature bit work the same
    // way.
    bool IsDynamicColorWriteMaskSupported() const {
        return ext.dynamic_state_3 && dynamic_state_3_features.extendedDynamicState3ColorWriteMask;
    }
    bool IsListRestartSupported() const {
        return ext.list_restart && list_restart_features.primitiveTopologyListRestart;
    }
    bool IsPatchListRestartSupported() const {
        return ext.list_restart && list_restart_features.primitiveTopologyPatchListRestart;
    }
    bool IsShaderAtomicFloatBuffer32MinMaxSupported() const {
        return ext.shader_atomic_float2 &&
               shader_atomic_float2_features.shaderBufferFloat32AtomicMinMax;
    }
    bool IsShaderAtomicFloatImage32MinMaxSupported() const {
        return ext.shader_atomic_float2 &&
               shader_atomic_float2_features.shaderImageFloat32AtomicMinMax;
    }
    // Shaders must be able to ask for 64, so the maximum alone is not enough. A device with a
    // maximum of 64 but without size control gives false, as does one with size control and a
    // maximum of 32.
    bool IsSubgroupSize64Supported() const {
        return vk13_props.maxSubgroupSize >= 64 && vk13_features.subgroupSizeControl;
    }
    // Tests the 16-bit access bit, so a device that offers the explicit layout without 16-bit
    // access counts as unsupported.
    bool IsWorkgroupMemoryExplicitLayoutSupported() const {
        return ext.workgroup_memory_explicit_layout &&
               workgroup_memory_explicit_layout_features.workgroupMemoryExplicitLayout16BitAccess;
    }
    // Either vendor extension is enough when only the depth sample count differs, while
    // IsMixedAnySamplesSupported accepts just the AMD one. A device with only the NV extension
    // gives true here and false there.
    bool IsMixedDepthSamplesSupported() const {
        return ext.amd_mixed_attachment_samples || ext.nv_framebuffer_mixed_samples;
    }
    bool IsMixedAnySamplesSupported() const {
        return ext.amd_mixed_attachment_samples;
    }
    // Both bits are required, since one covers 2D views used as storage images and the other those
    // used through samplers.
    bool Is2dViewOf3dSupported() const {
        return ext.image_2d_view_of_3d && image_2d_view_of_3d_features.image2DViewOf3D &&
               image_2d_view_of_3d_features.sampler2DViewOf3D;
    }
    bool IsShaderSubgroupClockSupported() const {
        return ext.shader_clock && shader_clock_features.shaderSubgroupClock;
    }
    // A conjunction over core, 1.2, 1.3 and extension features: a single missing one makes the
    // answer false. IsFsr411Supported builds on this result and adds one more extension flag.
    bool IsFsr4Int8Supported() const {
        return vk12_features.shaderFloat16 && vk12_features.shaderInt8 && features.shaderInt16 &&
               vk13_features.shaderIntegerDotProduct && ext.compute_shader_derivatives &&
               compute_shader_derivatives_features.computeDerivativeGroupLinear &&
               features.shaderStorageImageExtendedFormats;
    }
    bool IsFsr411Supported() const {
        return IsFsr4Int8Supported() && ext.mixed_float_dot_product;
    }
    // Independent of the Int8 check above. IsFsr411Fp8Supported narrows it further with the 8-bit
    // float flag, so a true there implies a true here.
    bool IsFsr411MatrixSupported() const {
        return ext.cooperative_matrix && vk12_features.vulkanMemoryModel &&
               vk13_features.subgroupSizeControl && vk13_features.computeFullSubgroups &&
               vk12_features.storageBuffer8BitAccess;
    }
    bool IsFsr411Fp8Supported() const {
        return IsFsr411MatrixSupported() && ext.shader_float8;
    }

    // The table is filled once from the list made by RendererFormats, so a format newly used by
    // the renderer has to join that list before it is asked about here.
    bool IsFormatSupported(vk::Format format, vk::FormatFeatureFlags2 flags) const {
        return format_properties.IsFormatSupported(format, flags);
    }
    vk::Format GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags) const {
        return format_properties.GetSupportedFormat(format, flags);
    }
    // Computed once at start-up and never refreshed, and available without the budget extension
    // too. GetDeviceMemoryBudgetNow gives the current figure.
    u64 GetTotalMemoryBudget() const {
        return total_memory_budget;
    }
    // Bytes in use now on the counted heaps, and what the driver grants on them now;
    // both 0 without the budget extension (see CanReportMemoryUsage).
    u64 GetDeviceMemoryUsage() const;
    u64 GetDeviceMemoryBudgetNow() const;

private:
    bool CreateDevice();
    void CreateAllocator();
    void CollectDeviceParameters();
    void CollectPhysicalMemoryInfo();
    void CollectImageFormatInfo();
    void CollectToolingInfo();
    void ChoosePhysicalDevice(s32 physical_device_index);

    // Declaration order matters for this member, the device and the debug messenger: members are
    // destroyed in reverse, so both of the others go before the instance they came from.
    vk::UniqueInstance instance;
    vk::PhysicalDevice physical_device;
    vk::UniqueDevice device;
    // A copy made right after the device is chosen. The version check, the driver log and
    // IsIntegrated read it, so it has to be filled before them.
    vk::PhysicalDeviceProperties properties;
    vk::PhysicalDeviceMemoryProperties memory_properties;
    vk::PhysicalDeviceVulkan11Properties vk11_props;
    vk::PhysicalDeviceVulkan12Properties vk12_props;
    vk::PhysicalDeviceVulkan13Properties vk13_props;
    vk::PhysicalDevicePushDescriptorPropertiesKHR push_descriptor_props;
    // Reported core features, kept whole; the device itself is created with a chosen subset.
    vk::PhysicalDeviceFeatures features;
    vk::PhysicalDeviceVulkan12Features vk12_features;
    vk::PhysicalDeviceVulkan13Features vk13_features;
    // This and the extension feature structures below are filled only if their extension was
    // enabled, and their pNext is null.
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state_3_features;
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT shader_atomic_float2_features;
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR
        workgroup_memory_explicit_layout_features;
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT image_2d_view_of_3d_features;
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT list_restart_features;
    vk::PhysicalDeviceShaderClockFeaturesKHR shader_clock_features;
    vk::PhysicalDeviceComputeShaderDerivativesFeaturesNV compute_shader_derivatives_features;
    vk::DriverId driver_id{};
    vk::UniqueDebugUtilsMessengerEXT debug_callback;
    std::string vendor_name;
    // A plain handle without an owning wrapper, so the destructor body has to release it
    // explicitly.
    VmaAllocator allocator = VK_NULL_HANDLE;
    vk::Queue present_queue;
    vk::Queue graphics_queue;
    vk::Queue readback_queue;
    // NoFamily marks the absence of a readback queue and goes together with a null readback_queue.
    u32 readback_family_index = NoFamily;
    std::vector<vk::PhysicalDevice> physical_devices;
    std::vector<std::string> available_extensions;
    FormatTable format_properties;
    void* profiler_context = nullptr;
    u32 queue_family_index = 0;
    // Set in CreateDevice. The memory report reads it, which is why that step has to follow device
    // creation.
    DeviceExtensions ext;
    bool supports_block_texel_view = false;
    u64 total_memory_budget = 0;
    // Heap indices, used to pick entries from the driver's per-heap usage and budget arrays; heaps
    // not listed are left out of both sums.
    std::vector<u64> valid_heaps;
};

} // namespace Vulkan
