// The builder's loop shader dispatched on lavapipe through the renderer's
// device, with the validation layer watching.

#include <cstring>

#include <gtest/gtest.h>

#include "compute_shader.h"
#include "lavapipe_device.h"

namespace {

// Runs the loop shader once on lavapipe and compares what it wrote with fixed values. HostBuffer
// supplies memory that both the shader and the test can reach, and the test builds a one-binding
// compute pipeline around it, records a single dispatch, waits on a fence and only then reads the
// mapping. The buffer has one u32 per shader invocation, so this size ties together the
// allocation, the descriptor range and the final copy.
constexpr vk::DeviceSize kBufferSize = SiritTest::kLoopShaderInvocations * sizeof(u32);

// A host-visible, coherent storage buffer filled with 0xFFFFFFFF.
struct HostBuffer {
    explicit HostBuffer(const Vulkan::Instance& instance) {
        const vk::Device device = instance.GetDevice();
        buffer = device
                     .createBufferUnique({{}, kBufferSize, vk::BufferUsageFlagBits::eStorageBuffer})
                     .value;
        const vk::MemoryRequirements requirements = device.getBufferMemoryRequirements(*buffer);
        const vk::PhysicalDeviceMemoryProperties& properties = instance.GetMemoryProperties();
        const auto wanted = vk::MemoryPropertyFlagBits::eHostVisible |
                            vk::MemoryPropertyFlagBits::eHostCoherent;
        // Takes the lowest memory type that the buffer accepts and that has both wanted flags. Bit
        // i of memoryTypeBits stands for type i: with 0b101, type 1 is skipped whatever its flags.
        // Vulkan guarantees a visible and coherent type for an ordinary buffer.
        u32 type = 0;
        while (type < properties.memoryTypeCount &&
               (!(requirements.memoryTypeBits & (1u << type)) ||
                (properties.memoryTypes[type].propertyFlags & wanted) != wanted)) {
            ++type;
        }
        // The driver may require more than kBufferSize, so the allocation uses the reported size.
        // Binding at offset 0 meets any alignment.
        memory = device.allocateMemoryUnique({requirements.size, type}).value;
        EXPECT_EQ(device.bindBufferMemory(*buffer, *memory, 0), vk::Result::eSuccess);
        mapped = static_cast<u32*>(device.mapMemory(*memory, 0, kBufferSize).value);
        // Presets the elements so that one the shader skips reads 0xFFFFFFFF, which matches none
        // of the expected sums.
        std::memset(mapped, 0xFF, kBufferSize);
    }

    vk::UniqueBuffer buffer;
    vk::UniqueDeviceMemory memory;
    // Points into memory and is not owned: freeing the memory also unmaps it, so there is no unmap
    // call.
    u32* mapped = nullptr;
};

TEST(LoopComputeShaderOnLavapipe, WritesTheLoopSums) {
    VulkanTest::LavapipeDevice& lavapipe = VulkanTest::LavapipeDevice::Get();
    const Vulkan::Instance& instance = lavapipe.Instance();
    const vk::Device device = instance.GetDevice();
    HostBuffer output(instance);

    const std::vector<u32> code = SiritTest::BuildLoopComputeShader();
    // Vulkan takes the code size in bytes, not in words.
    const vk::UniqueShaderModule module =
        device.createShaderModuleUnique({{}, code.size() * sizeof(u32), code.data()}).value;
    const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eStorageBuffer, 1,
                                                 vk::ShaderStageFlagBits::eCompute};
    const vk::UniqueDescriptorSetLayout set_layout =
        device.createDescriptorSetLayoutUnique({{}, 1, &binding}).value;
    const vk::UniquePipelineLayout layout =
        device.createPipelineLayoutUnique({{}, 1, &*set_layout}).value;
    const vk::ComputePipelineCreateInfo pipeline_info{
        {}, {{}, vk::ShaderStageFlagBits::eCompute, *module, "main"}, *layout};
    const vk::UniquePipeline pipeline =
        device.createComputePipelineUnique({}, pipeline_info).value;

    const vk::DescriptorPoolSize pool_size{vk::DescriptorType::eStorageBuffer, 1};
    const vk::UniqueDescriptorPool pool =
        device.createDescriptorPoolUnique({{}, 1, 1, &pool_size}).value;
    // The set is a plain handle that goes away with its pool, so the pool must outlive the
    // submission.
    const vk::DescriptorSet set = device.allocateDescriptorSets({*pool, 1, &*set_layout}).value[0];
    const vk::DescriptorBufferInfo buffer_info{*output.buffer, 0, kBufferSize};
    device.updateDescriptorSets(
        vk::WriteDescriptorSet{set, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr,
                               &buffer_info},
        {});

    const vk::UniqueCommandPool command_pool =
        device.createCommandPoolUnique({{}, instance.GetGraphicsQueueFamilyIndex()}).value;
    const vk::CommandBuffer commands =
        device.allocateCommandBuffers({*command_pool, vk::CommandBufferLevel::ePrimary, 1})
            .value[0];
    EXPECT_EQ(commands.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit}),
              vk::Result::eSuccess);
    commands.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
    commands.bindDescriptorSets(vk::PipelineBindPoint::eCompute, *layout, 0, set, {});
    // Counts workgroups, not invocations: the number of invocations comes from the shader's local
    // size.
    commands.dispatch(1, 1, 1);
    // The host reads the buffer after the fence: make the shader's writes visible to it.
    const vk::MemoryBarrier to_host{vk::AccessFlagBits::eShaderWrite,
                                    vk::AccessFlagBits::eHostRead};
    // Coherent memory removes the need for an invalidate call, but not for this dependency between
    // compute writes and host reads.
    commands.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                             vk::PipelineStageFlagBits::eHost, {}, to_host, {}, {});
    EXPECT_EQ(commands.end(), vk::Result::eSuccess);

    const vk::UniqueFence fence = device.createFenceUnique({}).value;
    const vk::SubmitInfo submit{0, nullptr, nullptr, 1, &commands};
    // Fatal on failure, because the unlimited wait below would never return for a fence that was
    // not submitted.
    ASSERT_EQ(instance.GetGraphicsQueue().submit(submit, *fence), vk::Result::eSuccess);
    ASSERT_EQ(device.waitForFences(*fence, VK_TRUE, UINT64_MAX), vk::Result::eSuccess);

    const std::vector<u32> written(output.mapped,
                                   output.mapped + SiritTest::kLoopShaderInvocations);
    // Vector equality also compares lengths, so kLoopShaderInvocations has to be 4 here.
    EXPECT_EQ(written, (std::vector<u32>{1, 1, 3, 6}));
    EXPECT_EQ(lavapipe.TakeValidationMessages(), "");
}

} // namespace
