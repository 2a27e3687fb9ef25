#pragma once

// One draw worked out ahead of the command thread: the pipeline key, the
// stages with the guest descriptors they read, and the vertex input layout.
// The arrays point into the arena of the submission that holds the draw.

#include <array>
#include <atomic>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"

namespace AmdGpu {
struct Buffer;
struct Image;
struct Sampler;
} // namespace AmdGpu

namespace Vulkan {

class Program;

struct PreparedStage {
    const Program* program = nullptr;
    u64 hash = 0;
    Shader::HwStage hw_stage{};
    VAddr pgm_base = 0;
    const u32* flat = nullptr;
    u32 flat_size = 0;
    const AmdGpu::Image* image_sharps = nullptr;
    const u64* image_hashes = nullptr;
    const AmdGpu::Sampler* sampler_sharps = nullptr;
    const AmdGpu::Buffer* buffer_sharps = nullptr;
    u32 num_images = 0;
    u32 num_samplers = 0;
    u32 num_buffers = 0;
};

struct PreparedVertexInputs {
    struct Range {
        u64 base;
        u64 end;
    };
    const vk::VertexInputAttributeDescription2EXT* attributes = nullptr;
    const vk::VertexInputBindingDescription2EXT* bindings = nullptr;
    const AmdGpu::Buffer* buffers = nullptr;
    // Per buffer with memory: the index of its merged range.
    const u8* range_index = nullptr;
    const Range* ranges = nullptr;
    u32 count = 0;
    u32 num_ranges = 0;
    u64 buffers_hash = 0;
    bool valid = false;
};

} // namespace Vulkan

namespace VideoCore {

struct PreparedDraw {
    // 0 not prepared, 1 prepared, 2 cannot be prepared; written last.
    std::atomic<u32> state{0};
    u64 reg_checksum = 0;
    Vulkan::GraphicsPipelineKey key{};
    u32 num_stages = 0;
    std::array<Vulkan::PreparedStage, 6> stages{};
    // The V#s the vertex stage's fetch read, one per fetch attribute: they
    // lie behind user-data pointers, outside the checksum and the flat data.
    const AmdGpu::Buffer* vertex_sharps = nullptr;
    u32 num_vertex_sharps = 0;
    // The fetch subroutine's words the key and the vertex inputs were
    // worked out from: rewritten in place, it may read other V#s.
    const u32* fetch_words = nullptr;
    u32 num_fetch_words = 0;
    Vulkan::PreparedVertexInputs vertex{};
};

} // namespace VideoCore

namespace Vulkan {
using PreparedDraw = VideoCore::PreparedDraw;
}
