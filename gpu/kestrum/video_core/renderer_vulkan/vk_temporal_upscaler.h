#pragma once

// The conductor of temporal upscaling: decides each frame which provider runs
// at which render size with which jitter, builds the provider inputs and the
// own passes (TAA, extra sharpen, reactive mask), and owns the FSR 3.1
// context, the FSR 4 front end and the DLSS provider. It draws nothing of the
// scene itself; the scene targets and the camera motion belong to the
// rasterizer.
//
// Every entry point runs on the thread that records draws, except where a
// member says otherwise (`dispatch_failed`, the display images).

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_display_upscaler.h"
#include "video_core/renderer_vulkan/vk_fsr4.h"
#include "video_core/texture_cache/image.h"

struct FfxVkPortableUpscaleContext;

namespace VideoCore {
class TextureCache;
}

namespace Vulkan {

class Instance;
class Scheduler;
class Runtime;
class CameraMotion;
class SceneTargets;
class DlssUpscaler;

// The provider indices shared by the settings file, ZOV_UPSCALER and the preset file.
enum UpscalerProvider : int {
    kProviderOff = 0,
    kProviderFsr3 = 1,
    kProviderFsr4 = 2,
    kProviderFsr411 = 3,
    kProviderTaa = 4,
    kProviderDlss = 5,
};

// What the device offers the providers, read once from the instance (its
// features are fixed when the device is made); tests hand in their own.
struct UpscalerSupport {
    bool fsr4 = false;
    bool fsr411 = false;
    bool dlss_extensions = false;
    bool storage_write_without_format = false;
    bool shader_float16 = false;
    bool subgroup_size_control = false;
    // The depth formats the device can blit from and into (optimal tiling).
    std::vector<vk::Format> blit_depth_formats;

    static UpscalerSupport Of(const Instance& instance);
    bool BlitsDepth(vk::Format format) const;
};

// The background under the game's UI once a frame is split at its first UI
// draw: none (the draw does not start the UI), the scene stretched by a blit,
// or the scene upscaled by the provider.
namespace UiComposition {
enum class Background : u8 { None = 0, Copy = 1, Temporal = 2 };
// The guest vertex shaders of the full-screen movie and UI quads.
bool MovieShader(u64 hash);
Background Choose(bool scaled, bool ui_draw, bool scene_ready, bool fsr_active);
} // namespace UiComposition

class TemporalUpscaler : public DisplayUpscaler {
public:
    struct Target {
        vk::ImageView view;
        vk::ImageLayout layout = vk::ImageLayout::eGeneral;
        u32 width = 0;
        u32 height = 0;
        bool native_ui = false;
    };
    struct ViewEntry {
        vk::Image image;
        u64 uid = 0;
        vk::Format format = vk::Format::eUndefined;
        vk::ImageAspectFlags aspect;
        vk::ImageView view; // owned by the cache
        u64 last_use = 0;
    };
    struct MirrorView {
        vk::Format format = vk::Format::eUndefined;
        vk::ComponentMapping mapping;
        vk::UniqueImageView view;
    };
    struct DisplayImage {
        VideoCore::UniqueImage image;
        std::vector<MirrorView> views;
        vk::Format format = vk::Format::eUndefined;
        u32 width = 0;
        u32 height = 0;
        bool valid = false;
    };

    static constexpr VideoCore::ImageId kNoImage = ~VideoCore::ImageId{0};

    TemporalUpscaler(const Instance& instance, Scheduler& scheduler,
                     VideoCore::TextureCache& texture_cache, Runtime& runtime,
                     CameraMotion& camera_motion, SceneTargets& scene_targets);
    TemporalUpscaler(const Instance& instance, Scheduler& scheduler,
                     VideoCore::TextureCache& texture_cache, Runtime& runtime,
                     CameraMotion& camera_motion, SceneTargets& scene_targets,
                     const UpscalerSupport& support);
    ~TemporalUpscaler() override;

    TemporalUpscaler(const TemporalUpscaler&) = delete;
    TemporalUpscaler& operator=(const TemporalUpscaler&) = delete;

    // Frame start: provider, render size, jitter. True when the providers'
    // history became invalid this frame.
    bool OnFrameStart();
    // The scene is being drawn into reduced-size proxies of the native path.
    bool RasterScaling() const;
    // This frame's provider runs through the FSR 4 front end or DLSS.
    bool UseFsr4() const;
    bool Scaled() const;
    bool Active() const;
    // A guest colour target of this size can hold the UI phase's scene.
    bool RenderTarget(u32 w, u32 h) const;
    // The part of a w x h scene image that holds the scene.
    vk::Extent2D SceneSize(u32 w, u32 h) const;

    // Builds (or keeps) the images and the FSR 3.1 context for these sizes.
    bool EnsureResources(u32 width, u32 height, u32 out_width, u32 out_height, bool hdr);

    // The own TAA into `output_view`, with its sharpen pass when due.
    void RecordTaa(vk::CommandBuffer cmd, vk::ImageView color, vk::ImageView depth);
    // Sharpens the first width x height pixels of `target` by the part of the
    // sharpness the provider did not apply.
    void ExtraSharpen(vk::Image target, bool ldr, u32 width, u32 height);

    // One upscale into `output_image` through DLSS or the FSR 4 front end, as
    // the settings choose. False: nothing usable was recorded for this frame;
    // after a provider that can never work, the upscaler falls back to FSR 3.1.
    // The caller has moved the motion and output images and both inputs to
    // GENERAL.
    bool RecordFsr4(vk::CommandBuffer cmdbuf, const Fsr4Upscaler::Image& color,
                    const Fsr4Upscaler::Image& depth, u32 width, u32 height, u32 out_width,
                    u32 out_height, float frame_ms);
    // FSR 4 on an 8-bit gamma-encoded LDR colour (UI-phase path, "fsr4" and
    // "fsr411"): decides whether this frame's input is decoded to linear light
    // (`fsr4_linear_frame`), printing the decision when it changes.
    bool DecideFsr4Linear(vk::Format ldr_format);
    // Decodes width x height of `color` (sampled, GENERAL) into
    // `fsr4_linear_image`, the colour FSR 4 then takes.
    void RecordFsr4Decode(vk::CommandBuffer cmdbuf, vk::ImageView color, u32 width, u32 height);
    // Encodes `output_image` back to sRGB in place after FSR 4 wrote it.
    void RecordFsr4Encode(vk::CommandBuffer cmdbuf, u32 out_width, u32 out_height);

    // Reactive mask: opaque snapshot, mask by difference, FSR 4 composite.
    void OnBlendedSceneDraw();
    void OnSceneComposite();
    bool RecordReactive(vk::ImageView scene);
    void RecordFsr4Reactive(vk::CommandBuffer cmd, vk::ImageView color, u32 render_width,
                            u32 render_height, u32 out_width, u32 out_height);

    // The native run's hooks: the scene colour of this frame, and each guest
    // compute dispatch; the dispatch of the trigger shader runs the upscale.
    void OnSceneColor(VideoCore::ImageId color);
    void OnDispatch(u64 cs_hash);
    // Each draw of one colour target (or of a movie shader without one),
    // before its pass begins: the first UI draw of a frame below or above the
    // game's own size splits it, and the background under the UI is made.
    void OnDraw(u64 vs_hash, VideoCore::ImageId color, VideoCore::ImageId depth,
                bool native_viewport);
    // Remembers this frame's LDR scene target.
    void OnColorTarget(VideoCore::ImageId color);
    // A 2D view of the image's current backing from a six-slot cache; valid
    // at least until the GPU has passed the recording it was returned in.
    vk::ImageView CachedView(const VideoCore::Image& image, vk::Format format,
                             vk::ImageAspectFlags aspect);

    // The FSR 3.1 layer's issue names for a refused record.
    static void PrintIssues(const char* what, u64 issues);

    // UI composition: the UI images at w x h (the depth in the host format
    // of the guest depth's pixel format), the UI depth started from the guest
    // depth buffer (kNoImage: none), the copy background, the views of the UI
    // and display images, and the LOD bias of scene textures.
    void EnsureUiResources(u32 w, u32 h, vk::Format color, vk::Format depth);
    void PrepareUiDepth(VideoCore::ImageId depth_id);
    void RunUiOnly(VideoCore::ImageId color_id, VideoCore::ImageId depth_id);
    vk::ImageView Mirror(vk::Image image, std::vector<MirrorView>& views, vk::Format format,
                         vk::ComponentMapping mapping);
    float SceneMipBias() const;

    // The rasterizer's passes into the UI images and the host display images:
    // true when `target` (or `view` and `layout`) replaces the guest image.
    bool RedirectColor(VideoCore::ImageId color, const VideoCore::ImageViewInfo& info,
                       Target& target);
    bool RedirectDepth(VideoCore::ImageId depth, Target& target);
    bool RedirectSampled(VideoCore::ImageId image, const VideoCore::ImageViewInfo& info,
                         vk::ImageView& view, vk::ImageLayout& layout);
    // ui_phase | display_redirect << 1 | done_this_frame << 2 | ui_color << 8
    // | ui_depth << 36, for the rasterizer's diagnostics.
    u64 RedirectState() const;

    // Flip preparation's questions, on the thread that prepares a flip.
    bool DisplayOverride(u64 address, Display& display) override;
    bool PresentDumpDue() override;
    void DumpPresented(vk::Image image, u32 width, u32 height, vk::Format format) override;
    // The presentation dump of a host display image, which `DisplayOverride`
    // calls with `display_mutex` held once it has filled `display`; armed by
    // the same trigger as `PresentDumpDue`, with its own burst and numbers.
    void DumpDisplay(const Display& display);

    // The record. The rasterizer and the presenter read it on the recording
    // thread; only `dispatch_failed` and the display images are shared.
    std::array<ViewEntry, 6> view_cache{};
    u64 view_uses = 0;
    const Instance& instance;
    Scheduler& scheduler;
    VideoCore::TextureCache& texture_cache;
    Runtime& runtime;
    CameraMotion& camera_motion;
    SceneTargets& scene_targets;
    int applied_preset = -1;
    int applied_upscaler = -1;
    int applied_output = -1;
    bool dispatched_last_frame = false;
    bool last_active = false;
    bool last_jitter = false;
    bool enabled = true;
    bool failed = false;
    std::atomic<bool> dispatch_failed{false};
    u64 trigger_hash = 0x9a9cf8a9;
    VideoCore::ImageId scene_color = kNoImage;
    bool done_this_frame = false;
    u32 preset_file_frames = 0;
    bool snapshot_taken = false;
    bool opaque_valid = false;
    bool mask_ready = false;
    std::array<float, 2> jitter{};
    u32 jitter_index = 0;
    bool reset = true;
    u64 frame_id = 0;
    std::chrono::steady_clock::time_point last_frame{};
    u32 width = 0;
    u32 height = 0;
    u32 out_width = 0;
    u32 out_height = 0;
    bool context_hdr = true;
    u32 target_width = 1920;
    u32 target_height = 1080;
    u64 ui_trigger_vs = 0x34e8a281;
    VideoCore::ImageId ldr_target = kNoImage;
    VideoCore::ImageId ui_color = kNoImage;
    VideoCore::ImageId ui_depth = kNoImage;
    bool ui_phase = false;
    bool display_redirect = false;
    bool ui_read_barrier = false;
    VideoCore::UniqueImage ui_image;
    VideoCore::UniqueImage ui_depth_image;
    vk::UniqueImageView ui_depth_view;
    u32 ui_width = 0;
    u32 ui_height = 0;
    vk::Format ui_format = vk::Format::eUndefined;
    vk::Format ui_depth_format = vk::Format::eUndefined;
    std::vector<MirrorView> ui_views;
    bool depth_blit = false;
    bool scaled_session = false;
    u32 render_width = 1920;
    u32 render_height = 1080;
    std::mutex display_mutex;
    std::unordered_map<u64, DisplayImage> displays;
    int present_dump_remaining = 0;
    int present_dump_index = 0;
    FfxVkPortableUpscaleContext* context = nullptr;
    bool resources_ready = false;
    bool resources_fsr4 = false;
    bool resources_taa = false;
    std::unique_ptr<Fsr4Upscaler> fsr4;
    std::unique_ptr<DlssUpscaler> dlss;
    bool fsr4_failed = false;
    VideoCore::UniqueImage motion_image;
    VideoCore::UniqueImage output_image;
    vk::UniqueImageView motion_view;
    vk::UniqueImageView output_view;
    VideoCore::UniqueImage opaque_image;
    VideoCore::UniqueImage reactive_image;
    vk::UniqueImageView opaque_view;
    vk::UniqueImageView reactive_view;
    vk::UniqueDescriptorSetLayout reactive_desc_layout;
    vk::UniquePipelineLayout reactive_pipeline_layout;
    vk::UniquePipeline reactive_pipeline;
    vk::UniqueDescriptorSetLayout merge_desc_layout;
    vk::UniquePipelineLayout merge_pipeline_layout;
    vk::UniquePipeline merge_pipeline;
    std::array<VideoCore::UniqueImage, 2> taa_history;
    std::array<vk::UniqueImageView, 2> taa_history_views;
    u32 taa_next = 0;
    vk::UniqueSampler taa_sampler;
    vk::UniqueDescriptorSetLayout taa_desc_layout;
    vk::UniquePipelineLayout taa_pipeline_layout;
    vk::UniquePipeline taa_pipeline;
    vk::UniqueDescriptorSetLayout taa_sharpen_desc_layout;
    vk::UniquePipelineLayout taa_sharpen_pipeline_layout;
    vk::UniquePipeline taa_sharpen_pipeline;
    vk::UniquePipeline taa_sharpen_ldr_pipeline;
    VideoCore::UniqueImage fsr4_linear_image;
    bool fsr4_linear_frame = false;
    vk::UniqueImageView fsr4_linear_view;
    vk::UniqueDescriptorSetLayout fsr4_decode_desc_layout;
    vk::UniquePipelineLayout fsr4_decode_pipeline_layout;
    vk::UniquePipeline fsr4_decode_pipeline;
    vk::UniqueDescriptorSetLayout fsr4_encode_desc_layout;
    vk::UniquePipelineLayout fsr4_encode_pipeline_layout;
    vk::UniquePipeline fsr4_encode_pipeline;
    vk::UniqueSampler fsr4_linear_sampler;
    vk::UniqueDescriptorSetLayout fsr4_reactive_desc_layout;
    vk::UniquePipelineLayout fsr4_reactive_pipeline_layout;
    vk::UniquePipeline fsr4_reactive_pipeline;
    VideoCore::UniqueImage extra_sharpen_image;
    vk::UniqueImageView extra_sharpen_view;
    u32 extra_sharpen_width = 0;
    u32 extra_sharpen_height = 0;
    vk::UniqueImageView ui_storage_view;

    // Not part of the frame record: the device's answers and the preset
    // file's path (read at the first frame start).
    const UpscalerSupport support;
    std::optional<std::string> preset_file;

private:
    struct Input {
        vk::Image image;
        vk::ImageView view;
    };

    void CreatePipelines();
    void Run();
    // The level-0 proxy of a guest scene image, in GENERAL for compute-shader reads.
    Input ReadProxy(VideoCore::ImageId id, const VideoCore::Image& image);
    // The scene upscaled by the provider into the UI image at output size;
    // starts the UI phase on success.
    void RunScaled();
    // The FSR 3.1 branch of RunScaled: one deferred dispatch straight into the
    // UI image; false when its record is refused.
    bool RunScaledFsr3(const VideoCore::Image& ldr, const VideoCore::Image& depth,
                       vk::Image color_input, vk::Image depth_input, vk::Extent2D input,
                       vk::Extent2D render, float frame_ms);
    // The FSR 3.1 dispatch from the render-size inputs into `output_image`;
    // false when refused or not recorded (the path is then off).
    bool RecordFsr3(vk::CommandBuffer cmd, const VideoCore::Image& color,
                    const VideoCore::Image& depth, vk::Image color_input, vk::Image depth_input,
                    bool mask, u32 r_w, u32 r_h, float frame_ms);
    // `output_image` into the guest scene colour through `scene`, keeping its alpha.
    void Merge(vk::CommandBuffer cmd, vk::ImageView scene, bool mask, u32 mode, u32 s_w,
               u32 s_h);
};

} // namespace Vulkan
