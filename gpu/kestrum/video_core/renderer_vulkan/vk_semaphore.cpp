/*
 * Tracks GPU progress through a timeline semaphore and a cached copy of its counter. A wait tries
 * the cached tick first, then reads the counter from the device, and blocks only if both fall
 * short. Refresh alone stores the cached tick, and it only raises it, so threads may race through
 * it. A lost device is reported to Breadcrumbs before the assertion fires.
 */
#include "video_core/renderer_vulkan/vk_semaphore.h"

#include <algorithm>
#include <limits>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

Semaphore::Semaphore(const Instance& instance_) : instance{instance_} {
    // The counter starts at 0 and the first submission signals 1, so tick 1 is not free until the
    // GPU has reached it.
    const vk::StructureChain create_info{
        vk::SemaphoreCreateInfo{},
        vk::SemaphoreTypeCreateInfo{vk::SemaphoreType::eTimeline, 0},
    };
    auto [result, handle] =
        instance.GetDevice().createSemaphoreUnique(create_info.get<vk::SemaphoreCreateInfo>());
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create master semaphore: {}",
               vk::to_string(result));
    semaphore = std::move(handle);
}

void Semaphore::Refresh() {
    u64 known = gpu_tick.load(std::memory_order_acquire);
    while (true) {
        const auto [result, counter] = instance.GetDevice().getSemaphoreCounterValue(*semaphore);
        if (result != vk::Result::eSuccess) {
            if (result == vk::Result::eErrorDeviceLost) {
                Breadcrumbs::ReportDeviceLost("reading the GPU progress");
            }
            ASSERT_MSG(false, "Failed to get master semaphore value: {}", vk::to_string(result));
        }
        if (counter < known) {
            return; // another thread stored a newer value
        }
        // On failure `known` is reloaded and the counter read again. If 5 was known, 7 was read
        // and another thread stored 8, the next round compares with 8.
        if (gpu_tick.compare_exchange_weak(known, counter, std::memory_order_release,
                                           std::memory_order_acquire)) {
            return;
        }
    }
}

void Semaphore::Wait(u64 tick) {
    while (!WaitFor(tick, std::chrono::nanoseconds::max())) {
    }
}

bool Semaphore::WaitFor(u64 tick, std::chrono::nanoseconds timeout) {
    if (IsFree(tick)) {
        return true;
    }
    Refresh();
    if (IsFree(tick)) {
        return true;
    }
    const vk::Semaphore handle = *semaphore;
    const vk::SemaphoreWaitInfo wait_info{{}, handle, tick};
    // The maximum means no time limit. Negative timeouts become 0, a mere poll; cast unclamped,
    // they would turn into huge waits.
    const u64 timeout_ns = timeout == std::chrono::nanoseconds::max()
                               ? std::numeric_limits<u64>::max()
                               : static_cast<u64>(std::max<s64>(timeout.count(), 0));
    const vk::Result result = instance.GetDevice().waitSemaphores(wait_info, timeout_ns);
    if (result == vk::Result::eSuccess) {
        // The GPU may be past the tick asked for.
        Refresh();
        return true;
    }
    if (result == vk::Result::eErrorDeviceLost) {
        Breadcrumbs::ReportDeviceLost("waiting for a submission");
        ASSERT_MSG(false, "Device lost while waiting for a submission");
    }
    // Only a timeout is worth another wait; any other error would repeat forever.
    ASSERT_MSG(result == vk::Result::eTimeout, "Failed to wait for a submission: {}",
               vk::to_string(result));
    return false;
}

} // namespace Vulkan
