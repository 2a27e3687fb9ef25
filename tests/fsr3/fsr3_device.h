#pragma once

// The lavapipe device the renderer makes (validation and synchronization
// validation on), as the raw handles the portable layer takes, and one-shot
// command submission on its queue.

#include <functional>
#include <string>

#include <vulkan/vulkan_core.h>

#include "ffx_vk_portable.h"

namespace Fsr3Test {

struct RawDevice {
    VkInstance instance;
    VkPhysicalDevice physical;
    VkDevice device;
    VkQueue queue;
    std::uint32_t family;
};

const RawDevice& Device();

// The device record the upscaler fills for this device.
FfxVkPortableDeviceInfo MakeDeviceInfo();

// Validation messages since the last call, one per line.
std::string TakeValidationMessages();

// Records into a fresh command buffer, submits it and waits for the queue.
void Submit(const std::function<void(VkCommandBuffer)>& record);

} // namespace Fsr3Test
