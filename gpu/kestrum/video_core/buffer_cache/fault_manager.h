#pragma once

// Turns the fault buffer, a GPU bitmap with one bit per sparse page of the
// 1 TiB guest space that a shader touched while no buffer backed it, into
// work for the buffer cache: after a submission a compute pass lists the set
// bits in one of eight host-visible result areas and clears them; once the
// GPU has passed that submission, the listed pages are handed to the buffer
// cache. Owns the bitmap, the result areas and the parser pipeline.
//
// Threads: ProcessFaultBuffer runs on the draw scheduler's producer; the
// parse is an ordinary pending operation of that scheduler, so it runs on the
// producer too and never overlaps other buffer-cache calls.

#include <array>
#include <functional>

#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/range_set.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class FaultManager {
public:
    static constexpr u32 kAreaCount = 8;
    static constexpr u64 kAreaSize = 8192;
    // Slots of 8 bytes per area; slot 0 holds the count, so at most 1023
    // addresses fit.
    static constexpr u32 kMaxPageFaults = kAreaSize / sizeof(u64);

    // The buffer cache's ObtainBuffer(address, size, is_written false,
    // is_texel_buffer false) for one merged range of faulted pages.
    using ObtainBuffer = std::function<void(VAddr address, u32 size)>;

    FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 ObtainBuffer obtain_buffer, u32 sparse_page_shift, u64 sparse_num_pages);
    ~FaultManager();
    FaultManager(const FaultManager&) = delete;
    FaultManager& operator=(const FaultManager&) = delete;

    // Records the parser pass into the scheduler's current command buffer
    // and queues the parse of its results for when the GPU has run it.
    void ProcessFaultBuffer();

    // The bitmap shaders set bits in.
    const Buffer& GetFaultBuffer() const {
        return fault_buffer;
    }
    // The slots the parser tried to fill in an area's last pass (it may pass
    // 1023); diagnostics.
    u32 AreaCount(u32 area) const;

private:
    void ParseArea(u32 area);

    Vulkan::Scheduler& scheduler;
    ObtainBuffer obtain_buffer;
    RangeSet fault_ranges;
    u64 sparse_pagesize;
    u64 sparse_num_pages;
    u64 fault_buffer_size;
    Buffer fault_buffer;
    Buffer download_buffer;
    // The tick of the pass whose results each area holds; 0 when free.
    std::array<u64, kAreaCount> fault_areas{};
    u32 current_area = 0;
    vk::UniqueDescriptorSetLayout fault_process_desc_layout;
    vk::UniquePipeline fault_process_pipeline;
    vk::UniquePipelineLayout fault_process_pipeline_layout;
};

} // namespace VideoCore
