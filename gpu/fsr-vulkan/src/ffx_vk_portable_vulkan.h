#pragma once

// The Vulkan entries the layer calls, gathered in one table so that a test can
// stand in for the device (a Vulkan 1.1 device, a failing allocation) without
// a second code path. By default they are the loader's own exports.

#include <vulkan/vulkan_core.h>

namespace FfxVkPortable {

struct VulkanEntries {
    PFN_vkGetPhysicalDeviceProperties getPhysicalDeviceProperties;
    PFN_vkGetPhysicalDeviceProperties2 getPhysicalDeviceProperties2;
    PFN_vkGetPhysicalDeviceFeatures getPhysicalDeviceFeatures;
    PFN_vkGetPhysicalDeviceFeatures2 getPhysicalDeviceFeatures2;
    PFN_vkGetPhysicalDeviceQueueFamilyProperties getPhysicalDeviceQueueFamilyProperties;
    PFN_vkGetPhysicalDeviceFormatProperties getPhysicalDeviceFormatProperties;
    PFN_vkGetPhysicalDeviceMemoryProperties getPhysicalDeviceMemoryProperties;
    PFN_vkCreateImage createImage;
    PFN_vkDestroyImage destroyImage;
    PFN_vkGetImageMemoryRequirements getImageMemoryRequirements;
    PFN_vkAllocateMemory allocateMemory;
    PFN_vkFreeMemory freeMemory;
    PFN_vkBindImageMemory bindImageMemory;
};

// The loader's entries.
const VulkanEntries& LoaderEntries();

// The table the layer uses now.
const VulkanEntries& Vulkan();

// Makes the layer use `entries` for the life of the object (tests only; not
// for use while another thread is inside the layer).
class ScopedVulkanEntries {
public:
    explicit ScopedVulkanEntries(const VulkanEntries& entries);
    ~ScopedVulkanEntries();
    ScopedVulkanEntries(const ScopedVulkanEntries&) = delete;
    ScopedVulkanEntries& operator=(const ScopedVulkanEntries&) = delete;

private:
    const VulkanEntries* previous;
};

} // namespace FfxVkPortable
