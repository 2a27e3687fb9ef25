// The rasterizer's construction and its register view.

#include "video_core/renderer_vulkan/vk_rasterizer.h"

#include <cstdio>

#include "common/singleton.h"
#include "core/emulator_settings.h"
#include "core/memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_constant_ring.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"
#include "video_core/renderer_vulkan/vk_prep_slots.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scene_targets.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_hle.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

namespace Vulkan {

thread_local const AmdGpu::Regs* Rasterizer::stage_regs = nullptr;
thread_local const AmdGpu::ComputeProgram* Rasterizer::stage_cs = nullptr;

namespace {

bool StartsWithOne(const char* name) {
    const char* text = std::getenv(name);
    return text != nullptr && text[0] == '1';
}

} // namespace

Rasterizer::Rasterizer(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_,
                       AmdGpu::Liverpool* liverpool_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, page_manager{this},
      buffer_cache{instance, scheduler, runtime, liverpool_, texture_cache, page_manager},
      texture_cache{instance, scheduler, runtime, liverpool_, buffer_cache, page_manager},
      liverpool{liverpool_}, memory{Common::Singleton<Core::MemoryManager>::Instance()},
      live_regs{&liverpool_->regs}, live_cb_extent{liverpool_->last_cb_extent.data()},
      live_db_extent{&liverpool_->last_db_extent},
      pipeline_cache{std::make_unique<PipelineCache>(instance, scheduler, liverpool_,
                                                     buffer_cache.block_shift)} {
    // Null unless the device enabled the dynamic feedback-loop state.
    DynamicCommand::set_feedback_loop_fn = reinterpret_cast<DynamicCommand::SetFeedbackLoopFn>(
        instance.GetDevice().getProcAddr("vkCmdSetAttachmentFeedbackLoopEnableEXT"));
    dynamic_vertex_input = instance.IsVertexInputDynamicState();
    draw_prep = std::make_unique<DrawPreparation>(
        [this] { return MakePipelineSlotFiller(*pipeline_cache); },
        DrawPreparation::ConfiguredWorkers(), FrameStats());
    scene_targets = std::make_unique<SceneTargets>(instance, scheduler, runtime, texture_cache);
    object_motion = std::make_unique<ObjectMotion>(instance, scheduler);
    pipeline_cache->SetObjectMotionEnabled(object_motion->enabled);
    camera_motion = std::make_unique<CameraMotion>(instance, scheduler, texture_cache, runtime);
    camera_motion->object_motion = object_motion.get();
    upscaler = std::make_unique<TemporalUpscaler>(instance, scheduler, texture_cache, runtime,
                                                  *camera_motion, *scene_targets);
    pipe_regs = std::make_unique<AmdGpu::Regs>();
    if (DrawPipeWanted()) {
        constant_ring = std::make_unique<ConstantRing>(instance, scheduler);
        draw_pipe = std::make_unique<DrawPipe>(RunDrawPacket, this);
    }
    // With ZOV_NULL_GPU the command processor never calls in: nothing is drawn.
    if (!EmulatorSettingsImpl::Flag("ZOV_NULL_GPU", false)) {
        liverpool->AttachRasterizer(this);
    }
    if (StartsWithOne("ZOV_PC_MODEL")) {
        std::printf("GPU: experimental Linux memory model unavailable on Windows; using "
                    "section-backed memory\n");
    }
    memory->SetRasterizer(this);
    // Made once, when ZOV_GPU_PROFILE begins with '1'.
    GpuProfiler::Init(instance, scheduler);
    // Image state is the bind helper's while its task runs.
    runtime.SetImageAccessHook(JoinBindHelper, this);
    scheduler.SetSubmitCallback([this](SubmitInfo& info) {
        runtime.FlushBarriers();
        buffer_cache.SubmitPendingArenaBinds(info);
    });
}

// Nothing reaches this object once it is gone: the command processor and
// the guest-memory hooks let go of it first.
Rasterizer::~Rasterizer() {
    // The command processor lets go first, between two of its packets: from
    // then on nothing posts into the pipe or queues a signal while they go.
    liverpool->DetachRasterizer(this);
    // Every posted packet is recorded before anything it uses goes.
    draw_pipe.reset();
    // Signals not yet due are dropped without running.
    gpu_signals.reset();
    pipe_keepalive.clear();
    constant_ring.reset();
    scheduler.SetSubmitCallback({});
    runtime.SetImageAccessHook(nullptr, nullptr);
    if (memory->GetRasterizer() == this) {
        memory->SetRasterizer(nullptr);
    }
    // The upscaler uses the other three; the camera motion points at the
    // object motion but does not reach it on the way out.
    upscaler.reset();
    object_motion.reset();
    scene_targets.reset();
    camera_motion.reset();
}

const AmdGpu::ComputeProgram& Rasterizer::CsRegs() const {
    return stage_cs != nullptr ? *stage_cs : liverpool->GetCsRegs();
}

} // namespace Vulkan
