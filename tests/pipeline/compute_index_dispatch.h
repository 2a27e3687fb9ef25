/*
 * Prepares a guest compute program's registers and runs one group of the pipeline built from them,
 * returning the words it wrote. SetUpComputeIndex comes first, because the pipeline handed to
 * DispatchComputeIndex has to be made from those registers. Both share kIndexLanes, which fixes
 * the group size, the record count and the host buffer size together.
 */
#pragma once

// The "compute_index" guest program of cache_programs.s as a dispatch sets it
// up (64 lanes, a V# of 64 words in user data 4-7, a constant in 8), and one
// dispatch of its pipeline over a host buffer on lavapipe.

#include <cstring>
#include <vector>

#include "scheduler_fixture.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VulkanTest {

constexpr u32 kIndexLanes = 64;
constexpr u32 kIndexConstant = 1000;

// Each lane writes 3 * lane + the constant.
inline void SetUpComputeIndex(AmdGpu::ComputeProgram& cs) {
    // Slots 0 to 8 are in use, the last one holding the constant.
    cs.settings.num_user_regs = 9;
    cs.num_thread_x.full = kIndexLanes;
    cs.num_thread_y.full = 1;
    cs.num_thread_z.full = 1;
    AmdGpu::Buffer buffer{};
    // The results land in the host buffer that DispatchComputeIndex binds, not at this address.
    buffer.base_address = 0x100000;
    buffer.stride = 4;
    buffer.num_records = kIndexLanes;
    buffer.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32);
    buffer.num_format = static_cast<u32>(AmdGpu::NumberFormat::Uint);
    std::memcpy(&cs.user_data[4], &buffer, sizeof(buffer));
    cs.user_data[8] = kIndexConstant;
}

// The words one group of the pipeline wrote into its guest buffer.
inline std::vector<u32> DispatchComputeIndex(Vulkan::Scheduler& scheduler,
                                             const Vulkan::ComputePipeline& pipeline) {
    const Shader::Info& info = pipeline.GetStage(Shader::SwStage::Compute);
    HostBuffer memory{kIndexLanes * 4, vk::BufferUsageFlagBits::eStorageBuffer};
    HostBuffer spare{256, vk::BufferUsageFlagBits::eStorageBuffer};
    // Lane 0 writes 3 * 0 + 1000, the smallest expected value, so a zero left here shows a lane
    // that wrote nothing.
    std::memset(memory.Mapped(), 0, kIndexLanes * 4);
    std::vector<vk::DescriptorBufferInfo> buffer_infos;
    for (const Shader::BufferResource& resource : info.buffers) {
        const bool guest = resource.buffer_type == Shader::BufferType::Guest;
        // Buffers that are not the guest's still need a valid descriptor; they share the spare
        // one.
        buffer_infos.push_back({guest ? memory.Handle() : spare.Handle(), 0, VK_WHOLE_SIZE});
    }
    Vulkan::Pipeline::DescriptorWrites writes;
    // A second loop, because writes keeps pointers into buffer_infos, which would dangle if that
    // vector grew afterwards.
    for (u32 i = 0; i < buffer_infos.size(); ++i) {
        writes.push_back(
            {{}, i, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &buffer_infos[i]});
    }
    Shader::PushData push{};
    Shader::Backend::Bindings bindings{};
    info.PushUd(bindings, push);
    const vk::Pipeline handle = pipeline.Handle();
    scheduler.Record([handle](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
    });
    pipeline.BindResources(writes, push, {}, buffer_infos);
    scheduler.Record([](vk::CommandBuffer cmdbuf) {
        cmdbuf.dispatch(1, 1, 1);
        // Makes the shader's writes available to the host; waiting for completion alone does not
        // do that.
        const vk::MemoryBarrier barrier{vk::AccessFlagBits::eShaderWrite,
                                        vk::AccessFlagBits::eHostRead};
        cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                               vk::PipelineStageFlagBits::eHost, {}, barrier, {}, {});
    });
    scheduler.Finish();
    const auto* words = reinterpret_cast<const u32*>(memory.Mapped());
    // The words are copied out before memory is destroyed on return. Lane 5, for example, gives 3
    // * 5 + 1000 = 1015.
    return {words, words + kIndexLanes};
}

} // namespace VulkanTest
