// A draw's resources as push descriptors and push data: one numbering over
// all stages, user data first, then each stage's buffers, images and
// samplers. Three compute dispatch shapes are carried out here with
// transfers instead of being recorded.

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/vk_constant_ring.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/vk_program.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_rasterizer_bind_trace.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "zov_sections.h"
#include "zov_toggles.h"

#include "core/memory.h"

namespace Vulkan {

namespace {

// The image copy and the image clear apply to shaders with exactly this many threads in x. With 64
// threads, the two sizes below come to 4 bytes copied and 2 texels cleared per thread.
constexpr u32 kShortcutThreads = 64;
constexpr u32 kCopyBytesPerGroup = 256;
constexpr u32 kClearTexelsPerGroup = 128;
constexpr u32 kClearValueBytes = 16;
// Six planes, to match the six enable bits that BindBuffers tests with 0x3F.
constexpr u64 kClipPlaneBytes = 6 * sizeof(AmdGpu::ClipUserData);

bool GuestBuffer(const Shader::BufferResource& resource) {
    return resource.buffer_type == Shader::BufferType::Guest;
}

} // namespace

// Bits 0 to 3 of the viewport control switch xscale, xoffset, yscale and yoffset one by one. A
// transform that is off becomes the identity, scale 1 and offset 0, so the shader can apply all
// four without a branch. With control 5, both scales come from viewport 0 and both offsets are 0.
Shader::PushData MakeUserData(const AmdGpu::Regs& regs) {
    Shader::PushData push{};
    const AmdGpu::ViewportBounds& viewport = regs.viewports[0];
    const u32 control = regs.viewport_control;
    push.xscale = (control & 1) != 0 ? viewport.xscale : 1.0f;
    push.xoffset = (control & 2) != 0 ? viewport.xoffset : 0.0f;
    push.yscale = (control & 4) != 0 ? viewport.yscale : 1.0f;
    push.yoffset = (control & 8) != 0 ? viewport.yoffset : 0.0f;
    return push;
}

// Returns what BindStages returns: false means that the dispatch has already been carried out and
// must not be recorded as well. The stage array is indexed by SwStage, with null for a stage the
// pipeline lacks.
bool Rasterizer::BindResources(const Pipeline* pipeline) {
    std::array<const Shader::Info*, 6> stages{};
    for (u32 i = 0; i < stages.size(); ++i) {
        const auto stage = static_cast<Shader::SwStage>(i);
        stages[i] = pipeline->HasStage(stage) ? &pipeline->GetStage(stage) : nullptr;
    }
    // A compute pipeline is no GraphicsPipeline, so the cast may be reached for graphics alone.
    // The mask travels to BindStages through this member, not as an argument.
    bind_mrt_mask = pipeline->IsCompute()
                        ? 0
                        : static_cast<const GraphicsPipeline*>(pipeline)->GetGraphicsKey().mrt_mask;
    return BindStages(stages, pipeline->IsCompute());
}

// Binds the stages given and leaves the result in set_writes, push_data and the bound lists.
// Returns false when a compute shortcut did the work instead. That return comes before the lists
// are reset, so they still hold the previous bind and must not be pushed for this dispatch.
bool Rasterizer::BindStages(const std::array<const Shader::Info*, 6>& stages, bool is_compute) {
    ZovSections::Scope section{ZovSections::BindResources};
    constexpr size_t kCompute = static_cast<size_t>(Shader::SwStage::Compute);
    if (is_compute && stages[kCompute] != nullptr) {
        const Shader::Info& cs = *stages[kCompute];
        // These tests act when they match: the one that returns true has already issued its copy
        // or clear. The short circuit keeps a second one from running on the same dispatch.
        if (IsComputeImageCopy(cs) || IsComputeMetaClear(cs) || IsComputeImageClear(cs)) {
            return false;
        }
    }

    // Everything gathered here belongs to one bind. MaxBuffers is therefore a limit for all stages
    // together, not for each stage.
    set_write_index = 0;
    set_writes.clear();
    buffer_infos.clear();
    image_infos.clear();
    bound_buffers.clear();
    bound_images.clear();
    sampler_lod_bias = 0.0f;
    pipeline_is_compute = is_compute;
    if (!is_compute) {
        ApplySceneMipBias(bind_mrt_mask);
    }
    // The mask holds for one bind. Without the reset, a later BindStages call that does not come
    // through BindResources would use the mask of an older draw.
    bind_mrt_mask = 0;

    ReportHelperStats();
    push_data = MakeUserData(Regs());
    // Graphics stages are the indices below Compute and compute is that single index, so the same
    // half-open range serves the loops for both kinds.
    const size_t first = is_compute ? kCompute : 0;
    const size_t last = is_compute ? kCompute + 1 : kCompute;
    if (HelperEligible(stages, is_compute)) {
        BindStagesInParallel(stages);
    } else {
        ++helper_serial;
        // Shared by all stages and not reset between them: each stage continues the numbering
        // where the last one stopped.
        Shader::Backend::Bindings bindings{};
        for (size_t i = first; i < last; ++i) {
            if (stages[i] == nullptr) {
                continue;
            }
            const Shader::Info& stage = *stages[i];
            // BindBuffers stores into set_writes by index and does not append, so the slots must
            // exist before it runs.
            set_writes.resize(set_writes.size() + stage.images.size() + stage.buffers.size() +
                              stage.samplers.size());
            // User data goes first, because the buffer bindings that follow add their offsets to
            // the same push data.
            stage.PushUd(bindings, push_data);
            const PreparedStage* prepared = FindPreparedStage(stage);
            BindBuffers(stage, prepared, bindings, push_data, set_write_index);
            BindTextures(stage, prepared, bindings, set_write_index, needs_barrier, false);
        }
    }
    // Checked once over all stages, after their buffers are bound, so that several DMA stages cost
    // one synchronisation. The flag leaves the fault processing for later.
    bool uses_dma = false;
    for (size_t i = first; i < last; ++i) {
        uses_dma |= stages[i] != nullptr && stages[i]->uses_dma;
    }
    if (uses_dma) {
        buffer_cache.SynchronizeDmaBuffers();
        fault_process_pending = true;
    }
    return true;
}

// Finds the resources resolved ahead for this stage, or null, in which case the descriptors are
// read from the stage itself. The match is by address of the Info object, not by hash. The counts
// must agree too, since callers index the prepared arrays with the stage's own resource indices.
const PreparedStage* Rasterizer::FindPreparedStage(const Shader::Info& stage) const {
    if (bind_prepared == nullptr || ZovToggle::Disabled(ZovToggle::PreparedResources)) {
        return nullptr;
    }
    for (u32 i = 0; i < bind_prepared->num_stages && i < bind_prepared->stages.size(); ++i) {
        const PreparedStage& prepared = bind_prepared->stages[i];
        if (prepared.program != nullptr && &prepared.program->info == &stage &&
            prepared.num_images == stage.images.size() &&
            prepared.num_samplers == stage.samplers.size() &&
            prepared.num_buffers == stage.buffers.size()) {
            return &prepared;
        }
    }
    return nullptr;
}

// Appends one descriptor range. BindBuffers then stores the address of that element in a write, so
// the elements must stay where they are until the descriptors are pushed. The assertion stops the
// list from growing past MaxBuffers.
void Rasterizer::PushBufferInfo(const Shader::Info& stage, vk::Buffer buffer, u64 offset,
                                u64 range) {
    ASSERT_MSG(buffer_infos.size() < MaxBuffers,
               "Shader {:#x} binds more than {} buffers in one draw", stage.pgm_hash,
               MaxBuffers);
    buffer_infos.emplace_back(buffer, offset, range);
}

// Puts data into the stream buffer at an offset fit for a storage descriptor and returns that
// offset. Null data asks for zeros. The callers here sort out a size of 0 first and bind nothing
// instead.
u64 Rasterizer::CopyToStream(const void* data, u64 size) {
    VideoCore::StreamBuffer& stream = buffer_cache.stream_buffer;
    const auto [pointer, offset] = stream.Map(size, instance.StorageMinAlignment());
    ASSERT_MSG(pointer != nullptr, "Failed to copy {:#x} bytes", size);
    if (data != nullptr) {
        std::memcpy(pointer, data, size);
    } else {
        std::memset(pointer, 0, size);
    }
    stream.Commit();
    return offset;
}

// Each resource yields exactly one buffer info and one write, even when nothing is bound, in which
// case the info has a null handle. Binding numbers thus follow from the resource counts alone, and
// BindStagesInParallel relies on this to number textures before any buffer is bound. A new case
// must keep to it, or later resources land on the wrong bindings.
void Rasterizer::BindBuffers(const Shader::Info& stage, const PreparedStage* prepared,
                             Shader::Backend::Bindings& bindings, Shader::PushData& push_data_,
                             u32& write_index) {
    ZovSections::Scope section{ZovSections::BindBuffers};
    for (u32 i = 0; i < stage.buffers.size(); ++i) {
        const Shader::BufferResource& resource = stage.buffers[i];
        switch (resource.buffer_type) {
        case Shader::BufferType::Guest: {
            // A ring copy wins over the live descriptor. This path skips BindGuestBuffer, so it
            // adds no push offset, no bound_buffers entry and no barrier check.
            if (const RingBinding* ring = FindRingBinding(stage, i)) {
                // Copied when the draw was posted: the values of that moment.
                PushBufferInfo(stage, constant_ring->Handle(), ring->offset, ring->size);
                NoteCameraConstants(constant_ring->Data() + ring->offset, ring->size);
                break;
            }
            const AmdGpu::Buffer sharp =
                prepared != nullptr ? prepared->buffer_sharps[i] : resource.GetSharp(stage);
            BindGuestBuffer(stage, sharp, resource, bindings.buffer, push_data_);
            if (gbuffer_draw && !resource.is_written) {
                const u64 size = sharp.GetSize();
                // NoteCameraConstants is handed a guest address as a plain pointer, so the whole
                // range must be mapped. A range that is clamped even by one byte is passed over.
                if (sharp.base_address != 0 &&
                    memory->ClampRangeSize(sharp.base_address, size) == size) {
                    NoteCameraConstants(reinterpret_cast<const void*>(sharp.base_address), size);
                }
            }
            break;
        }
        case Shader::BufferType::Flatbuf: {
            if (const RingBinding* ring = FindRingBinding(stage, i)) {
                PushBufferInfo(stage, constant_ring->Handle(), ring->offset, ring->size);
                break;
            }
            const std::span<const u32> flat = stage.FlatUserData();
            const u64 size = flat.size_bytes();
            if (size == 0) {
                // Nothing was flattened: a zero-sized range is no valid descriptor.
                PushBufferInfo(stage, VK_NULL_HANDLE, 0, VK_WHOLE_SIZE);
                break;
            }
            // The flattened data is copied anew at each bind, so a later change to the stage's
            // copy does not reach a draw that is already bound.
            PushBufferInfo(stage, buffer_cache.stream_buffer.Handle(),
                           CopyToStream(flat.data(), size), size);
            break;
        }
        case Shader::BufferType::BdaPagetable: {
            const VideoCore::Buffer& table = buffer_cache.PageTable();
            PushBufferInfo(stage, table.Handle(), 0, table.SizeBytes());
            break;
        }
        case Shader::BufferType::FaultBuffer: {
            const VideoCore::Buffer& faults = buffer_cache.fault_manager->GetFaultBuffer();
            PushBufferInfo(stage, faults.Handle(), 0, faults.SizeBytes());
            break;
        }
        case Shader::BufferType::GdsBuffer: {
            const VideoCore::Buffer& gds = buffer_cache.GdsBuffer();
            // The check passes true as if the shader writes the whole buffer, whatever the
            // resource says, so an earlier read of it counts as well as an earlier write.
            needs_barrier |= runtime.IsBufferAccessed(&gds, 0, gds.SizeBytes(), true);
            PushBufferInfo(stage, gds.Handle(), 0, gds.SizeBytes());
            break;
        }
        case Shader::BufferType::SharedMemory: {
            const AmdGpu::ComputeProgram& cs = CsRegs();
            // One block of shared memory for each workgroup, in units of 512 bytes. A dispatch of
            // 4 x 2 x 1 groups with an lds_dwords of 2 takes 8 * 1024 = 8192 bytes. The first
            // factor is widened so that the product is not cut to 32 bits.
            const u64 size = u64{cs.dim_x} * cs.dim_y * cs.dim_z *
                             (static_cast<u64>(cs.settings.lds_dwords) * 512);
            if (size == 0) {
                PushBufferInfo(stage, VK_NULL_HANDLE, 0, VK_WHOLE_SIZE);
                break;
            }
            // Null data makes CopyToStream fill the block with zeros, so no group sees what an
            // earlier user of the stream buffer left there.
            PushBufferInfo(stage, buffer_cache.stream_buffer.Handle(),
                           CopyToStream(nullptr, size), size);
            break;
        }
        case Shader::BufferType::ClipPlanes: {
            const AmdGpu::Regs& regs = Regs();
            // With no plane enabled there is nothing to read, yet the binding still takes its
            // number. A single enabled plane uploads all six, which keeps each plane at its fixed
            // index.
            if ((regs.clipper_control & 0x3F) == 0) {
                PushBufferInfo(stage, VK_NULL_HANDLE, 0, VK_WHOLE_SIZE);
                break;
            }
            PushBufferInfo(stage, buffer_cache.stream_buffer.Handle(),
                           CopyToStream(regs.clip_user_data.data(), kClipPlaneBytes),
                           kClipPlaneBytes);
            break;
        }
        default:
            UNREACHABLE_MSG("Unexpected buffer type {}",
                            static_cast<u32>(resource.buffer_type));
        }
        // The set handle is null because push descriptors have no set object. The slot in
        // set_writes and the binding number are separate counters: the first says where the write
        // is stored, the second where the shader looks. The pointer refers to the info that the
        // switch has just appended.
        set_writes[write_index] = vk::WriteDescriptorSet{
            VK_NULL_HANDLE, bindings.unified, 0, 1, vk::DescriptorType::eStorageBuffer,
            nullptr,        &buffer_infos.back()};
        ++write_index;
        ++bindings.unified;
        ++bindings.buffer;
    }
}

// Binds one guest range through the buffer cache. Each way out pushes exactly one info, as
// BindBuffers takes the last one for its write. The buffer index names the push data entry that
// receives the offset the descriptor cannot express.
void Rasterizer::BindGuestBuffer(const Shader::Info& stage, const AmdGpu::Buffer& sharp,
                                 const Shader::BufferResource& resource, u32 buffer_index,
                                 Shader::PushData& push) {
    const VAddr address = sharp.base_address;
    const u64 size = sharp.GetSize();
    if (address == 0 || size == 0) {
        PushBufferInfo(stage, VK_NULL_HANDLE, 0, VK_WHOLE_SIZE);
        return;
    }
    // The size is cut twice: to what is mapped from the address on, and to 32 bits, as
    // ObtainBuffer is given a u32. From here on the clamped size counts, not the one in the
    // descriptor.
    const u64 clamped = std::min<u64>(memory->ClampRangeSize(address, size), UINT32_MAX);
    if (clamped != size) {
        LOG_ERROR("Render", "Clamped size from {} to {} for stage {:#x}", size, clamped,
                  stage.pgm_hash);
    }
    // Done before the test for 0, so that a capture also shows buffers of which nothing is mapped.
    if (FrameCapture::Active()) {
        CaptureGuestBuffer(stage, sharp, buffer_index, clamped);
    }
    if (clamped == 0) {
        // Nothing there is mapped: reading it would fault, binding nothing is safe.
        PushBufferInfo(stage, VK_NULL_HANDLE, 0, VK_WHOLE_SIZE);
        return;
    }
    const auto [buffer, offset] = buffer_cache.ObtainBuffer(
        address, static_cast<u32>(clamped), resource.is_written, resource.is_formatted);

    ShaderBindingTrace& trace = ShaderBindingTrace::Get();
    if (trace.Enabled() && trace.Traces(stage.pgm_hash)) {
        trace.Note(stage.pgm_hash, address, clamped, resource.is_written,
                   buffer_cache.IsInPlace(address, clamped) ? "in place" : "VRAM");
        const std::string report =
            trace.Report(ShaderBindingTrace::Clock::now(), stage.uses_dma);
        if (!report.empty()) {
            std::fputs(report.c_str(), stdout);
            std::fflush(stdout);
        }
    }

    // Vulkan's offset alignments are powers of two.
    const u64 adjust = offset & (instance.StorageMinAlignment() - 1);
    if (adjust % 4 != 0) {
        LOG_WARNING("Render.Vulkan", "Buffer binding in shader {:#x} isn't dword aligned",
                    stage.pgm_hash);
    }
    push.AddOffset(buffer_index, static_cast<u32>(adjust));
    PushBufferInfo(stage, buffer->Handle(), offset - adjust, adjust + clamped);
    ASSERT_MSG(bound_buffers.size() < MaxBuffers,
               "Shader {:#x} binds more than {} buffers in one draw", stage.pgm_hash,
               MaxBuffers);
    // Records the range the shader really uses, without the bytes added for alignment, which
    // belong to whatever lies in front of it.
    bound_buffers.push_back({buffer, offset, static_cast<u32>(clamped), resource.is_written});
    // Images cached from this memory go stale once the shader writes it. This reach into the
    // texture cache is why HelperEligible turns down draws with written guest buffers.
    if (resource.is_written) {
        texture_cache.InvalidateMemoryFromGPU(address, clamped);
    }
    // Ored in, so one conflict among all resources is enough to ask for a barrier and a later
    // resource cannot take it back.
    needs_barrier |= runtime.IsBufferAccessed(buffer, offset, clamped, resource.is_written);
}

// Hands the clamped range to the capture. For vertex shaders of G-buffer draws it also adds a text
// line with the first four floats.
void Rasterizer::CaptureGuestBuffer(const Shader::Info& stage, const AmdGpu::Buffer& sharp,
                                    u32 buffer_index, u64 clamped) {
    const VAddr address = sharp.base_address;
    std::array<float, 4> head;
    // Only what is mapped is read: the V# is the guest's word.
    if (gbuffer_draw && stage.sw_stage == Shader::SwStage::Vertex &&
        memory->ClampRangeSize(address, sizeof(head)) == sizeof(head)) {
        std::memcpy(head.data(), reinterpret_cast<const void*>(address), sizeof(head));
        char text[192];
        std::snprintf(text, sizeof(text),
                      "\n  gb vs %08x slot %u at %#llx size %u stride %u: %g %g %g %g",
                      static_cast<u32>(stage.pgm_hash), buffer_index,
                      static_cast<unsigned long long>(address),
                      static_cast<u32>(sharp.GetSize()), static_cast<u32>(sharp.stride),
                      static_cast<double>(head[0]), static_cast<double>(head[1]),
                      static_cast<double>(head[2]), static_cast<double>(head[3]));
        FrameCapture::AppendText(text);
    }
    FrameCapture::Buffer(stage.pgm_hash, buffer_index, address,
                         reinterpret_cast<const void*>(address), clamped);
}

// Recognises a shader that copies one formatted buffer to another where both ranges are cached
// images, and copies the images instead. A return of false has issued no copy, though the two
// images may have been touched. True means that the copy is done.
bool Rasterizer::IsComputeImageCopy(const Shader::Info& stage) {
    const AmdGpu::ComputeProgram& cs = CsRegs();
    if (cs.num_thread_x.full != kShortcutThreads || stage.buffers.size() != 2 ||
        !stage.images.empty()) {
        return false;
    }
    const Shader::BufferResource& b0 = stage.buffers[0];
    const Shader::BufferResource& b1 = stage.buffers[1];
    // Exactly one of the two must be written: that one is the destination, in either position.
    if (!GuestBuffer(b0) || !GuestBuffer(b1) || !b0.is_formatted || !b1.is_formatted ||
        b0.is_written == b1.is_written) {
        return false;
    }
    const AmdGpu::Buffer s0 = b0.GetSharp(stage);
    const AmdGpu::Buffer s1 = b1.GetSharp(stage);
    const u64 size = s0.GetSize();
    // The group count must account for the whole range. 65536 bytes need a dim_x of 65536 / 256 =
    // 256. The test for 0 is needed because an empty range with a dim_x of 0 would pass the
    // division.
    if (size != s1.GetSize() || size / kCopyBytesPerGroup != cs.dim_x || size == 0) {
        return false;
    }
    const VideoCore::ImageId id0 = texture_cache.FindImageFromRange(s0.base_address, size, true);
    if (id0 == VideoCore::kInvalidImageId) {
        return false;
    }
    const VideoCore::ImageId id1 =
        texture_cache.FindImageFromRange(s1.base_address, size, false);
    if (id1 == VideoCore::kInvalidImageId) {
        return false;
    }
    VideoCore::Image& image0 = texture_cache.GetImage(id0);
    VideoCore::Image& image1 = texture_cache.GetImage(id1);
    texture_cache.TouchImage(image0);
    texture_cache.TouchImage(image1);
    // Equal size, pitch and bit depth mean that both images lay out their bytes over the same
    // rows, and a guest size equal to the range means that the shader covers each image whole and
    // not a part of it.
    if (image0.info.guest_size != image1.info.guest_size ||
        image0.info.pitch != image1.info.pitch || image0.info.num_bits != image1.info.num_bits ||
        image0.info.guest_size != size) {
        return false;
    }
    // The source comes first in the call, so the image of the written buffer goes second.
    if (b0.is_written) {
        runtime.CopyColorAndDepth(&image1, &image0);
    } else {
        runtime.CopyColorAndDepth(&image0, &image1);
    }
    return true;
}

// Takes a shader that writes image metadata for a clear of it, and notes the clear in the texture
// cache instead of running the shader.
bool Rasterizer::IsComputeMetaClear(const Shader::Info& stage) {
    if (stage.has_bitwise_xor) {
        return false;
    }
    // A shader that reads metadata derives its output from it, which is no plain clear. All reads
    // are checked before the loop below changes anything, so a dispatch refused here leaves the
    // metadata state alone.
    for (const Shader::BufferResource& resource : stage.buffers) {
        if (GuestBuffer(resource) && !resource.is_written &&
            texture_cache.IsMeta(resource.GetSharp(stage).base_address)) {
            return false;
        }
    }
    for (const Shader::BufferResource& resource : stage.buffers) {
        if (!GuestBuffer(resource) || !resource.is_written) {
            continue;
        }
        const VAddr address = resource.GetSharp(stage).base_address;
        if (texture_cache.IsMeta(address)) {
            texture_cache.ClearMeta(address);
            LOG_TRACE("Render.Vulkan", "Metadata update skipped");
            return true;
        }
    }
    return false;
}

// Recognises a shader that fills a formatted buffer with one 16-byte value where the range is a
// cached image, and clears the image instead. The order is fixed: the value in buffer 0, the
// target in buffer 1.
bool Rasterizer::IsComputeImageClear(const Shader::Info& stage) {
    const AmdGpu::ComputeProgram& cs = CsRegs();
    if (cs.num_thread_x.full != kShortcutThreads || stage.buffers.size() != 2 ||
        !stage.images.empty()) {
        return false;
    }
    const Shader::BufferResource& value_buffer = stage.buffers[0];
    const Shader::BufferResource& image_buffer = stage.buffers[1];
    if (!GuestBuffer(value_buffer) || !GuestBuffer(image_buffer) || value_buffer.is_formatted ||
        value_buffer.is_written || !image_buffer.is_formatted || !image_buffer.is_written) {
        return false;
    }
    const AmdGpu::Buffer value_sharp = value_buffer.GetSharp(stage);
    const AmdGpu::Buffer image_sharp = image_buffer.GetSharp(stage);
    if (value_sharp.GetSize() != kClearValueBytes) {
        return false;
    }
    const u32 bits = AmdGpu::NumBitsPerBlock(image_sharp.GetDataFmt());
    const u64 size = image_sharp.GetSize();
    // The range must match the group count exactly. At 32 bits per texel, 100 groups cover 100 * 4
    // * 128 = 51200 bytes. A format of 0 bits is refused, as it gives no texel size.
    if (bits == 0 || size == 0 || size != u64{cs.dim_x} * (bits / 8) * kClearTexelsPerGroup) {
        return false;
    }
    const VideoCore::ImageId id =
        texture_cache.FindImageFromRange(image_sharp.base_address, size, false);
    if (id == VideoCore::kInvalidImageId) {
        return false;
    }
    VideoCore::Image& image = texture_cache.GetImage(id);
    texture_cache.TouchImage(image);
    // The clear covers the whole image, so a range that is part of a larger image must go to the
    // shader. Depth images are refused because the value below is filled in as a colour.
    if (image.info.guest_size != size || image.info.num_bits != bits ||
        image.info.props.is_depth) {
        return false;
    }
    // Guest memory: a value that cannot be read whole leaves the dispatch to the shader.
    std::array<u32, 4> value{};
    if (!AmdGpu::GuestMemory::Read(value_sharp.base_address, value.data(), kClearValueBytes)) {
        return false;
    }
    vk::ClearValue clear{};
    // The four words are passed on as raw bits, with no conversion.
    clear.color.uint32 = value;
    runtime.ClearImage(&image, VideoCore::SubresourceRange{{0, 0}, image.info.resources}, clear);
    return true;
}

} // namespace Vulkan
