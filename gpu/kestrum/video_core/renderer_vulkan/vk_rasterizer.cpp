// The rasterizer's construction and its register view.

#include "video_core/renderer_vulkan/vk_rasterizer.h"

#include "common/singleton.h"
#include "core/memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

thread_local const AmdGpu::Regs* Rasterizer::stage_regs = nullptr;
thread_local const AmdGpu::ComputeProgram* Rasterizer::stage_cs = nullptr;

// The page manager serves no faults through this object until it answers the
// command processor's interface; until then the caches run without it.
Rasterizer::Rasterizer(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_,
                       AmdGpu::Liverpool* liverpool_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, page_manager{nullptr},
      buffer_cache{instance, scheduler, runtime, liverpool_, texture_cache, page_manager},
      texture_cache{instance, scheduler, runtime, liverpool_, buffer_cache, page_manager},
      liverpool{liverpool_}, memory{Common::Singleton<Core::MemoryManager>::Instance()},
      live_regs{&liverpool_->regs}, live_cb_extent{liverpool_->last_cb_extent.data()},
      live_db_extent{&liverpool_->last_db_extent} {
    // Null unless the device enabled the dynamic feedback-loop state.
    DynamicCommand::set_feedback_loop_fn = reinterpret_cast<DynamicCommand::SetFeedbackLoopFn>(
        instance.GetDevice().getProcAddr("vkCmdSetAttachmentFeedbackLoopEnableEXT"));
}

Rasterizer::~Rasterizer() = default;

const AmdGpu::ComputeProgram& Rasterizer::CsRegs() const {
    return stage_cs != nullptr ? *stage_cs : liverpool->GetCsRegs();
}

} // namespace Vulkan
