#pragma once

// The keys that identify a pipeline. The graphics key is hashed, compared
// and stored in the disk cache byte for byte, so its layout is fixed and
// every key is built from 352 zero bytes: padding takes part in equality.
// Kept apart from the pipeline objects so the record code builds without
// Vulkan-Hpp.

#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <type_traits>

#include <vulkan/vulkan_core.h>

#include "common/types.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/depth_buffer.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/types.h"

namespace Serialization {
class Archive;
}

namespace Vulkan {

struct GraphicsPipelineKey {
    // Permutation hash per logical stage (index Shader::SwStage), 0 when absent.
    std::array<u64, 6> stage_hashes;
    // Per fetch attribute; filled only without vertex-input dynamic state.
    std::array<VkFormat, 32> vertex_buffer_formats;
    u32 patch_control_points;
    u32 num_color_attachments;
    std::array<Shader::PsColorBuffer, 8> color_buffers;
    std::array<AmdGpu::BlendControl, 8> blend_controls;
    std::array<u32, 8> write_masks; // VkColorComponentFlags
    u32 cb_shader_mask;             // AmdGpu::ColorBufferMask, one nibble per target
    u32 logic_op;                   // ColorControl ROP3 code
    u8 num_samples;
    u8 depth_samples;
    std::array<u8, 8> color_samples;
    u32 mrt_mask;
    u32 motion_vectors;
    struct {
        AmdGpu::DepthBuffer::ZFormat z_format : 2;
        AmdGpu::DepthBuffer::StencilFormat stencil_format : 1;
        u32 depth_clamp_enable : 1;
        u32 : 28;
    } depth;
    struct {
        AmdGpu::PrimitiveType prim_type : 5;
        u32 polygon_mode : 2; // Point 0, Line 1, Fill 2
        u32 clip_space : 1;   // MinusWToW 0, ZeroToW 1
        u32 provoking_vtx_last : 1;
        u32 depth_clip_enable : 1;
        u32 : 22;
    } rasterizer;

    // All 352 bytes zero, the only starting point of a key.
    GraphicsPipelineKey() {
        std::memset(static_cast<void*>(this), 0, sizeof(*this));
    }

    bool operator==(const GraphicsPipelineKey& other) const {
        return std::memcmp(this, &other, sizeof(*this)) == 0;
    }
    // XXH3-64 over all 352 bytes.
    u64 Hash() const;
    // The 352 bytes of a disk-cache record.
    void Deserialize(Serialization::Archive& ar);
};
static_assert(sizeof(GraphicsPipelineKey) == 352 &&
              std::is_trivially_copyable_v<GraphicsPipelineKey>);
static_assert(offsetof(GraphicsPipelineKey, stage_hashes) == 0);
static_assert(offsetof(GraphicsPipelineKey, vertex_buffer_formats) == 48);
static_assert(offsetof(GraphicsPipelineKey, patch_control_points) == 176);
static_assert(offsetof(GraphicsPipelineKey, num_color_attachments) == 180);
static_assert(offsetof(GraphicsPipelineKey, color_buffers) == 184);
static_assert(offsetof(GraphicsPipelineKey, blend_controls) == 248);
static_assert(offsetof(GraphicsPipelineKey, write_masks) == 280);
static_assert(offsetof(GraphicsPipelineKey, cb_shader_mask) == 312);
static_assert(offsetof(GraphicsPipelineKey, logic_op) == 316);
static_assert(offsetof(GraphicsPipelineKey, num_samples) == 320);
static_assert(offsetof(GraphicsPipelineKey, depth_samples) == 321);
static_assert(offsetof(GraphicsPipelineKey, color_samples) == 322);
static_assert(offsetof(GraphicsPipelineKey, mrt_mask) == 332);
static_assert(offsetof(GraphicsPipelineKey, motion_vectors) == 336);
static_assert(offsetof(GraphicsPipelineKey, depth) == 340);
static_assert(offsetof(GraphicsPipelineKey, rasterizer) == 344);

struct ComputePipelineKey {
    size_t value; // the compute stage's permutation hash

    bool operator==(const ComputePipelineKey&) const = default;
    size_t Hash() const {
        return value;
    }
    void Deserialize(Serialization::Archive& ar);
};

} // namespace Vulkan

template <>
struct std::hash<Vulkan::GraphicsPipelineKey> {
    size_t operator()(const Vulkan::GraphicsPipelineKey& key) const noexcept {
        return key.Hash();
    }
};

template <>
struct std::hash<Vulkan::ComputePipelineKey> {
    size_t operator()(const Vulkan::ComputePipelineKey& key) const noexcept {
        return key.Hash();
    }
};
