// The object-motion gate of a draw with motion vectors: objects that did not
// move need none, so a draw gets an object-motion record only when the bone
// palettes its vertex stage reads changed since the same draw of the last
// frame, or when it reads a whole skeleton. Hashing at most those small
// constant buffers keeps the gate cheap for the draws it turns away.

#include <algorithm>
#include <cstdlib>
#include <optional>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "core/memory.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/motion_history.h"
#include "video_core/renderer_vulkan/vk_motion_buffer.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "zov_sections.h"

namespace Vulkan {

namespace {

// Index data is read only below the guest's address-space end.
constexpr VAddr kGuestAddressEnd = VAddr{1} << 40;
// Larger constant buffers are no bone palette.
constexpr u64 kLargestPalette = 16384;

// ZOV_OBJECT_MOTION_ALL=1: every motion-vector draw counts as moving.
bool EveryDrawMoves() {
    static const bool all = [] {
        const char* value = std::getenv("ZOV_OBJECT_MOTION_ALL");
        return value != nullptr && value[0] == '1';
    }();
    return all;
}

} // namespace

Rasterizer::IndexData Rasterizer::IndexDataOf(const AmdGpu::Regs& regs, u32 index_offset) {
    const u32 index_size = (regs.index_buffer_type & 3) == 0 ? 2 : 4;
    return {(regs.index_base_address.Address() & ~u64{1}) + u64{index_offset} * index_size,
            u64{regs.num_indices} * index_size, index_size};
}

std::optional<u64> Rasterizer::MotionConstantsHash(const Shader::Info& vs) const {
    u64 hash = 0;
    for (const Shader::BufferResource& resource : vs.buffers) {
        if (resource.buffer_type != Shader::BufferType::Guest) {
            continue;
        }
        const AmdGpu::Buffer sharp = resource.GetSharp(vs);
        if (sharp.stride != 16 || sharp.type != 0) {
            continue;
        }
        const u64 size = u64{sharp.stride} * sharp.num_records;
        switch (Motion::ClassifyBuffer(static_cast<u32>(std::min(size, kLargestPalette + 1)))) {
        case Motion::BufferRole::Skeleton:
            return std::nullopt;
        case Motion::BufferRole::SmallSkeleton:
            if (memory->ClampRangeSize(sharp.base_address, size) == size) {
                hash = XXH3_64bits_withSeed(reinterpret_cast<const void*>(sharp.base_address),
                                            size, hash);
            }
            break;
        case Motion::BufferRole::Other:
            break;
        }
    }
    return hash;
}

u32 Rasterizer::ObjectMotionParam(const Shader::Info& vs, bool is_indexed, u32 index_offset,
                                  u32 vertex_offset, u32 first_instance) {
    if (!motion_draw || motion_geometry == 0) {
        return 0;
    }
    ZovSections::Scope section{ZovSections::Motion};
    const AmdGpu::Regs& regs = Regs();
    const IndexData index = is_indexed ? IndexDataOf(regs, index_offset) : IndexData{};
    Motion::Draw draw{};
    draw.shader = vs.pgm_hash;
    draw.geometry = motion_geometry;
    draw.indices = index.address;
    draw.index_count = regs.num_indices;
    draw.instances = std::max(regs.num_instances.num_instances, 1u);
    draw.first_instance = first_instance;

    if (!EveryDrawMoves()) {
        if (const std::optional<u64> constants = MotionConstantsHash(vs)) {
            const Motion::Gate gate{.shader = draw.shader,
                                    .geometry = draw.geometry,
                                    .indices = draw.indices,
                                    .index_count = draw.index_count,
                                    .instances = draw.instances,
                                    .first_instance = draw.first_instance};
            if (!object_motion->history.Moving(gate, *constants)) {
                return 0;
            }
        }
    }

    if (!is_indexed) {
        draw.vertices = {vertex_offset, draw.index_count};
    } else if (index.address != 0 && index.address < kGuestAddressEnd &&
               memory->ClampRangeSize(index.address, index.size) == index.size) {
        // Unreadable index data leaves the range empty: the draw gets no record.
        const auto base_vertex = static_cast<s32>(vertex_offset);
        const bool restart = (regs.enable_primitive_restart & 1) != 0;
        const Motion::IndexRangeCache::Key key{index.address, draw.index_count, index.index_size,
                                               base_vertex, restart};
        const Motion::IndexRangeCache::Result found = object_motion->IndexRange(key, [&] {
            return Motion::ScanIndices(reinterpret_cast<const void*>(index.address),
                                       draw.index_count, index.index_size, base_vertex, restart);
        });
        draw.vertices = found.range;
        draw.topology = found.topology;
    }
    return object_motion->PrepareDraw(draw);
}

} // namespace Vulkan
