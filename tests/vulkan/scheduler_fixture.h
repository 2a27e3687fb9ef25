#pragma once

// What the scheduler tests share: host-visible buffers read back after the
// GPU is done, environment variables set for one scheduler's construction,
// and the optimisation mask the tests set bits in.

#include <atomic>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lavapipe_device.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"

// The guest runtime's switch mask, owned here in place of the runtime.
extern std::atomic<u64> runtime_disabled_optimizations;

namespace VulkanTest {

// A host-visible, host-coherent buffer usable as transfer source and destination.
class HostBuffer {
public:
    explicit HostBuffer(u64 size, vk::BufferUsageFlags usage = {}) {
        const VkBufferCreateInfo buffer_info = vk::BufferCreateInfo{
            {}, size,
            vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst | usage};
        VmaAllocationCreateInfo alloc_info{};
        alloc_info.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT |
                           VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        alloc_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        alloc_info.requiredFlags =
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        VkBuffer raw = VK_NULL_HANDLE;
        VmaAllocationInfo info{};
        vmaCreateBuffer(Allocator(), &buffer_info, &alloc_info, &raw, &allocation, &info);
        buffer = raw;
        mapped = static_cast<u8*>(info.pMappedData);
    }
    ~HostBuffer() {
        vmaDestroyBuffer(Allocator(), buffer, allocation);
    }
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;

    vk::Buffer Handle() const {
        return buffer;
    }
    u8* Mapped() const {
        return mapped;
    }

private:
    static VmaAllocator Allocator() {
        return LavapipeDevice::Get().Instance().GetAllocator();
    }
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation{};
    u8* mapped = nullptr;
};

// Sets variables (null unsets) for the life of the object, then restores them.
class EnvScope {
public:
    EnvScope(std::initializer_list<std::pair<const char*, const char*>> changes) {
        for (const auto& [name, value] : changes) {
            const char* old = std::getenv(name);
            saved.emplace_back(name, old != nullptr, old != nullptr ? old : "");
            Apply(name, value);
        }
    }
    ~EnvScope() {
        for (const auto& [name, had, value] : saved) {
            Apply(name, had ? value.c_str() : nullptr);
        }
    }
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

private:
    static void Apply(const char* name, const char* value) {
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    std::vector<std::tuple<const char*, bool, std::string>> saved;
};

// Sets switch bits for the life of the object.
class ToggleScope {
public:
    explicit ToggleScope(u64 bits) : saved{runtime_disabled_optimizations.exchange(bits)} {}
    ~ToggleScope() {
        runtime_disabled_optimizations.store(saved);
    }
    ToggleScope(const ToggleScope&) = delete;
    ToggleScope& operator=(const ToggleScope&) = delete;

private:
    u64 saved;
};

// A transfer write before every transfer access that follows.
inline void TransferBarrier(vk::CommandBuffer cmdbuf) {
    const vk::MemoryBarrier barrier{vk::AccessFlagBits::eTransferWrite,
                                    vk::AccessFlagBits::eTransferRead |
                                        vk::AccessFlagBits::eTransferWrite};
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                           vk::PipelineStageFlagBits::eTransfer, {}, barrier, {}, {});
}

// Transfer writes made visible to the host's reads of mapped memory.
inline void TransferToHostBarrier(vk::CommandBuffer cmdbuf) {
    const vk::MemoryBarrier barrier{vk::AccessFlagBits::eTransferWrite,
                                    vk::AccessFlagBits::eHostRead};
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost,
                           {}, barrier, {}, {});
}

} // namespace VulkanTest
