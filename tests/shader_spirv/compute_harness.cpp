#include "compute_harness.h"

#include <cstring>
#include <optional>

#include "host_buffer.h"
#include "lavapipe_device.h"

namespace SpirvTest {

ComputeRun RunCompute(const std::vector<u32>& code, std::vector<std::vector<u32>> contents,
                      const std::array<u32, 32>& push_data, const GuestPage* guest_page) {
    VulkanTest::LavapipeDevice& lavapipe = VulkanTest::LavapipeDevice::Get();
    (void)lavapipe.TakeValidationMessages();
    const Vulkan::Instance& instance = lavapipe.Instance();
    const vk::Device device = instance.GetDevice();

    std::vector<HostBuffer> buffers;
    buffers.reserve(contents.size());
    std::vector<vk::DescriptorSetLayoutBinding> bindings;
    for (u32 i = 0; i < contents.size(); ++i) {
        if (contents[i].empty()) {
            contents[i].push_back(0);
        }
        const vk::DeviceSize size = contents[i].size() * sizeof(u32);
        HostBuffer& buffer =
            buffers.emplace_back(instance, size, vk::BufferUsageFlagBits::eStorageBuffer);
        std::memcpy(buffer.Words(), contents[i].data(), size);
        bindings.push_back({i, vk::DescriptorType::eStorageBuffer, 1,
                            vk::ShaderStageFlagBits::eCompute});
    }

    std::optional<HostBuffer> guest;
    if (guest_page != nullptr) {
        guest.emplace(instance, guest_page->words.size() * sizeof(u32),
                      vk::BufferUsageFlagBits::eStorageBuffer |
                          vk::BufferUsageFlagBits::eShaderDeviceAddress);
        std::memcpy(guest->Words(), guest_page->words.data(), guest->size);
        const u64 address = device.getBufferAddress({*guest->buffer});
        std::memcpy(buffers.at(guest_page->table_buffer).Words() + 2 * guest_page->entry, &address,
                    sizeof(address));
    }

    const vk::UniqueShaderModule module =
        device.createShaderModuleUnique({{}, code.size() * sizeof(u32), code.data()}).value;
    const vk::UniqueDescriptorSetLayout set_layout =
        device
            .createDescriptorSetLayoutUnique(
                {{}, static_cast<u32>(bindings.size()), bindings.data()})
            .value;
    const vk::PushConstantRange push_range{vk::ShaderStageFlagBits::eCompute, 0, 128};
    const vk::UniquePipelineLayout layout =
        device.createPipelineLayoutUnique({{}, 1, &*set_layout, 1, &push_range}).value;
    const vk::ComputePipelineCreateInfo pipeline_info{
        {}, {{}, vk::ShaderStageFlagBits::eCompute, *module, "main"}, *layout};
    const vk::UniquePipeline pipeline =
        device.createComputePipelineUnique({}, pipeline_info).value;

    const vk::DescriptorPoolSize pool_size{vk::DescriptorType::eStorageBuffer,
                                           static_cast<u32>(buffers.size())};
    const vk::UniqueDescriptorPool pool =
        device.createDescriptorPoolUnique({{}, 1, 1, &pool_size}).value;
    const vk::DescriptorSet set = device.allocateDescriptorSets({*pool, 1, &*set_layout}).value[0];
    std::vector<vk::DescriptorBufferInfo> infos;
    infos.reserve(buffers.size());
    for (const HostBuffer& buffer : buffers) {
        infos.push_back({*buffer.buffer, 0, buffer.size});
    }
    for (u32 i = 0; i < infos.size(); ++i) {
        device.updateDescriptorSets(
            vk::WriteDescriptorSet{set, i, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr,
                                   &infos[i]},
            {});
    }

    const vk::UniqueCommandPool command_pool =
        device.createCommandPoolUnique({{}, instance.GetGraphicsQueueFamilyIndex()}).value;
    const vk::CommandBuffer commands =
        device.allocateCommandBuffers({*command_pool, vk::CommandBufferLevel::ePrimary, 1})
            .value[0];
    (void)commands.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
    commands.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
    commands.bindDescriptorSets(vk::PipelineBindPoint::eCompute, *layout, 0, set, {});
    commands.pushConstants(*layout, vk::ShaderStageFlagBits::eCompute, 0, 128, push_data.data());
    commands.dispatch(1, 1, 1);
    const vk::MemoryBarrier to_host{vk::AccessFlagBits::eShaderWrite,
                                    vk::AccessFlagBits::eHostRead};
    commands.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                             vk::PipelineStageFlagBits::eHost, {}, to_host, {}, {});
    (void)commands.end();

    const vk::UniqueFence fence = device.createFenceUnique({}).value;
    const vk::SubmitInfo submit{0, nullptr, nullptr, 1, &commands};
    (void)instance.GetGraphicsQueue().submit(submit, *fence);
    (void)device.waitForFences(*fence, VK_TRUE, UINT64_MAX);

    ComputeRun run;
    for (const HostBuffer& buffer : buffers) {
        run.buffers.emplace_back(buffer.Words(), buffer.Words() + buffer.size / sizeof(u32));
    }
    run.validation = lavapipe.TakeValidationMessages();
    return run;
}

} // namespace SpirvTest
