#pragma once

// Recyclers of per-submission Vulkan objects, driven by the master semaphore's
// ticks: an object handed out now is handed out again only once the GPU has
// passed the tick of the submission that carries it. A pool or heap is used by
// one thread at a time.

#include <array>
#include <deque>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Semaphore;

// The tick bookkeeping of a pool of numbered slots.
class ResourcePool {
public:
    ResourcePool(Semaphore* work_semaphore, std::size_t grow_step);
    virtual ~ResourcePool() = default;

    ResourcePool(const ResourcePool&) = delete;
    ResourcePool& operator=(const ResourcePool&) = delete;

    // A slot the caller owns until the current tick has passed on the GPU.
    std::size_t CommitResource();

protected:
    // Creates the objects of slots begin to end - 1.
    virtual void Allocate(std::size_t begin, std::size_t end) = 0;

private:
    Semaphore* work_semaphore;
    std::size_t grow_step;
    std::size_t hint_iterator = 0;
    std::vector<u64> ticks;
};

// Primary command buffers of the graphics queue family, handed out by tick.
class CommandPool final : public ResourcePool {
public:
    CommandPool(const Instance& instance, Semaphore* work_semaphore);
    ~CommandPool() override;

    // Not reset: beginning it resets it (the pool allows per-buffer reset).
    vk::CommandBuffer Commit();

protected:
    void Allocate(std::size_t begin, std::size_t end) override;

private:
    const Instance& instance;
    vk::UniqueCommandPool cmd_pool;
    std::vector<vk::CommandBuffer> cmd_buffers;
};

// Descriptor sets per set layout, from pools of `descriptor_heap_count` sets,
// allocated DescriptorSetBatch at a time. An exhausted pool is retired with
// the current tick and reset for reuse once the GPU has passed it.
class DescriptorHeap final {
    static constexpr u32 DescriptorSetBatch = 32;

public:
    DescriptorHeap(const Instance& instance, Semaphore* work_semaphore,
                   std::span<const vk::DescriptorPoolSize> pool_sizes,
                   u32 descriptor_heap_count = 1024);
    // Waits for each retired pool's tick before destroying it.
    ~DescriptorHeap();

    DescriptorHeap(const DescriptorHeap&) = delete;
    DescriptorHeap& operator=(const DescriptorHeap&) = delete;

    vk::DescriptorSet Commit(vk::DescriptorSetLayout set_layout);

private:
    struct SetList {
        std::array<vk::DescriptorSet, DescriptorSetBatch> sets;
        u32 count = 0;
    };

    void CreateDescriptorPool();
    vk::Result AllocateBatch(vk::DescriptorSetLayout set_layout,
                             std::array<vk::DescriptorSet, DescriptorSetBatch>& sets);

    vk::Device device;
    Semaphore* work_semaphore;
    u32 descriptor_heap_count;
    std::span<const vk::DescriptorPoolSize> pool_sizes;
    vk::DescriptorPool curr_pool;
    std::deque<std::pair<vk::DescriptorPool, u64>> pending_pools;
    std::unordered_map<u64, SetList> descriptor_sets;
};

} // namespace Vulkan
