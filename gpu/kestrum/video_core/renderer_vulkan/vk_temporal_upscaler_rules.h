#pragma once

// The upscaler's arithmetic and text rules, apart from any device: the sizes
// read from the environment, the preset file's fields, the render size of a
// preset and the jitter sequence.

#include <array>
#include <optional>

#include "common/types.h"

namespace Vulkan::UpscalerRules {

// Bits of the switched-off mask that have no name of their own.
inline constexpr u64 kInactive = u64{1} << 24;
inline constexpr u64 kNoJitter = u64{1} << 25;
inline constexpr u64 kNegateFsr3Jitter = u64{1} << 26;
inline constexpr u64 kNoReactive = u64{1} << 27;
inline constexpr u64 kShowReactive = u64{1} << 28;

inline constexpr std::array<double, 5> kPresetScales{1.0, 1.5, 1.7, 2.0, 3.0};

struct Size {
    u32 width;
    u32 height;
};

// "<width>x<height>" in decimal, both sides within 1..max_side; none for a
// missing, malformed, signed or out-of-range text.
std::optional<Size> ParseSize(const char* text, u32 max_side);

// The preset file's fields: preset, output size index, provider, each kept
// only when read and within its range; the provider only when all three were
// read.
struct PresetFile {
    std::optional<int> preset;
    std::optional<int> output;
    std::optional<int> provider;
};
PresetFile ParsePresetFile(const char* text);

// Render side for an output side at a preset scale: even, at least 2.
u32 RenderSide(u32 output_side, double scale);

// The number of jitter phases for these widths, 8 to 256.
u32 JitterPhases(u32 output_width, u32 render_width);

// The radical inverse of index in base, in single precision.
float RadicalInverse(u32 index, u32 base);

// The frame time a provider is given for this many nanoseconds since the last
// run: 16.6 ms unless more than 0 and at most 200 ms.
float FrameMs(s64 elapsed_ns);

} // namespace Vulkan::UpscalerRules
