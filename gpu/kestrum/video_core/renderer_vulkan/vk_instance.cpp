/*
 * Brings up one GPU for the renderer and keeps what was learned about it. The main constructor
 * runs as a fixed pipeline: Vulkan instance, device choice, property snapshots, logical device
 * with queues and allocator, then memory, format and tool reports. Each stage reads members that
 * earlier stages filled, so the order of calls matters. Extension names decide which feature
 * structures are queried, the reported features and the extension flags decide what the device is
 * created with, and copies of the reports stay in members for the getters. Conditions the renderer
 * cannot run without end in an assertion, while lesser gaps are only logged.
 */
#include <algorithm>
#include <cstdlib>

#include <fmt/ranges.h>

#include "common/assert.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_compat.h"
#include "video_core/renderer_vulkan/vk_enumerate.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "zov_stats.h"

namespace Vulkan {

namespace {

// Used twice: as the minimum the constructor accepts from the device and as the API level handed
// to the memory allocator. The constructor's failure message spells out 1 and 3 itself, so a
// change here has to be made there too.
constexpr u32 kRequiredApiVersion = VK_API_VERSION_1_3;

// Formats the renderer asks about besides those of its register tables: the
// swapchain's, and every format of the fallback rule.
constexpr vk::Format kHostFormats[] = {
    vk::Format::eA2R10G10B10UnormPack32, vk::Format::eB8G8R8A8Unorm,
    vk::Format::eB8G8R8A8Srgb,           vk::Format::eD24UnormS8Uint,
    vk::Format::eR8Srgb,                 vk::Format::eR8Unorm,
    vk::Format::eR8G8Srgb,               vk::Format::eR8G8Unorm,
    vk::Format::eD16UnormS8Uint,         vk::Format::eD32SfloatS8Uint,
};

// The register tables' formats first, in table order, then the host's.
std::vector<vk::Format> RendererFormats() {
    // Nothing is deduplicated here, so a host format that a register table also names appears
    // twice in the result. The only user is the constructor, which hands the list to the format
    // table once.
    std::vector<vk::Format> formats;
    for (const LiverpoolToVK::SurfaceFormatInfo& info : LiverpoolToVK::SurfaceFormats()) {
        formats.push_back(info.vk_format);
    }
    for (const LiverpoolToVK::DepthFormatInfo& info : LiverpoolToVK::DepthFormats()) {
        formats.push_back(info.vk_format);
    }
    formats.insert(formats.end(), std::begin(kHostFormats), std::end(kHostFormats));
    return formats;
}

// Appends structures to a pNext chain.
class ChainBuilder {
public:
    // The builder holds no structures, only the address of the slot to write next, beginning with
    // the head's pNext. Whatever is added must stay at the same address until the Vulkan call that
    // reads the chain has returned. The chain ends correctly because a freshly initialised
    // structure has a null pNext; adding the same structure twice would close the chain into a
    // loop.
    explicit ChainBuilder(void** head) : tail{head} {}
    template <typename T>
    void Add(T& structure) {
        *tail = &structure;
        // Moves on to the new structure's own pNext, so the next Add links behind it. Adding A and
        // then B gives head -> A -> B -> null, in the order of the calls.
        tail = (void**)&structure.pNext;
    }

private:
    void** tail;
};

// Nothing can be rendered without this list, so a failed enumeration is fatal here. An empty but
// successful list passes and is caught by the device count check in the constructor.
std::vector<vk::PhysicalDevice> EnumeratePhysicalDevices(vk::Instance instance) {
    std::vector<vk::PhysicalDevice> devices;
    // The lambda has the shape of Vulkan's own enumeration calls: with a null data pointer the
    // driver only reports the count, otherwise it fills the array and updates the count.
    const vk::Result result = EnumerateAll(devices, [&](u32* count, vk::PhysicalDevice* data) {
        return instance.enumeratePhysicalDevices(count, data);
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to enumerate physical devices: {}",
               vk::to_string(result));
    return devices;
}

// A failed query is logged and gives an empty list instead of stopping here. CreateDevice treats
// an empty list as an error and returns false, so start-up still ends, only a few steps later and
// with the device already described in the log.
std::vector<std::string> GetSupportedExtensions(vk::PhysicalDevice physical) {
    std::vector<vk::ExtensionProperties> properties;
    const vk::Result result =
        EnumerateAll(properties, [&](u32* count, vk::ExtensionProperties* data) {
            // The null first argument is the layer name: it asks for the extensions of the driver
            // and of implicitly enabled layers, not those of one named layer.
            return physical.enumerateDeviceExtensionProperties(nullptr, count, data);
        });
    if (result != vk::Result::eSuccess) {
        LOG_ERROR("Render.Vulkan", "Could not query supported extensions: {}",
                  vk::to_string(result));
        return {};
    }
    std::vector<std::string> names;
    names.reserve(properties.size());
    for (const vk::ExtensionProperties& p : properties) {
        // Copies each name into a string of its own, because the character arrays belong to the
        // local properties vector and vanish on return.
        names.emplace_back(p.extensionName.data());
    }
    return names;
}

u64 BlockSizeSetting() {
    // A function-local static, so the environment is read on the first call only; changing the
    // variable afterwards has no effect in this process. AllocatorBlockSize receives a null
    // pointer when the variable is unset.
    static const u64 size = AllocatorBlockSize(std::getenv("ZOV_VMA_BLOCK_MB"));
    return size;
}

// Every byte of device memory the allocator takes or gives back, for the statistics.
void CountDeviceAllocation(VmaAllocator, u32, VkDeviceMemory, VkDeviceSize size, void*) {
    // VMA calls this for each block it obtains from the driver, not for each buffer or image
    // placed inside a block. Relaxed ordering is enough because the counter is a plain tally and
    // no other data is published through it.
    ZovStats::device_alloc_bytes.fetch_add(size, std::memory_order_relaxed);
}

// Frees are added to a counter of their own instead of being subtracted from the first, so both
// totals only grow. The bytes held at a moment are allocated minus freed; as the two counters are
// read separately, that difference is approximate while other threads allocate.
void CountDeviceFree(VmaAllocator, u32, VkDeviceMemory, VkDeviceSize size, void*) {
    ZovStats::device_free_bytes.fetch_add(size, std::memory_order_relaxed);
}

// The readback queue is on unless switched off, and only the first character of the variable
// counts. Unset or "1" gives true, "0" gives false, and "01" also gives false. A true result is
// only a wish: ChooseQueueFamilies may still find no family for it.
bool ReadbackQueueWanted() {
    const char* value = std::getenv("ZOV_READBACK_QUEUE");
    return value == nullptr || value[0] != '0';
}

} // namespace

// Takes the window system details out of the SDL window and delegates, so all set-up work lives in
// the other constructor.
Instance::Instance(Frontend::WindowSDL& window, s32 physical_device_index, bool enable_validation,
                   bool enable_crash_diagnostic)
    : Instance(window.GetWindowInfo(), physical_device_index, enable_validation,
               enable_crash_diagnostic) {}

// When this returns, the device, queues and allocator exist and all snapshots are filled. Only the
// window system type is used from window_info, to create the instance; no surface is created here.
Instance::Instance(const Frontend::WindowSystemInfo& window_info, s32 physical_device_index,
                   bool enable_validation, bool enable_crash_diagnostic) {
    instance = CreateInstance(window_info.type, enable_validation, enable_crash_diagnostic);
    physical_devices = EnumeratePhysicalDevices(*instance);
    if (enable_validation) {
        // Made right after the instance so that validation messages from the later steps are
        // reported too. Without validation the member stays empty.
        debug_callback = CreateDebugCallback(*instance);
    }
    const u16 num_devices = static_cast<u16>(physical_devices.size());
    ASSERT_MSG(num_devices > 0, "No physical devices found");
    LOG_INFO("Render.Vulkan", "Found {} physical devices", num_devices);
    // Everything below queries physical_device, so the choice has to be made first.
    ChoosePhysicalDevice(physical_device_index);

    available_extensions = GetSupportedExtensions(physical_device);
    // One pass over the formats the renderer uses; later format questions are answered from this
    // table instead of the driver. CollectImageFormatInfo also depends on it.
    format_properties.Fill(physical_device, RendererFormats());
    properties = physical_device.getProperties();
    memory_properties = physical_device.getMemoryProperties();
    // Runs before the version check on purpose of order: a device that is then refused has already
    // been named in the log with its driver and version. It needs properties and
    // available_extensions, both filled just above.
    CollectDeviceParameters();
    // Packed versions compare as plain numbers because the major part sits above the minor part
    // and the minor above the patch. Version 1.3.0 packs to 4206592 and 1.2.0 to 4202496, so the
    // latter fails. For the message, 4202496 >> 22 gives 1, and (4202496 >> 12) & 0x3FF is 1026 &
    // 1023, which gives 2.
    ASSERT_MSG(properties.apiVersion >= kRequiredApiVersion,
               "Vulkan {}.{} is required, but only {}.{} is supported by device!", 1, 3,
               properties.apiVersion >> 22, (properties.apiVersion >> 12) & 0x3FF);

    // Without a device nothing later can work: stop here, with the reason logged above.
    ASSERT_MSG(CreateDevice(), "Vulkan device creation failed");
    // These last three steps use results of the earlier ones: the memory report needs the
    // extension flags set by CreateDevice, the format report needs the filled table, and the tool
    // report needs driver_id.
    CollectPhysicalMemoryInfo();
    CollectImageFormatInfo();
    CollectToolingInfo();
}

// The allocator is a raw handle and has to go first, while the device it frees its blocks through
// still exists. The members are destroyed after this body in reverse order of declaration, which
// releases the device before the instance.
Instance::~Instance() {
    vmaDestroyAllocator(allocator);
}

// A negative index means automatic choice; otherwise the index is a position in the driver's
// enumeration order. With two devices, 0 and 1 are accepted and 2 stops the program, as 2 < 2 is
// false.
void Instance::ChoosePhysicalDevice(s32 index) {
    const std::size_t count = physical_devices.size();
    if (index < 0) {
        std::vector<PhysicalDeviceRecord> records;
        records.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            // Each record carries its enumeration position, because the value returned by
            // ChooseBestDevice is used directly as an index into physical_devices. It has to be
            // that original position, not a rank among the moved records.
            records.push_back({i, physical_devices[i].getProperties(),
                               physical_devices[i].getMemoryProperties()});
        }
        physical_device = physical_devices[ChooseBestDevice(std::move(records))];
        return;
    }
    // The cast cannot change the value, since negative indices have already returned above.
    ASSERT_MSG(static_cast<std::size_t>(index) < count,
               "Invalid physical device index {} provided when only {} devices exist", index,
               count);
    physical_device = physical_devices[index];
}

// The namespace prefix is needed: inside the class the bare name finds this member, which takes no
// arguments, and hides the free function. The result is meaningful only once properties and
// driver_id are filled.
std::string Instance::GetDriverVersionName() const {
    return Vulkan::GetDriverVersionName(static_cast<VkDriverId>(driver_id),
                                        properties.driverVersion);
}

// Stores the driver's identity and writes the GPU summary to the log. IsIntegrated and the version
// text read properties, so the constructor has to fill that member first.
void Instance::CollectDeviceParameters() {
    vk::PhysicalDeviceDriverProperties driver{};
    vk::PhysicalDeviceProperties2 properties2{};
    properties2.pNext = &driver;
    physical_device.getProperties2(&properties2);
    // Has to be set before the driver text is built below, because GetDriverVersionName passes it
    // on together with the version number.
    driver_id = driver.driverID;
    vendor_name = driver.driverName.data();

    const std::string model_name{properties.deviceName.data()};
    const std::string driver_text = fmt::format("{} {}", vendor_name, GetDriverVersionName());
    LOG_INFO("Render.Vulkan", "GPU_Vendor: {}", vendor_name);
    LOG_INFO("Render.Vulkan", "GPU_Model: {}", model_name);
    LOG_INFO("Render.Vulkan", "GPU_Integrated: {}", IsIntegrated() ? "Yes" : "No");
    LOG_INFO("Render.Vulkan", "GPU_Vulkan_Driver: {}", driver_text);
    LOG_INFO("Render.Vulkan", "GPU_Vulkan_Version: {}", GetReadableVersion(properties.apiVersion));
    LOG_INFO("Render.Vulkan", "GPU_Vulkan_Extensions: {}", fmt::join(available_extensions, ", "));
}

// Goes from reported features to extensions, queues and finally the device itself. Returns false,
// after logging the reason, when there are no extensions, no queue families, no graphics family,
// or when the driver refuses creation; a required extension or feature that is absent stops at an
// assertion instead. On success the queues are fetched and the allocator exists.
bool Instance::CreateDevice() {
    // Compares whole names, std::string against C string, so an extension whose name merely begins
    // the same does not match. The list has to be filled before this method runs.
    const auto has = [&](const char* name) {
        return std::find(available_extensions.begin(), available_extensions.end(), name) !=
               available_extensions.end();
    };

    // Reported features. An extension's structure is chained only when the device
    // offers the extension: drivers and layers may reject structures they do not know.
    vk::PhysicalDeviceFeatures2 features2{};
    // All these structures start zeroed. One that is not chained is never written by the driver,
    // so its features read as unsupported and the code below can copy its fields without asking
    // for the extension again.
    vk::PhysicalDeviceVulkan11Features vk11{};
    vk::PhysicalDeviceVulkan12Features vk12{};
    vk::PhysicalDeviceVulkan13Features vk13{};
    vk::PhysicalDeviceRobustness2FeaturesEXT robustness2{};
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state_3{};
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT list_restart{};
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT atomic_float2{};
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR workgroup_layout{};
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT view_2d_of_3d{};
    vk::PhysicalDeviceShaderClockFeaturesKHR shader_clock{};
    vk::PhysicalDeviceComputeShaderDerivativesFeaturesNV derivatives{};
    Compat::CooperativeMatrixFeatures cooperative_matrix{};
    {
        ChainBuilder chain{&features2.pNext};
        // The 1.1, 1.2 and 1.3 structures are chained without a test because the constructor has
        // already insisted on a Vulkan 1.3 device.
        chain.Add(vk11);
        chain.Add(vk12);
        chain.Add(vk13);
        const auto add_if = [&](const char* name, auto& structure) {
            if (has(name)) {
                chain.Add(structure);
            }
        };
        add_if(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME, robustness2);
        add_if(VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME, dynamic_state_3);
        add_if(VK_EXT_PRIMITIVE_TOPOLOGY_LIST_RESTART_EXTENSION_NAME, list_restart);
        add_if(VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME, atomic_float2);
        add_if(VK_KHR_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_EXTENSION_NAME, workgroup_layout);
        add_if(VK_EXT_IMAGE_2D_VIEW_OF_3D_EXTENSION_NAME, view_2d_of_3d);
        add_if(VK_KHR_SHADER_CLOCK_EXTENSION_NAME, shader_clock);
        add_if(Compat::kComputeShaderDerivativesExtension, derivatives);
        add_if(Compat::kCooperativeMatrixExtension, cooperative_matrix);
    }
    // One call fills the core features and every structure linked above through the pNext chain.
    physical_device.getFeatures2(&features2);
    features = features2.features;

    vk::PhysicalDeviceProperties2 properties2{};
    {
        ChainBuilder chain{&properties2.pNext};
        chain.Add(vk11_props);
        chain.Add(vk12_props);
        chain.Add(vk13_props);
        chain.Add(push_descriptor_props);
    }
    physical_device.getProperties2(&properties2);
    // While linked, these members point at one another. The links are cut so that a copy of one of
    // them, for example one taken through GetVk12Properties, does not carry a pointer into this
    // object.
    vk11_props.pNext = vk12_props.pNext = vk13_props.pNext = push_descriptor_props.pNext = nullptr;
    LOG_INFO("Render.Vulkan", "Physical device subgroup size {}", vk11_props.subgroupSize);

    if (available_extensions.empty()) {
        LOG_CRITICAL("Render.Vulkan", "No extensions supported by device.");
        return false;
    }
    // Decides which extensions to enable and records the outcome as flags, which steer the rest of
    // this method and many getters. The cooperative matrix hint is the reported feature bit; it is
    // 0 when the extension is absent, as its structure was then never filled.
    ext = EnableDeviceExtensions(available_extensions,
                                 {.mixed_float_dot_product = false,
                                  .cooperative_matrix = cooperative_matrix.cooperativeMatrix != 0,
                                  .float8_cooperative_matrix = false});
    const std::pair<bool, const char*> required[] = {
        {ext.required_swapchain, VK_KHR_SWAPCHAIN_EXTENSION_NAME},
        {ext.required_push_descriptor, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME},
        {ext.required_vertex_attribute_divisor, VK_EXT_VERTEX_ATTRIBUTE_DIVISOR_EXTENSION_NAME},
        {ext.required_robustness2, VK_EXT_ROBUSTNESS_2_EXTENSION_NAME},
    };
    // Checked before the robustness feature bits, so that a missing extension is reported by its
    // own name. Without this order, the zeroed structure would make the first feature assertion
    // blame robustBufferAccess2 instead.
    for (const auto& [enabled, name] : required) {
        ASSERT_MSG(enabled, "Required Vulkan extension unavailable: {}", name);
    }
    ASSERT_MSG(robustness2.robustBufferAccess2,
               "Required Vulkan feature unavailable: robustBufferAccess2");
    ASSERT_MSG(robustness2.robustImageAccess2,
               "Required Vulkan feature unavailable: robustImageAccess2");
    ASSERT_MSG(robustness2.nullDescriptor, "Required Vulkan feature unavailable: nullDescriptor");
    // The reported bits of optional extensions are kept only if the extension was enabled. The
    // pNext of each saved copy is cleared because it still points at a local structure of this
    // method, which is gone after the return. The blocks below follow the same pattern.
    if (ext.dynamic_state_3) {
        dynamic_state_3_features = dynamic_state_3;
        dynamic_state_3_features.pNext = nullptr;
        LOG_INFO("Render.Vulkan", "- extendedDynamicState3ColorWriteMask: {}",
                 dynamic_state_3.extendedDynamicState3ColorWriteMask);
    }
    if (ext.list_restart) {
        list_restart_features = list_restart;
        list_restart_features.pNext = nullptr;
        LOG_INFO("Render.Vulkan", "- primitiveTopologyListRestart: {}",
                 list_restart.primitiveTopologyListRestart);
        LOG_INFO("Render.Vulkan", "- primitiveTopologyPatchListRestart: {}",
                 list_restart.primitiveTopologyPatchListRestart);
    }
    if (ext.shader_atomic_float2) {
        shader_atomic_float2_features = atomic_float2;
        shader_atomic_float2_features.pNext = nullptr;
        LOG_INFO("Render.Vulkan", "- shaderBufferFloat32AtomicMinMax: {}",
                 atomic_float2.shaderBufferFloat32AtomicMinMax);
        LOG_INFO("Render.Vulkan", "- shaderImageFloat32AtomicMinMax: {}",
                 atomic_float2.shaderImageFloat32AtomicMinMax);
    }
    if (ext.workgroup_memory_explicit_layout) {
        workgroup_memory_explicit_layout_features = workgroup_layout;
        workgroup_memory_explicit_layout_features.pNext = nullptr;
        LOG_INFO("Render.Vulkan", "- workgroupMemoryExplicitLayout: {}",
                 workgroup_layout.workgroupMemoryExplicitLayout);
        LOG_INFO("Render.Vulkan", "- workgroupMemoryExplicitLayoutScalarBlockLayout: {}",
                 workgroup_layout.workgroupMemoryExplicitLayoutScalarBlockLayout);
        LOG_INFO("Render.Vulkan", "- workgroupMemoryExplicitLayout16BitAccess: {}",
                 workgroup_layout.workgroupMemoryExplicitLayout16BitAccess);
    }
    if (ext.image_2d_view_of_3d) {
        image_2d_view_of_3d_features = view_2d_of_3d;
        image_2d_view_of_3d_features.pNext = nullptr;
        LOG_INFO("Render.Vulkan", "- image2DViewOf3D: {}", view_2d_of_3d.image2DViewOf3D);
        LOG_INFO("Render.Vulkan", "- sampler2DViewOf3D: {}", view_2d_of_3d.sampler2DViewOf3D);
    }
    if (ext.compute_shader_derivatives) {
        compute_shader_derivatives_features = derivatives;
        compute_shader_derivatives_features.pNext = nullptr;
    }
    if (ext.shader_clock) {
        shader_clock_features = shader_clock;
        shader_clock_features.pNext = nullptr;
        LOG_INFO("Render.Vulkan", "- shaderSubgroupClock: {}", shader_clock.shaderSubgroupClock);
    }

    std::vector<vk::QueueFamilyProperties> families = physical_device.getQueueFamilyProperties();
    if (families.empty()) {
        LOG_CRITICAL("Render.Vulkan", "Physical device reported no queues.");
        return false;
    }
    // ChooseQueueFamilies works on the C structures, so the C++ wrappers are converted one by one.
    // Order is preserved, which matters because a family's position in this list is its index.
    std::vector<VkQueueFamilyProperties> raw_families(families.begin(), families.end());
    const QueueFamilies chosen = ChooseQueueFamilies(raw_families, ReadbackQueueWanted());
    if (chosen.graphics == NoFamily) {
        LOG_CRITICAL("Render.Vulkan", "Unable to find graphics and/or present queues.");
        return false;
    }
    // Presentation uses this family as well; no separate present family is stored.
    queue_family_index = chosen.graphics;
    readback_family_index = chosen.readback;
    static constexpr float kPriority = 1.0f;
    // One queue per family. Vulkan allows a family to appear only once in this list, so the
    // readback family has to differ from the graphics family. The priority is static because the
    // entries keep only its address until the device is created.
    std::vector<vk::DeviceQueueCreateInfo> queue_infos{{{}, queue_family_index, 1, &kPriority}};
    if (readback_family_index != NoFamily) {
        queue_infos.push_back({{}, readback_family_index, 1, &kPriority});
    }

    // These keep what the device reported, not what is switched on below. A getter that reads a
    // new bit from them is right only if the same bit is also copied into the enable structures.
    // The links are cleared since they point at locals.
    vk12_features = vk12;
    vk12_features.pNext = nullptr;
    vk13_features = vk13;
    vk13_features.pNext = nullptr;

    // What the device is created with: the reported values of the features the
    // renderer uses, and the extension features it needs switched on.
    const vk::PhysicalDeviceFeatures& f = features;
    // Copying the reported value, instead of writing true, matters for creation: Vulkan refuses a
    // device for which an unsupported feature is requested. A feature that is not listed here
    // stays off even if the device has it.
    vk::PhysicalDeviceFeatures2 enable_core{};
    vk::PhysicalDeviceFeatures& c = enable_core.features;
    // Also a precondition for robustBufferAccess2, which is switched on further down: Vulkan wants
    // the basic form enabled along with the stronger one.
    c.robustBufferAccess = f.robustBufferAccess;
    c.imageCubeArray = f.imageCubeArray;
    c.independentBlend = f.independentBlend;
    c.geometryShader = f.geometryShader;
    c.tessellationShader = f.tessellationShader;
    c.sampleRateShading = f.sampleRateShading;
    c.dualSrcBlend = f.dualSrcBlend;
    c.logicOp = f.logicOp;
    c.multiDrawIndirect = f.multiDrawIndirect;
    c.depthClamp = f.depthClamp;
    c.depthBiasClamp = f.depthBiasClamp;
    c.fillModeNonSolid = f.fillModeNonSolid;
    c.depthBounds = f.depthBounds;
    c.wideLines = f.wideLines;
    c.multiViewport = f.multiViewport;
    c.samplerAnisotropy = f.samplerAnisotropy;
    c.vertexPipelineStoresAndAtomics = f.vertexPipelineStoresAndAtomics;
    c.fragmentStoresAndAtomics = f.fragmentStoresAndAtomics;
    c.shaderImageGatherExtended = f.shaderImageGatherExtended;
    c.shaderStorageImageExtendedFormats = f.shaderStorageImageExtendedFormats;
    c.shaderStorageImageMultisample = f.shaderStorageImageMultisample;
    c.shaderStorageImageWriteWithoutFormat = f.shaderStorageImageWriteWithoutFormat;
    c.shaderClipDistance = f.shaderClipDistance;
    c.shaderFloat64 = f.shaderFloat64;
    c.shaderInt64 = f.shaderInt64;
    c.shaderInt16 = f.shaderInt16;
    c.sparseBinding = f.sparseBinding;
    c.sparseResidencyBuffer = f.sparseResidencyBuffer;

    // With the 1.1, 1.2 and 1.3 structures in the chain, Vulkan forbids adding the older
    // single-feature structures that they absorbed. A further feature from those versions
    // therefore belongs in one of these three.
    vk::PhysicalDeviceVulkan11Features enable_11{};
    enable_11.storageBuffer16BitAccess = vk11.storageBuffer16BitAccess;
    enable_11.shaderDrawParameters = vk11.shaderDrawParameters;

    vk::PhysicalDeviceVulkan12Features enable_12{};
    enable_12.samplerMirrorClampToEdge = vk12.samplerMirrorClampToEdge;
    enable_12.drawIndirectCount = vk12.drawIndirectCount;
    enable_12.storageBuffer8BitAccess = vk12.storageBuffer8BitAccess;
    enable_12.shaderBufferInt64Atomics = vk12.shaderBufferInt64Atomics;
    enable_12.shaderSharedInt64Atomics = vk12.shaderSharedInt64Atomics;
    enable_12.shaderFloat16 = vk12.shaderFloat16;
    enable_12.shaderInt8 = vk12.shaderInt8;
    enable_12.scalarBlockLayout = vk12.scalarBlockLayout;
    enable_12.uniformBufferStandardLayout = vk12.uniformBufferStandardLayout;
    enable_12.separateDepthStencilLayouts = vk12.separateDepthStencilLayouts;
    enable_12.hostQueryReset = vk12.hostQueryReset;
    enable_12.timelineSemaphore = vk12.timelineSemaphore;
    enable_12.bufferDeviceAddress = vk12.bufferDeviceAddress;
    enable_12.vulkanMemoryModel = vk12.vulkanMemoryModel;
    enable_12.vulkanMemoryModelDeviceScope = vk12.vulkanMemoryModelDeviceScope;
    enable_12.shaderOutputLayer = vk12.shaderOutputLayer;

    vk::PhysicalDeviceVulkan13Features enable_13{};
    enable_13.robustImageAccess = vk13.robustImageAccess;
    enable_13.shaderDemoteToHelperInvocation = vk13.shaderDemoteToHelperInvocation;
    enable_13.subgroupSizeControl = vk13.subgroupSizeControl;
    enable_13.computeFullSubgroups = vk13.computeFullSubgroups;
    enable_13.synchronization2 = vk13.synchronization2;
    enable_13.dynamicRendering = vk13.dynamicRendering;
    enable_13.shaderIntegerDotProduct = vk13.shaderIntegerDotProduct;
    enable_13.maintenance4 = vk13.maintenance4;

    vk::PhysicalDeviceCustomBorderColorFeaturesEXT enable_border{VK_TRUE, VK_TRUE};
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT enable_ds3{};
    // Only the colour write mask is switched on out of this extension's many separate states.
    // Using another one dynamically needs its bit copied here as well.
    enable_ds3.extendedDynamicState3ColorWriteMask =
        dynamic_state_3.extendedDynamicState3ColorWriteMask;
    vk::PhysicalDeviceDepthClipControlFeaturesEXT enable_clip_control{VK_TRUE};
    vk::PhysicalDeviceDepthClipEnableFeaturesEXT enable_clip_enable{VK_TRUE};
    // Plain true values are enough here, as each of the three bits was asserted above.
    vk::PhysicalDeviceRobustness2FeaturesEXT enable_robustness2{VK_TRUE, VK_TRUE, VK_TRUE};
    vk::PhysicalDeviceVertexInputDynamicStateFeaturesEXT enable_vertex_input{VK_TRUE};
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT enable_list_restart{
        list_restart.primitiveTopologyListRestart, list_restart.primitiveTopologyPatchListRestart};
    vk::PhysicalDeviceFragmentShaderBarycentricFeaturesKHR enable_barycentric{VK_TRUE};
    // The first value permits the last vertex as the provoking one; the second leaves the
    // transform feedback guarantee off.
    vk::PhysicalDeviceProvokingVertexFeaturesEXT enable_provoking{VK_TRUE, VK_FALSE};
    // Instance rate divisors are switched on, but the zero divisor is not, so pipelines must not
    // use a divisor of 0.
    vk::PhysicalDeviceVertexAttributeDivisorFeaturesEXT enable_divisor{VK_TRUE, VK_FALSE};
    Compat::Maintenance5Features enable_maintenance5{};
    enable_maintenance5.maintenance5 = VK_TRUE;
    Compat::Maintenance8Features enable_maintenance8{};
    enable_maintenance8.maintenance8 = VK_TRUE;
    vk::PhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT enable_feedback_layout{VK_TRUE};
    Compat::AttachmentFeedbackLoopDynamicStateFeatures enable_feedback_dynamic{};
    enable_feedback_dynamic.attachmentFeedbackLoopDynamicState = VK_TRUE;
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT enable_atomic_float2{};
    enable_atomic_float2.shaderBufferFloat32AtomicMinMax =
        atomic_float2.shaderBufferFloat32AtomicMinMax;
    enable_atomic_float2.shaderImageFloat32AtomicMinMax =
        atomic_float2.shaderImageFloat32AtomicMinMax;
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR enable_workgroup{
        workgroup_layout.workgroupMemoryExplicitLayout, VK_FALSE,
        workgroup_layout.workgroupMemoryExplicitLayoutScalarBlockLayout, VK_FALSE};
    enable_workgroup.workgroupMemoryExplicitLayout16BitAccess =
        workgroup_layout.workgroupMemoryExplicitLayout16BitAccess;
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT enable_2d_of_3d{view_2d_of_3d.image2DViewOf3D,
                                                                 view_2d_of_3d.sampler2DViewOf3D};
    vk::PhysicalDeviceImageViewMinLodFeaturesEXT enable_min_lod{VK_TRUE};
    vk::PhysicalDeviceShaderClockFeaturesKHR enable_clock{VK_FALSE,
                                                          shader_clock.shaderSubgroupClock};
    vk::PhysicalDeviceComputeShaderDerivativesFeaturesNV enable_derivatives{
        derivatives.computeDerivativeGroupQuads, derivatives.computeDerivativeGroupLinear};
    Compat::CooperativeMatrixFeatures enable_cooperative{};
    enable_cooperative.cooperativeMatrix = VK_TRUE;
    {
        // The extension structures go in only when their extension was enabled, since a feature
        // structure of an extension that is not enabled does not belong in the creation chain.
        // Robustness and the vertex divisor are added without a test, because the required list
        // above has already stopped the program if either is missing.
        ChainBuilder chain{&enable_core.pNext};
        chain.Add(enable_11);
        chain.Add(enable_12);
        chain.Add(enable_13);
        const auto add_if = [&](bool present, auto& structure) {
            if (present) {
                chain.Add(structure);
            }
        };
        add_if(ext.custom_border_color, enable_border);
        add_if(ext.dynamic_state_3, enable_ds3);
        add_if(ext.depth_clip_control, enable_clip_control);
        add_if(ext.depth_clip_enable, enable_clip_enable);
        chain.Add(enable_robustness2);
        add_if(ext.vertex_input_dynamic_state, enable_vertex_input);
        add_if(ext.list_restart, enable_list_restart);
        add_if(ext.fragment_shader_barycentric, enable_barycentric);
        add_if(ext.provoking_vertex, enable_provoking);
        chain.Add(enable_divisor);
        add_if(ext.maintenance_5, enable_maintenance5);
        add_if(ext.maintenance_8, enable_maintenance8);
        // A single flag governs both feedback loop structures, so it may be set only when both the
        // layout and the dynamic state extension are enabled.
        add_if(ext.attachment_feedback_loop, enable_feedback_layout);
        add_if(ext.attachment_feedback_loop, enable_feedback_dynamic);
        add_if(ext.shader_atomic_float2, enable_atomic_float2);
        add_if(ext.workgroup_memory_explicit_layout, enable_workgroup);
        add_if(ext.image_2d_view_of_3d, enable_2d_of_3d);
        add_if(ext.image_view_min_lod, enable_min_lod);
        add_if(ext.shader_clock, enable_clock);
        add_if(ext.compute_shader_derivatives, enable_derivatives);
        add_if(ext.cooperative_matrix, enable_cooperative);
    }

    // The create info borrows the queue list and the extension names, so both have to stay alive
    // and unchanged until the device is created.
    vk::DeviceCreateInfo create_info{{}, queue_infos, {}, ext.enabled};
    // The core features travel inside this chain, and the separate enabled-features pointer stays
    // null; Vulkan does not accept both at once.
    create_info.pNext = &enable_core;
    auto [result, created] = physical_device.createDeviceUnique(create_info);
    if (result != vk::Result::eSuccess) {
        LOG_CRITICAL("Render.Vulkan", "Failed to create device: {}", vk::to_string(result));
        return false;
    }
    device = std::move(created);
    // Reloads the function pointers for this device, so later calls go to it directly. The
    // dispatcher is one global object for the process, which means a second device initialised the
    // same way would replace these pointers.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(*device);

    // Index 0 is the only valid one, as one queue was requested per family.
    graphics_queue = device->getQueue(queue_family_index, 0);
    // Both members hold the same queue. Vulkan requires access to a queue to be serialised, so
    // submitting and presenting from different threads need a common lock.
    present_queue = graphics_queue;
    // Without a readback family the member keeps its null handle, and users have to test for that
    // before submitting.
    if (readback_family_index != NoFamily) {
        readback_queue = device->getQueue(readback_family_index, 0);
        LOG_INFO("Render.Vulkan", "Readback queue: family {}", readback_family_index);
    }
    CreateAllocator();
    return true;
}

// Called at the end of CreateDevice, because it needs the logical device and the loaded
// dispatcher.
void Instance::CreateAllocator() {
    static constexpr VmaDeviceMemoryCallbacks kDeviceMemoryCallbacks{
        &CountDeviceAllocation, &CountDeviceFree, nullptr};
    // VMA looks up the remaining functions it needs through these two entry points.
    const VmaVulkanFunctions functions{
        .vkGetInstanceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr,
        .vkGetDeviceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr,
    };
    // The device address flag obliges the device to have bufferDeviceAddress enabled, so the
    // matching line in CreateDevice must not be dropped while the flag is set. The version given
    // is the required minimum, not the device's own, which keeps VMA to what the constructor has
    // checked.
    const VmaAllocatorCreateInfo create_info{
        .flags = VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT,
        .physicalDevice = physical_device,
        .device = *device,
        .preferredLargeHeapBlockSize = BlockSizeSetting(),
        .pAllocationCallbacks = nullptr,
        .pDeviceMemoryCallbacks = &kDeviceMemoryCallbacks,
        .pHeapSizeLimit = nullptr,
        .pVulkanFunctions = &functions,
        .instance = *instance,
        .vulkanApiVersion = kRequiredApiVersion,
        .pTypeExternalMemoryHandleTypes = nullptr,
    };
    // Every buffer and image needs it: a failure here is fatal now, not a crash later.
    const VkResult result = vmaCreateAllocator(&create_info, &allocator);
    ASSERT_MSG(result == VK_SUCCESS, "Failed to create the memory allocator: {}",
               vk::to_string(vk::Result{result}));
}

// Fixes the start-up budget and the list of heaps that count towards it. Both live memory queries
// later sum over the same list, so their figures refer to the same heaps as the total.
void Instance::CollectPhysicalMemoryInfo() {
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    vk::PhysicalDeviceMemoryProperties2 memory2{};
    // The budget structure may be linked only when its extension is in use; otherwise the query
    // returns just the heaps and types, and the calculation below receives a null budget.
    if (ext.supports_memory_budget) {
        memory2.pNext = &budget;
    }
    physical_device.getMemoryProperties2(&memory2);
    // Binds the C view of the wrapper to a name, because ComputeMemoryBudget takes a pointer to
    // the C structure. No data is copied, so budget has to outlive the call.
    const VkPhysicalDeviceMemoryBudgetPropertiesEXT& raw_budget = budget;
    const MemoryBudget computed = ComputeMemoryBudget(
        memory2.memoryProperties, ext.supports_memory_budget ? &raw_budget : nullptr,
        IsIntegrated());
    total_memory_budget = computed.total_memory_budget;
    valid_heaps = computed.valid_heaps;
}

// Asks the driver on each call, so the result moves as memory is allocated and freed. With
// valid_heaps {0, 2} and heap usages of 100, 7 and 50, the sum is 100 + 50 = 150; heap 1 is left
// out.
u64 Instance::GetDeviceMemoryUsage() const {
    // Without the extension the driver would report nothing, and asking is invalid use.
    if (!ext.supports_memory_budget) {
        return 0;
    }
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    vk::PhysicalDeviceMemoryProperties2 memory2{};
    memory2.pNext = &budget;
    physical_device.getMemoryProperties2(&memory2);
    u64 total = 0;
    for (const u64 heap : valid_heaps) {
        total += budget.heapUsage[heap];
    }
    return total;
}

// Can change during the run, as the driver adapts the budget to other load on the system. It
// already includes what the process has allocated, so the room left is this value minus
// GetDeviceMemoryUsage. The two are separate queries and usage may exceed the budget, so compare
// before subtracting the unsigned values.
u64 Instance::GetDeviceMemoryBudgetNow() const {
    if (!ext.supports_memory_budget) {
        return 0;
    }
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    vk::PhysicalDeviceMemoryProperties2 memory2{};
    memory2.pNext = &budget;
    physical_device.getMemoryProperties2(&memory2);
    u64 total = 0;
    for (const u64 heap : valid_heaps) {
        total += budget.heapBudget[heap];
    }
    return total;
}

void Instance::CollectImageFormatInfo() {
    // A single BC1 probe answers for block-compressed formats in general: can a sampled, optimally
    // tiled 2D image be viewed through an uncompressed format with one texel per block?
    const vk::PhysicalDeviceImageFormatInfo2 probe{
        vk::Format::eBc1RgbaUnormBlock, vk::ImageType::e2D, vk::ImageTiling::eOptimal,
        vk::ImageUsageFlagBits::eSampled, vk::ImageCreateFlagBits::eBlockTexelViewCompatible};
    vk::ImageFormatProperties2 probe_result{};
    // A refusal by the driver is the answer "no", not an error, so any result other than success
    // just clears the flag.
    supports_block_texel_view =
        physical_device.getImageFormatProperties2(&probe, &probe_result) == vk::Result::eSuccess;
    LOG_INFO("Render.Vulkan", "Block Texel View support: {}",
             supports_block_texel_view ? "Yes" : "No");

    // Formats stay usable for what the device offers; say what is missing.
    const auto missing = [this](vk::Format format, vk::FormatFeatureFlags2 flags) {
        // Keeps the wanted bits that the device lacks: wanted 0b0111 and offered 0b0101 leave
        // 0b0010.
        return flags & ~format_properties.GetFormatFeatureFlags(format);
    };
    // Only warns. Start-up goes on, and code that needs a particular feature of a format has to
    // ask IsFormatSupported or GetSupportedFormat itself.
    for (const LiverpoolToVK::SurfaceFormatInfo& info : LiverpoolToVK::SurfaceFormats()) {
        if (!IsFormatSupported(info.vk_format, info.flags)) {
            LOG_WARNING("Render.Vulkan",
                        "Surface format data_format={}, number_format={} is not fully supported "
                        "(vk_format={}, missing features={})",
                        static_cast<u32>(info.data_format), static_cast<u32>(info.number_format),
                        vk::to_string(info.vk_format),
                        vk::to_string(missing(info.vk_format, info.flags)));
        }
    }
    for (const LiverpoolToVK::DepthFormatInfo& info : LiverpoolToVK::DepthFormats()) {
        if (!IsFormatSupported(info.vk_format, info.flags)) {
            LOG_WARNING("Render.Vulkan",
                        "Depth format z_format={}, stencil_format={} is not fully supported "
                        "(vk_format={}, missing features={})",
                        static_cast<u32>(info.z_format), static_cast<u32>(info.stencil_format),
                        vk::to_string(info.vk_format),
                        vk::to_string(missing(info.vk_format, info.flags)));
        }
    }
}

// Only feeds the log, so a failed query is reported and ignored. On the two drivers named below
// the query is not made at all, which requires driver_id to be set beforehand.
void Instance::CollectToolingInfo() {
    if (driver_id == vk::DriverId::eAmdProprietary ||
        driver_id == vk::DriverId::eIntelProprietaryWindows) {
        return;
    }
    std::vector<vk::PhysicalDeviceToolProperties> tools;
    const vk::Result result =
        EnumerateAll(tools, [&](u32* count, vk::PhysicalDeviceToolProperties* data) {
            return physical_device.getToolProperties(count, data);
        });
    if (result != vk::Result::eSuccess) {
        LOG_ERROR("Render.Vulkan", "Could not get Vulkan tool properties: {}",
                  vk::to_string(result));
        return;
    }
    for (const vk::PhysicalDeviceToolProperties& tool : tools) {
        LOG_INFO("Render.Vulkan", "Attached debugging tool: {}", tool.name.data());
    }
}

} // namespace Vulkan
