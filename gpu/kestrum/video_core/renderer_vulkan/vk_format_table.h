#pragma once

// What the device offers for each format the renderer may use, filled once
// when the device is chosen, and the fallback rule for formats it lacks.
// Read without a lock afterwards.

#include <span>
#include <unordered_map>

#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class FormatTable {
public:
    // Queries the properties of each format not yet in the table.
    void Fill(vk::PhysicalDevice physical_device, std::span<const vk::Format> formats);
    void Insert(vk::Format format, const vk::FormatProperties3& properties);

    // Optimal-tiling and buffer features; a format never queried is a fatal assertion.
    vk::FormatFeatureFlags2 GetFormatFeatureFlags(vk::Format format) const;
    bool IsFormatSupported(vk::Format format, vk::FormatFeatureFlags2 flags) const;
    // The format itself, or its fallback when only the fallback has every requested feature.
    vk::Format GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags) const;

private:
    std::unordered_map<vk::Format, vk::FormatProperties3> properties;
};

} // namespace Vulkan
