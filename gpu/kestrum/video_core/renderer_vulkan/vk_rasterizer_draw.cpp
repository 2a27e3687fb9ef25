// The command processor's draws and dispatches: the entry points, which find
// the pipeline and post the draw to the draw pipe or record it at once, and
// the record functions, which fix the order of binding, targets, vertex input,
// dynamic state and the draw command itself.

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/emulator_settings.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_hle.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "zov_sections.h"
#include "zov_stats.h"
#include "zov_toggles.h"

namespace Vulkan {

namespace {

// Reason code handed to DrainDrawPipe on the Draw() path and before an image dump; the other entry
// points pass kDrainOther, so the pipe's statistics keep the two apart.
constexpr u32 kDrainDraw = 260;
// Bytes in one Vulkan argument record: four 32-bit words for a plain draw, five for an indexed
// one, which adds the vertex offset. IndirectStrideValid uses them as the smallest stride.
constexpr u32 kIndirectRecord = 16;
constexpr u32 kIndexedIndirectRecord = 20;

// The stage masks that the record functions give to FinishRecord, which notes them with each bound
// buffer's access.
constexpr vk::PipelineStageFlags2 AllGraphicsStages = vk::PipelineStageFlagBits2::eAllGraphics;
constexpr vk::PipelineStageFlags2 ComputeStage = vk::PipelineStageFlagBits2::eComputeShader;

// The file named by ZOV_IMAGE_DUMP_TRIGGER, or empty.
const std::string& DumpTriggerFile() {
    // The variable is read once, at the first call; changing the environment later has no effect.
    static const std::string file = [] {
        const char* text = std::getenv("ZOV_IMAGE_DUMP_TRIGGER");
        return std::string{text != nullptr ? text : ""};
    }();
    return file;
}

u64 PreuploadBudget() {
    // Shifting by 20 turns the setting into bytes: the default of 16 gives 16,777,216. It is read
    // once and then kept for the life of the process.
    static const u64 budget = u64(EmulatorSettingsImpl::Number("ZOV_PREUPLOAD_MB", 16)) << 20;
    return budget;
}

// The user-data word at sgpr of the stage, from its snapshot when there is one.
u32 UserDataWord(const Shader::Info& stage, s8 sgpr) {
    const std::span<const u32> words = stage.UserData();
    // The sign test comes before the cast, because -1 as a size_t would be a huge index. With 16
    // words, sgpr 3 reads words[3], while -1 and 16 both give 0.
    return sgpr >= 0 && static_cast<size_t>(sgpr) < words.size() ? words[sgpr] : 0;
}

// The draw in the frame capture's report, with its blend state when colour
// target 0 blends.
void CaptureDraw(const GraphicsPipeline& pipeline, const AmdGpu::Regs& regs, u32 num_indices,
                 u32 num_instances) {
    const u64 vs_hash = pipeline.GetStage(Shader::SwStage::Vertex).pgm_hash;
    // A pipeline without a fragment stage is reported with pixel hash 0.
    const u64 ps_hash = pipeline.HasStage(Shader::SwStage::Fragment)
                            ? pipeline.GetStage(Shader::SwStage::Fragment).pgm_hash
                            : 0;
    FrameCapture::Draw(vs_hash, ps_hash, num_indices, num_instances);
    const AmdGpu::BlendControl& blend = regs.blend_control[0];
    const AmdGpu::ColorBuffer& target = regs.color_buffers[0];
    // Without blending, or with target 0 lacking an address or a format, the report keeps just the
    // draw itself.
    if (!blend.enable || target.base_address == 0 || target.info.format == 0) {
        return;
    }
    const auto control = std::bit_cast<AmdGpu::DepthControl>(regs.depth_control);
    // snprintf cuts the line at 127 characters plus the terminator. The z field prints the write
    // bit and then the enable bit, so "z 01" is a draw with depth enabled and depth writes off.
    char line[128];
    std::snprintf(line, sizeof(line), "\n  blend ps %08x idx %u: src %u dst %u func %u z %u%u",
                  static_cast<u32>(ps_hash), num_indices,
                  static_cast<u32>(blend.color_src_factor),
                  static_cast<u32>(blend.color_dst_factor),
                  static_cast<u32>(blend.color_func), u32{control.depth_write_enable},
                  u32{control.depth_enable});
    FrameCapture::AppendText(line);
}

// Builds the part of a breadcrumb shared by direct and indirect draws: entry 0 describes the
// vertex stage, entry 1 the fragment stage. An absent stage leaves its entry at the default, and
// the callers add counts and addresses.
Breadcrumbs::Crumb GraphicsCrumb(const GraphicsPipeline& pipeline, Breadcrumbs::Kind kind) {
    Breadcrumbs::Crumb crumb{.kind = kind};
    const Shader::SwStage stages[2] = {Shader::SwStage::Vertex, Shader::SwStage::Fragment};
    for (u32 i = 0; i < 2; ++i) {
        if (pipeline.HasStage(stages[i])) {
            const Shader::Info& info = pipeline.GetStage(stages[i]);
            crumb.hash[i] = info.pgm_hash;
            crumb.program[i] = info.ProgramBase();
        }
    }
    return crumb;
}

} // namespace

// A stride must be a multiple of 4 and hold a whole record. 16 passes for a plain draw but not for
// an indexed one, 24 passes for both, and 22 fails for both on alignment.
bool Rasterizer::IndirectStrideValid(bool is_indexed, u32 stride) {
    const u32 record = is_indexed ? kIndexedIndirectRecord : kIndirectRecord;
    return stride % 4 == 0 && stride >= record;
}

// Takes one of three ways: a filter pass goes out as a packet without a pipeline, a normal draw is
// posted with the pipeline found here, and otherwise the pipe is drained and the draw is recorded
// on the calling thread. The pipeline lookup happens on the calling thread in both of the last
// two.
void Rasterizer::Draw(bool is_indexed, u32 index_offset, const PreparedDraw* prepared) {
    ZovStats::draws.fetch_add(1, std::memory_order_relaxed);
    CheckImageDumpTrigger();
    bool posting = Posting(0);
    if (posting && IsFilterPass(Regs())) {
        // A filter pass changes images in draw order: posted as it is.
        if (!ZovToggle::Disabled(ZovToggle::PipelinedMemoryWrites)) {
            // A null pipeline makes PostDraw build a Special packet, for which the recording
            // thread runs FilterDraw when its turn comes.
            PostDraw(nullptr, nullptr, false, 0, nullptr, nullptr);
            return;
        }
        // With that toggle disabled, the pass falls into the serial path below, where FilterDraw
        // runs here after the drain.
        posting = false;
    }
    if (!posting) {
        // Draws already posted have to be recorded before this thread uses the scheduler, or this
        // draw would overtake them.
        DrainDrawPipe(kDrainDraw, __LINE__, "Draw");
        scheduler.PopPendingOperations();
        // A false result ends the draw before any pipeline is looked up.
        if (!FilterDraw()) {
            return;
        }
    } else {
        // The lookup below runs ahead of packets still queued, so the packets noted by
        // NotePostedMemoryWrite must be consumed first.
        WaitForPostedWrites();
    }
    const GraphicsPipeline* pipeline = pipeline_cache->GetGraphicsPipeline({0, 0}, prepared);
    // Counts whether the cache really used the prepared draw. It may have turned it down, which is
    // why the calls below pass UsedPrepared() and not the argument.
    if (prepared != nullptr) {
        draw_prep->Count(pipeline != nullptr && pipeline_cache->UsedPrepared() == prepared);
    }
    // Leaving here posts no packet. Register changes stay marked in pipe_dirty, which PostDraw
    // clears, so the next packet still carries them.
    if (pipeline == nullptr || SkipByPixelShader(pipeline)) {
        return;
    }
    if (posting) {
        PostDraw(pipeline, pipeline_cache->UsedPrepared(), is_indexed, index_offset, nullptr,
                 nullptr);
        return;
    }
    DrawRecord(pipeline, pipeline_cache->UsedPrepared(), is_indexed, index_offset);
}

// Same shape as Draw(), but the counts come from guest memory that the GPU reads. No prepared draw
// is involved, and the stride and address checks sit in DrawIndirectRecord, so the posted and the
// serial path share them.
void Rasterizer::DrawIndirect(bool is_indexed, VAddr arg_address, u32 offset, u32 stride,
                              u32 max_count, VAddr count_address, u16 base_vtx_loc,
                              u16 start_inst_loc) {
    // Filter passes of indirect draws are never posted.
    const bool posting = Posting(ZovToggle::PipelinedIndirectDraws) && !IsFilterPass(Regs());
    if (!posting) {
        DrainDrawPipe(kDrainOther, __LINE__, "DrawIndirect");
        scheduler.PopPendingOperations();
        if (!FilterDraw()) {
            return;
        }
    } else {
        WaitForPostedWrites();
    }
    const GraphicsPipeline* pipeline =
        pipeline_cache->GetGraphicsPipeline({base_vtx_loc, start_inst_loc}, nullptr);
    if (pipeline == nullptr || SkipByPixelShader(pipeline)) {
        return;
    }
    // The offset applies to the argument address alone; the count address is taken as given, with
    // 0 meaning that there is no count buffer.
    const IndirectDraw draw{arg_address + offset, count_address, stride, max_count};
    if (posting) {
        PostDraw(pipeline, nullptr, is_indexed, 0, nullptr, &draw);
        return;
    }
    DrawIndirectRecord(pipeline, is_indexed, draw);
}

// Finds the compute pipeline on the calling thread, then either posts the dispatch or records it
// at once after a drain. Pending operations are not popped here, because DispatchRecord does that
// itself on both paths.
void Rasterizer::DispatchDirect() {
    ZovStats::dispatches.fetch_add(1, std::memory_order_relaxed);
    const bool posting = Posting(ZovToggle::PipelinedDispatch);
    if (!posting) {
        DrainDrawPipe(kDrainOther, __LINE__, "DispatchDirect");
    } else {
        WaitForPostedWrites();
    }
    const ComputePipeline* pipeline = pipeline_cache->GetComputePipeline();
    if (pipeline == nullptr) {
        return;
    }
    if (posting) {
        // The non-null compute program is what makes PostDraw choose a dispatch packet. The
        // program is copied into the packet, so the registers may change as soon as this returns.
        PostDraw(pipeline, nullptr, false, 0, &CsRegs(), nullptr);
        return;
    }
    DispatchRecord(pipeline);
}

void Rasterizer::DispatchIndirect(VAddr address, u32 offset, u32 size) {
    const bool posting = Posting(ZovToggle::PipelinedIndirectDraws);
    if (!posting) {
        DrainDrawPipe(kDrainOther, __LINE__, "DispatchIndirect");
    } else {
        WaitForPostedWrites();
    }
    const ComputePipeline* pipeline = pipeline_cache->GetComputePipeline();
    if (pipeline == nullptr) {
        return;
    }
    if (posting) {
        // The record is borrowed for a dispatch: size travels in the stride field, with no count
        // address and a max_count of 1. RunDrawPacket hands stride back to DispatchIndirectRecord
        // as the size.
        const IndirectDraw dispatch{address + offset, 0, size, 1};
        PostDraw(pipeline, nullptr, false, 0, &CsRegs(), &dispatch);
        return;
    }
    DispatchIndirectRecord(pipeline, address + offset, size);
}

// Every 1024th draw looks for the trigger file: the guest addresses it lists
// get their images dumped, and the file goes.
void Rasterizer::CheckImageDumpTrigger() {
    const std::string& file = DumpTriggerFile();
    // The counter moves only when a trigger file is named, and the file system is touched on every
    // 1024th call after that.
    if (file.empty() || ++dump_trigger_draws % 1024 != 0) {
        return;
    }
    std::FILE* list = std::fopen(file.c_str(), "r");
    if (list == nullptr) {
        return;
    }
    std::vector<VAddr> addresses;
    unsigned long long address = 0;
    // Reads hexadecimal addresses with or without a 0x prefix. The first token that does not parse
    // ends the list, and whatever follows it is ignored.
    while (std::fscanf(list, "%llx", &address) == 1) {
        addresses.push_back(address);
    }
    std::fclose(list);
    // Removed before the dumps are made, so one request is served once and not again 1024 draws
    // later.
    std::remove(file.c_str());
    // Posted draws must be recorded before this thread reads the texture cache, so that the dump
    // reflects the draws up to this one.
    DrainDrawPipe(kDrainDraw, __LINE__, "Draw");
    const char* dir = std::getenv("ZOV_CAPTURE_DIR");
    for (const VAddr at : addresses) {
        texture_cache.DumpImagesAt(at, dir != nullptr ? dir : ".");
    }
}

// Records one direct draw, on the command thread after a drain or on the recording thread from a
// packet. Whatever may need barriers or uploads comes first, then the push data is completed and
// bound, and only then is rendering opened and the draw command recorded.
void Rasterizer::DrawRecord(const GraphicsPipeline* pipeline, const PreparedDraw* prepared,
                            bool is_indexed, u32 index_offset) {
    ZovSections::Scope section{ZovSections::DrawRecord};
    ++buffer_cache.packet_epoch;
    // Draw() has already popped these on the serial path. A posted draw skipped that step, so it
    // is made up for here on the recording thread.
    if (DrawPipe::OnStageB()) {
        scheduler.PopPendingOperations();
    }
    const u64 frame = ZovStats::frame_number.load(std::memory_order_relaxed);
    // The first draw recorded with a new frame number performs the upload; storing the number
    // first keeps the other draws of that frame out.
    if (frame != preupload_frame) {
        ZovSections::Scope preupload{ZovSections::Preupload};
        preupload_frame = frame;
        buffer_cache.Preupload(PreuploadBudget());
    }
    NoteFrameStart();

    // Holds the prepared draw just for the BindResources call and is reset straight after it, so a
    // later command cannot pick up this draw's pointer.
    bind_prepared = prepared;
    motion_draw = pipeline->GetGraphicsKey().motion_vectors != 0;
    motion_geometry = 0;
    PrepareRenderState(pipeline);
    NotifyUiDraw(pipeline);

    // Publishes the draw's vertex and index inputs while resources are bound. If resolved is still
    // false after BeginRendering, the buffers are resolved below instead, so they are looked up
    // one way or the other before being emitted.
    draw_inputs = DrawInputs{pipeline, prepared, index_offset, is_indexed, true, false};
    const bool bound = BindResources(pipeline);
    bind_prepared = nullptr;
    draw_inputs.pending = false;
    if (!bound) {
        return;
    }

    const RenderState state = BeginRendering(pipeline);
    if (!draw_inputs.resolved) {
        ResolveVertexBuffers(pipeline, prepared);
        draw_inputs.dropped = is_indexed && !ResolveIndexBuffer(index_offset);
    }
    // An index range outside mapped memory drops the draw.
    if (draw_inputs.dropped) {
        // The scheduler has not opened rendering for this state, so the clears it holds have not
        // run and must wait for a later draw. FinishRecord is still needed to reset the bound
        // lists and needs_barrier.
        KeepClearsPending();
        FinishRecord(AllGraphicsStages);
        return;
    }
    EmitVertexBuffers();
    if (is_indexed) {
        EmitIndexBuffer();
    }
    // needs_barrier gathers the results of binding resources and resolving inputs. The flush has
    // to come before scheduler.BeginRendering, since Vulkan restricts barriers inside a rendering
    // instance.
    if (needs_barrier) {
        runtime.FlushBarriers();
    }

    // Reduced-size scene targets move and scale the viewport transform.
    push_data.xoffset = push_data.xoffset * target_scale[0] + target_offset[0];
    // For example, an offset of 100 with a target scale of 0.5 and a target offset of 8 becomes
    // 58. The scale factors below are multiplied without the offset, and a scale of 1 with offset
    // 0 changes nothing.
    push_data.yoffset = push_data.yoffset * target_scale[1] + target_offset[1];
    push_data.xscale *= target_scale[0];
    push_data.yscale *= target_scale[1];

    const AmdGpu::Regs& regs = Regs();
    const u32 num_indices = regs.num_indices;
    // A register value of 0 still draws one instance.
    const u32 num_instances = std::max(regs.num_instances.num_instances, 1u);
    u32 vertex_offset = regs.index_offset;
    u32 first_instance = 0;
    if (const auto& fetch = pipeline->GetFetchShader()) {
        const Shader::Info& vs = pipeline->GetStage(Shader::SwStage::Vertex);
        // A nonzero register offset wins; the user-data word is read only when the register is 0
        // and the fetch shader names an sgpr, with -1 meaning none.
        if (vertex_offset == 0 && fetch->vertex_offset_sgpr != -1) {
            vertex_offset = UserDataWord(vs, fetch->vertex_offset_sgpr);
        }
        // The first instance has no register source here: it stays 0 unless the fetch shader names
        // an sgpr for it.
        if (fetch->instance_offset_sgpr != -1) {
            first_instance = UserDataWord(vs, fetch->instance_offset_sgpr);
        }
    }

    // Object motion: the gate decides whether the draw gets a motion record.
    push_data.motion_param =
        motion_draw ? ObjectMotionParam(pipeline->GetStage(Shader::SwStage::Vertex), is_indexed,
                                        index_offset, vertex_offset, first_instance)
                    : 0;

    // push_data is handed over here, so the viewport adjustment and motion_param must be final
    // before this call.
    pipeline->BindResources(set_writes, push_data, Elements(image_infos),
                             Elements(buffer_infos));
    // Tests the pipeline key and not motion_draw or motion_param, so a pipeline built with motion
    // vectors gets its addresses bound even when the parameter is 0.
    if (pipeline->GetGraphicsKey().motion_vectors != 0) {
        object_motion->BindAddresses(pipeline->GetLayout());
    }
    // A single quad of 6 indices and one instance passes false; 7 indices, or two instances of
    // anything, pass true.
    draw_jitter =
        SceneJitter(regs.num_indices > 6 || regs.num_instances.num_instances > 1);
    UpdateDynamicState(pipeline, is_indexed);
    MarkPass(pipeline, state);
    // Rendering is opened last, after the barriers, uploads and descriptor work, and the draw
    // command follows directly.
    scheduler.BeginRendering(state);

    Breadcrumbs::Crumb crumb = GraphicsCrumb(
        *pipeline, is_indexed ? Breadcrumbs::Kind::DrawIndexed : Breadcrumbs::Kind::Draw);
    crumb.count[0] = num_indices;
    crumb.count[1] = num_instances;
    const vk::Pipeline handle = pipeline->Handle();
    // Asked once while recording, because the lambda runs later. The bind command is left out when
    // the dynamic state reports this handle as already current.
    const bool bind = scheduler.GetDynamicState().TakeGraphicsPipeline(handle);
    if (is_indexed) {
        // The lambda captures plain local values. By the time it runs, the registers and the
        // rasterizer's members may belong to a later draw, so nothing in it may reach through this
        // or regs.
        scheduler.RecordCrumb(crumb, [=](vk::CommandBuffer cmdbuf) {
            if (bind) {
                cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
            }
            // First index is 0 because ResolveIndexBuffer has already added index_offset to the
            // buffer address; passing it again would apply it twice. The vertex offset is reread
            // as signed, so 0xFFFFFFFF means -1.
            cmdbuf.drawIndexed(num_indices, num_instances, 0, static_cast<s32>(vertex_offset),
                               first_instance);
        });
    } else {
        scheduler.RecordCrumb(crumb, [=](vk::CommandBuffer cmdbuf) {
            if (bind) {
                cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
            }
            cmdbuf.draw(num_indices, num_instances, vertex_offset, first_instance);
        });
    }
    if (FrameCapture::Active()) {
        CaptureDraw(*pipeline, regs, num_indices, num_instances);
    }
    FinishRecord(AllGraphicsStages);
}

// Records a draw whose counts the GPU reads from guest memory. It follows the order of DrawRecord,
// but without a prepared draw or object motion, and it resolves its input buffers itself.
void Rasterizer::DrawIndirectRecord(const GraphicsPipeline* pipeline, bool is_indexed,
                                    const IndirectDraw& draw) {
    // Vulkan takes any stride that is a multiple of 4 and holds the record.
    if (!IndirectStrideValid(is_indexed, draw.stride)) {
        LOG_ERROR("Render.Vulkan", "Indirect draw with stride {} dropped ({} needs a multiple "
                  "of 4 of at least {})", draw.stride, is_indexed ? "an indexed draw" : "a draw",
                  is_indexed ? kIndexedIndirectRecord : kIndirectRecord);
        return;
    }
    // The GPU reads the arguments from the guest's GPU memory, below 1 TiB.
    const u64 args_size = u64{draw.max_count} * draw.stride;
    // args_size is computed in 64 bits because 0x10000 records of 0x10000 bytes would wrap to 0 in
    // 32. The count word is checked only when there is one.
    if (!VideoCore::BufferCache::InGuestSpace(draw.args, args_size) ||
        (draw.count != 0 && !VideoCore::BufferCache::InGuestSpace(draw.count, 4))) {
        LOG_ERROR("Render.Vulkan",
                  "Indirect draw arguments at {:#x} (count at {:#x}) lie outside guest memory; "
                  "draw dropped",
                  draw.args, draw.count);
        return;
    }
    ++buffer_cache.packet_epoch;
    bind_prepared = nullptr;
    motion_draw = false;
    motion_geometry = 0;
    PrepareRenderState(pipeline);
    NotifyUiDraw(pipeline);
    // Default inputs mean nothing is offered for resolving during BindResources; both buffers are
    // resolved explicitly below.
    draw_inputs = DrawInputs{};
    if (!BindResources(pipeline)) {
        return;
    }
    const RenderState state = BeginRendering(pipeline);
    ResolveVertexBuffers(pipeline, nullptr);
    // Index offset 0, since the first index of each draw comes from its argument record.
    if (is_indexed && !ResolveIndexBuffer(0)) {
        KeepClearsPending();
        FinishRecord(AllGraphicsStages);
        return;
    }
    EmitVertexBuffers();
    if (is_indexed) {
        EmitIndexBuffer();
    }

    const auto [args_buffer, args_offset] =
        buffer_cache.ObtainBuffer(draw.args, static_cast<u32>(args_size), false);
    // The arguments are often written by an earlier GPU pass. That write must be made visible
    // before the indirect read, so the check joins the others in needs_barrier.
    needs_barrier |= runtime.IsBufferAccessed(args_buffer, args_offset, args_size, false);
    const VideoCore::Buffer* count_buffer = nullptr;
    u64 count_offset = 0;
    if (draw.count != 0) {
        std::tie(count_buffer, count_offset) = buffer_cache.ObtainBuffer(draw.count, 4, false);
        needs_barrier |= runtime.IsBufferAccessed(count_buffer, count_offset, 4, false);
    }
    if (needs_barrier) {
        runtime.FlushBarriers();
    }
    pipeline->BindResources(set_writes, push_data, Elements(image_infos),
                             Elements(buffer_infos));
    if (pipeline->GetGraphicsKey().motion_vectors != 0) {
        object_motion->BindAddresses(pipeline->GetLayout());
    }
    // The index count is known to the GPU alone, so the test for small draws in DrawRecord cannot
    // be made and true is passed.
    draw_jitter = SceneJitter(true);
    UpdateDynamicState(pipeline, is_indexed);
    MarkPass(pipeline, state);
    scheduler.BeginRendering(state);

    Breadcrumbs::Crumb crumb = GraphicsCrumb(*pipeline, Breadcrumbs::Kind::DrawIndirect);
    crumb.address = draw.args;
    crumb.count[0] = draw.max_count;
    crumb.count[1] = draw.stride;
    const vk::Pipeline handle = pipeline->Handle();
    const vk::Buffer args = args_buffer->Handle();
    // A null handle stands for the absence of a count buffer and selects the command inside the
    // lambda.
    const vk::Buffer count = count_buffer != nullptr ? count_buffer->Handle() : vk::Buffer{};
    const u32 max_count = draw.max_count;
    const u32 stride = draw.stride;
    const bool bind = scheduler.GetDynamicState().TakeGraphicsPipeline(handle);
    scheduler.RecordCrumb(crumb, [=](vk::CommandBuffer cmdbuf) {
        if (bind) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
        }
        // With a count buffer the GPU draws the smaller of the stored count and max_count; without
        // one it draws exactly max_count records.
        if (count && is_indexed) {
            cmdbuf.drawIndexedIndirectCount(args, args_offset, count, count_offset, max_count,
                                            stride);
        } else if (count) {
            cmdbuf.drawIndirectCount(args, args_offset, count, count_offset, max_count, stride);
        } else if (is_indexed) {
            cmdbuf.drawIndexedIndirect(args, args_offset, max_count, stride);
        } else {
            cmdbuf.drawIndirect(args, args_offset, max_count, stride);
        }
    });
    FinishRecord(AllGraphicsStages);
}

// Records a direct compute dispatch, from DispatchDirect or from a packet. A host implementation
// of the shader gets the first chance; otherwise resources are bound, rendering is closed and the
// dispatch is recorded.
void Rasterizer::DispatchRecord(const ComputePipeline* pipeline) {
    ZovSections::Scope section{ZovSections::DispatchRecord};
    ++buffer_cache.packet_epoch;
    gbuffer_draw = false;
    scheduler.PopPendingOperations();
    const AmdGpu::ComputeProgram& program = CsRegs();
    const Shader::Info& cs = pipeline->GetStage(Shader::SwStage::Compute);
    // Told before the host replacement is tried, so the upscaler also sees dispatches that never
    // reach the GPU as such.
    if (upscaler->enabled) {
        upscaler->OnDispatch(cs.pgm_hash);
    }
    {
        ZovSections::Scope section{ZovSections::ShaderHle};
        // True means the work has been handled elsewhere. The return comes before BindResources,
        // so this function has bound nothing that would need FinishRecord.
        if (ExecuteShaderHLE(cs, Regs(), program, *this)) {
            return;
        }
    }
    if (!BindResources(pipeline)) {
        return;
    }
    if (needs_barrier) {
        runtime.FlushBarriers();
    }
    // Vulkan does not allow a dispatch inside a rendering instance, so an open one is ended first.
    scheduler.EndRendering();
    if (GpuProfiler* profiler = GpuProfiler::Get(); profiler != nullptr) {
        const u64 key = cs.pgm_hash ^ 0xD15A;
        // The label is built once per shader, so it keeps the group counts of the first dispatch
        // seen with that hash, even if later ones differ.
        if (!profiler->described.contains(key)) {
            profiler->described[key] =
                fmt::format("dispatch cs {:016x} ({}x{}x{} groups)", cs.pgm_hash, program.dim_x,
                            program.dim_y, program.dim_z);
        }
        profiler->WriteTimestamp(key);
    }
    pipeline->BindResources(set_writes, push_data, Elements(image_infos),
                             Elements(buffer_infos));
    if (FrameCapture::Active()) {
        FrameCapture::Dispatch(cs.pgm_hash, program.dim_x, program.dim_y, program.dim_z);
    }

    Breadcrumbs::Crumb crumb{.kind = Breadcrumbs::Kind::Dispatch};
    crumb.hash[0] = cs.pgm_hash;
    crumb.program[0] = cs.ProgramBase();
    crumb.count[0] = program.dim_x;
    crumb.count[1] = program.dim_y;
    crumb.count[2] = program.dim_z;
    const vk::Pipeline handle = pipeline->Handle();
    const u32 x = program.dim_x;
    const u32 y = program.dim_y;
    const u32 z = program.dim_z;
    scheduler.RecordCrumb(crumb, [=](vk::CommandBuffer cmdbuf) {
        // Bound on every dispatch. The compute bind point is separate from the graphics one, so
        // the handle tracked by TakeGraphicsPipeline stays valid.
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
        cmdbuf.dispatch(x, y, z);
    });
    FinishRecord(ComputeStage);
}

// Records a dispatch whose group counts lie in guest memory. The size bounds the range that is
// checked and obtained; the command itself reads three 32-bit counts at the address.
void Rasterizer::DispatchIndirectRecord(const ComputePipeline* pipeline, VAddr address,
                                        u32 size) {
    if (!VideoCore::BufferCache::InGuestSpace(address, size)) {
        LOG_ERROR("Render.Vulkan",
                  "Indirect dispatch arguments at {:#x} lie outside guest memory; dispatch "
                  "dropped",
                  address);
        return;
    }
    ++buffer_cache.packet_epoch;
    scheduler.PopPendingOperations();
    if (!BindResources(pipeline)) {
        return;
    }
    const auto [args_buffer, args_offset] = buffer_cache.ObtainBuffer(address, size, false);
    // Group counts written by earlier GPU work need a barrier before the indirect read, just as
    // the bound resources do.
    needs_barrier |= runtime.IsBufferAccessed(args_buffer, args_offset, size, false);
    if (needs_barrier) {
        runtime.FlushBarriers();
    }
    scheduler.EndRendering();
    pipeline->BindResources(set_writes, push_data, Elements(image_infos),
                             Elements(buffer_infos));

    const Shader::Info& cs = pipeline->GetStage(Shader::SwStage::Compute);
    const bool crumbs = Breadcrumbs::Enabled();
    // The slot is taken now so that the crumb and the copy made in the lambda name the same one.
    const u32 slot = crumbs ? Breadcrumbs::ArgsSlot() : Breadcrumbs::NoArgsSlot;
    Breadcrumbs::Crumb crumb{.kind = Breadcrumbs::Kind::DispatchIndirect};
    crumb.hash[0] = cs.pgm_hash;
    crumb.program[0] = cs.ProgramBase();
    crumb.address = address;
    // Not a group count: 1 says that the argument range is in place in the buffer cache, 0 that it
    // is not. The real counts are unknown on the CPU.
    crumb.count[0] = buffer_cache.IsInPlace(address, size) ? 1 : 0;
    crumb.args_slot = slot;
    const vk::Pipeline handle = pipeline->Handle();
    const vk::Buffer args = args_buffer->Handle();
    scheduler.RecordCrumb(crumb, [=](vk::CommandBuffer cmdbuf) {
        // Copies the arguments just before they are used, which keeps the counts the GPU saw. A
        // copy is not allowed inside rendering, and EndRendering above has closed it.
        if (crumbs) {
            Breadcrumbs::CopyArgs(cmdbuf, args, args_offset, slot);
        }
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
        cmdbuf.dispatchIndirect(args, args_offset);
    });
    FinishRecord(ComputeStage);
}

// After the command: the bound images and buffers are used as of now, and
// the recorded work may go to the recorders.
void Rasterizer::FinishRecord(vk::PipelineStageFlags2 stages) {
    ZovSections::Scope section{ZovSections::Kick};
    for (const VideoCore::ImageId id : bound_images) {
        VideoCore::Image& image = texture_cache.GetImage(id);
        texture_cache.TouchImage(image);
        // Clears the binding marks so that the next command starts with a clean image state.
        image.binding = {};
    }
    for (const BoundBuffer& bound : bound_buffers) {
        // These accesses are what later IsBufferAccessed calls are checked against. A written
        // buffer is noted as read and written, the rest as read only.
        runtime.AccessBuffer(bound.buffer, bound.offset, bound.size, stages,
                             bound.is_written ? vk::AccessFlagBits2::eShaderRead |
                                                    vk::AccessFlagBits2::eShaderWrite
                                              : vk::AccessFlagBits2::eShaderRead);
    }
    bound_images.clear();
    bound_buffers.clear();
    // Both lists and the flag describe one command. Left in place, they would make the next
    // command repeat these accesses and flush needlessly.
    needs_barrier = false;
    scheduler.KickRecording(false);
}

} // namespace Vulkan
