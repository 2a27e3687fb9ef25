// Create and destroy a 64 KiB buffer: through the allocator's blocks, and with
// one vkAllocateMemory per buffer. Run under an X server with lavapipe.

#include <benchmark/benchmark.h>

#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

constexpr VkDeviceSize kSize = 64 * 1024;

Vulkan::Instance& Device() {
    static Vulkan::Instance instance{[] {
        Frontend::WindowSystemInfo info;
        info.type = Frontend::WindowSystemType::X11;
        return info;
    }(),
                                     -1, false, false};
    return instance;
}

vk::BufferCreateInfo BufferInfo() {
    return {{}, kSize, vk::BufferUsageFlagBits::eStorageBuffer, vk::SharingMode::eExclusive};
}

void AllocatorBuffer(benchmark::State& state) {
    Vulkan::Instance& instance = Device();
    const VkBufferCreateInfo info = BufferInfo();
    const VmaAllocationCreateInfo alloc{0, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0, 0};
    for (auto _ : state) {
        VkBuffer buffer;
        VmaAllocation allocation;
        if (vmaCreateBuffer(instance.GetAllocator(), &info, &alloc, &buffer, &allocation,
                            nullptr) != VK_SUCCESS) {
            state.SkipWithError("vmaCreateBuffer failed");
            break;
        }
        vmaDestroyBuffer(instance.GetAllocator(), buffer, allocation);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AllocatorBuffer);

void OneAllocationPerBuffer(benchmark::State& state) {
    Vulkan::Instance& instance = Device();
    const vk::Device device = instance.GetDevice();
    for (auto _ : state) {
        const vk::Buffer buffer = device.createBuffer(BufferInfo()).value;
        const vk::MemoryRequirements req = device.getBufferMemoryRequirements(buffer);
        const u32 type = static_cast<u32>(std::countr_zero(req.memoryTypeBits));
        const vk::DeviceMemory memory = device.allocateMemory({req.size, type}).value;
        if (device.bindBufferMemory(buffer, memory, 0) != vk::Result::eSuccess) {
            state.SkipWithError("vkBindBufferMemory failed");
            break;
        }
        device.freeMemory(memory);
        device.destroyBuffer(buffer);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OneAllocationPerBuffer);

// The driver's own cost of a buffer object, which both ways above pay.
void BufferObjectOnly(benchmark::State& state) {
    const vk::Device device = Device().GetDevice();
    for (auto _ : state) {
        const vk::Buffer buffer = device.createBuffer(BufferInfo()).value;
        benchmark::DoNotOptimize(device.getBufferMemoryRequirements(buffer));
        device.destroyBuffer(buffer);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BufferObjectOnly);

} // namespace

BENCHMARK_MAIN();
