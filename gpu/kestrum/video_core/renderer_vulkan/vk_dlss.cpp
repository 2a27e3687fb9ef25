/*
 * Loads the NGX core with dlopen, calls it through function pointers and drives one Super
 * Resolution feature with it. Construction runs the whole setup once and leaves either available
 * set or a fatal problem text. After that OnFrameStart comes before Record in each frame: the
 * first releases a feature that is out of date at a point where waiting for the GPU is possible,
 * the second creates one if needed and evaluates it. Both share the feature handle, the key it was
 * created with and the scheduler tick of its last use, which decide whether it can be reused,
 * released now or must wait.
 */
#include "video_core/renderer_vulkan/vk_dlss.h"

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "dlss_model.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "zov_settings.h"

namespace Vulkan {

namespace {

namespace fs = std::filesystem;

// NGX's own types, as its entries take them.
struct NgxParameter;
struct NgxHandle;
using NgxResult = u32;
using NgxInit = NgxResult (*)(unsigned long long app_id, const wchar_t* data_path,
                              VkInstance instance, VkPhysicalDevice physical, VkDevice device,
                              PFN_vkGetInstanceProcAddr instance_lookup,
                              PFN_vkGetDeviceProcAddr device_lookup,
                              const FeatureCommonInfo* info, int version);
using NgxGetParameters = NgxResult (*)(NgxParameter** out);
using NgxDestroyParameters = NgxResult (*)(NgxParameter* parameters);
using NgxCreateFeature = NgxResult (*)(VkDevice device, VkCommandBuffer cmdbuf, int feature,
                                       NgxParameter* parameters, NgxHandle** out);
using NgxEvaluateFeature = NgxResult (*)(VkCommandBuffer cmdbuf, const NgxHandle* feature,
                                         const NgxParameter* parameters, void* progress);
using NgxReleaseFeature = NgxResult (*)(NgxHandle* feature);
using NgxShutdown = NgxResult (*)();

constexpr unsigned long long kApplicationId = 356287521;
constexpr int kApiVersion = 0x15;
constexpr int kFeatureSuperResolution = 1;
constexpr int kLogVerbose = 2;

// The upper 12 bits mark an error and the lower 20 carry its detail, so 0xbad00005 fails while 0x1
// passes.
bool Failed(NgxResult result) {
    return (result & 0xfff00000u) == 0xbad00000u;
}

// A parameter block is an object with a table of typed setters and getters:
// the positions of the ones used here.
enum ParameterEntry : int {
    SetPointer = 0,
    SetInt = 3,
    SetUInt = 4,
    SetFloat = 6,
    GetInt = 11,
    GetUInt = 12,
    GetFloat = 14,
};

// The block's first word points to its function table, and the entry is an index into that table.
// The cast checks nothing, so Function must match the signature of the chosen slot exactly;
// ProbeParameters tests the number slots before they are relied on.
template <typename Function>
Function TableEntry(NgxParameter* block, ParameterEntry entry) {
    return reinterpret_cast<Function>((*reinterpret_cast<void* const* const*>(block))[entry]);
}

void Set(NgxParameter* block, const char* name, void* value) {
    TableEntry<void (*)(NgxParameter*, const char*, void*)>(block, SetPointer)(block, name, value);
}
void Set(NgxParameter* block, const char* name, int value) {
    TableEntry<void (*)(NgxParameter*, const char*, int)>(block, SetInt)(block, name, value);
}
void Set(NgxParameter* block, const char* name, u32 value) {
    TableEntry<void (*)(NgxParameter*, const char*, u32)>(block, SetUInt)(block, name, value);
}
void Set(NgxParameter* block, const char* name, float value) {
    TableEntry<void (*)(NgxParameter*, const char*, float)>(block, SetFloat)(block, name, value);
}
// T and Entry are chosen separately, so the caller must pair them, such as int with GetInt.
// Callers set the value to zero beforehand and so have a defined result when the name is unknown.
template <typename T, ParameterEntry Entry>
bool Get(NgxParameter* block, const char* name, T* value) {
    return !Failed(TableEntry<NgxResult (*)(NgxParameter*, const char*, T*)>(block, Entry)(
        block, name, value));
}

// NGX's folder is named in the Windows registry (HKLM "SOFTWARE\NVIDIA
// Corporation\Global\NGXCore", value "FullPath"), which this host does not
// have: no core is found.
std::string LocateNgxCore() {
    return {};
}

// Paths go to NGX as wide text, byte for byte: a conversion that could fail
// on an odd byte would lose a search folder.
std::wstring Wide(const std::string& text) {
    return {text.begin(), text.end()};
}

// Text beyond 511 characters is cut off by snprintf, and the code is printed as eight hex digits.
std::string Format(const char* text, NgxResult code) {
    char line[512];
    std::snprintf(line, sizeof(line), "%s (0x%08x)", text, code);
    return line;
}

void LogFromNgx(const char* message, int, int) {
    const std::size_t length = std::strlen(message);
    // The length test comes first because an empty message has no last character to look at.
    std::printf("DLSS: NGX %s%s", message, length > 0 && message[length - 1] == '\n' ? "" : "\n");
}

// The cases do not run in numeric order on the NGX side: preset 1 gives 2 and preset 3 gives 0.
// Anything outside 0 to 3, negative numbers included, ends as ultra performance.
int QualityMode(int preset) {
    switch (preset) {
    case 0:
        return 5; // DLAA
    case 1:
        return 2; // maximum quality
    case 2:
        return 1; // balanced
    case 3:
        return 0; // maximum performance
    default:
        return 3; // ultra performance
    }
}

// The answer becomes part of the feature's key, so a switch between a float and another colour
// format makes Record build a new feature with other creation flags.
bool IsHdr(vk::Format format) {
    return format == vk::Format::eR16G16B16Sfloat || format == vk::Format::eR16G16B16A16Sfloat ||
           format == vk::Format::eR32G32B32A32Sfloat ||
           format == vk::Format::eB10G11R11UfloatPack32;
}

std::string ModelName(int model) {
    return std::string{ZovSettings::DlssPresetName(model)};
}

} // namespace

struct DlssUpscaler::Impl {
    // Everything a feature is fixed to at creation. Record reuses the feature while this compares
    // equal, and since the comparison is defaulted, a field added here takes part in it without
    // further work.
    struct Key {
        u32 render_width = 0;
        u32 render_height = 0;
        u32 out_width = 0;
        u32 out_height = 0;
        int quality = 0;
        int model = 0;
        bool hdr = false;
        bool operator==(const Key&) const = default;
    };

    const Instance& instance;
    Scheduler& scheduler;
    bool available = false;
    // Once set it stays set: Report only ever adds to it.
    bool fatal = false;
    std::string problem;
    void* core = nullptr;
    NgxInit init = nullptr;
    NgxGetParameters get_capability_parameters = nullptr;
    NgxGetParameters allocate_parameters = nullptr;
    NgxDestroyParameters destroy_parameters = nullptr;
    NgxCreateFeature create_feature = nullptr;
    NgxEvaluateFeature evaluate_feature = nullptr;
    NgxReleaseFeature release_feature = nullptr;
    NgxShutdown shutdown = nullptr;
    bool initialized = false;
    std::wstring data_path;
    // The strings own the text that search_path_ptrs points into, and common_info in turn points
    // to that pointer array. Adding a path after Initialize has filled them could leave both with
    // dangling pointers.
    std::vector<std::wstring> search_paths;
    std::vector<const wchar_t*> search_path_ptrs;
    FeatureCommonInfo common_info{};
    NgxParameter* capabilities = nullptr;
    NgxParameter* params = nullptr;
    NgxHandle* feature = nullptr;
    // Written after a successful creation only. It holds the model that was requested, not the one
    // that was submitted, so a fallback to Auto still matches on the next frame and does not cause
    // a new creation each time.
    Key key;
    int requested_model = 0;
    // Asks OnFrameStart to release the feature even though neither the model nor the caller's
    // invalidate flag calls for it.
    bool retire_pending = false;
    // The scheduler tick whose command buffer last received work of the feature. Releasing the
    // feature has to wait until the GPU is through with that tick.
    u64 last_use_tick = 0;
    // Indexed directly by model number, so a model must lie within 0 to 13. An entry set once
    // keeps that model from being submitted again by this object.
    std::array<bool, 14> rejected_models{};

    Impl(const Instance& instance_, Scheduler& scheduler_)
        : instance{instance_}, scheduler{scheduler_} {}

    // The text is printed only when it differs from the current problem, so a failure repeated in
    // each frame gives one line of log.
    void Report(const std::string& text, bool is_fatal) {
        if (text != problem) {
            std::printf("DLSS: %s\n", text.c_str());
        }
        problem = text;
        fatal = fatal || is_fatal;
    }

    void Initialize(const DlssHost& host);
    bool LoadCore(const std::string& path);
    bool ProbeParameters();
    bool FreshParameters(int model);
    void SetCreation(const Key& wanted);
    void Release();
    bool Evaluate(const Fsr4Upscaler::Frame& frame, bool reset);
    void Shutdown();
};

// True means only that the library opened. A missing symbol leaves its pointer null, which
// Initialize checks for all eight entries together.
bool DlssUpscaler::Impl::LoadCore(const std::string& path) {
    if (path.empty() || (core = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) == nullptr) {
        return false;
    }
    const auto entry = [this](const char* name) { return dlsym(core, name); };
    init = reinterpret_cast<NgxInit>(entry("NVSDK_NGX_VULKAN_Init_Ext2"));
    get_capability_parameters =
        reinterpret_cast<NgxGetParameters>(entry("NVSDK_NGX_VULKAN_GetCapabilityParameters"));
    allocate_parameters =
        reinterpret_cast<NgxGetParameters>(entry("NVSDK_NGX_VULKAN_AllocateParameters"));
    destroy_parameters =
        reinterpret_cast<NgxDestroyParameters>(entry("NVSDK_NGX_VULKAN_DestroyParameters"));
    create_feature = reinterpret_cast<NgxCreateFeature>(entry("NVSDK_NGX_VULKAN_CreateFeature1"));
    evaluate_feature =
        reinterpret_cast<NgxEvaluateFeature>(entry("NVSDK_NGX_VULKAN_EvaluateFeature"));
    release_feature = reinterpret_cast<NgxReleaseFeature>(entry("NVSDK_NGX_VULKAN_ReleaseFeature"));
    shutdown = reinterpret_cast<NgxShutdown>(entry("NVSDK_NGX_VULKAN_Shutdown"));
    return true;
}

// Writes a number of each type through the setters and reads it back through the getters. If a
// table position were wrong, the values would not return intact, so this runs before the
// capabilities are queried. 1.25 has an exact binary form, which makes the plain float comparison
// valid.
bool DlssUpscaler::Impl::ProbeParameters() {
    Set(capabilities, "zov.Probe.I", 23130);
    Set(capabilities, "zov.Probe.UI", 77u);
    Set(capabilities, "zov.Probe.F", 1.25f);
    int i = 0;
    u32 ui = 0;
    float f = 0.0f;
    return Get<int, GetInt>(capabilities, "zov.Probe.I", &i) && i == 23130 &&
           Get<u32, GetUInt>(capabilities, "zov.Probe.UI", &ui) && ui == 77 &&
           Get<float, GetFloat>(capabilities, "zov.Probe.F", &f) && f == 1.25f;
}

void DlssUpscaler::Impl::Initialize(const DlssHost& host) {
    if (!host.dlss_extensions) {
        Report("the Vulkan device lacks VK_NVX_binary_import / VK_NVX_image_view_handle (DLSS "
               "needs an NVIDIA RTX GPU)",
               true);
        return;
    }
    if (!LoadCore(host.core_path)) {
        Report("NVIDIA NGX core not found (an NVIDIA driver with DLSS support is needed)", true);
        return;
    }
    // Past this test the other methods call the entries without checking them for null.
    if (!init || !get_capability_parameters || !allocate_parameters || !destroy_parameters ||
        !create_feature || !evaluate_feature || !release_feature || !shutdown) {
        Report("the NVIDIA NGX core lacks the Vulkan entry points", true);
        return;
    }
    // With an error code passed in, the filesystem calls report failure through it and do not
    // throw, so a missing folder does not stop the setup.
    std::error_code ignored;
    const fs::path data_folder = fs::temp_directory_path(ignored) / "zov-ngx";
    fs::create_directories(data_folder, ignored);
    data_path = Wide(data_folder.string());
    if (const char* dir = std::getenv("ZOV_DLSS_DIR"); dir != nullptr && dir[0] != '\0') {
        search_paths.push_back(Wide(dir));
    }
    if (const fs::path exe = fs::read_symlink("/proc/self/exe", ignored); !exe.empty()) {
        search_paths.push_back(Wide(exe.parent_path().string()));
    }
    // The pointers are taken after the last path was added. Growth of the vector moves its
    // strings, and a short string keeps its characters inside itself, so an earlier c_str() could
    // dangle.
    for (const std::wstring& path : search_paths) {
        search_path_ptrs.push_back(path.c_str());
    }
    common_info.path_list = {search_path_ptrs.data(), static_cast<u32>(search_path_ptrs.size())};
    common_info.logging = {&LogFromNgx, std::getenv("ZOV_DLSS_LOG") != nullptr ? kLogVerbose : 0,
                           false};
    const NgxResult result = init(
        kApplicationId, data_path.c_str(), instance.GetInstance(), instance.GetPhysicalDevice(),
        instance.GetDevice(), VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr,
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr, &common_info, kApiVersion);
    if (Failed(result)) {
        Report(Format("NGX initialization failed", result), true);
        return;
    }
    // Set as soon as NGX is up, so that Shutdown also cleans up when one of the checks below gives
    // up.
    initialized = true;
    if (Failed(get_capability_parameters(&capabilities)) || capabilities == nullptr) {
        Report("NGX capability query failed", true);
        return;
    }
    if (!ProbeParameters()) {
        Report("NGX parameter interface mismatch (unexpected vtable layout)", true);
        return;
    }
    int needs_driver = 0;
    int super_resolution = 0;
    Get<int, GetInt>(capabilities, "SuperSampling.NeedsUpdatedDriver", &needs_driver);
    if (Get<int, GetInt>(capabilities, "SuperSampling.Available", &super_resolution) &&
        super_resolution != 0) {
        // This first block shows that allocation works before the provider calls itself available.
        // FreshParameters replaces it when a feature is created.
        if (Failed(allocate_parameters(&params)) || params == nullptr) {
            Report("NGX parameter allocation failed", true);
            return;
        }
        available = true;
        std::printf("DLSS: Super Resolution available (NGX core loaded)\n");
        return;
    }
    // Reached when Super Resolution is not offered. An outdated driver is named first; otherwise
    // the feature's own init result goes into the message as a hex code.
    int init_result = 0;
    Get<int, GetInt>(capabilities, "SuperSampling.FeatureInitResult", &init_result);
    if (needs_driver != 0) {
        Report("DLSS needs a newer NVIDIA driver", true);
    } else {
        Report(Format("DLSS unavailable (nvngx_dlss not found next to the executable or in "
                      "ZOV_DLSS_DIR; tools/fetch_dlss.sh)",
                      static_cast<NgxResult>(init_result)),
               true);
    }
}

// Each creation starts from a new block, so hints set for an earlier model cannot carry over. On
// failure params stays null and the problem is not fatal, which lets a later frame try again.
bool DlssUpscaler::Impl::FreshParameters(int model) {
    if (params != nullptr) {
        destroy_parameters(params);
        params = nullptr;
    }
    if (Failed(allocate_parameters(&params)) || params == nullptr) {
        params = nullptr;
        Report("NGX parameter allocation failed during recreation", false);
        return false;
    }
    // Model 0 is Auto and leaves the hints unset. Any other model is written for all the listed
    // quality levels, so it applies whichever one PerfQualityValue selects.
    if (model != 0) {
        for (const char* hint :
             {"DLSS.Hint.Render.Preset.DLAA", "DLSS.Hint.Render.Preset.Quality",
              "DLSS.Hint.Render.Preset.Balanced", "DLSS.Hint.Render.Preset.Performance",
              "DLSS.Hint.Render.Preset.UltraPerformance", "DLSS.Hint.Render.Preset.UltraQuality"}) {
            Set(params, hint, static_cast<u32>(model));
        }
    }
    return true;
}

void DlssUpscaler::Impl::SetCreation(const Key& wanted) {
    Set(params, "CreationNodeMask", 1u);
    Set(params, "VisibilityNodeMask", 1u);
    Set(params, "Width", wanted.render_width);
    Set(params, "Height", wanted.render_height);
    Set(params, "OutWidth", wanted.out_width);
    Set(params, "OutHeight", wanted.out_height);
    Set(params, "PerfQualityValue", wanted.quality);
    // HDR input gives 1 | 2 | 64 = 67 and other input gives 2. Both branches are int, so the call
    // lands on the integer setter.
    Set(params, "DLSS.Feature.Create.Flags",
        wanted.hdr ? FlagIsHdr | FlagMvLowRes | FlagAutoExposure : FlagMvLowRes);
    Set(params, "DLSS.Enable.Output.Subrects", 0);
}

// Needs a feature that is not null and that the GPU has finished with; callers wait on the
// scheduler first. The key is left as it was, so it means nothing while feature is null.
void DlssUpscaler::Impl::Release() {
    release_feature(feature);
    feature = nullptr;
}

bool DlssUpscaler::Impl::Evaluate(const Fsr4Upscaler::Frame& frame, bool reset) {
    // Describes the first mip level and first layer of an image. Only the output is marked as
    // writable.
    const auto view = [](const Fsr4Upscaler::Image& image, VkImageAspectFlags aspect,
                         bool read_write) {
        ResourceVk resource{};
        resource.resource.image_view_info = {
            image.view,  image.image, {aspect, 0, 1, 0, 1}, static_cast<VkFormat>(image.format),
            image.width, image.height};
        resource.type = 0;
        resource.read_write = read_write;
        return resource;
    };
    ResourceVk color = view(frame.color, VK_IMAGE_ASPECT_COLOR_BIT, false);
    ResourceVk depth = view(frame.depth, VK_IMAGE_ASPECT_DEPTH_BIT, false);
    ResourceVk motion = view(frame.motion, VK_IMAGE_ASPECT_COLOR_BIT, false);
    ResourceVk output = view(frame.output, VK_IMAGE_ASPECT_COLOR_BIT, true);
    // The block stores the addresses of these local records, which end with this call. Each
    // evaluation therefore has to set all four again before NGX reads them.
    Set(params, "Color", static_cast<void*>(&color));
    Set(params, "Depth", static_cast<void*>(&depth));
    Set(params, "MotionVectors", static_cast<void*>(&motion));
    Set(params, "Output", static_cast<void*>(&output));
    Set(params, "Jitter.Offset.X", frame.jitter[0]);
    Set(params, "Jitter.Offset.Y", frame.jitter[1]);
    Set(params, "Sharpness", 0.0f);
    Set(params, "MV.Scale.X", 1.0f);
    Set(params, "MV.Scale.Y", 1.0f);
    Set(params, "FrameTimeDeltaInMsec", frame.frame_ms);
    Set(params, "Reset", reset ? 1 : 0);
    Set(params, "DLSS.Render.Subrect.Dimensions.Width", frame.render_width);
    Set(params, "DLSS.Render.Subrect.Dimensions.Height", frame.render_height);
    // Noted before the call, so an evaluation that fails after recording something still counts as
    // a use.
    last_use_tick = scheduler.CurrentTick();
    const NgxResult result = evaluate_feature(frame.cmdbuf, feature, params, nullptr);
    if (Failed(result)) {
        Report(Format("DLSS evaluation failed", result), false);
        return false;
    }
    // A success clears the text, so Problem returns null again and the same failure would be
    // printed anew if it came back.
    problem.clear();
    return true;
}

void DlssUpscaler::Impl::Shutdown() {
    if (!initialized) {
        return;
    }
    // The GPU must be done with the feature before it is released. The feature goes first, then
    // the parameter blocks, then NGX itself, since the release and destroy entries need a running
    // core.
    scheduler.Finish();
    if (feature != nullptr) {
        Release();
    }
    for (NgxParameter** block : {&params, &capabilities}) {
        if (*block != nullptr) {
            destroy_parameters(*block);
            *block = nullptr;
        }
    }
    if (const NgxResult result = shutdown(); Failed(result)) {
        std::printf("DLSS: NGX shutdown failed (0x%08x)\n", result);
    }
}

DlssUpscaler::DlssUpscaler(const Instance& instance, Scheduler& scheduler)
    : DlssUpscaler(instance, scheduler, DlssHost{instance.IsDlssCapable(), LocateNgxCore()}) {}

DlssUpscaler::DlssUpscaler(const Instance& instance, Scheduler& scheduler, const DlssHost& host)
    : impl{std::make_unique<Impl>(instance, scheduler)} {
    // A failed setup does not throw; it shows in Available, Fatal and Problem.
    impl->Initialize(host);
}

DlssUpscaler::~DlssUpscaler() {
    impl->Shutdown();
}

bool DlssUpscaler::Available() const {
    return impl->available;
}

bool DlssUpscaler::Fatal() const {
    return impl->fatal;
}

// The pointer goes into the stored text, so it holds only until the next report or successful
// evaluation changes that text.
const char* DlssUpscaler::Problem() const {
    return impl->problem.empty() ? nullptr : impl->problem.c_str();
}

bool DlssUpscaler::OnFrameStart(bool invalidate) {
    Impl& s = *impl;
    const int model = ZovSettings::ParseDlssPreset(
        ZovSettings::DlssPresetName(ZovSettings::Get().dlss_preset.load()));
    bool released = false;
    // Finish waits for submitted work, which makes the release possible here whatever tick last
    // used the feature. Without a feature there is nothing to wait for and the result is false.
    if ((invalidate || model != s.requested_model || s.retire_pending) && s.feature != nullptr) {
        s.scheduler.Finish();
        s.Release();
        released = true;
    }
    s.requested_model = model;
    s.retire_pending = false;
    return released;
}

bool DlssUpscaler::Record(const Fsr4Upscaler::Frame& frame) {
    Impl& s = *impl;
    if (!s.available) {
        return false;
    }
    // Uses the model taken over by OnFrameStart, not the live setting, so a change made during a
    // frame takes effect at the next frame start.
    const Impl::Key wanted{frame.render_width,  frame.render_height,
                           frame.output.width,  frame.output.height,
                           QualityMode(frame.preset), s.requested_model,
                           IsHdr(frame.color.format)};
    if (s.feature != nullptr && s.key == wanted) {
        return s.Evaluate(frame, frame.reset);
    }
    if (s.feature != nullptr) {
        const u64 tick = s.scheduler.CurrentTick();
        // The feature already has work in the command buffer still being recorded, which cannot be
        // waited for. With a last use at tick 7 and the current tick 7 the change is put off; at
        // tick 8 the code waits for tick 7 and releases.
        if (s.last_use_tick >= tick) {
            s.retire_pending = true;
            s.Report("DLSS recreation deferred to the next frame boundary", false);
            return false;
        }
        if (tick > 1) {
            s.scheduler.Wait(tick - 1);
        }
        s.Release();
    }
    // A model refused earlier is replaced by Auto at once, without another failing attempt.
    const int effective = s.rejected_models[static_cast<std::size_t>(s.requested_model)]
                              ? 0
                              : s.requested_model;
    if (!s.FreshParameters(effective)) {
        return false;
    }
    const VkDevice device = s.instance.GetDevice();
    s.SetCreation(wanted);
    NgxResult result = s.create_feature(device, frame.cmdbuf, kFeatureSuperResolution, s.params,
                                        &s.feature);
    int model = effective;
    if ((Failed(result) || s.feature == nullptr) && effective != 0) {
        std::printf("DLSS: model %s rejected (0x%08x); retrying Auto\n",
                    ModelName(effective).c_str(), result);
        s.rejected_models[static_cast<std::size_t>(effective)] = true;
        // The failed creation still returned a handle and may have recorded commands into this
        // frame's buffer. It is treated as used in this tick and left for OnFrameStart to release;
        // the retry then goes straight to Auto because the model is marked as rejected.
        if (s.feature != nullptr) {
            s.last_use_tick = s.scheduler.CurrentTick();
            s.retire_pending = true;
            s.Report(Format("DLSS partial feature deferred; Auto will retry next frame", result),
                     false);
            return false;
        }
        model = 0;
        // The old block still carries the hints of the refused model, so Auto needs a new one with
        // the creation values set again.
        if (!s.FreshParameters(0)) {
            return false;
        }
        s.SetCreation(wanted);
        result = s.create_feature(device, frame.cmdbuf, kFeatureSuperResolution, s.params,
                                  &s.feature);
    }
    if (Failed(result) || s.feature == nullptr) {
        if (s.feature != nullptr) {
            s.last_use_tick = s.scheduler.CurrentTick();
            s.retire_pending = true;
        }
        s.Report(Format("DLSS feature creation failed", result), false);
        return false;
    }
    s.key = wanted;
    s.last_use_tick = s.scheduler.CurrentTick();
    std::printf("DLSS: requested model %s, submitted hint %s (runtime may alias legacy models)\n",
                ModelName(s.requested_model).c_str(), ModelName(model).c_str());
    std::printf("DLSS: %ux%u -> %ux%u, quality mode %d, %s input\n", wanted.render_width,
                wanted.render_height, wanted.out_width, wanted.out_height, wanted.quality,
                wanted.hdr ? "HDR" : "LDR");
    // A new feature has no history, so the reset is forced whatever the frame asks for.
    return s.Evaluate(frame, true);
}

} // namespace Vulkan
