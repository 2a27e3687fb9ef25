// A draw's vertex and index buffers, the plain way until the vertex-input
// file with its range merging and prepared inputs replaces this one: each V#
// obtained from the buffer cache on its own.

#include "core/memory.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

// A stride of 0 counts as 1 byte per record: 100 records of stride 16 give 1600 bytes, 100 records
// of stride 0 give 100. The product is taken in 64 bits so that large record counts do not wrap.
u64 BufferSize(const AmdGpu::Buffer& sharp) {
    return u64{sharp.stride == 0 ? 1u : static_cast<u32>(sharp.stride)} * sharp.num_records;
}

} // namespace

void Rasterizer::ResolveVertexBuffers(const GraphicsPipeline* pipeline) {
    VertexBinds& binds = vertex_binds;
    // The lists live in a member reused by each draw, so the last draw's entries go first.
    binds.attributes.clear();
    binds.bindings.clear();
    binds.host_buffers.clear();
    binds.host_offsets.clear();
    binds.host_sizes.clear();
    binds.host_strides.clear();
    binds.num_buffers = 0;
    GraphicsPipeline::VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
    GraphicsPipeline::VertexInputs<AmdGpu::Buffer> sharps;
    const AmdGpu::Regs& regs = Regs();
    pipeline->GetVertexInputs(binds.attributes, binds.bindings, divisors, sharps,
                              regs.vgt_instance_step_rate_0, regs.vgt_instance_step_rate_1);
    // The host lists grow in step, one entry per V#, because their position is the binding number
    // when EmitVertexBuffers binds them from slot 0.
    for (const AmdGpu::Buffer& sharp : sharps) {
        const VAddr address = sharp.base_address;
        const u64 size = BufferSize(sharp);
        const u64 clamped = address != 0 ? memory->ClampRangeSize(address, size) : 0;
        binds.host_sizes.push_back(size);
        binds.host_strides.push_back(sharp.stride);
        // An unmapped or null V# still takes its place with a null handle; skipping it would shift
        // the bindings after it. Vulkan requires the offset of a null buffer to be 0.
        if (clamped == 0) {
            binds.host_buffers.push_back(VK_NULL_HANDLE);
            binds.host_offsets.push_back(0);
            continue;
        }
        const auto [buffer, offset] =
            buffer_cache.ObtainBuffer(address, static_cast<u32>(clamped), false, false);
        // Catches vertex data written by earlier GPU work. The record function flushes the
        // barriers before it opens rendering.
        needs_barrier |= runtime.IsBufferAccessed(buffer, offset, clamped, false);
        binds.host_buffers.push_back(buffer->Handle());
        binds.host_offsets.push_back(offset);
    }
    binds.num_buffers = static_cast<u32>(sharps.size());
}

void Rasterizer::ResolveIndexBuffer(u32 index_offset) {
    const AmdGpu::Regs& regs = Regs();
    // The low two bits select the format: 0 means 16-bit indices, any other value 32-bit ones.
    const bool is_16 = (regs.index_buffer_type & 3) == 0;
    const u32 index_size = is_16 ? 2 : 4;
    // Bit 0 of the base is dropped, then the offset is added in indices. A base of 0x1001 with
    // offset 6 gives 0x100C for 16-bit indices and 0x1018 for 32-bit ones.
    const VAddr address =
        (regs.index_base_address.Address() & ~u64{1}) + u64{index_offset} * index_size;
    const u64 size = u64{regs.num_indices} * index_size;
    const auto [buffer, offset] =
        buffer_cache.ObtainBuffer(address, static_cast<u32>(size), false, false);
    needs_barrier |= runtime.IsBufferAccessed(buffer, offset, size, false);
    // The bind offset already includes index_offset, so the draw command must start at index 0.
    index_bind = {buffer->Handle(), offset,
                  is_16 ? vk::IndexType::eUint16 : vk::IndexType::eUint32};
}

// Turns vertex_binds into commands and must follow ResolveVertexBuffers for the same draw. What it
// records depends on whether the device takes the vertex layout as dynamic state.
void Rasterizer::EmitVertexBuffers() {
    const VertexBinds& binds = vertex_binds;
    const bool dynamic = instance.IsVertexInputDynamicState();
    if (dynamic) {
        const auto bindings = scheduler.RecordData(Elements(binds.bindings));
        const auto attributes = scheduler.RecordData(Elements(binds.attributes));
        // Recorded even when there are no buffers, since dynamic vertex input must be set before
        // the draw. The lambda holds what RecordData returned and not vertex_binds, which the next
        // draw clears.
        scheduler.Record([bindings, attributes](vk::CommandBuffer cmdbuf) {
            cmdbuf.setVertexInputEXT(bindings, attributes);
        });
    }
    // Vulkan does not accept a vertex buffer bind with a count of zero.
    if (binds.num_buffers == 0) {
        return;
    }
    const auto buffers = scheduler.RecordData(Elements(binds.host_buffers));
    const auto offsets = scheduler.RecordData(Elements(binds.host_offsets));
    // The strides went along with the layout above, so handles and offsets are enough.
    if (dynamic) {
        scheduler.Record([buffers, offsets](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindVertexBuffers(0, buffers, offsets);
        });
        return;
    }
    // Without the dynamic layout, the strides of this draw's V#s have to be passed at bind time
    // together with the sizes.
    const auto sizes = scheduler.RecordData(Elements(binds.host_sizes));
    const auto strides = scheduler.RecordData(Elements(binds.host_strides));
    scheduler.Record([buffers, offsets, sizes, strides](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindVertexBuffers2(0, buffers, offsets, sizes, strides);
    });
}

void Rasterizer::EmitIndexBuffer() {
    // Copied to a local because the lambda runs later, when the member may hold the next draw's
    // index buffer.
    const IndexBind bind = index_bind;
    scheduler.Record([bind](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindIndexBuffer(bind.handle, bind.offset, bind.type);
    });
}

} // namespace Vulkan
