/*
 * Brings up Vulkan for the renderer: loads the loader library, creates the instance, attaches a
 * debug messenger and makes the window surface. CreateInstance has to run first, because it fills
 * the global dispatcher that later Vulkan-Hpp calls go through, once from the loader library and
 * again from the new instance. Layers and extensions start as wish lists that are cut down to what
 * the loader reports, so an absent optional one is logged rather than failing creation. Layer
 * options are passed by pointer and therefore live in static storage. Messages from the layers end
 * up in the log through DebugUtilsCallback.
 */
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "common/assert.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "video_core/renderer_vulkan/vk_compat.h"
#include "video_core/renderer_vulkan/vk_enumerate.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "sdl_compat.h"

// Defines the storage of the default dispatcher; the program may contain this definition only
// once.
VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE

namespace Vulkan {

namespace {

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";
constexpr const char* kCrashDiagnosticLayer = "VK_LAYER_LUNARG_crash_diagnostic";
constexpr u32 kRequiredApiVersion = VK_API_VERSION_1_3;

// Opened on the first call and kept until the program exits. Destroying the loader would unload
// the library and leave the dispatcher's function pointers dangling.
vk::DynamicLoader& Loader() {
    static vk::DynamicLoader loader;
    return loader;
}

// Gives the driver name for CreateSurface's failure message. Without a default label, a compiler
// can warn when a new window type is not handled.
const char* WindowSystemName(Frontend::WindowSystemType type) {
    switch (type) {
    case Frontend::WindowSystemType::Headless:
        return "headless";
    case Frontend::WindowSystemType::Windows:
        return "windows";
    case Frontend::WindowSystemType::X11:
        return "x11";
    case Frontend::WindowSystemType::Wayland:
        return "wayland";
    case Frontend::WindowSystemType::Metal:
        return "metal";
    }
    // Reached only by a value outside the listed types.
    return "unknown";
}

// Builds the list of requested layers and removes those that are not installed. vkCreateInstance
// fails outright when given an unknown layer, so a missing one costs its diagnostics but not the
// start.
std::vector<const char*> GetInstanceLayers(bool enable_validation, bool enable_crash_diagnostic) {
    std::vector<vk::LayerProperties> properties;
    const vk::Result result = EnumerateAll(properties, [](u32* count, vk::LayerProperties* data) {
        return vk::enumerateInstanceLayerProperties(count, data);
    });
    if (result != vk::Result::eSuccess || properties.empty()) {
        LOG_ERROR("Render.Vulkan", "Failed to query layer properties: {}", vk::to_string(result));
        return {};
    }
    // The entries point at string constants, not into properties, so they stay valid after the
    // return.
    std::vector<const char*> layers;
    layers.reserve(2);
    if (enable_validation) {
        layers.push_back(kValidationLayer);
    }
    if (enable_crash_diagnostic) {
        layers.push_back(kCrashDiagnosticLayer);
    }
    std::erase_if(layers, [&](const char* name) {
        const bool found = std::any_of(properties.begin(), properties.end(),
                                       [&](const vk::LayerProperties& p) {
                                           // Compares the text: layerName is a character array
                                           // inside the property, so comparing addresses would
                                           // never match.
                                           return std::string_view{p.layerName} == name;
                                       });
        if (!found) {
            LOG_ERROR("Render.Vulkan", "Requested layer {} is not available", name);
        }
        return !found;
    });
    return layers;
}

// Collects candidates for the window type and settings, then drops what the loader does not
// report. An X11 window with HDR and debug utils gives five candidates; if only VK_KHR_xcb_surface
// is absent, four remain.
std::vector<const char*> GetInstanceExtensions(Frontend::WindowSystemType window_type,
                                               bool enable_debug_utils) {
    std::vector<vk::ExtensionProperties> properties;
    const vk::Result result =
        EnumerateAll(properties, [](u32* count, vk::ExtensionProperties* data) {
            // A null layer name asks for what the Vulkan implementation and implicitly enabled
            // layers offer; extensions of explicit layers come from GetLayerExtensions.
            return vk::enumerateInstanceExtensionProperties(nullptr, count, data);
        });
    if (result != vk::Result::eSuccess || properties.empty()) {
        LOG_ERROR("Render.Vulkan", "Failed to query extension properties: {}",
                  vk::to_string(result));
        return {};
    }
    std::vector<const char*> extensions;
    extensions.reserve(7);
    switch (window_type) {
    case Frontend::WindowSystemType::Headless:
        break;
    case Frontend::WindowSystemType::X11:
        // SDL makes the surface through XCB when the X11-XCB library is present, else Xlib.
        extensions.push_back("VK_KHR_xlib_surface");
        // Both are asked for because the choice is made later inside SDL; the filter below removes
        // one that is not supported.
        extensions.push_back("VK_KHR_xcb_surface");
        break;
    default:
        // Only logged here. An instance can still be created, and CreateSurface is where such a
        // window stops.
        LOG_ERROR("Render.Vulkan", "Presentation not supported on this platform");
        break;
    }
    // The platform surface extensions build on this one, and a headless run needs neither.
    if (window_type != Frontend::WindowSystemType::Headless) {
        extensions.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
    }
    if (EmulatorSettingsImpl::IsHdrAllowed()) {
        // Makes color spaces beyond the standard sRGB one available to swapchains, which HDR
        // output needs.
        extensions.push_back(VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME);
    }
    if (enable_debug_utils) {
        extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    }
    std::erase_if(extensions, [&](const char* name) {
        const bool found = std::any_of(properties.begin(), properties.end(),
                                       [&](const vk::ExtensionProperties& p) {
                                           return std::string_view{p.extensionName} == name;
                                       });
        if (!found) {
            // Logged as information, unlike a missing layer, since these are candidates and not
            // explicit requests.
            LOG_INFO("Render.Vulkan", "Candidate instance extension {} is not available", name);
        }
        return !found;
    });
    return extensions;
}

// Lists the extensions a single layer provides itself. An empty list is a normal answer here.
std::vector<vk::ExtensionProperties> GetLayerExtensions(const char* layer) {
    std::vector<vk::ExtensionProperties> properties;
    const vk::Result result =
        EnumerateAll(properties, [layer](u32* count, vk::ExtensionProperties* data) {
            return vk::enumerateInstanceExtensionProperties(layer, count, data);
        });
    if (result != vk::Result::eSuccess) {
        LOG_ERROR("Render.Vulkan", "Failed to query extension properties of {}: {}", layer,
                  vk::to_string(result));
        // A failed query may have left partial entries; clearing them makes Offers answer false
        // for this layer.
        properties.clear();
    }
    return properties;
}

bool Offers(const std::vector<vk::ExtensionProperties>& properties, std::string_view name) {
    return std::any_of(properties.begin(), properties.end(),
                       [name](const vk::ExtensionProperties& p) {
                           return std::string_view{p.extensionName} == name;
                       });
}

// Holds the option values together with the structures that point at them. The entries store
// addresses of yes, no, sync and output_path, and create_info points at settings, so a copied or
// moved object would still refer to the old one.
struct LayerSettings {
    VkBool32 yes = VK_TRUE;
    VkBool32 no = VK_FALSE;
    VkBool32 sync = VK_FALSE;
    const char* output_path = nullptr;
    std::array<Compat::LayerSetting, 12> settings{};
    Compat::LayerSettingsCreateInfo create_info{};

    LayerSettings() {
        // Read once, at construction; changing the setting afterwards does not alter this object.
        sync = EmulatorSettingsImpl::IsVkValidationSyncEnabled() ? VK_TRUE : VK_FALSE;
        // Static, so the characters behind output_path outlive the constructor.
        static const std::string log_dir =
            Common::FS::GetUserPathString(Common::FS::PathType::LogDir);
        output_path = log_dir.c_str();
        // Describes one boolean option: a count of 1 and the address of its value, which is not
        // copied into the entry.
        const auto flag = [](const char* layer, const char* name, const VkBool32* value) {
            return Compat::LayerSetting{layer, name, Compat::LayerSettingBool32, 1, value};
        };
        // The crash diagnostic options are filed under this name, which differs from the layer's
        // own name.
        constexpr const char* kCrashSettings = "lunarg_crash_diagnostic";
        // Twelve entries fill the array exactly. settingCount is the array size, so removing a
        // line without shrinking the array would pass an entry with null names.
        settings = {
            flag(kValidationLayer, "validate_core", &yes),
            flag(kValidationLayer, "validate_sync", &sync),
            flag(kValidationLayer, "syncval_submit_time_validation", &sync),
            flag(kValidationLayer, "gpuav_enable", &no),
            flag(kValidationLayer, "gpuav_descriptor_checks", &no),
            flag(kValidationLayer, "gpuav_buffers_validation", &no),
            flag(kValidationLayer, "gpuav_indirect_draws_buffers", &no),
            flag(kValidationLayer, "gpuav_indirect_dispatches_buffers", &no),
            flag(kValidationLayer, "gpuav_indirect_trace_rays_buffers", &no),
            flag(kValidationLayer, "gpuav_buffer_copies", &no),
            Compat::LayerSetting{kCrashSettings, "output_path", Compat::LayerSettingString, 1,
                                 &output_path},
            flag(kCrashSettings, "sync_after_commands", &yes),
        };
        create_info.settingCount = static_cast<u32>(settings.size());
        create_info.pSettings = settings.data();
    }
};

} // namespace

// Creates the instance and leaves the dispatcher ready for instance-level calls. Problems without
// a fallback, such as no loader, a version below 1.3 or failed creation, end in an assertion.
vk::UniqueInstance CreateInstance(Frontend::WindowSystemType window_type, bool enable_validation,
                                  bool enable_crash_diagnostic) {
    LOG_INFO("Render.Vulkan", "Creating vulkan instance");
    vk::DynamicLoader& loader = Loader();
    ASSERT_MSG(loader.success(), "Failed to load the Vulkan loader library");
    const auto get_instance_proc_addr =
        loader.getProcAddress<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr");
    ASSERT_MSG(get_instance_proc_addr != nullptr,
               "The Vulkan loader library has no vkGetInstanceProcAddr");
    // First of two initializations: without an instance only global functions can be resolved,
    // which is enough for the version query, the enumerations and vkCreateInstance.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(get_instance_proc_addr);

    // Vulkan 1.0 loaders lack vkEnumerateInstanceVersion, so a null pointer below means exactly
    // this version.
    u32 version = VK_API_VERSION_1_0;
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateInstanceVersion != nullptr) {
        const auto [result, reported] = vk::enumerateInstanceVersion();
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query Vulkan API version: {}",
                   vk::to_string(result));
        version = reported;
    }
    // The minor version sits in bits 12 to 21: 1.3.239 is 4206831, which shifts down to 1 by 22
    // bits, and to 3 by 12 bits under the mask.
    ASSERT_MSG(version >= kRequiredApiVersion,
               "Vulkan {}.{} is required, but only {}.{} is supported by instance!", 1, 3,
               version >> 22, (version >> 12) & 0x3FF);

    // Layers are settled first, because the loop below asks only the remaining ones for their
    // extensions.
    const std::vector<const char*> layers =
        GetInstanceLayers(enable_validation, enable_crash_diagnostic);
    std::vector<const char*> extensions = GetInstanceExtensions(window_type, true);
    bool any_layer_has_settings = false;
    bool validation_has_features = false;
    for (const char* layer : layers) {
        const std::vector<vk::ExtensionProperties> properties = GetLayerExtensions(layer);
        const bool has_settings = Offers(properties, Compat::kLayerSettingsExtension);
        if (!has_settings) {
            LOG_ERROR("Render.Vulkan", "Settings for layer {} not available.", layer);
        }
        // Collected as a flag, so the extension is added once even when both layers offer it.
        any_layer_has_settings |= has_settings;
        if (std::string_view{layer} == kValidationLayer) {
            validation_has_features =
                Offers(properties, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
        }
    }
    // Added after GetInstanceExtensions has filtered its list, because that filter sees only
    // extensions reported without a layer name and would drop one that just a layer provides.
    if (any_layer_has_settings) {
        extensions.push_back(Compat::kLayerSettingsExtension);
    }
    // Validation layers older than the layer-settings extension never read
    // validate_sync; they take synchronization validation from this structure.
    static constexpr std::array kSyncValidation{
        VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
    static const VkValidationFeaturesEXT validation_features{
        VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT, nullptr, static_cast<u32>(kSyncValidation.size()),
        kSyncValidation.data(), 0, nullptr};
    // Chooses the older route only if no active layer takes settings. A validation layer offering
    // just validation features, with synchronization checks switched on, gives true; once settings
    // are available it is false.
    const bool sync_by_features = !any_layer_has_settings && validation_has_features &&
                                  EmulatorSettingsImpl::IsVkValidationSyncEnabled();
    if (sync_by_features) {
        extensions.push_back(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
    }
    LOG_INFO("Render.Vulkan", "Enabled instance extensions: {}", fmt::join(extensions, ", "));
    LOG_INFO("Render.Vulkan", "Enabled instance layers: {}", fmt::join(layers, ", "));

    // Asks for the version the loader reported, which is at least 1.3 after the assertion above.
    const vk::ApplicationInfo application_info{"Kestrum", VK_MAKE_VERSION(1, 0, 0),
                                               "Kestrum Vulkan", VK_MAKE_VERSION(1, 0, 0),
                                               version};
    // Keeps pointers to the layer and extension arrays, so both lists must be complete by now; a
    // later push_back could move them.
    vk::InstanceCreateInfo create_info{{}, &application_info, layers, extensions};
    // The settings ride along only when a layer understands them: layers that predate
    // the layer-settings extension reject the unknown structure (the validation layer
    // of Vulkan 1.3.239 reports VUID-VkInstanceCreateInfo-pNext-pNext for it).
    static LayerSettings layer_settings;
    // Follows the extension list itself, so the structure is chained exactly when its extension is
    // enabled.
    if (std::find(extensions.begin(), extensions.end(),
                  std::string_view{Compat::kLayerSettingsExtension}) != extensions.end()) {
        create_info.pNext = &layer_settings.create_info;
    } else if (sync_by_features) {
        create_info.pNext = &validation_features;
    }
    auto [result, instance] = vk::createInstanceUnique(create_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create instance: {}",
               vk::to_string(result));
    // The second initialization resolves instance-level functions. CreateDebugCallback needs them,
    // and so does the unique handle when it destroys the instance.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(*instance);
    // A structured binding is not moved implicitly on return, and a unique handle cannot be
    // copied.
    return std::move(instance);
}

// Needs the dispatcher as CreateInstance left it and VK_EXT_debug_utils enabled on the instance.
// The returned handle must be released before the instance is destroyed.
vk::UniqueDebugUtilsMessengerEXT CreateDebugCallback(vk::Instance instance) {
    using Severity = vk::DebugUtilsMessageSeverityFlagBitsEXT;
    using Type = vk::DebugUtilsMessageTypeFlagBitsEXT;
    // Subscribes to the four severities and three message types; SeverityLogLevel then sorts them
    // into log levels. No user pointer is given, and the callback ignores that argument.
    const vk::DebugUtilsMessengerCreateInfoEXT create_info{
        {},
        Severity::eVerbose | Severity::eInfo | Severity::eWarning | Severity::eError,
        Type::eGeneral | Type::eValidation | Type::ePerformance,
        &DebugUtilsCallback,
    };
    auto [result, messenger] = instance.createDebugUtilsMessengerEXTUnique(create_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create debug callback: {}",
               vk::to_string(result));
    return std::move(messenger);
}

// Returns a plain handle, so destroying the surface before the instance is up to the caller. The
// instance must have been created for an X11 window to have the needed extensions.
vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::WindowSDL& window) {
    // Only X11 windows get their surface extension on the instance: any other window
    // could never present, so it stops here rather than at the first frame.
    if (window.GetWindowInfo().type != Frontend::WindowSystemType::X11) {
        LOG_CRITICAL("Render.Vulkan", "Presentation not supported on this platform");
        UNREACHABLE_MSG("The window of video driver {} cannot present through Vulkan; "
                        "run on X11 (SDL_VIDEODRIVER=x11)",
                        WindowSystemName(window.GetWindowInfo().type));
    }
    // Starts as null so that the test below can also catch a call that reports success without
    // storing a surface.
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    if (!SDL3::Vulkan_CreateSurface(window.GetSDLWindow(), instance, &surface) ||
        surface == VK_NULL_HANDLE) {
        LOG_CRITICAL("Render.Vulkan", "Failed to initialize X11 surface");
        UNREACHABLE_MSG("The window's Vulkan surface cannot be made: {}", SDL_GetError());
    }
    return surface;
}

// Maps verbose and informational messages to debug, which keeps layer chatter below the normal log
// level.
spdlog::level::level_enum SeverityLogLevel(VkDebugUtilsMessageSeverityFlagBitsEXT severity) {
    switch (severity) {
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT:
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT:
        return spdlog::level::debug;
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT:
        return spdlog::level::err;
    // Warnings arrive here, so they are logged as info.
    default:
        return spdlog::level::info;
    }
}

// Called by Vulkan, possibly in the middle of another Vulkan call, and does nothing but log.
VKAPI_ATTR VkBool32 VKAPI_CALL DebugUtilsCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                  VkDebugUtilsMessageTypeFlagsEXT,
                                                  const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                  void*) {
    const spdlog::level::level_enum level = SeverityLogLevel(severity);
    // The message name is optional in Vulkan, and a null string cannot be formatted, so missing
    // texts are printed as <null>.
    const char* id = data != nullptr ? data->pMessageIdName : nullptr;
    const char* message = data != nullptr ? data->pMessage : nullptr;
    ZOV_LOG(level, "Render.Vulkan", "{}: {}", id != nullptr ? id : "<null>",
            message != nullptr ? message : "<null>");
    // VK_FALSE lets the call that triggered the message carry on; VK_TRUE would ask the layer to
    // abort it.
    return VK_FALSE;
}

} // namespace Vulkan
