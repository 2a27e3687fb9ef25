/*
 * Hands out the table of Vulkan functions the layer calls: the installed override if there is one,
 * otherwise the loader's exports. Each scope saves the pointer it replaces and puts it back on
 * destruction. Nested scopes must therefore end in reverse order.
 */
#include "ffx_vk_portable_vulkan.h"

namespace FfxVkPortable {

namespace {

const VulkanEntries* g_active = nullptr;

} // namespace

const VulkanEntries& LoaderEntries() {
    static const VulkanEntries entries{
        vkGetPhysicalDeviceProperties,
        vkGetPhysicalDeviceProperties2,
        vkGetPhysicalDeviceFeatures,
        vkGetPhysicalDeviceFeatures2,
        vkGetPhysicalDeviceQueueFamilyProperties,
        vkGetPhysicalDeviceFormatProperties,
        vkGetPhysicalDeviceMemoryProperties,
        vkCreateImage,
        vkDestroyImage,
        vkGetImageMemoryRequirements,
        vkAllocateMemory,
        vkFreeMemory,
        vkBindImageMemory,
    };
    return entries;
}

const VulkanEntries& Vulkan() {
    return g_active != nullptr ? *g_active : LoaderEntries();
}

ScopedVulkanEntries::ScopedVulkanEntries(const VulkanEntries& entries) : previous{g_active} {
    // Only the address is kept, so the table must outlive this scope.
    g_active = &entries;
}

ScopedVulkanEntries::~ScopedVulkanEntries() {
    g_active = previous;
}

} // namespace FfxVkPortable
