// The vertex and index buffers of a draw: the V#s the fetch shader reads are
// merged into contiguous guest ranges, each looked up once in the buffer
// cache; emission records the vertex input and the binds after rendering
// has begun.

#include <algorithm>
#include <cstdio>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "zov_ce_stats.h"
#include "zov_sections.h"
#include "zov_toggles.h"

namespace Vulkan {

// The V# list is sized by the rasterizer's limit but filled by the pipeline's GetVertexInputs, so
// the two limits have to stay equal.
static_assert(GraphicsPipeline::MaxVertexInputs == Rasterizer::MaxVertexBuffers);

namespace {

// A half-open span of guest addresses, base included and end excluded. buffer stays null until the
// cache lookup, and remains null when nothing is mapped at base; offset is where base lies inside
// buffer.
struct Range {
    VAddr base;
    VAddr end;
    const VideoCore::Buffer* buffer;
    u64 offset;
};

} // namespace

// Gathers the draw's V#s, either copied from the prepared draw or read through the pipeline, and
// passes them to ResolveVertexSharps for the buffer lookups. The result is left in vertex_binds,
// which EmitVertexBuffers records later, so this has to run first for each draw.
void Rasterizer::ResolveVertexBuffers(const GraphicsPipeline* pipeline,
                                      const PreparedDraw* prepared) {
    ZovSections::Scope section{ZovSections::ResolveVertexBuffers};
    const AmdGpu::Regs& regs = Regs();
    VertexBinds& binds = vertex_binds;
    binds.attributes.clear();
    binds.bindings.clear();
    binds.host_buffers.clear();
    binds.host_offsets.clear();
    binds.host_sizes.clear();
    binds.host_strides.clear();
    // Zeroed up front because the early return below skips ResolveVertexSharps; EmitVertexBuffers
    // would otherwise bind the previous draw's buffers.
    binds.num_buffers = 0;

    const auto& fetch = pipeline->GetFetchShader();
    boost::container::static_vector<AmdGpu::Buffer, MaxVertexBuffers> sharps;
    // The prepared inputs are taken only if every condition holds, among them that their count
    // equals the fetch shader's attribute count. A null result sends the draw down the slower
    // path, which also happens during a frame capture or when the toggle disables prepared
    // resources.
    const PreparedVertexInputs* inputs =
        prepared != nullptr && prepared->vertex.valid && dynamic_vertex_input &&
                fetch && fetch->attributes.size() == prepared->vertex.count &&
                !FrameCapture::Active() && !ZovToggle::Disabled(ZovToggle::PreparedResources)
            ? &prepared->vertex
            : nullptr;
    if (inputs != nullptr) {
        // The destination lists have a fixed capacity, so the count is checked before anything is
        // copied into them.
        ASSERT_MSG(inputs->count <= MaxVertexBuffers, "{} prepared vertex attributes",
                   inputs->count);
        binds.attributes.assign(inputs->attributes, inputs->attributes + inputs->count);
        binds.bindings.assign(inputs->bindings, inputs->bindings + inputs->count);
        sharps.assign(inputs->buffers, inputs->buffers + inputs->count);
        if (ZovCeStats::Enabled() && packet_vsharps.size() == inputs->count) {
            CompareVertexSharps(packet_vsharps, {inputs->buffers, inputs->count}, true);
        }
    } else {
        GraphicsPipeline::VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
        // A posted draw brings the V#s as they were when it was posted.
        pipeline->GetVertexInputs(binds.attributes, binds.bindings, divisors, sharps,
                                  regs.vgt_instance_step_rate_0, regs.vgt_instance_step_rate_1,
                                  packet_vsharps);
        if (ZovCeStats::Enabled() && fetch && !packet_vsharps.empty()) {
            const Shader::Info& vertex = pipeline->GetStage(Shader::SwStage::Vertex);
            // For the statistics only: the V#s are read again as they are now and set against
            // those the packet brought. The loop stops at the list's capacity rather than
            // overflowing it.
            boost::container::static_vector<AmdGpu::Buffer, MaxVertexBuffers> now;
            for (const auto& attribute : fetch->attributes) {
                if (now.size() == now.capacity()) {
                    break;
                }
                now.push_back(attribute.GetSharp(vertex));
            }
            CompareVertexSharps(packet_vsharps, {now.data(), now.size()}, false);
        }
    }
    // Without bindings there is nothing to look up. num_buffers is still 0, so emission binds no
    // buffers.
    if (binds.bindings.empty()) {
        return;
    }
    // Identifies the geometry of a motion draw by a hash of its V#s. Prepared inputs bring their
    // hash along, which spares hashing here; with no V#s motion_geometry keeps its earlier value.
    if (motion_draw && !sharps.empty()) {
        motion_geometry = inputs != nullptr
                              ? inputs->buffers_hash
                              : XXH3_64bits(sharps.data(), sharps.size() * sizeof(AmdGpu::Buffer));
    }

    ResolveVertexSharps(std::span{sharps.data(), sharps.size()}, inputs);
}

// Counts how often the packet's V#s differ from another copy of them. Prepared lists are compared
// whole, one count per draw; otherwise each V# counts on its own. The two kinds have separate
// counters.
void Rasterizer::CompareVertexSharps(std::span<const AmdGpu::Buffer> posted,
                                     std::span<const AmdGpu::Buffer> other, bool prepared) {
    constexpr u64 kReportEvery = 65536;
    CeVertexCounts& counts = prepared ? ce_prepared_vsharps : ce_read_vsharps;
    const auto count = [&](bool differed) {
        ++counts.compared;
        counts.differed += differed ? 1 : 0;
        // Prints once per 65536 comparisons and then starts again from zero, so each printed line
        // covers only its own interval.
        if (counts.compared < kReportEvery) {
            return;
        }
        const auto differences = static_cast<unsigned long long>(counts.differed);
        const auto comparisons = static_cast<unsigned long long>(counts.compared);
        if (prepared) {
            std::printf("CE stats: prepared V#s differed from the packet's in %llu of %llu draws\n",
                        differences, comparisons);
        } else {
            std::printf("CE stats: V#s read on the recording thread differed from the packet's "
                        "in %llu of %llu\n",
                        differences, comparisons);
        }
        std::fflush(stdout);
        counts = {};
    };
    if (prepared) {
        // The size test comes first and short-circuits, so memcmp never reads past the end of a
        // shorter list.
        count(posted.size() != other.size() ||
              std::memcmp(posted.data(), other.data(), posted.size_bytes()) != 0);
        return;
    }
    // Stops at the shorter list; V#s without a counterpart are not counted at all.
    for (size_t i = 0; i < posted.size() && i < other.size(); ++i) {
        count(std::memcmp(&posted[i], &other[i], sizeof(AmdGpu::Buffer)) != 0);
    }
}

// Works in three passes: build disjoint guest ranges, look each one up once in the buffer cache,
// then give every V# its buffer and offset from the range that holds it. Prepared inputs bring the
// ranges ready made, so only the last two passes do work for them.
void Rasterizer::ResolveVertexSharps(std::span<const AmdGpu::Buffer> sharps,
                                     const PreparedVertexInputs* inputs) {
    VertexBinds& binds = vertex_binds;
    ASSERT_MSG(sharps.size() <= MaxVertexBuffers, "{} vertex buffers", sharps.size());
    if (gbuffer_draw && FrameCapture::Active()) {
        for (const AmdGpu::Buffer& sharp : sharps) {
            char text[96];
            std::snprintf(text, sizeof(text), "\n  gb vb at %#llx size %u stride %u",
                          static_cast<unsigned long long>(sharp.base_address),
                          static_cast<u32>(sharp.GetSize()), static_cast<u32>(sharp.stride));
            FrameCapture::AppendText(text);
        }
    }
    binds.host_buffers.clear();
    binds.host_offsets.clear();
    binds.host_sizes.clear();
    binds.host_strides.clear();
    boost::container::static_vector<Range, MaxVertexBuffers> ranges;
    if (inputs != nullptr) {
        ASSERT_MSG(inputs->num_ranges <= MaxVertexBuffers, "{} prepared vertex ranges",
                   inputs->num_ranges);
        for (u32 i = 0; i < inputs->num_ranges; ++i) {
            ranges.push_back({inputs->ranges[i].base, inputs->ranges[i].end, nullptr, 0});
        }
    } else {
        for (const AmdGpu::Buffer& sharp : sharps) {
            const u64 size = sharp.GetSize();
            // A V# with a null address or no size adds no range. The last loop repeats this test,
            // and both must agree or its range lookup would fail.
            if (sharp.base_address != 0 && size != 0) {
                ASSERT_MSG(ranges.size() < MaxVertexBuffers, "Too many vertex ranges");
                ranges.push_back({sharp.base_address, sharp.base_address + size, nullptr, 0});
            }
        }
        // With the ranges ordered by base, a range can only overlap or touch the last merged one,
        // so a single pass is enough.
        std::ranges::sort(ranges, {}, &Range::base);
        std::size_t merged = 0;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            // Touching ranges join too. For example [0x1000, 0x1400), [0x1400, 0x1800) and
            // [0x3000, 0x3100) become [0x1000, 0x1800) and [0x3000, 0x3100), which costs two
            // lookups instead of three.
            if (merged != 0 && ranges[i].base <= ranges[merged - 1].end) {
                ranges[merged - 1].end = std::max(ranges[merged - 1].end, ranges[i].end);
            } else {
                ranges[merged++] = ranges[i];
            }
        }
        ranges.resize(merged);
    }
    for (Range& range : ranges) {
        // Only the size handed to the cache is clamped. range.end keeps its full value, so a V#
        // that starts beyond the mapped part still finds its range below.
        const u64 size = memory->ClampRangeSize(range.base, range.end - range.base);
        if (size == 0) {
            continue; // nothing mapped there: its V#s bind no buffer
        }
        const auto [buffer, offset] =
            buffer_cache.ObtainBuffer(range.base, static_cast<u32>(size), false, false);
        range.buffer = buffer;
        range.offset = offset;
        // Accumulated with |= so that one buffer needing a barrier is not forgotten when a later
        // one needs none; ResolveIndexBuffer adds to the same flag.
        needs_barrier |= runtime.IsBufferAccessed(buffer, offset, size, false);
    }

    // Advances only for V#s with an address and a size, so range_index is packed: for the V#s A,
    // null, B, entry 0 belongs to A and entry 1 to B.
    u32 prepared_range = 0;
    for (const AmdGpu::Buffer& sharp : sharps) {
        const u64 size = sharp.GetSize();
        const VAddr address = sharp.base_address;
        const Range* range = nullptr;
        if (address != 0 && size != 0) {
            if (inputs != nullptr) {
                const u32 index = inputs->range_index[prepared_range++];
                ASSERT_MSG(index < ranges.size(), "Vertex range {} of {}", index, ranges.size());
                range = &ranges[index];
            } else {
                const auto found = std::ranges::find_if(
                    ranges, [address](const Range& r) { return r.base <= address && address < r.end; });
                ASSERT_MSG(found != ranges.end(), "No vertex range holds {:#x}", address);
                range = &*found;
            }
        }
        const bool bound = range != nullptr && range->buffer != nullptr;
        // An unbound V# still gets an entry, with a null handle and offset 0, because the position
        // in these lists is the binding number.
        binds.host_buffers.push_back(bound ? range->buffer->Handle() : vk::Buffer{});
        // The V#'s distance from the range's base is added to the base's place in the buffer: with
        // base 0x1000 at offset 0x200, address 0x1400 gives 0x600.
        binds.host_offsets.push_back(bound ? range->offset + address - range->base : 0);
        binds.host_sizes.push_back(size);
        binds.host_strides.push_back(sharp.stride);
    }
    binds.num_buffers = static_cast<u32>(sharps.size());
}

// Fills index_bind for EmitIndexBuffer. On false the draw has to be dropped, since index_bind then
// still holds an earlier draw's values.
bool Rasterizer::ResolveIndexBuffer(u32 index_offset) {
    ZovSections::Scope section{ZovSections::ResolveIndexBuffer};
    const auto [address, size, index_size] = IndexDataOf(Regs(), index_offset);
    const bool is_16bit = index_size == 2;
    // The guest's index range may leave its mappings: only the mapped part
    // is read, and a draw whose indices are not mapped at all is dropped.
    const u64 mapped = size == 0 ? 0 : memory->ClampRangeSize(address, size);
    if (mapped == 0) {
        // An empty index range drops the draw silently; only a range that has a size but no
        // mapping is logged.
        if (size != 0) {
            LOG_ERROR("Render.Vulkan", "Index buffer at {:#x} is not mapped; draw dropped",
                      address);
        }
        return false;
    }
    const auto [buffer, offset] =
        buffer_cache.ObtainBuffer(address, static_cast<u32>(mapped), false, false);
    needs_barrier |= runtime.IsBufferAccessed(buffer, offset, mapped, false);
    index_bind = {buffer->Handle(), offset, is_16bit ? vk::IndexType::eUint16 : vk::IndexType::eUint32};
    return true;
}

namespace {

// Runs later, when the recorded commands are executed, so its spans must point at recorded data
// and not at vertex_binds, which the next draw overwrites. The same holds for the two vertex
// buffer binds below.
struct SetVertexInput {
    std::span<const vk::VertexInputBindingDescription2EXT> bindings;
    std::span<const vk::VertexInputAttributeDescription2EXT> attributes;
    void operator()(vk::CommandBuffer cmd) const {
        cmd.setVertexInputEXT(static_cast<u32>(bindings.size()), bindings.data(),
                              static_cast<u32>(attributes.size()), attributes.data());
    }
};
// Carries no strides: it is used with dynamic vertex input, where the binding descriptions already
// hold them.
struct BindVertexBuffers {
    std::span<const vk::Buffer> buffers;
    std::span<const u64> offsets;
    void operator()(vk::CommandBuffer cmd) const {
        cmd.bindVertexBuffers(0, static_cast<u32>(buffers.size()), buffers.data(),
                              reinterpret_cast<const vk::DeviceSize*>(offsets.data()));
    }
};
// Used without dynamic vertex input, when strides and sizes have to come with the bind itself.
struct BindVertexBuffers2 {
    std::span<const vk::Buffer> buffers;
    std::span<const u64> offsets;
    std::span<const u64> sizes;
    std::span<const u64> strides;
    void operator()(vk::CommandBuffer cmd) const {
        cmd.bindVertexBuffers2(0, static_cast<u32>(buffers.size()), buffers.data(),
                               reinterpret_cast<const vk::DeviceSize*>(offsets.data()),
                               reinterpret_cast<const vk::DeviceSize*>(sizes.data()),
                               reinterpret_cast<const vk::DeviceSize*>(strides.data()));
    }
};
struct BindIndexBuffer {
    vk::Buffer buffer;
    u64 offset;
    vk::IndexType type;
    void operator()(vk::CommandBuffer cmd) const {
        cmd.bindIndexBuffer(buffer, offset, type);
    }
};

} // namespace

void Rasterizer::EmitVertexBuffers() {
    ZovSections::Scope section{ZovSections::EmitVertexBuffers};
    const VertexBinds& binds = vertex_binds;
    // Each binding description, attribute description and buffer takes 32 bytes; for a buffer that
    // is handle, offset, size and stride at 8 each. The extra 128 leave slack for alignment. Three
    // of each reserve 32 * 9 + 128 = 416 bytes.
    scheduler.ReserveRecordData(32 * (binds.bindings.size() + binds.attributes.size() +
                                      binds.num_buffers) +
                                128);
    // The vertex input rarely changes between draws; lavapipe copies it into
    // the command buffer on every call.
    if (dynamic_vertex_input &&
        scheduler.GetDynamicState().TakeVertexInput(Elements(binds.bindings),
                                                    Elements(binds.attributes))) {
        scheduler.Record(SetVertexInput{
            scheduler.RecordData(std::span{binds.bindings.data(), binds.bindings.size()}),
            scheduler.RecordData(std::span{binds.attributes.data(), binds.attributes.size()})});
    }
    // Tested only after the vertex input, because a draw without buffers must still replace the
    // previous draw's input layout.
    if (binds.num_buffers == 0) {
        return;
    }
    const std::size_t count = binds.num_buffers;
    const auto buffers = scheduler.RecordData(std::span{binds.host_buffers.data(), count});
    const auto offsets = scheduler.RecordData(std::span{binds.host_offsets.data(), count});
    if (dynamic_vertex_input) {
        scheduler.Record(BindVertexBuffers{buffers, offsets});
        return;
    }
    scheduler.Record(BindVertexBuffers2{
        buffers, offsets, scheduler.RecordData(std::span{binds.host_sizes.data(), count}),
        scheduler.RecordData(std::span{binds.host_strides.data(), count})});
}

// Valid only after ResolveIndexBuffer returned true for this draw.
void Rasterizer::EmitIndexBuffer() {
    scheduler.Record(BindIndexBuffer{index_bind.handle, index_bind.offset, index_bind.type});
}

} // namespace Vulkan
