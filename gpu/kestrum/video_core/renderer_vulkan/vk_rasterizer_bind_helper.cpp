// Binding a draw on two threads: the helper binds the stages' textures while
// the recording thread binds their buffers and resolves the vertex and index
// inputs. Each stage's binding numbers and write slots are fixed before the
// fork, so the two write disjoint slots and different lists; whatever the
// helper leaves (a stage whose images need a lookup or a refresh) is bound
// here after the join.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "zov_toggles.h"

namespace Vulkan {

namespace {

// The shortest time between two reports of the helper's counters.
constexpr auto kReportInterval = std::chrono::seconds{5};

} // namespace

// The helper is opt-in: unset, empty or any text that does not begin with 1 leaves it off.
bool Rasterizer::TextureHelperWanted() {
    const char* text = std::getenv("ZOV_TEXTURE_HELPER");
    return text != nullptr && text[0] == '1';
}

// The environment is read at the first call and the answer kept, so a change made while running
// has no effect. Any value turns it on, even 0.
bool Rasterizer::FrameStats() {
    static const bool on = std::getenv("ZOV_FRAME_STATS") != nullptr;
    return on;
}

// A callback with an untyped context, for code that must wait until the helper is idle. On the
// helper thread it returns at once, since the helper would otherwise wait for itself.
void Rasterizer::JoinBindHelper(void* rasterizer) {
    if (BindHelper::OnHelper()) {
        return;
    }
    static_cast<Rasterizer*>(rasterizer)->bind_helper.Join();
}

// Builds the same stage array as BindResources and asks the overload below.
bool Rasterizer::HelperEligible(const Pipeline* pipeline) const {
    std::array<const Shader::Info*, 6> stages{};
    for (u32 i = 0; i < stages.size(); ++i) {
        const auto stage = static_cast<Shader::SwStage>(i);
        stages[i] = pipeline->HasStage(stage) ? &pipeline->GetStage(stage) : nullptr;
    }
    return HelperEligible(stages, pipeline->IsCompute());
}

// Decides whether this bind may be split between two threads. It changes nothing, so it can be
// asked ahead of the bind itself.
bool Rasterizer::HelperEligible(const std::array<const Shader::Info*, 6>& stages,
                                bool is_compute) const {
    if (is_compute || !bind_helper.Running() || FrameCapture::Active() ||
        ZovToggle::Disabled(ZovToggle::TextureBindHelper) ||
        ZovToggle::Disabled(ZovToggle::TextureBindingMemo) ||
        ZovToggle::Disabled(ZovToggle::UpdateImageFastPath)) {
        return false;
    }
    // A mip fallback takes several bindings, a written buffer invalidates
    // images: both would reach the other thread's half.
    for (const Shader::Info* stage : stages) {
        if (stage == nullptr) {
            continue;
        }
        for (const Shader::ImageResource& image : stage->images) {
            if (image.mip_fallback_mode != Shader::MipStorageFallbackMode::None) {
                return false;
            }
        }
        for (const Shader::BufferResource& buffer : stage->buffers) {
            if (buffer.buffer_type == Shader::BufferType::Guest && buffer.is_written) {
                return false;
            }
        }
    }
    return true;
}

// Runs on the helper thread. It takes the stages in order and stops at the first one that is not
// ready, so the finished stages form a prefix and one number describes them.
void Rasterizer::RunTextureTask(void* context) {
    Rasterizer& rasterizer = *static_cast<Rasterizer*>(context);
    TextureTask& task = rasterizer.texture_task;
    for (u32 i = 0; i < task.count; ++i) {
        TextureTask::Stage& stage = task.stages[i];
        if (!rasterizer.TexturesReadyForHelper(*stage.info, stage.prepared)) {
            return;
        }
        // Works on copies: the entry in the task keeps its starting numbers. The barrier flag is
        // the task's own, because the recording thread writes needs_barrier at the same time.
        Shader::Backend::Bindings bindings = stage.bindings;
        u32 write_index = stage.write_index;
        rasterizer.BindTextures(*stage.info, stage.prepared, bindings, write_index, task.barrier,
                                true);
        // Raised after the stage is fully bound, so a stage that was not started is left to the
        // recording thread.
        task.completed = i + 1;
    }
}

// Lays out all stages, forks, binds the buffers here and then joins. Nothing may resize set_writes
// after the fork, as both threads store into it and a resize could move it.
void Rasterizer::BindStagesInParallel(const std::array<const Shader::Info*, 6>& stages) {
    texture_task.count = 0;
    texture_task.completed = 0;
    texture_task.barrier = false;
    TextureTask::Stage buffer_stages[6];
    u32 num_buffer_stages = 0;
    Shader::Backend::Bindings bindings{};
    constexpr size_t kCompute = static_cast<size_t>(Shader::SwStage::Compute);
    for (size_t i = 0; i < kCompute; ++i) {
        if (stages[i] == nullptr) {
            continue;
        }
        const Shader::Info& stage = *stages[i];
        const u32 num_buffers = static_cast<u32>(stage.buffers.size());
        const u32 num_descriptors =
            num_buffers + static_cast<u32>(stage.images.size() + stage.samplers.size());
        set_writes.resize(set_writes.size() + num_descriptors);
        stage.PushUd(bindings, push_data);
        const PreparedStage* prepared = FindPreparedStage(stage);
        // Buffers take the first slots of a stage and textures the rest. A stage with 3 buffers, 2
        // images and 1 sampler that starts at slot 10 gives slots 10 to 12 to this thread and 13
        // to 15 to the helper, and the next stage starts at 16.
        buffer_stages[num_buffer_stages++] = {&stage, prepared, bindings, set_write_index};
        TextureTask::Stage& textures = texture_task.stages[texture_task.count++];
        textures = {&stage, prepared, bindings, set_write_index + num_buffers};
        textures.bindings.unified += num_buffers;
        textures.bindings.buffer += num_buffers;
        // No mip fallback here: one binding per image.
        bindings.unified += num_descriptors;
        bindings.buffer += num_buffers;
        set_write_index += num_descriptors;
    }

    bind_helper.Fork(RunTextureTask, this);
    for (u32 i = 0; i < num_buffer_stages; ++i) {
        TextureTask::Stage& stage = buffer_stages[i];
        BindBuffers(*stage.info, stage.prepared, stage.bindings, push_data, stage.write_index);
    }
    // Uses the time in which the helper is still busy. The resolved flag records that the inputs
    // are done, and dropped that an indexed draw got no index buffer.
    if (draw_inputs.pending && !ZovToggle::Disabled(ZovToggle::EarlyDrawInputs)) {
        ResolveVertexBuffers(draw_inputs.pipeline, draw_inputs.prepared);
        draw_inputs.dropped =
            draw_inputs.is_indexed && !ResolveIndexBuffer(draw_inputs.index_offset);
        draw_inputs.resolved = true;
    }
    // The results in texture_task may be read after this point and not before, since the helper
    // writes them without a lock.
    bind_helper.Join();

    needs_barrier |= texture_task.barrier;
    if (texture_task.completed == texture_task.count) {
        ++helper_full;
    } else if (texture_task.completed == 0) {
        ++helper_serial;
    } else {
        ++helper_partial;
    }
    // What is left is bound with the numbers fixed before the fork, so the result does not depend
    // on how far the helper came. The last argument is false here, as this is not the helper.
    for (u32 i = texture_task.completed; i < texture_task.count; ++i) {
        TextureTask::Stage& stage = texture_task.stages[i];
        BindTextures(*stage.info, stage.prepared, stage.bindings, stage.write_index,
                     needs_barrier, false);
    }
}

// Called at each bind, so the cheap tests come first: the clock is read when the count is a
// multiple of 1024. Right after a report the count is 0, which also passes, and the interval then
// holds back the next one.
void Rasterizer::ReportHelperStats() {
    const u64 binds = helper_full + helper_partial + helper_serial;
    if (!FrameStats() || binds % 1024 != 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - helper_report_time < kReportInterval) {
        return;
    }
    helper_report_time = now;
    // At least 1, so that a period with serial binds alone does not divide by zero.
    const double forks = static_cast<double>(std::max<u64>(helper_full + helper_partial, 1));
    std::printf("Texture helper: %llu binds in parallel, %llu partly, %llu serial; per fork "
                "%.0f cycles helper task, %.0f cycles GPU thread wait\n",
                static_cast<unsigned long long>(helper_full),
                static_cast<unsigned long long>(helper_partial),
                static_cast<unsigned long long>(helper_serial),
                static_cast<double>(bind_helper.TakeTaskCycles()) / forks,
                static_cast<double>(bind_helper.wait_cycles) / forks);
    std::fflush(stdout);
    // Each report covers the time since the last one, so the counters start again from 0.
    bind_helper.wait_cycles = 0;
    helper_full = 0;
    helper_partial = 0;
    helper_serial = 0;
}

} // namespace Vulkan
