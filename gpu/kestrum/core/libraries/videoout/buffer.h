#pragma once

// Display buffers: the guest's attribute record, the port's slots and the
// attribute groups they belong to.

#include <cstddef>
#include <string_view>

#include "common/types.h"

namespace Libraries::VideoOut {

inline constexpr u32 MaxDisplayBuffers = 16;
inline constexpr u32 MaxDisplayBufferGroups = 4;
inline constexpr u32 SCE_VIDEO_OUT_BUFFER_ATTRIBUTE_OPTION_NONE = 0;

enum class PixelFormat : u32 {
    Unknown = 0,
    A8R8G8B8Srgb = 0x80000000,
    A8B8G8R8Srgb = 0x80002200,
    A2R10G10B10Srgb = 0x88000000,
    A2R10G10B10 = 0x88060000,
    A2R10G10B10Bt2020Pq = 0x88740000,
    A16R16G16B16Float = 0xC1060000,
};

enum class TilingMode : u32 {
    Tile = 0,
    Linear = 1,
};

struct BufferAttribute {
    PixelFormat pixel_format;
    TilingMode tiling_mode;
    s32 aspect_ratio;
    u32 width;
    u32 height;
    u32 pitch_in_pixel;
    u32 option;
    u32 reserved0;
    u64 reserved1;
};
static_assert(sizeof(BufferAttribute) == 40);
static_assert(offsetof(BufferAttribute, pitch_in_pixel) == 20 &&
              offsetof(BufferAttribute, reserved0) == 28 &&
              offsetof(BufferAttribute, reserved1) == 32);

struct VideoOutBuffer {
    s32 group_index = -1; // -1: the slot is free
    u64 address_left = 0;
    u64 address_right = 0;
};

struct BufferAttributeGroup {
    bool is_occupied = false;
    BufferAttribute attrib{};
};

// The format's name; "Unknown" for 0 and for values outside the table.
std::string_view GetPixelFormatString(PixelFormat format);

} // namespace Libraries::VideoOut
