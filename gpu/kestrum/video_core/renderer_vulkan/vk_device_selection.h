#pragma once

// The rules that pick and size the device, as functions of the property
// records the driver reports: device ranking, the memory budget, queue
// families and version texts. Nothing here calls Vulkan.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "common/types.h"

namespace Vulkan {

inline constexpr u32 NoFamily = 0xFFFFFFFF;

struct PhysicalDeviceRecord {
    std::size_t index; // position in the instance's device list
    VkPhysicalDeviceProperties properties;
    VkPhysicalDeviceMemoryProperties memory;
};

// Whether `a` comes before `b`: Vulkan 1.3 first, then discrete GPUs, then anything but
// a CPU device, then the larger single device-local heap.
bool RanksBefore(const PhysicalDeviceRecord& a, const PhysicalDeviceRecord& b);

// The device-list index of the best-ranked record; `records` must not be empty.
std::size_t ChooseBestDevice(std::vector<PhysicalDeviceRecord> records);

struct MemoryBudget {
    u64 total_memory_budget = 0;
    std::vector<u64> valid_heaps;
};

// `budget` is the driver's budget report, null when the budget extension is absent.
MemoryBudget ComputeMemoryBudget(const VkPhysicalDeviceMemoryProperties& memory,
                                 const VkPhysicalDeviceMemoryBudgetPropertiesEXT* budget,
                                 bool integrated);

struct QueueFamilies {
    u32 graphics = NoFamily; // the last family with graphics
    u32 readback = NoFamily; // the first compute-only family with queues
};

QueueFamilies ChooseQueueFamilies(std::span<const VkQueueFamilyProperties> families,
                                  bool want_readback);

// Blocks of the memory allocator from the ZOV_VMA_BLOCK_MB text (null: unset).
u64 AllocatorBlockSize(const char* megabytes);

std::string GetReadableVersion(u32 version);
std::string GetDriverVersionName(VkDriverId driver_id, u32 driver_version);

} // namespace Vulkan
