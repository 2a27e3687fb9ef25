/*
 * Lists faulted pages on the GPU and turns them into buffers on the CPU. ProcessFaultBuffer
 * records a compute pass that reads the bitmap and writes page addresses into one area of the
 * download buffer, then queues ParseArea for that area. The areas are used as a ring: current_area
 * picks the next one, and a nonzero tick in fault_areas marks one whose results are still unread.
 * ParseArea merges the addresses into ranges, passes each range to obtain_buffer and sets the tick
 * back to 0, which lets the ring use the area again.
 */
#include "video_core/buffer_cache/fault_manager.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/host_shaders/fault_buffer_process_comp.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace VideoCore {
namespace {

constexpr u64 kDownloadSize = FaultManager::kAreaCount * FaultManager::kAreaSize;
constexpr u32 kWorkgroupSize = 64;
constexpr u32 kPagesPerWord = 32;
// A merged range becomes one buffer of the cache: its size is a u32.
constexpr u64 kMaxRangeSize = 0xFFFFFFFF;

} // namespace

// The bitmap needs one bit per page, hence the division by 8: a page shift of 16 and 2^24 pages
// cover 1 TiB with a bitmap of 2 MiB.
FaultManager::FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_,
                           ObtainBuffer obtain_buffer_, u32 sparse_page_shift,
                           u64 sparse_num_pages_)
    : scheduler{scheduler_}, obtain_buffer{std::move(obtain_buffer_)},
      sparse_pagesize{u64{1} << sparse_page_shift}, sparse_num_pages{sparse_num_pages_},
      fault_buffer_size{sparse_num_pages_ / 8},
      fault_buffer{instance, 0, fault_buffer_size, MemoryType::DeviceLocal, "Fault Buffer"},
      download_buffer{instance, 0, kDownloadSize, MemoryType::HostCached} {
    const vk::Device device = instance.GetDevice();
    const std::array<vk::DescriptorSetLayoutBinding, 2> bindings{{
        {0, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        {1, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
    }};
    // Push descriptors need no pool or allocated sets, so each pass can bind a different area
    // while earlier passes are still in flight.
    fault_process_desc_layout = Vulkan::Check(device.createDescriptorSetLayoutUnique(
        {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings}));

    const vk::ShaderModule module = Vulkan::CompileSPV(FAULT_BUFFER_PROCESS_COMP, device);
    Vulkan::SetObjectName(device, module, "Fault Buffer Parser");

    const vk::DescriptorSetLayout set_layout = *fault_process_desc_layout;
    fault_process_pipeline_layout =
        Vulkan::Check(device.createPipelineLayoutUnique({{}, set_layout}));

    // Constant 0 is the page shift and constant 1 the slot count of an area, so the shader works
    // with the same values as ParseArea.
    const std::array<u32, 2> constants{sparse_page_shift, kMaxPageFaults};
    const std::array<vk::SpecializationMapEntry, 2> entries{{
        {0, 0, sizeof(u32)},
        {1, sizeof(u32), sizeof(u32)},
    }};
    const vk::SpecializationInfo specialization{static_cast<u32>(entries.size()), entries.data(),
                                                sizeof(constants), constants.data()};
    const vk::ComputePipelineCreateInfo pipeline_info{
        {},
        {{}, vk::ShaderStageFlagBits::eCompute, module, "main", &specialization},
        *fault_process_pipeline_layout};
    fault_process_pipeline =
        Vulkan::Check(device.createComputePipelineUnique({}, pipeline_info));
    Vulkan::SetObjectName(device, *fault_process_pipeline, "Fault Buffer Parser Pipeline");
    // Vulkan lets a shader module be destroyed once the pipeline made from it exists.
    device.destroyShaderModule(module);
}

FaultManager::~FaultManager() = default;

void FaultManager::ProcessFaultBuffer() {
    const u32 area = current_area;
    // Taken only when the ring has come round to an area whose parse has not run. Its results must
    // be read before the memset below wipes them; running the pending operations does that and
    // clears the tick.
    if (fault_areas[area] != 0) {
        // Its parse runs among the pending operations once the GPU is there.
        scheduler.Wait(fault_areas[area]);
        scheduler.PopPendingOperations();
    }
    std::memset(download_buffer.mapped_data.data() + area * kAreaSize, 0, kAreaSize);
    // Makes the zeros, above all the zeroed count in slot 0, visible to the GPU on non-coherent
    // memory before the pass writes there.
    download_buffer.Flush(area * kAreaSize, kAreaSize);

    // A compute dispatch is not allowed inside a render pass, so rendering has to end first.
    scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    {
        Vulkan::Breadcrumbs::Scope crumb{cmdbuf, scheduler.CrumbStream(), "fault buffer"};
        // Makes bits set by earlier shaders visible to the parser; without it the pass could miss
        // faults of the work recorded just before.
        const vk::BufferMemoryBarrier2 before{vk::PipelineStageFlagBits2::eAllCommands,
                                              vk::AccessFlagBits2::eShaderWrite,
                                              vk::PipelineStageFlagBits2::eComputeShader,
                                              vk::AccessFlagBits2::eShaderRead,
                                              VK_QUEUE_FAMILY_IGNORED,
                                              VK_QUEUE_FAMILY_IGNORED,
                                              fault_buffer.Handle(),
                                              0,
                                              VK_WHOLE_SIZE};
        cmdbuf.pipelineBarrier2({{}, {}, before, {}});
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *fault_process_pipeline);
        const vk::DescriptorBufferInfo fault_info{fault_buffer.Handle(), 0, VK_WHOLE_SIZE};
        const vk::DescriptorBufferInfo area_info{download_buffer.Handle(), area * kAreaSize,
                                                 kAreaSize};
        const std::array<vk::WriteDescriptorSet, 2> writes{{
            {{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &fault_info},
            {{}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &area_info},
        }};
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute,
                                    *fault_process_pipeline_layout, 0, writes);
        const u64 words = sparse_num_pages / kPagesPerWord;
        // Rounds up so that a partly filled last workgroup still runs: 100 words give (100 + 63) /
        // 64 = 2 groups. The word count itself rounds down, so the number of pages has to be a
        // multiple of 32.
        cmdbuf.dispatch(static_cast<u32>((words + kWorkgroupSize - 1) / kWorkgroupSize), 1, 1);
        // Orders the parser's writes to the bitmap before later shaders set new bits in it.
        const vk::BufferMemoryBarrier2 after{vk::PipelineStageFlagBits2::eComputeShader,
                                             vk::AccessFlagBits2::eShaderWrite,
                                             vk::PipelineStageFlagBits2::eAllCommands,
                                             vk::AccessFlagBits2::eShaderWrite,
                                             VK_QUEUE_FAMILY_IGNORED,
                                             VK_QUEUE_FAMILY_IGNORED,
                                             fault_buffer.Handle(),
                                             0,
                                             VK_WHOLE_SIZE};
        cmdbuf.pipelineBarrier2({{}, {}, after, {}});
    }
    scheduler.DeferOperation([this, area] { ParseArea(area); });
    // This tick must be that of the submission holding the dispatch, so nothing may submit between
    // recording the pass and this line.
    fault_areas[area] = scheduler.CurrentTick();
    current_area = (area + 1) % kAreaCount;
}

u32 FaultManager::AreaCount(u32 area) const {
    download_buffer.Invalidate(area * kAreaSize, sizeof(u32));
    u32 count = 0;
    std::memcpy(&count, download_buffer.mapped_data.data() + area * kAreaSize, sizeof(count));
    return count;
}

void FaultManager::ParseArea(u32 area) {
    const u64 offset = area * kAreaSize;
    // The GPU wrote the area: make its bytes visible on non-coherent memory.
    download_buffer.Invalidate(offset, kAreaSize);
    const u8* data = download_buffer.mapped_data.data() + offset;
    u32 count = 0;
    std::memcpy(&count, data, sizeof(count));
    // The count can exceed the slots that exist. A count of 1500 is cut to 1023, whose last
    // address ends at byte 1023 * 8 + 8 = 8192, exactly the end of the area.
    const u32 listed = std::min(count, kMaxPageFaults - 1);
    fault_ranges.Clear();
    for (u32 i = 1; i <= listed; i++) {
        u64 address = 0;
        std::memcpy(&address, data + i * sizeof(u64), sizeof(address));
        // Neighbouring pages join here: with 64 KiB pages, 0x10000 and 0x20000 become one call of
        // obtain_buffer(0x10000, 0x20000).
        fault_ranges.Add(address, sparse_pagesize);
        LOG_INFO("Render.Vulkan", "Accessed non-GPU cached memory at {:#x}", address);
    }
    // fault_ranges is shared by all areas, so obtain_buffer must not lead to another parse, which
    // would clear the set during this walk.
    fault_ranges.ForEach([&](u64 start, u64 end) {
        // Guards the cast to u32 below. With at most 1023 pages, only pages of 8 MiB or more can
        // reach the limit.
        ASSERT_MSG(end - start <= kMaxRangeSize, "Buffer size is too large");
        obtain_buffer(start, static_cast<u32>(end - start));
    });
    fault_areas[area] = 0;
}

} // namespace VideoCore
