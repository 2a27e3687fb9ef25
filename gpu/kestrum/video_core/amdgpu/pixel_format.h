#pragma once

// Element formats of the GCN resource descriptors and colour targets: how
// the bits of one element are laid out (data format), how they read as
// numbers (number format), and the component swizzle. Hardware facts only.

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/types.h"

namespace AmdGpu {

enum class DataFormat : u32 {
    FormatInvalid = 0,
    Format8 = 1,
    Format16 = 2,
    Format8_8 = 3,
    Format32 = 4,
    Format16_16 = 5,
    Format10_11_11 = 6,
    Format11_11_10 = 7,
    Format10_10_10_2 = 8,
    Format2_10_10_10 = 9,
    Format8_8_8_8 = 10,
    Format32_32 = 11,
    Format16_16_16_16 = 12,
    Format32_32_32 = 13,
    Format32_32_32_32 = 14,
    Format5_6_5 = 16,
    Format1_5_5_5 = 17,
    Format5_5_5_1 = 18,
    Format4_4_4_4 = 19,
    Format8_24 = 20,
    Format24_8 = 21,
    FormatX24_8_32 = 22,
    FormatGB_GR = 32,
    FormatBG_RG = 33,
    Format5_9_9_9 = 34,
    FormatBc1 = 35,
    FormatBc2 = 36,
    FormatBc3 = 37,
    FormatBc4 = 38,
    FormatBc5 = 39,
    FormatBc6 = 40,
    FormatBc7 = 41,
    FormatFmask8_S2_F1 = 44,
    FormatFmask8_S4_F1 = 45,
    FormatFmask8_S8_F1 = 46,
    FormatFmask8_S2_F2 = 47,
    FormatFmask8_S4_F2 = 48,
    FormatFmask8_S4_F4 = 49,
    FormatFmask16_S16_F1 = 50,
    FormatFmask16_S8_F2 = 51,
    FormatFmask32_S16_F2 = 52,
    FormatFmask32_S8_F4 = 53,
    FormatFmask32_S8_F8 = 54,
    FormatFmask64_S16_F4 = 55,
    FormatFmask64_S16_F8 = 56,
    Format4_4 = 57,
    Format6_5_5 = 58,
    Format1 = 59,
    Format1_Reversed = 60,
    Format32_As_8 = 61,
    Format32_As_8_8 = 62,
    Format32_As_32_32_32_32 = 63,
};

enum class NumberFormat : u32 {
    Unorm = 0,
    Snorm = 1,
    Uscaled = 2,
    Sscaled = 3,
    Uint = 4,
    Sint = 5,
    SnormNz = 6,
    Float = 7,
    Srgb = 9,
    Ubnorm = 10,
    UbnormNz = 11,
    Ubint = 12,
    Ubscaled = 13,
};

// The conversion a shader applies around typed reads and writes when a host
// format stands in for the guest one.
enum class NumberConversion : u32 {
    None = 0,
    UintToUscaled = 1,
    SintToSscaled = 2,
    UnormToUbnorm = 3,
    Sint8ToSnormNz = 4,
    Sint16ToSnormNz = 5,
    Uint32ToUnorm = 6,
    SrgbToNorm = 7,
};

// How a shader reads a number format: as a float, signed or unsigned integer.
enum class NumberClass : u8 {
    Float = 0,
    Sint = 1,
    Uint = 2,
};

constexpr NumberClass GetNumberClass(NumberFormat format) {
    switch (format) {
    case NumberFormat::Uint:
        return NumberClass::Uint;
    case NumberFormat::Sint:
        return NumberClass::Sint;
    default:
        return NumberClass::Float;
    }
}

enum class CompSwizzle : u8 {
    Zero = 0,
    One = 1,
    Red = 4,
    Green = 5,
    Blue = 6,
    Alpha = 7,
};

struct CompMapping {
    CompSwizzle r;
    CompSwizzle g;
    CompSwizzle b;
    CompSwizzle a;

    bool operator==(const CompMapping&) const = default;

    CompSwizzle& operator[](size_t i) {
        return i == 0 ? r : i == 1 ? g : i == 2 ? b : a;
    }
    CompSwizzle operator[](size_t i) const {
        return i == 0 ? r : i == 1 ? g : i == 2 ? b : a;
    }

    // For each of Red, Green, Blue, Alpha the component whose selector names
    // it (first match in r, g, b, a order), Zero where none does.
    CompMapping Inverse() const;

    template <typename T>
    T ApplySingle(const std::array<T, 4>& data, CompSwizzle swizzle) const;
};
static_assert(sizeof(CompMapping) == 4);

std::string_view NameOf(DataFormat fmt);
std::string_view NameOf(NumberFormat fmt);

template <typename T>
T CompMapping::ApplySingle(const std::array<T, 4>& data, CompSwizzle swizzle) const {
    switch (swizzle) {
    case CompSwizzle::Zero:
        return T(0);
    case CompSwizzle::One:
        return T(1);
    case CompSwizzle::Red:
        return data[0];
    case CompSwizzle::Green:
        return data[1];
    case CompSwizzle::Blue:
        return data[2];
    case CompSwizzle::Alpha:
        return data[3];
    }
    UNREACHABLE();
}

u32 NumComponents(DataFormat format);
u32 NumBitsPerBlock(DataFormat format);
u32 NumBitsPerElement(DataFormat format);

NumberConversion MapNumberConversion(NumberFormat num_fmt, DataFormat data_fmt);

// The format a shader treats a stored format as: some pairs are read as
// another, equivalent one.
DataFormat RemapDataFormat(DataFormat format);
NumberFormat RemapNumberFormat(NumberFormat num_format, DataFormat format);
CompMapping RemapSwizzle(DataFormat format, CompMapping swizzle);

} // namespace AmdGpu

template <>
struct fmt::formatter<AmdGpu::DataFormat> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(AmdGpu::DataFormat fmt, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(fmt), ctx);
    }
};

template <>
struct fmt::formatter<AmdGpu::NumberFormat> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(AmdGpu::NumberFormat fmt, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(fmt), ctx);
    }
};
