/*
 * Hands out command buffers and descriptor sets and reuses them once the GPU has passed the tick
 * they were stamped with. ResourcePool does this per slot: it keeps one tick for each, looks for a
 * slot whose tick is reached, and grows through Allocate when none is. CommandPool maps those
 * slots to command buffers. DescriptorHeap recycles whole pools instead, serving sets from a
 * per-layout cache and retiring the current pool when it runs out. Both take their ticks from the
 * semaphore given at construction.
 */
#include "video_core/renderer_vulkan/vk_resource_pool.h"

#include <algorithm>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

namespace Vulkan {

namespace {

// Serves both as the pool's grow step and as the count in CommandPool::Allocate, so the two cannot
// drift apart.
constexpr std::size_t CommandBufferGrowStep = 4;

} // namespace

ResourcePool::ResourcePool(Semaphore* work_semaphore_, std::size_t grow_step_)
    : work_semaphore{work_semaphore_}, grow_step{grow_step_} {}

// Searches round-robin from the slot after the last one handed out. With ticks {5, 6, 7}, hint 1
// and GPU tick 5, slots 1 and 2 are busy, the search wraps to slot 0, and the hint becomes 1
// again.
std::size_t ResourcePool::CommitResource() {
    const auto search = [this](std::size_t begin, std::size_t end, u64 gpu_tick) {
        const auto it = std::find_if(ticks.begin() + begin, ticks.begin() + end,
                                     [gpu_tick](u64 tick) { return tick <= gpu_tick; });
        return static_cast<std::size_t>(it - ticks.begin());
    };
    const std::size_t size = ticks.size();
    // Tries the tick already known first; the semaphore is refreshed only when that frees nothing
    // up to the end.
    std::size_t found = search(hint_iterator, size, work_semaphore->KnownGpuTick());
    if (found == size) {
        work_semaphore->Refresh();
        const u64 gpu_tick = work_semaphore->KnownGpuTick();
        found = search(hint_iterator, size, gpu_tick);
        if (found == size) {
            found = search(0, hint_iterator, gpu_tick);
            // A failed search returns the end of its range, here hint_iterator, so it is turned
            // into size, the one value that means no slot was found.
            if (found == hint_iterator) {
                found = size;
            }
        }
    }
    if (found == size) {
        // Every slot is busy: the new ones start at tick 0, free for the next calls.
        ticks.resize(size + grow_step, 0);
        // found still equals the old size, which is now the index of the first new slot.
        Allocate(size, size + grow_step);
    }
    // The slot counts as busy until the GPU reaches this tick.
    ticks[found] = work_semaphore->CurrentTick();
    hint_iterator = (found + 1) % ticks.size();
    return found;
}

// Slots are reused one at a time, so the pool is created with the flag that lets each command
// buffer be reset on its own.
CommandPool::CommandPool(const Instance& instance_, Semaphore* work_semaphore)
    : ResourcePool{work_semaphore, CommandBufferGrowStep}, instance{instance_} {
    const vk::CommandPoolCreateInfo pool_info{
        vk::CommandPoolCreateFlagBits::eTransient |
            vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
        instance.GetGraphicsQueueFamilyIndex(),
    };
    const vk::Device device = instance.GetDevice();
    auto [result, pool] = device.createCommandPoolUnique(pool_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create command pool: {}",
               vk::to_string(result));
    cmd_pool = std::move(pool);
    SetObjectName(device, *cmd_pool, "CommandPool");
}

CommandPool::~CommandPool() = default;

void CommandPool::Allocate(std::size_t begin, std::size_t end) {
    // Grown before the driver writes the new handles straight into the vector from begin on. The
    // range must span exactly CommandBufferGrowStep entries.
    cmd_buffers.resize(end);
    const vk::CommandBufferAllocateInfo allocate_info{
        *cmd_pool, vk::CommandBufferLevel::ePrimary, static_cast<u32>(CommandBufferGrowStep)};
    const vk::Device device = instance.GetDevice();
    const vk::Result result = device.allocateCommandBuffers(&allocate_info, &cmd_buffers[begin]);
    ASSERT(result == vk::Result::eSuccess);
    for (std::size_t i = begin; i < end; ++i) {
        SetObjectName(device, cmd_buffers[i], "CommandPool: Command Buffer {}",
                      static_cast<u64>(i));
    }
}

vk::CommandBuffer CommandPool::Commit() {
    // CommitResource may enlarge cmd_buffers; it finishes before the element is accessed, so the
    // index is valid even after growth.
    return cmd_buffers[CommitResource()];
}

DescriptorHeap::DescriptorHeap(const Instance& instance, Semaphore* work_semaphore_,
                               std::span<const vk::DescriptorPoolSize> pool_sizes_,
                               u32 descriptor_heap_count_)
    : device{instance.GetDevice()}, work_semaphore{work_semaphore_},
      descriptor_heap_count{descriptor_heap_count_}, pool_sizes{pool_sizes_} {
    CreateDescriptorPool();
}

DescriptorHeap::~DescriptorHeap() {
    device.destroyDescriptorPool(curr_pool);
    for (const auto& [pool, tick] : pending_pools) {
        // Sets from a retired pool may be in use until its tick, so the wait comes before the
        // destroy.
        work_semaphore->Wait(tick);
        device.destroyDescriptorPool(pool);
    }
}

void DescriptorHeap::CreateDescriptorPool() {
    const vk::DescriptorPoolCreateInfo pool_info{
        vk::DescriptorPoolCreateFlagBits::eUpdateAfterBind, descriptor_heap_count, pool_sizes};
    auto [result, pool] = device.createDescriptorPool(pool_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create descriptor pool: {}",
               vk::to_string(result));
    curr_pool = pool;
}

// Allocates one batch of sets with the same layout and returns the raw result, so Commit can tell
// an exhausted pool from other errors.
vk::Result DescriptorHeap::AllocateBatch(vk::DescriptorSetLayout set_layout,
                                         std::array<vk::DescriptorSet, DescriptorSetBatch>& sets) {
    std::array<vk::DescriptorSetLayout, DescriptorSetBatch> layouts;
    layouts.fill(set_layout);
    const vk::DescriptorSetAllocateInfo allocate_info{curr_pool, layouts};
    return device.allocateDescriptorSets(&allocate_info, sets.data());
}

// Serves a cached set when the layout has one; otherwise it allocates a batch, returns the last
// set and caches the rest. Sets are never given back singly: they become reusable when their whole
// pool is reset.
vk::DescriptorSet DescriptorHeap::Commit(vk::DescriptorSetLayout set_layout) {
    const u64 key = reinterpret_cast<u64>(static_cast<VkDescriptorSetLayout>(set_layout));
    SetList& cached = descriptor_sets[key];
    if (cached.count > 0) {
        return cached.sets[--cached.count];
    }
    std::array<vk::DescriptorSet, DescriptorSetBatch> batch;
    const vk::Result result = AllocateBatch(set_layout, batch);
    if (result == vk::Result::eSuccess) {
        std::copy_n(batch.begin(), DescriptorSetBatch - 1, cached.sets.begin());
        cached.count = DescriptorSetBatch - 1;
        return batch.back();
    }
    ASSERT_MSG(result == vk::Result::eErrorOutOfPoolMemory ||
                   result == vk::Result::eErrorFragmentedPool,
               "Unexpected error during descriptor set allocation {}", vk::to_string(result));
    pending_pools.emplace_back(curr_pool, work_semaphore->CurrentTick());
    // The front is the pool retired longest ago, or the one just retired if no other was waiting.
    // The binding copies the entry, so pool stays valid after pop_front.
    if (const auto [pool, tick] = pending_pools.front(); work_semaphore->IsFree(tick)) {
        pending_pools.pop_front();
        curr_pool = pool;
        // Vulkan-Hpp drops this result; the raw entry keeps it.
        const auto reset = static_cast<vk::Result>(
            VULKAN_HPP_DEFAULT_DISPATCHER.vkResetDescriptorPool(device, curr_pool, 0));
        ASSERT_MSG(reset == vk::Result::eSuccess, "Unexpected error resetting descriptor pool: {}",
                   vk::to_string(reset));
    } else {
        CreateDescriptorPool();
    }
    // The current pool is now empty, so a second failure is fatal.
    const vk::Result retry = AllocateBatch(set_layout, batch);
    ASSERT_MSG(retry == vk::Result::eSuccess, "Unexpected error during descriptor set allocation: {}",
               vk::to_string(retry));
    // The cached sets of every layout came from retired pools.
    descriptor_sets.clear();
    // Looked up again because clear() destroyed the list that cached refers to.
    SetList& fresh = descriptor_sets[key];
    std::copy_n(batch.begin(), DescriptorSetBatch - 1, fresh.sets.begin());
    fresh.count = DescriptorSetBatch - 1;
    return batch.back();
}

} // namespace Vulkan
