// Command pools and the descriptor heap on lavapipe, recycled by the ticks of
// real submissions. Pool exhaustion, which lavapipe does not report, is
// injected through the dispatcher.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_submit.h"
#include "lavapipe_device.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VulkanTest {
namespace {

std::vector<std::string> g_names;

VKAPI_ATTR VkResult VKAPI_CALL RecordName(VkDevice, const VkDebugUtilsObjectNameInfoEXT* info) {
    g_names.emplace_back(info->pObjectName);
    return VK_SUCCESS;
}

TEST(CommandPoolTest, GrowsByFourAndHandsOutByTick) {
    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance};
    g_names.clear();
    std::vector<vk::CommandBuffer> handed;
    {
        ScopedEntry entry{VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT,
                          &RecordName};
        Vulkan::CommandPool pool{instance, scheduler.GetWorkSemaphore()};
        // Nothing has been submitted: every buffer handed out stays busy.
        for (int i = 0; i < 4; ++i) {
            handed.push_back(pool.Commit());
        }
        EXPECT_EQ(g_names, (std::vector<std::string>{
                               "CommandPool", "CommandPool: Command Buffer 0",
                               "CommandPool: Command Buffer 1", "CommandPool: Command Buffer 2",
                               "CommandPool: Command Buffer 3"}));
        EXPECT_EQ(std::set(handed.begin(), handed.end()).size(), 4u);
        // A fifth with four in flight grows the pool to eight.
        handed.push_back(pool.Commit());
        EXPECT_EQ(g_names.size(), 9u);
        EXPECT_EQ(g_names.back(), "CommandPool: Command Buffer 7");
        EXPECT_EQ(std::set(handed.begin(), handed.end()).size(), 5u);

        // Once the GPU passes their tick, the buffers come back in slot order.
        for (int i = 0; i < 3; ++i) {
            handed.push_back(pool.Commit()); // slots 5 to 7
        }
        const vk::CommandBuffer cmdbuf = handed[0];
        ASSERT_EQ(cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit}),
                  vk::Result::eSuccess);
        ASSERT_EQ(cmdbuf.end(), vk::Result::eSuccess);
        scheduler.Wait(SubmitSignalling(scheduler, std::span{&cmdbuf, 1}));
        EXPECT_EQ(pool.Commit(), handed[0]);
        EXPECT_EQ(pool.Commit(), handed[1]);
        EXPECT_EQ(g_names.size(), 9u);
    }
    EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
}

// Allocation calls per pool; a pool refuses once it would pass its set limit.
struct PoolLog {
    std::map<VkDescriptorPool, u32> sets;
    std::vector<VkDescriptorPool> allocations; // the pool of every call
    int created = 0;
    int resets = 0;
};
PoolLog g_pools;
u32 g_pool_limit = 0;
PFN_vkAllocateDescriptorSets g_real_allocate;
PFN_vkCreateDescriptorPool g_real_create;
PFN_vkResetDescriptorPool g_real_reset;

VKAPI_ATTR VkResult VKAPI_CALL LimitedAllocate(VkDevice device,
                                               const VkDescriptorSetAllocateInfo* info,
                                               VkDescriptorSet* sets) {
    g_pools.allocations.push_back(info->descriptorPool);
    u32& used = g_pools.sets[info->descriptorPool];
    if (used + info->descriptorSetCount > g_pool_limit) {
        return VK_ERROR_OUT_OF_POOL_MEMORY;
    }
    used += info->descriptorSetCount;
    return g_real_allocate(device, info, sets);
}

VKAPI_ATTR VkResult VKAPI_CALL CountedCreate(VkDevice device,
                                             const VkDescriptorPoolCreateInfo* info,
                                             const VkAllocationCallbacks* callbacks,
                                             VkDescriptorPool* pool) {
    ++g_pools.created;
    return g_real_create(device, info, callbacks, pool);
}

VKAPI_ATTR VkResult VKAPI_CALL CountedReset(VkDevice device, VkDescriptorPool pool,
                                            VkDescriptorPoolResetFlags flags) {
    ++g_pools.resets;
    g_pools.sets[pool] = 0;
    return g_real_reset(device, pool, flags);
}

void CaptureRealEntries() {
    g_real_allocate = VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateDescriptorSets;
    g_real_create = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorPool;
    g_real_reset = VULKAN_HPP_DEFAULT_DISPATCHER.vkResetDescriptorPool;
}

TEST(DescriptorHeapTest, BatchesRetiresAndReusesPools) {
    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
    const vk::Device device = instance.GetDevice();
    Vulkan::Scheduler scheduler{instance};
    CaptureRealEntries();
    ScopedEntry allocate{VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateDescriptorSets, &LimitedAllocate};
    ScopedEntry create{VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorPool, &CountedCreate};
    ScopedEntry reset{VULKAN_HPP_DEFAULT_DISPATCHER.vkResetDescriptorPool, &CountedReset};
    g_pools = {};
    g_pool_limit = 64; // two batches per pool

    const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eStorageBuffer, 1,
                                                 vk::ShaderStageFlagBits::eCompute};
    const vk::UniqueDescriptorSetLayout layout_a =
        device.createDescriptorSetLayoutUnique({{}, binding}).value;
    const vk::UniqueDescriptorSetLayout layout_b =
        device.createDescriptorSetLayoutUnique({{}, binding}).value;
    const std::array pool_sizes{vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 64}};
    {
        Vulkan::DescriptorHeap heap{instance, scheduler.GetWorkSemaphore(), pool_sizes, 64};
        EXPECT_EQ(g_pools.created, 1);

        // One batch of 32 serves a layout 32 times with one call.
        std::set<VkDescriptorSet> sets;
        for (int i = 0; i < 32; ++i) {
            sets.insert(heap.Commit(*layout_a));
        }
        EXPECT_EQ(sets.size(), 32u);
        EXPECT_EQ(g_pools.allocations.size(), 1u);
        const VkDescriptorPool first_pool = g_pools.allocations[0];

        // Layout B takes the second batch; then A's cache is refilled by the
        // pool switch and B's spare sets are dropped with the retired pool.
        heap.Commit(*layout_b);
        EXPECT_EQ(g_pools.allocations.size(), 2u);
        heap.Commit(*layout_a); // exhausted: retired at tick 1, which the GPU has not passed
        EXPECT_EQ(g_pools.allocations.size(), 4u);
        EXPECT_EQ(g_pools.created, 2);
        EXPECT_EQ(g_pools.resets, 0);
        const VkDescriptorPool second_pool = g_pools.allocations[3];
        EXPECT_NE(second_pool, first_pool);
        for (int i = 0; i < 31; ++i) {
            heap.Commit(*layout_a);
        }
        EXPECT_EQ(g_pools.allocations.size(), 4u);
        heap.Commit(*layout_b); // its old sets belonged to the first pool
        EXPECT_EQ(g_pools.allocations.size(), 5u);
        EXPECT_EQ(g_pools.allocations[4], second_pool);

        // The GPU passes tick 1 and the cached tick knows it: the first pool is reset.
        scheduler.Wait(SubmitSignalling(scheduler, {}));
        for (int i = 0; i < 31; ++i) {
            heap.Commit(*layout_b);
        }
        heap.Commit(*layout_b);
        EXPECT_EQ(g_pools.created, 2);
        EXPECT_EQ(g_pools.resets, 1);
        EXPECT_EQ(g_pools.allocations.back(), first_pool);
        // The retired second pool waits for tick 2, which goes out before the heap goes.
        SubmitSignalling(scheduler, {});
    }
    EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
}

TEST(DescriptorHeapTest, UnfreedPoolIsNotResetWithoutRefresh) {
    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
    const vk::Device device = instance.GetDevice();
    Vulkan::Scheduler scheduler{instance};
    CaptureRealEntries();
    ScopedEntry allocate{VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateDescriptorSets, &LimitedAllocate};
    ScopedEntry create{VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorPool, &CountedCreate};
    ScopedEntry reset{VULKAN_HPP_DEFAULT_DISPATCHER.vkResetDescriptorPool, &CountedReset};
    g_pools = {};
    g_pool_limit = 32;
    const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eStorageBuffer, 1,
                                                 vk::ShaderStageFlagBits::eCompute};
    const vk::UniqueDescriptorSetLayout layout =
        device.createDescriptorSetLayoutUnique({{}, binding}).value;
    const std::array pool_sizes{vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 32}};
    {
        Vulkan::DescriptorHeap heap{instance, scheduler.GetWorkSemaphore(), pool_sizes, 32};
        for (int i = 0; i < 33; ++i) {
            heap.Commit(*layout); // the 33rd retires the first pool at tick 1
        }
        EXPECT_EQ(g_pools.created, 2);
        // The GPU finishes tick 1, but nothing refreshes the cached tick.
        const u64 tick = SubmitSignalling(scheduler, {});
        const vk::Semaphore master = scheduler.GetWorkSemaphore()->Handle();
        ASSERT_EQ(device.waitSemaphores({{}, master, tick}, ~0ULL), vk::Result::eSuccess);
        for (int i = 0; i < 32; ++i) {
            heap.Commit(*layout); // the 32nd retires the second pool
        }
        EXPECT_EQ(g_pools.created, 3);
        EXPECT_EQ(g_pools.resets, 0);
        SubmitSignalling(scheduler, {}); // the second pool's tick, awaited by the destructor
    }
    EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
}

} // namespace
} // namespace VulkanTest
