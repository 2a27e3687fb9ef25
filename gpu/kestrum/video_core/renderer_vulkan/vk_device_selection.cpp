/*
 * Turns property records into decisions: which device to use, how much memory to plan for, which
 * queue families to take and how to print versions. The functions share no state and depend only
 * on their arguments, so they can be run on made-up records. Device choice sorts the records with
 * the ranking predicate and returns the winner's original list position; the other functions stand
 * alone.
 */
#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "video_core/renderer_vulkan/vk_device_selection.h"

namespace Vulkan {

namespace {

// Takes the largest single heap, not the sum, and gives 0 when no heap is device-local.
u64 LargestDeviceLocalHeap(const VkPhysicalDeviceMemoryProperties& memory) {
    u64 largest = 0;
    for (u32 i = 0; i < memory.memoryHeapCount; ++i) {
        if (memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
            largest = std::max<u64>(largest, memory.memoryHeaps[i].size);
        }
    }
    return largest;
}

} // namespace

// Each criterion decides only when the two devices differ in it; otherwise the next one is asked.
// Equal devices give false both ways, which std::sort requires of its predicate.
bool RanksBefore(const PhysicalDeviceRecord& a, const PhysicalDeviceRecord& b) {
    const bool a_13 = a.properties.apiVersion >= VK_API_VERSION_1_3;
    const bool b_13 = b.properties.apiVersion >= VK_API_VERSION_1_3;
    if (a_13 != b_13) {
        return a_13;
    }
    const bool a_discrete = a.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    const bool b_discrete = b.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    if (a_discrete != b_discrete) {
        return a_discrete;
    }
    const bool a_cpu = a.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    const bool b_cpu = b.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    if (a_cpu != b_cpu) {
        // The sense is reversed here: a comes first exactly when b is the CPU device.
        return b_cpu;
    }
    return LargestDeviceLocalHeap(a.memory) > LargestDeviceLocalHeap(b.memory);
}

std::size_t ChooseBestDevice(std::vector<PhysicalDeviceRecord> records) {
    // Sorting moves the records, so the stored index is what leads back to the instance's list.
    // The sort is not stable, so the order of equally ranked devices is unspecified.
    std::sort(records.begin(), records.end(), RanksBefore);
    return records.front().index;
}

MemoryBudget ComputeMemoryBudget(const VkPhysicalDeviceMemoryProperties& memory,
                                 const VkPhysicalDeviceMemoryBudgetPropertiesEXT* budget,
                                 bool integrated) {
    MemoryBudget result;
    u64 device_local_total = 0;
    u64 usage_total = 0;
    for (u32 i = 0; i < memory.memoryHeapCount; ++i) {
        const bool device_local = memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
        // Without shared memory only device-local heaps count; an integrated device counts every
        // heap.
        if (!integrated && !device_local) {
            continue;
        }
        result.valid_heaps.push_back(i);
        if (device_local) {
            device_local_total += memory.memoryHeaps[i].size;
        }
        if (budget != nullptr) {
            usage_total += budget->heapUsage[i];
            result.total_memory_budget += budget->heapBudget[i];
        } else {
            result.total_memory_budget += memory.memoryHeaps[i].size;
        }
    }
    constexpr u64 GiB = 1ull << 30;
    if (!integrated) {
        // Leave room for the rest of the system: 1/8, at most 1 GiB.
        result.total_memory_budget -= std::min(result.total_memory_budget / 8, GiB);
    } else {
        // Shared memory: keep 8 GiB for the rest of the system, but never go below the
        // device-local carve-out.
        const s64 left = static_cast<s64>(result.total_memory_budget) -
                         static_cast<s64>(usage_total) - static_cast<s64>(8 * GiB);
        // The arithmetic is signed so that a shortfall goes negative instead of wrapping. A 16 GiB
        // budget with 2 GiB used leaves 6 GiB; 6 GiB with 1 GiB used gives -3 GiB, and the
        // device-local total is taken.
        result.total_memory_budget =
            static_cast<u64>(std::max(left, static_cast<s64>(device_local_total)));
    }
    return result;
}

QueueFamilies ChooseQueueFamilies(std::span<const VkQueueFamilyProperties> families,
                                  bool want_readback) {
    QueueFamilies result;
    for (u32 i = 0; i < families.size(); ++i) {
        if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
            // No break here, so a later graphics family replaces an earlier one; with none, the
            // NoFamily marker remains.
            result.graphics = i;
        }
    }
    if (!want_readback) {
        return result;
    }
    for (u32 i = 0; i < families.size(); ++i) {
        const VkQueueFlags flags = families[i].queueFlags;
        if ((flags & VK_QUEUE_COMPUTE_BIT) && !(flags & VK_QUEUE_GRAPHICS_BIT) &&
            families[i].queueCount != 0) {
            result.readback = i;
            break;
        }
    }
    return result;
}

u64 AllocatorBlockSize(const char* megabytes) {
    if (megabytes == nullptr) {
        return 64ull << 20;
    }
    // Text without a leading number parses as 0 and is raised to 1 MiB; "256" gives 256 MiB.
    const u64 value = std::strtoul(megabytes, nullptr, 10);
    return std::max<u64>(value, 1) << 20;
}

std::string GetReadableVersion(u32 version) {
    // Vulkan packs the patch in the low 12 bits and the minor version in the 10 above, so 4206872
    // prints as 1.3.280.
    return fmt::format("{}.{}.{}", version >> 22, (version >> 12) & 0x3FF, version & 0xFFF);
}

std::string GetDriverVersionName(VkDriverId driver_id, u32 v) {
    // These two drivers pack their version numbers in their own bit layouts; the others are read
    // in Vulkan's.
    switch (driver_id) {
    case VK_DRIVER_ID_NVIDIA_PROPRIETARY:
        return fmt::format("{}.{}.{}.{}", v >> 22, (v >> 14) & 0xFF, (v >> 6) & 0xFF, v & 0x3F);
    case VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS:
        return fmt::format("{}.{}", v >> 14, v & 0x3FFF);
    default:
        return GetReadableVersion(v);
    }
}

} // namespace Vulkan
