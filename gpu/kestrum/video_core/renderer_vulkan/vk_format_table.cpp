#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_format_table.h"

namespace Vulkan {

namespace {

// Formats that stand in for another; a second entry is tried when the first lacks a feature.
struct Fallback {
    vk::Format format;
    vk::Format first;
    vk::Format second;
};

constexpr Fallback kFallbacks[] = {
    {vk::Format::eR8Srgb, vk::Format::eR8Unorm, vk::Format::eUndefined},
    {vk::Format::eR8G8Srgb, vk::Format::eR8G8Unorm, vk::Format::eUndefined},
    {vk::Format::eD16UnormS8Uint, vk::Format::eD24UnormS8Uint, vk::Format::eD32SfloatS8Uint},
};

} // namespace

void FormatTable::Fill(vk::PhysicalDevice physical_device, std::span<const vk::Format> formats) {
    for (const vk::Format format : formats) {
        if (properties.contains(format)) {
            continue;
        }
        vk::FormatProperties3 properties3{};
        vk::FormatProperties2 properties2{};
        properties2.pNext = &properties3;
        physical_device.getFormatProperties2(format, &properties2);
        // The stored copy must not carry a chain pointer, as the structures used for the query are
        // locals.
        properties3.pNext = nullptr;
        properties.emplace(format, properties3);
    }
}

void FormatTable::Insert(vk::Format format, const vk::FormatProperties3& format_properties) {
    properties.insert_or_assign(format, format_properties);
}

vk::FormatFeatureFlags2 FormatTable::GetFormatFeatureFlags(vk::Format format) const {
    const auto it = properties.find(format);
    ASSERT_MSG(it != properties.end(), "Properties of format {} have not been queried.",
               vk::to_string(format));
    return it->second.optimalTilingFeatures | it->second.bufferFeatures;
}

bool FormatTable::IsFormatSupported(vk::Format format, vk::FormatFeatureFlags2 flags) const {
    // An undefined format passes any check, so callers that need a real format must test for it
    // themselves.
    if (format == vk::Format::eUndefined) {
        return true;
    }
    return (GetFormatFeatureFlags(format) & flags) == flags;
}

vk::Format FormatTable::GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags) const {
    if (IsFormatSupported(format, flags)) {
        return format;
    }
    for (const Fallback& fallback : kFallbacks) {
        if (fallback.format != format) {
            continue;
        }
        if (IsFormatSupported(fallback.first, flags)) {
            return fallback.first;
        }
        // The eUndefined test has to come first, since IsFormatSupported would accept that value
        // and it would be returned as the format.
        if (fallback.second != vk::Format::eUndefined &&
            IsFormatSupported(fallback.second, flags)) {
            return fallback.second;
        }
    }
    return format;
}

} // namespace Vulkan
