/*
 * Puts command buffers on the lavapipe device's graphics queue and hands back the tick that the
 * submission signals on the scheduler's work semaphore. RecordAndSubmit fills a buffer of its own,
 * submits it through SubmitSignalling without a gate and blocks on the returned tick. To hold work
 * back, a test passes a Gate's handle and a value to SubmitSignalling and later calls Gate::Open
 * with at least that value.
 */
#include "gpu_submit.h"

#include <mutex>

#include <gtest/gtest.h>

#include "lavapipe_device.h"

namespace VulkanTest {

u64 SubmitSignalling(Vulkan::Scheduler& scheduler, std::span<const vk::CommandBuffer> cmdbufs,
                     vk::Semaphore gate, u64 gate_value) {
    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
    Vulkan::Semaphore& semaphore = *scheduler.GetWorkSemaphore();
    // Held from NextTick to the submit: signal values of a timeline semaphore must rise in queue
    // order, and a thread that took the next tick in between could submit it first.
    std::scoped_lock lock{Vulkan::Scheduler::submit_mutex};
    const u64 tick = semaphore.NextTick();
    const vk::Semaphore handle = semaphore.Handle();
    const vk::PipelineStageFlags wait_stage = vk::PipelineStageFlagBits::eAllCommands;
    vk::TimelineSemaphoreSubmitInfo timeline{{}, tick};
    vk::SubmitInfo submit{{}, {}, cmdbufs, handle, &timeline};
    // submit already points at timeline through its pNext, so the wait value set here still
    // reaches the driver.
    if (gate) {
        timeline.setWaitSemaphoreValues(gate_value);
        submit.setWaitSemaphores(gate).setWaitDstStageMask(wait_stage);
    }
    EXPECT_EQ(instance.GetGraphicsQueue().submit(submit), vk::Result::eSuccess);
    return tick;
}

Gate::Gate() {
    // The chain links the type info into pNext; without it the semaphore would be binary and could
    // not be signalled from the host.
    const vk::StructureChain create_info{
        vk::SemaphoreCreateInfo{},
        vk::SemaphoreTypeCreateInfo{vk::SemaphoreType::eTimeline, 0},
    };
    semaphore = LavapipeDevice::Get()
                    .Instance()
                    .GetDevice()
                    .createSemaphoreUnique(create_info.get<vk::SemaphoreCreateInfo>())
                    .value;
}

void Gate::Open(u64 value) {
    const vk::Device device = LavapipeDevice::Get().Instance().GetDevice();
    EXPECT_EQ(device.signalSemaphore({*semaphore, value}), vk::Result::eSuccess);
}

u64 RecordAndSubmit(Vulkan::Scheduler& scheduler,
                    const std::function<void(vk::CommandBuffer)>& record) {
    const vk::Device device = LavapipeDevice::Get().Instance().GetDevice();
    const vk::CommandPoolCreateInfo pool_info{
        {}, LavapipeDevice::Get().Instance().GetGraphicsQueueFamilyIndex()};
    vk::UniqueCommandPool pool = device.createCommandPoolUnique(pool_info).value;
    const vk::CommandBufferAllocateInfo allocate_info{*pool, vk::CommandBufferLevel::ePrimary, 1};
    // The pool owns this buffer, so no separate free is needed.
    const vk::CommandBuffer cmdbuf = device.allocateCommandBuffers(allocate_info).value[0];
    EXPECT_EQ(cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit}),
              vk::Result::eSuccess);
    record(cmdbuf);
    EXPECT_EQ(cmdbuf.end(), vk::Result::eSuccess);
    const u64 tick = SubmitSignalling(scheduler, std::span{&cmdbuf, 1});
    // The pool goes with this call: wait so that the buffer is no longer in use.
    scheduler.Wait(tick);
    return tick;
}

} // namespace VulkanTest
