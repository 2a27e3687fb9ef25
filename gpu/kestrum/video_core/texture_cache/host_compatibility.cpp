/*
 * One included list is expanded twice, into a table for callers to walk and into a switch that the
 * compatibility check uses to look up class bits.
 */
#include "video_core/texture_cache/host_compatibility.h"

#include <optional>

namespace VideoCore {

namespace {

constexpr FormatClass kFormatTable[] = {
#define ZOV_FORMAT_CLASS(format, flags) {vk::Format::e##format, flags},
#include "video_core/texture_cache/host_compatibility.inc"
#undef ZOV_FORMAT_CLASS
};

// One switch over the list: no table to build, no allocation per query.
std::optional<u32> ClassOf(vk::Format format) {
    // A format listed twice would fail to compile here as a duplicate case.
    switch (format) {
#define ZOV_FORMAT_CLASS(format, flags)                                                            \
    case vk::Format::e##format:                                                                    \
        return static_cast<u32>(flags);
#include "video_core/texture_cache/host_compatibility.inc"
#undef ZOV_FORMAT_CLASS
    default:
        return std::nullopt;
    }
}

} // namespace

std::span<const FormatClass> FormatTable() {
    return kFormatTable;
}

bool IsVulkanFormatCompatible(vk::Format base, vk::Format view) {
    if (base == view) {
        return true;
    }
    const std::optional<u32> base_class = ClassOf(base);
    const std::optional<u32> view_class = ClassOf(view);
    if (!base_class || !view_class) {
        return false;
    }
    // Every class bit of the view must also be set in the base, so order matters: base 0x60
    // accepts view 0x20, but base 0x20 rejects view 0x60 because 0x40 remains.
    return (*view_class & ~*base_class) == 0;
}

} // namespace VideoCore
