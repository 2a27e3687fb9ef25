// Where the draw path meets the upscaling objects: the frame start at the
// first draw into a registered display buffer, the G-buffer pass and the
// camera's constant block, the scene-colour hooks, the UI-draw test, the
// scene jitter and the texture LOD bias of G-buffer passes.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_scene_targets.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "zov_stats.h"
#include "zov_toggles.h"

namespace Vulkan {

namespace {

// A pass that writes this many colour targets with a depth target is a
// G-buffer pass.
constexpr u32 kGBufferTargets = 5;
// A draw of at most this many indices and one instance is a full-screen
// triangle or quad.
constexpr u32 kFullScreenIndices = 6;

// ZOV_SCENE_DEBUG names a file whose removal marks one frame for the scene
// pass lines; read once.
const std::string& SceneDebugFile() {
    // The lambda runs on the first call only. A missing variable becomes an empty string, since
    // building a std::string from null is undefined, and NoteFrameStart takes empty as off.
    static const std::string file = [] {
        const char* text = std::getenv("ZOV_SCENE_DEBUG");
        return std::string{text != nullptr ? text : ""};
    }();
    return file;
}

// Zero counts as positive, so the result is always 1 or -1.
float Sign(float scale) {
    return scale < 0.0f ? -1.0f : 1.0f;
}

// The vertex shaders of the game's movie draws, which write no colour target.
bool MovieVertexShader(u64 hash) {
    constexpr std::array<u64, 5> kMovies{0x09957251, 0x24042A9B, 0x34E8A281, 0x81D336CE,
                                         0xA400228B};
    return std::find(kMovies.begin(), kMovies.end(), hash) != kMovies.end();
}

// The viewport spans 1920 x 1080 within half a pixel.
bool NativeViewport(const AmdGpu::ViewportBounds& viewport) {
    // A viewport scale is half the extent, and the outer abs accepts flipped axes: a yscale of
    // -540 gives 1080 and passes. An xscale of 960.2 gives 1920.4 and passes, while 960.3 gives
    // 1920.6 and fails. Offsets are not looked at.
    return std::abs(std::abs(2.0f * viewport.xscale) - 1920.0f) <= 0.5f &&
           std::abs(std::abs(2.0f * viewport.yscale) - 1080.0f) <= 0.5f;
}

} // namespace

bool Rasterizer::CameraMotionInUse() const {
    return camera_motion->debug_overlay || camera_motion->for_upscaler;
}

// Moves the per-frame state on by one frame for each call that passes the display buffer test. A
// second call within a frame would copy the current jitter over the previous one and count an
// extra frame.
void Rasterizer::NoteFrameStart() {
    if (!CameraMotionInUse()) {
        return;
    }
    const AmdGpu::ColorBuffer& target = Regs().color_buffers[0];
    if (target.base_address == 0 || target.info.format == 0 ||
        !FrameCapture::IsDisplayBuffer(ColorAddress(target))) {
        return;
    }
    scene_started = false;
    camera_motion->OnDisplayPass(cb_descs[0].first);
    // A true result discards the past: the object history is stepped twice and both camera
    // records, current and previous, are marked invalid.
    if (upscaler->OnFrameStart()) {
        object_motion->history.NextFrame();
        object_motion->history.NextFrame();
        camera_motion->current.valid = false;
        camera_motion->previous.valid = false;
    }
    // Must be saved before the next statement replaces it, or both frames would carry the same
    // jitter.
    camera_motion->previous_jitter = camera_motion->jitter;
    // Zero once the upscaler is done for the frame, the same condition under which SceneJitter
    // returns zero, so the recorded jitter agrees with the one handed to draws.
    camera_motion->jitter =
        upscaler->done_this_frame ? std::array{0.0f, 0.0f} : upscaler->jitter;
    object_motion->OnFrameStart();
    if (GpuProfiler* profiler = GpuProfiler::Get(); profiler != nullptr) {
        profiler->BeginFrame();
    }
    ZovStats::gpu_frames.fetch_add(1, std::memory_order_relaxed);
    NoteGpuLag();
    const std::string& debug_file = SceneDebugFile();
    // std::remove returns 0 only if it deleted the file, so one call both detects the request and
    // uses it up: each time the file is created, one frame is marked.
    scene_debug_frame = !debug_file.empty() && std::remove(debug_file.c_str()) == 0;
    scene_targets->debug = scene_debug_frame;
}

// Reads the resolved targets in cb_descs and db_desc, so they must be set for this draw first. It
// must also run before NoteCameraConstants, which relies on gbuffer_draw.
void Rasterizer::NoteRenderHooks(const GraphicsPipelineKey& key) {
    const AmdGpu::Regs& regs = Regs();
    const VideoCore::ImageId color = cb_descs[0].first;
    const VideoCore::ImageId depth = db_desc.first;
    // Assigned on every call, so the flag never carries over from the previous draw. A mask of
    // 0x1F has five targets and qualifies, 0x0F has four and does not.
    gbuffer_draw = CameraMotionInUse() &&
                   static_cast<u32>(std::popcount(key.mrt_mask)) >= kGBufferTargets &&
                   depth != VideoCore::kInvalidImageId;
    if (gbuffer_draw) {
        camera_motion->OnGBufferPass(depth, Sign(regs.viewports[0].xscale),
                                     Sign(regs.viewports[0].yscale));
    }
    if (!upscaler->enabled || color == VideoCore::kInvalidImageId) {
        return;
    }
    upscaler->OnColorTarget(color);
    // enabled is read afresh after OnColorTarget. Only draws on the camera's depth image with at
    // most two colour targets go on: a mask of 0x3 passes, 0x7 stops here.
    if (!upscaler->enabled || depth == VideoCore::kInvalidImageId ||
        depth != camera_motion->depth_id || std::popcount(key.mrt_mask) > 2) {
        return;
    }
    const VideoCore::Image& color_image = texture_cache.GetImage(color);
    const VideoCore::Image& depth_image = texture_cache.GetImage(depth);
    // Scene colour must be a half-float RGBA image of exactly the depth image's size.
    if (color_image.info.pixel_format != vk::Format::eR16G16B16A16Sfloat ||
        color_image.info.size.width != depth_image.info.size.width ||
        color_image.info.size.height != depth_image.info.size.height) {
        return;
    }
    upscaler->OnSceneColor(color);
    const u32 indices = regs.num_indices;
    const u32 instances = regs.num_instances.num_instances;
    const auto control = std::bit_cast<AmdGpu::DepthControl>(regs.depth_control);
    // Blended geometry leaves depth unwritten and is more than one quad: 6 indices with 40
    // instances count, 6 indices with one instance do not. The latter is taken as a composite
    // below, blended or not, and 36 opaque indices are neither.
    if (regs.blend_control[0].enable && !regs.color_buffers[0].info.blend_bypass &&
        !control.depth_write_enable && (indices > kFullScreenIndices || instances >= 2)) {
        upscaler->OnBlendedSceneDraw();
    } else if (indices <= kFullScreenIndices && instances <= 1) {
        upscaler->OnSceneComposite();
    }
}

// Reports draws with exactly one colour target, and the movie draws, to the upscaler; draws with
// any other target count are dropped.
void Rasterizer::NotifyUiDraw(const GraphicsPipeline* pipeline) {
    if (!upscaler->enabled || !pipeline->HasStage(Shader::SwStage::Vertex)) {
        return;
    }
    const AmdGpu::Regs& regs = Regs();
    const u32 mask = pipeline->GetGraphicsKey().mrt_mask;
    const u64 vs_hash = pipeline->GetStage(Shader::SwStage::Vertex).pgm_hash;
    VideoCore::ImageId color = VideoCore::kInvalidImageId;
    if (std::popcount(mask) == 1) {
        color = cb_descs[0].first;
    } else if (mask == 0 && std::bit_cast<AmdGpu::DepthControl>(regs.depth_control).stencil_enable &&
               MovieVertexShader(vs_hash)) {
        // The movie draw writes none: its colour is the last target while
        // the registers still address it.
        const AmdGpu::ColorBuffer& buffer = regs.color_buffers[0];
        const VideoCore::ImageId last = cb_descs[0].first;
        if (buffer.base_address != 0 && buffer.info.format != 0 &&
            last != VideoCore::kInvalidImageId) {
            VideoCore::Image& image = texture_cache.GetImage(last);
            // cb_descs[0] may be left from an earlier draw, so it is used only if its address
            // matches the registers. Otherwise the draw is still reported, with an invalid colour
            // id.
            if (image.info.guest_address == ColorAddress(buffer)) {
                texture_cache.TouchImage(image);
                color = last;
            }
        }
    } else {
        return;
    }
    upscaler->OnDraw(vs_hash, color, db_desc.first, NativeViewport(regs.viewports[0]));
}

// Takes a block only during a G-buffer draw and only at the exact size; data must then hold
// kBlockBytes bytes of floats.
void Rasterizer::NoteCameraConstants(const void* data, u64 size) {
    if (gbuffer_draw && size == CameraDetection::kBlockBytes) {
        camera_motion->OnConstants(static_cast<const float*>(data));
    }
}

// Gives the upscaler's offset only to scene-sized draws on the camera's depth image, and only
// until the upscaler is done for the frame; every other draw gets zero and stays unshifted.
std::array<float, 2> Rasterizer::SceneJitter(bool scene_sized_draw) const {
    if (!upscaler->enabled || db_desc.first == VideoCore::kInvalidImageId ||
        db_desc.first != camera_motion->depth_id || !scene_sized_draw ||
        upscaler->done_this_frame) {
        return {0.0f, 0.0f};
    }
    return upscaler->jitter;
}

// On an early return sampler_lod_bias is left as it was, not reset to zero.
void Rasterizer::ApplySceneMipBias(u32 mrt_mask) {
    if (std::popcount(mrt_mask) < static_cast<int>(kGBufferTargets) ||
        ZovToggle::Disabled(ZovToggle::SceneMipBias)) {
        return;
    }
    sampler_lod_bias = upscaler->SceneMipBias();
    // Remembers the last printed value, so only changes are logged: biases of 0, -1, -1, 0 print
    // two lines, as a first value of zero equals the start value.
    static float printed = 0.0f;
    if (sampler_lod_bias != printed) {
        printed = sampler_lod_bias;
        std::printf("Upscaler: scene texture LOD bias %.2f\n", sampler_lod_bias);
        std::fflush(stdout);
    }
}

} // namespace Vulkan
