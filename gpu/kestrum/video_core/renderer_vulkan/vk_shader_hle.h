#pragma once

// Guest compute shaders carried out on the host instead of translated: one
// copy loop (program hash 0xfefebf9f) whose table of copies is read on the
// CPU, merged into batches and recorded as buffer copies, or, for large
// batches of word-aligned copies, as one dispatch of a built-in copy shader.

#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace AmdGpu {
struct ComputeProgram;
struct Regs;
} // namespace AmdGpu

namespace Shader {
struct Info;
}

namespace Vulkan {

class Instance;
class Rasterizer;

inline constexpr u64 kCopyShaderHash = 0xfefebf9f;
// From this many copies a batch is one dispatch of the copy shader.
inline constexpr std::size_t kMultiCopyMinimum = 8;

// True when the dispatch was carried out here and must not be recorded.
bool ExecuteShaderHLE(const Shader::Info& info, const AmdGpu::Regs& regs,
                      const AmdGpu::ComputeProgram& program, Rasterizer& rasterizer);

// The merge limit in bytes: ZOV_COPY_MERGE_KB KiB, 64 KiB by default.
u64 CopyMergeLimit();

// One batch of neighbouring copies and the hulls of its source and
// destination ranges (offsets relative to the two base addresses).
struct CopyBatch {
    std::size_t first = 0;
    std::size_t count = 0;
    u64 src_begin = 0;
    u64 src_end = 0;
    u64 dst_begin = 0;
    u64 dst_end = 0;
};

// The batch starting at `first`: the following copies join while both hulls
// stay within `limit` bytes; it always holds at least one copy.
CopyBatch NextCopyBatch(std::span<const vk::BufferCopy> copies, std::size_t first, u64 limit);

// Whether a batch is one dispatch of the copy shader: enough copies, each
// offset and size a multiple of 4, and the switch not set.
bool UsesCopyShader(std::span<const vk::BufferCopy> batch);

// The built-in copy pipeline: push descriptors for the source, the
// destination and the region table, and the region count as push constant.
class CopyShader {
public:
    explicit CopyShader(const Instance& instance);
    ~CopyShader();
    CopyShader(const CopyShader&) = delete;
    CopyShader& operator=(const CopyShader&) = delete;

    vk::Pipeline Pipeline() const {
        return *pipeline;
    }
    vk::PipelineLayout Layout() const {
        return *pipeline_layout;
    }

private:
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniquePipeline pipeline;
};

} // namespace Vulkan
