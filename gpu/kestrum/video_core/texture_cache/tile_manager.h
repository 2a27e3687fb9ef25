#pragma once

// Converts guest surfaces between their GCN tiled layout and the linear rows
// of image copies on the GPU, with compute shaders: detiling guest bytes
// before an upload, tiling an image's contents into a buffer that aliases it,
// and tiling them over the guest bytes already there (write-back). One
// compute pipeline per tile mode, element size, sample count and direction,
// made on first use; a level in the micro-tiled fallback of a macro-tiled
// surface moves with the pipeline of that mode. One dispatch per mip, one invocation per micro tile
// (eight by eight elements), split against the device's group-count limits.
// Used by the threads recording GPU work; no lock.

#include <array>
#include <span>
#include <unordered_map>
#include <utility>

#include "common/types.h"
#include "video_core/amdgpu/tiling.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_info.h"

namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class Buffer;
class StreamBuffer;
struct Image;

// The parameter block of every tiling dispatch, as the shaders read it.
struct TilingInfo {
    u32 bank_swizzle = 0;
    u32 num_slices = 0;
    u32 num_mips = 0;
    std::array<ImageInfo::MipInfo, ImageInfo::MaxMips> mips{};
};
static_assert(sizeof(TilingInfo) == 268);

class TileManager {
public:
    using GroupCount = std::array<u32, 3>;

    struct TilingKey {
        AmdGpu::TileMode tile_mode;
        u32 num_bits;
        u32 num_samples;
        bool is_tiler; // linear to tiled

        bool operator==(const TilingKey&) const = default;
    };
    struct TilingKeyHash {
        std::size_t operator()(const TilingKey& key) const;
    };
    // A tiling pipeline's compute shader and its specialization constants.
    struct TilingShader {
        std::span<const u32> code;
        std::array<u32, 12> constants{};
        std::array<vk::SpecializationMapEntry, 12> entries{};
        u32 num_constants = 0;

        // Points into this object, which must outlive its use.
        vk::SpecializationInfo Specialization() const {
            return {num_constants, entries.data(), num_constants * 4, constants.data()};
        }
    };

    // The stream buffer carries the parameter blocks.
    TileManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                Vulkan::Runtime& runtime, StreamBuffer& stream_buffer);
    ~TileManager();

    TileManager(const TileManager&) = delete;
    TileManager& operator=(const TileManager&) = delete;

    // The pipeline for the tiling of the surface's level in that direction
    // (the level's own tile mode), made on first use.
    vk::Pipeline GetTilingPipeline(const ImageInfo& info, u32 mip, bool is_tiler);
    // The shader of that pipeline, specialized for the level's tile mode.
    static TilingShader MakeTilingShader(const ImageInfo& info, u32 mip, bool is_tiler);
    // Records one dispatch per mip of `mip_groups[mip]` workgroups (none for
    // an empty count) with `mip_pipelines[mip]`, each in pieces the
    // group-count limits allow. The pipelines share the layout.
    void RecordTilingDispatch(std::span<const vk::Pipeline> mip_pipelines,
                              const vk::DescriptorBufferInfo& tiled,
                              const vk::DescriptorBufferInfo& linear,
                              const vk::DescriptorBufferInfo& params,
                              std::span<const GroupCount> mip_groups);
    // The workgroups of a mip's dispatch: x counts eight micro tiles across
    // (of eight elements, 32-bit parts for 96-bit), y eight down, z the
    // slices its size holds (a partial one counts).
    static GroupCount MipGroups(const ImageInfo::MipInfo& mip, u32 num_bits);
    // Lowers the group-count limits the dispatches are split against (the
    // device's by default), for surfaces too small to reach the device's.
    void LimitGroupCounts(const GroupCount& limits) {
        group_limits = limits;
    }

    // The linear bytes of the surface whose guest bytes are at offset in
    // input: in a staging buffer for a tiled surface, the same buffer and
    // offset for a linear one. The caller adds the returned offset to the
    // mip offsets of its upload copies.
    std::pair<const Buffer*, u64> DetileImage(const Buffer* input, u64 offset,
                                              const ImageInfo& info);
    // Records the image's levels (one copy each) into the buffer at offset in
    // the guest layout.
    void TileImage(Image& image, std::span<vk::BufferImageCopy> copies, const Buffer* output,
                   u64 offset);
    // As TileImage for a tiled image, over the guest bytes the buffer already
    // holds: bytes the copies do not reach (row padding, rows past the image)
    // keep their value. 1 to 16 copies.
    void TileImageOver(Image& image, std::span<vk::BufferImageCopy> copies, const Buffer* output,
                       u64 offset);

    // The parameters of a surface with `num_mips` of its mips described.
    static TilingInfo MakeTilingInfo(const ImageInfo& info, u32 num_mips);

private:
    // The parameters in the stream buffer, as a uniform-buffer range.
    vk::DescriptorBufferInfo UploadParams(const TilingInfo& params);
    // Device-local space for the surface's linear bytes: (buffer, offset).
    std::pair<const Buffer*, u64> LinearStaging(const ImageInfo& info);
    // The described mips of the surface between the two buffers.
    void Dispatch(const ImageInfo& info, u32 num_mips, bool is_tiler, const Buffer* tiled,
                  u64 tiled_offset, const Buffer* linear, u64 linear_offset);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    Vulkan::Runtime& runtime;
    StreamBuffer& stream_buffer;
    vk::UniqueDescriptorSetLayout desc_layout;
    vk::UniquePipelineLayout pl_layout;
    GroupCount group_limits;
    std::unordered_map<TilingKey, vk::UniquePipeline, TilingKeyHash> tiling_pipelines;
};

} // namespace VideoCore
