#pragma once

// A host-visible, coherent buffer mapped for the life of the object, for
// tests that hand data to lavapipe and read it back.

#include "video_core/renderer_vulkan/vk_instance.h"

namespace SpirvTest {

struct HostBuffer {
    // With eShaderDeviceAddress in `usage` the memory is allocated for it.
    HostBuffer(const Vulkan::Instance& instance, vk::DeviceSize size, vk::BufferUsageFlags usage)
        : size{size} {
        const vk::Device device = instance.GetDevice();
        buffer = device.createBufferUnique({{}, size, usage}).value;
        const vk::MemoryRequirements requirements = device.getBufferMemoryRequirements(*buffer);
        const vk::PhysicalDeviceMemoryProperties& properties = instance.GetMemoryProperties();
        const auto wanted =
            vk::MemoryPropertyFlagBits::eHostVisible | vk::MemoryPropertyFlagBits::eHostCoherent;
        u32 type = 0;
        while (type < properties.memoryTypeCount &&
               (!(requirements.memoryTypeBits & (1u << type)) ||
                (properties.memoryTypes[type].propertyFlags & wanted) != wanted)) {
            ++type;
        }
        vk::MemoryAllocateInfo allocate{requirements.size, type};
        const vk::MemoryAllocateFlagsInfo flags{vk::MemoryAllocateFlagBits::eDeviceAddress};
        if (usage & vk::BufferUsageFlagBits::eShaderDeviceAddress) {
            allocate.pNext = &flags;
        }
        memory = device.allocateMemoryUnique(allocate).value;
        (void)device.bindBufferMemory(*buffer, *memory, 0);
        mapped = device.mapMemory(*memory, 0, size).value;
    }

    u32* Words() const {
        return static_cast<u32*>(mapped);
    }

    vk::DeviceSize size;
    vk::UniqueBuffer buffer;
    vk::UniqueDeviceMemory memory;
    void* mapped = nullptr;
};

} // namespace SpirvTest
