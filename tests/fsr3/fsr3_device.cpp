/*
 * Borrows the Vulkan device owned by LavapipeDevice and passes its handles on in two shapes,
 * RawDevice for the tests and FfxVkPortableDeviceInfo for the portable layer. Submit runs on the
 * same queue that MakeDeviceInfo hands out, and returns only when that queue is idle, so results
 * can be read straight after it.
 */
#include <vulkan/vulkan.h>

#include "fsr3_device.h"
#include "lavapipe_device.h"

namespace Fsr3Test {

const RawDevice& Device() {
    // Filled on the first call and kept for the process; the handles are borrowed, so nothing here
    // destroys them.
    static const RawDevice device = [] {
        Vulkan::Instance& instance = VulkanTest::LavapipeDevice::Get().Instance();
        return RawDevice{
            .instance = instance.GetInstance(),
            .physical = instance.GetPhysicalDevice(),
            .device = instance.GetDevice(),
            .queue = instance.GetGraphicsQueue(),
            .family = instance.GetGraphicsQueueFamilyIndex(),
        };
    }();
    return device;
}

FfxVkPortableDeviceInfo MakeDeviceInfo() {
    const RawDevice& raw = Device();
    FfxVkPortableDeviceInfo info{};
    info.structSize = sizeof(info);
    info.instance = raw.instance;
    info.physicalDevice = raw.physical;
    info.device = raw.device;
    info.getDeviceProcAddr = vkGetDeviceProcAddr;
    info.queue = raw.queue;
    info.queueFamilyIndex = raw.family;
    // These two are stated, not queried, so the device has to be created with both features
    // enabled.
    info.synchronization2Enabled = VK_TRUE;
    info.shaderStorageImageWriteWithoutFormatEnabled = VK_TRUE;
    return info;
}

std::string TakeValidationMessages() {
    return VulkanTest::LavapipeDevice::Get().TakeValidationMessages();
}

void Submit(const std::function<void(VkCommandBuffer)>& record) {
    const RawDevice& raw = Device();
    const VkCommandPoolCreateInfo pool_info{
        .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
        .flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT,
        .queueFamilyIndex = raw.family,
    };
    VkCommandPool pool = VK_NULL_HANDLE;
    vkCreateCommandPool(raw.device, &pool_info, nullptr, &pool);
    const VkCommandBufferAllocateInfo allocate{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
        .commandPool = pool,
        .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
        .commandBufferCount = 1,
    };
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(raw.device, &allocate, &cmd);
    const VkCommandBufferBeginInfo begin{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
        .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
    };
    vkBeginCommandBuffer(cmd, &begin);
    // Runs before Submit returns, so the callback may capture the caller's locals by reference.
    record(cmd);
    vkEndCommandBuffer(cmd);
    const VkSubmitInfo submit{
        .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
        .commandBufferCount = 1,
        .pCommandBuffers = &cmd,
    };
    vkQueueSubmit(raw.queue, 1, &submit, VK_NULL_HANDLE);
    // Destroying the pool frees its command buffer, which Vulkan forbids while the buffer is still
    // pending.
    vkQueueWaitIdle(raw.queue);
    vkDestroyCommandPool(raw.device, pool, nullptr);
}

} // namespace Fsr3Test
