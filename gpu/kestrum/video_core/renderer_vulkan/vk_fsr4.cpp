// The FSR 4 front end's frames: the v07 path (begin, register, dispatch,
// retire) and the FSR 4.1.1 path.

#include "video_core/renderer_vulkan/vk_fsr4.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "video_core/renderer_vulkan/vk_fsr4_impl.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "zov_settings.h"
#include "zov_toggles.h"

namespace Vulkan {

namespace {

// The value of the `upscaler` setting that sends a frame to `Record411`; any other value takes the
// v07 path.
constexpr int kFsr411Provider = 3;
// The number of replayed frames that may be unsettled before the next one first settles the
// oldest.
constexpr size_t kFsr411InFlight = 8;
// In the order of the `images` array in `Record`, which uses the same index to name the image that
// failed.
const char* const kImageNames[] = {"color", "depth", "motion", "output"};

Fsr4Upscaler::Capabilities CapabilitiesOf(const Instance& instance) {
    return {
        .int8_model = instance.IsFsr4Int8Supported(),
        .replay = instance.IsFsr411Supported(),
        .replay_matrices = instance.IsFsr411MatrixSupported(),
        .replay_fp8 = instance.IsFsr411Fp8Supported(),
    };
}

std::string EnvOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// Both provider paths take their vertical motion scale from here, so they agree on the sign.
float MotionYScale() {
    return ZovToggle::Disabled(ZovToggle::Fsr4MotionYFlip) ? -1.0f : 1.0f;
}

// The resource handle is the image view, not the image, and it is the same view `Record` registers
// with the backend beforehand. The format is the caller's word: nothing here compares it with the
// real format of the image.
FfxApiResource Described(const Fsr4Upscaler::Image& image, u32 format, u32 state) {
    FfxApiResource r{};
    r.resource = reinterpret_cast<u64>(static_cast<VkImageView>(image.view));
    r.description = {FFX_RESOURCE_TYPE_TEXTURE2D, format, image.width, image.height, 1, 1, 0, 0};
    r.state = state;
    return r;
}

} // namespace

Fsr4Upscaler::Impl::Impl(const Instance& instance_, Scheduler& scheduler_,
                         const Capabilities& capabilities_)
    : instance{instance_}, scheduler{scheduler_}, capabilities{capabilities_} {}

Fsr4Upscaler::Impl::~Impl() {
    Destroy(false);
}

// Prints a reason only when it differs from the last one, so a failure repeated each frame gives
// one line. A successful frame clears `problem`, after which the same reason is printed again.
// `fatal` only ever goes from false to true here. The constant false result lets callers report
// and return in one statement.
bool Fsr4Upscaler::Impl::Fail(const std::string& reason, bool permanent) {
    if (reason != problem) {
        std::printf("Upscaler: FSR 4 unavailable: %s\n", reason.c_str());
        std::fflush(stdout);
        problem = reason;
    }
    fatal = fatal || permanent;
    return false;
}

// Frames are queued in recording order, so the first one the GPU still uses ends the search: those
// behind it are no older.
void Fsr4Upscaler::Impl::Retire() {
    while (!in_flight.empty()) {
        const auto [id, tick] = in_flight.front();
        if (!scheduler.IsFree(tick)) {
            return;
        }
        ffxFsr4VkRetireFrame(&backend, id);
        in_flight.pop_front();
    }
}

// `recording` tells whether the caller has a command buffer open. If so, destruction is deferred;
// if not, it waits for the GPU and happens at once. Either way the members are reset on return, so
// a new backend can be created immediately.
void Fsr4Upscaler::Impl::Destroy(bool recording) {
    if (!backend_ok && !context_ok) {
        return;
    }
    // Each half is taken only if it was set up, so a creation that stopped halfway can be cleaned
    // up too.
    Fsr4ContextHandle old_context = context_ok ? context : nullptr;
    auto* old_backend = backend_ok ? static_cast<FfxFsr4VkContext*>(backend.device) : nullptr;
    const auto destroy = [](Fsr4ContextHandle provider, FfxFsr4VkContext* device_context) {
        if (provider != nullptr) {
            ffxFsr4V07DestroyContext(&provider);
        }
        if (device_context != nullptr) {
            ffxFsr4VkDestroyContext(device_context);
        }
    };
    if (recording) {
        // A frame of the batch being recorded may use them: they go once the
        // GPU has finished what is recorded now. Waiting for that frame
        // instead would submit the batch whose command buffer the caller is
        // still recording into. The backend lives in the scratch memory.
        scheduler.DeferOperation(
            [destroy, old_context, old_backend, kept = std::move(scratch)]() mutable {
                destroy(old_context, old_backend);
                kept.clear();
            });
    } else {
        scheduler.Finish();
        destroy(old_context, old_backend);
    }
    // The deferred operation works on its own copies of the handles, so the members can be cleared
    // now. The queued ids belong to the old backend and must not be retired on a new one. A
    // `model` of -1 matches no preset from 0 to 4.
    context = nullptr;
    context_ok = false;
    backend_ok = false;
    backend = {};
    in_flight.clear();
    model = -1;
}

bool Fsr4Upscaler::Impl::Record(const Frame& frame) {
    // Read for every frame, so the provider can change between two frames without a new upscaler.
    if (ZovSettings::Get().upscaler.load() == kFsr411Provider) {
        return Record411(frame);
    }
    if (fatal) {
        return false;
    }
    if (!capabilities.int8_model) {
        return Fail("the GPU lacks INT8 dot product / compute derivative support", true);
    }
    const int preset = std::clamp(frame.preset, 0, 4);
    const u32 width = frame.output.width;
    const u32 height = frame.output.height;
    // The backend is tied to the preset and the output size. A change of render size alone keeps
    // it, since that size is passed with each dispatch.
    if ((!context_ok || preset != model || width != out_width || height != out_height) &&
        !CreateBackend(preset, width, height)) {
        return false;
    }
    // Finished frames are handed back first, so that the begin below finds a free one without
    // waiting where possible.
    Retire();
    const u64 id = next_frame_id++;
    VkResult begun = ffxFsr4VkBeginFrame(&backend, id);
    // Not ready means all provider frames are taken. Each round waits for the oldest, which lets
    // `Retire` remove at least that one, so the loop ends at the latest when the queue is empty.
    while (begun == VK_NOT_READY && !in_flight.empty()) {
        scheduler.Wait(in_flight.front().second);
        Retire();
        begun = ffxFsr4VkBeginFrame(&backend, id);
    }
    if (begun != VK_SUCCESS) {
        return Fail("no free provider frame (" + std::to_string(begun) + ")", false);
    }
    const Image* images[] = {&frame.color, &frame.depth, &frame.motion, &frame.output};
    for (size_t i = 0; i < std::size(images); ++i) {
        // Index 3 is the output, the only image the shaders also write.
        const VkAccessFlags access = i == 3 ? VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT
                                            : VK_ACCESS_SHADER_READ_BIT;
        const FfxFsr4VkExternalImageState state{
            sizeof(FfxFsr4VkExternalImageState), images[i]->image, images[i]->view,
            VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, access,
            VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, access};
        if (const VkResult r = ffxFsr4VkSetExternalImageState(&backend, &state); r != VK_SUCCESS) {
            // The provider frame has already begun, so it is queued even on failure. Otherwise
            // `Retire` would never see its id and the frame would stay taken. The failed dispatch
            // below does the same.
            in_flight.emplace_back(id, scheduler.CurrentTick());
            return Fail("external image registration failed (" + std::string(kImageNames[i]) +
                            ", " + std::to_string(r) + ")",
                        false);
        }
    }
    ffxDispatchDescUpscale d{};
    d.header.type = kFsr4DispatchDescUpscale;
    d.commandList = static_cast<VkCommandBuffer>(frame.cmdbuf);
    d.color = Described(frame.color, FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT,
                        FFX_RESOURCE_STATE_COMPUTE_READ);
    d.depth = Described(frame.depth, FFX_SURFACE_FORMAT_R32_FLOAT, FFX_RESOURCE_STATE_COMPUTE_READ);
    d.motionVectors = Described(frame.motion, FFX_SURFACE_FORMAT_R16G16_FLOAT,
                                FFX_RESOURCE_STATE_COMPUTE_READ);
    d.output = Described(frame.output, FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT,
                         FFX_RESOURCE_STATE_UNORDERED_ACCESS);
    d.jitterOffset = {frame.jitter[0], frame.jitter[1]};
    // Horizontal motion is passed on unscaled; only the vertical sign can change.
    d.motionVectorScale = {1.0f, MotionYScale()};
    d.renderSize = {frame.render_width, frame.render_height};
    d.upscaleSize = {width, height};
    // A sharpness of zero or less turns the sharpening pass off even when the frame asks for it.
    d.enableSharpening = frame.sharpen && frame.sharpness > 0.0f;
    d.enableAutoExposure = frame.auto_exposure;
    d.sharpness = frame.sharpness;
    d.frameTimeDelta = frame.frame_ms;
    d.preExposure = 1.0f;
    d.reset = frame.reset;
    d.cameraNear = frame.near_plane;
    d.cameraFar = frame.far_plane;
    d.cameraFovAngleVertical = frame.vertical_fov;
    d.viewSpaceToMetersFactor = 1.0f;
    if (const int32_t r = ffxFsr4V07Dispatch(&context, &d.header); r != 0) {
        in_flight.emplace_back(id, scheduler.CurrentTick());
        return Fail("dispatch failed (" + std::to_string(r) + ")", false);
    }
    // The current tick is that of the batch being recorded, so the frame is retired only once the
    // GPU has finished this batch.
    in_flight.emplace_back(id, scheduler.CurrentTick());
    problem.clear();
    return true;
}

void Fsr4Upscaler::Impl::MakeReplayer() {
    // FP8 matrices need both capabilities: a GPU with FP8 but without matrix support gets neither
    // kind.
    const Fsr411::Features features{
        .fp8_matrices = capabilities.replay_matrices && capabilities.replay_fp8,
        .fp16_matrices = capabilities.replay_matrices,
    };
    fsr411 = std::make_unique<Fsr411::Upscaler>(instance.GetPhysicalDevice(), instance.GetDevice(),
                                                EnvOr("ZOV_FSR411_DIR", "fsr4_411"), features);
}

// Afterwards no unfinished frame up to `tick` uses the object in `fsr411`: either the GPU is done
// with them or the object has been replaced. Callers must therefore not hold a pointer to the
// replayer across this call. With current tick 20 and `tick` 18, it waits and drops the entries up
// to 18, keeping 19; with `tick` 20 it swaps the replayer and drops all entries.
void Fsr4Upscaler::Impl::SettleReplayedFrames(u64 tick) {
    if (tick < scheduler.CurrentTick()) {
        scheduler.Wait(tick);
        while (!fsr411_ticks.empty() && fsr411_ticks.front() <= tick) {
            fsr411_ticks.pop_front();
        }
        return;
    }
    // The frame is in the batch being recorded: waiting for it would submit
    // the command buffer the caller is still recording into. The replayer
    // goes to the scheduler, which destroys it once that batch is done, and a
    // new one, with resources of its own, takes its place.
    scheduler.DeferOperation([old = std::move(fsr411)]() mutable { old.reset(); });
    fsr411_ticks.clear();
    MakeReplayer();
}

bool Fsr4Upscaler::Impl::Record411(const Frame& frame) {
    if (!capabilities.replay) {
        return Fail("FSR 4.1.1 needs INT8 dot products and VK_VALVE_shader_mixed_float_dot_product",
                    true);
    }
    if (!fsr411) {
        MakeReplayer();
    }
    // With eight frames queued, the ninth settles only the oldest, so the CPU is held back no
    // longer than needed.
    if (fsr411_ticks.size() >= kFsr411InFlight) {
        SettleReplayedFrames(fsr411_ticks.front());
    }
    const auto image = [](const Image& i) {
        return Fsr411::Image{i.image, i.view, i.width, i.height};
    };
    Fsr411::Frame f;
    f.cmdbuf = frame.cmdbuf;
    f.color = image(frame.color);
    f.depth = image(frame.depth);
    f.motion = image(frame.motion);
    f.output = image(frame.output);
    f.render_width = frame.render_width;
    f.render_height = frame.render_height;
    // The preset is not clamped on this path, so anything from 4 up counts as ultra performance.
    f.ultra_performance = frame.preset >= 4;
    f.jitter[0] = frame.jitter[0];
    f.jitter[1] = frame.jitter[1];
    f.motion_scale[0] = 1.0f;
    f.motion_scale[1] = MotionYScale();
    f.pre_exposure = 1.0f;
    f.sharpness = frame.sharpness;
    f.sharpen = frame.sharpen && frame.sharpness > 0.0f;
    f.reset = frame.reset;
    f.auto_exposure = frame.auto_exposure;
    // A rebuild destroys what the frames in flight use: let them finish.
    if (fsr411->NeedsBuild(f) && !fsr411_ticks.empty()) {
        // The newest tick, not the oldest as above, because a rebuild affects every queued frame.
        // `fsr411` may be a different object afterwards, so it is read afresh below.
        SettleReplayedFrames(fsr411_ticks.back());
    }
    if (!fsr411->Record(f)) {
        const std::string& error = fsr411->Error();
        // The wording of the error decides here: a text starting with "missing" is treated as
        // permanent, any other leaves `fatal` as it was. Changing those texts changes this
        // behaviour.
        return Fail("FSR 4.1.1: " + error, error.starts_with("missing"));
    }
    fsr411_ticks.push_back(scheduler.CurrentTick());
    // The description is logged at the first recorded frame and then only when it changes.
    if (const std::string described = fsr411->Describe(); described != fsr411_described) {
        fsr411_described = described;
        std::printf("Upscaler: FSR 4.1.1 replay, %s\n", described.c_str());
        std::fflush(stdout);
    }
    problem.clear();
    return true;
}

Fsr4Upscaler::Fsr4Upscaler(const Instance& instance, Scheduler& scheduler)
    : Fsr4Upscaler(instance, scheduler, CapabilitiesOf(instance)) {}

Fsr4Upscaler::Fsr4Upscaler(const Instance& instance, Scheduler& scheduler,
                           const Capabilities& capabilities)
    : impl{std::make_unique<Impl>(instance, scheduler, capabilities)} {}

Fsr4Upscaler::~Fsr4Upscaler() {
    // The replayer is a member of `Impl` and is destroyed along with it, so its last frame must be
    // finished first. The destructor of `Impl` can't be relied on for that: `Destroy` returns
    // without waiting when no v07 backend exists.
    if (impl->fsr411 && !impl->fsr411_ticks.empty()) {
        impl->scheduler.Wait(impl->fsr411_ticks.back());
    }
}

bool Fsr4Upscaler::Record(const Frame& frame) {
    return impl->Record(frame);
}

const char* Fsr4Upscaler::Problem() const {
    // The text belongs to `impl`, and the next `Record` may change it, so a caller that needs it
    // longer must copy it.
    return impl->problem.empty() ? nullptr : impl->problem.c_str();
}

bool Fsr4Upscaler::Fatal() const {
    return impl->fatal;
}

} // namespace Vulkan
