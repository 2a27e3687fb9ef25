#pragma once

// Which formats Vulkan lets an image be viewed or aliased with: every host
// format the texture cache creates belongs to a compatibility class, and a
// view's class must lie within its image's.

#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {

enum class CompatibilityClass : u32 {
    NONE = 0,
    _128BIT = 1 << 0,
    _16BIT = 1 << 1,
    _192BIT = 1 << 2,
    _24BIT = 1 << 3,
    _256BIT = 1 << 4,
    _32BIT = 1 << 5,
    _48BIT = 1 << 6,
    _64BIT = 1 << 7,
    _8BIT = 1 << 8,
    _96BIT = 1 << 9,
    BC1_RGB = 1 << 10,
    BC1_RGBA = 1 << 11,
    BC2 = 1 << 12,
    BC3 = 1 << 13,
    BC4 = 1 << 14,
    BC5 = 1 << 15,
    BC6H = 1 << 16,
    BC7 = 1 << 17,
    D16 = 1 << 18,
    D16S8 = 1 << 19,
    D24 = 1 << 20,
    D24S8 = 1 << 21,
    D32 = 1 << 22,
    D32S8 = 1 << 23,
    S8 = 1 << 24,
};

constexpr CompatibilityClass operator|(CompatibilityClass a, CompatibilityClass b) {
    return static_cast<CompatibilityClass>(static_cast<u32>(a) | static_cast<u32>(b));
}

struct FormatClass {
    vk::Format format;
    CompatibilityClass compatibility_class;
};

// The 153 formats with their classes.
std::span<const FormatClass> FormatTable();

// Whether an image created with base may be viewed with view. Two unequal
// formats of which one is outside the table are not.
bool IsVulkanFormatCompatible(vk::Format base, vk::Format view);

} // namespace VideoCore
