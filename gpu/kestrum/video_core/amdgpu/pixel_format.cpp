/*
 * Answers questions about element formats from a fixed table and a set of switches, without any
 * state. The size queries share one checked table lookup. The remap functions replace a stored
 * format with the one a shader reads, and MapNumberConversion names the arithmetic that makes up
 * for the change of number format. All of them expect the stored formats, so a caller must not
 * feed the result of one remap into another: RemapSwizzle and MapNumberConversion would no longer
 * recognise the case they handle.
 */
#include "video_core/amdgpu/pixel_format.h"

namespace AmdGpu {

namespace {

// Components, bits per block and bits per element of data formats 0-41; a
// block is one texel, or one 4x4 block for the compressed formats.
struct FormatInfo {
    u32 components;
    u32 bits_per_block;
    // Equal to bits_per_block except for the compressed formats, where the block is shared by 16
    // texels: FormatBc1 has 64 / 16 = 4 and FormatBc7 has 128 / 16 = 8.
    u32 bits_per_element;
};
// Fills the two size columns at table positions that no enumerator uses (15 and 23 to 31). The
// component count there is 0.
constexpr u32 kNone = 0xFFFFFFFFu;
// The position is the DataFormat value, so the unused values need filler rows; removing one would
// shift every format behind it.
constexpr std::array<FormatInfo, 42> kFormatInfo = {{
    {0, 0, 0},         {1, 8, 8},         {1, 16, 16},       {2, 16, 16},       {1, 32, 32},
    {2, 32, 32},       {3, 32, 32},       {3, 32, 32},       {4, 32, 32},       {4, 32, 32},
    {4, 32, 32},       {2, 64, 64},       {4, 64, 64},       {3, 96, 96},       {4, 128, 128},
    {0, kNone, kNone}, {3, 16, 16},       {4, 16, 16},       {4, 16, 16},       {4, 16, 16},
    {2, 32, 32},       {2, 32, 32},       {2, 64, 64},       {0, kNone, kNone}, {0, kNone, kNone},
    {0, kNone, kNone}, {0, kNone, kNone}, {0, kNone, kNone}, {0, kNone, kNone}, {0, kNone, kNone},
    {0, kNone, kNone}, {0, kNone, kNone}, {3, 16, 16},       {3, 16, 16},       {4, 32, 32},
    {4, 64, 4},        {4, 128, 8},       {4, 128, 8},       {1, 64, 4},        {2, 128, 8},
    {3, 128, 8},       {4, 128, 8},
}};

// The table ends at 41, so the Fmask formats from 44 on and the others above them are caught by
// the assert instead of indexing past the end.
const FormatInfo& InfoOf(DataFormat format) {
    const auto index = static_cast<u32>(format);
    ASSERT_MSG(index < kFormatInfo.size(), "Invalid data format = {}", format);
    return kFormatInfo[index];
}

// MapNumberConversion and RemapNumberFormat both use this test for Unorm. They have to agree, as
// the first undoes the integer reading that the second chooses.
bool IsFormat32Family(DataFormat format) {
    return format == DataFormat::Format32 || format == DataFormat::Format32_32 ||
           format == DataFormat::Format32_32_32 || format == DataFormat::Format32_32_32_32;
}

} // namespace

// The macro turns each enumerator into a case that returns its own spelling. The views point at
// string literals and so stay valid after the call. A new enumerator needs a row here, or naming
// it runs into UNREACHABLE.
std::string_view NameOf(DataFormat fmt) {
    switch (fmt) {
#define NAME(x)                                                                                    \
    case DataFormat::x:                                                                            \
        return #x;
        NAME(FormatInvalid)
        NAME(Format8)
        NAME(Format16)
        NAME(Format8_8)
        NAME(Format32)
        NAME(Format16_16)
        NAME(Format10_11_11)
        NAME(Format11_11_10)
        NAME(Format10_10_10_2)
        NAME(Format2_10_10_10)
        NAME(Format8_8_8_8)
        NAME(Format32_32)
        NAME(Format16_16_16_16)
        NAME(Format32_32_32)
        NAME(Format32_32_32_32)
        NAME(Format5_6_5)
        NAME(Format1_5_5_5)
        NAME(Format5_5_5_1)
        NAME(Format4_4_4_4)
        NAME(Format8_24)
        NAME(Format24_8)
        NAME(FormatX24_8_32)
        NAME(FormatGB_GR)
        NAME(FormatBG_RG)
        NAME(Format5_9_9_9)
        NAME(FormatBc1)
        NAME(FormatBc2)
        NAME(FormatBc3)
        NAME(FormatBc4)
        NAME(FormatBc5)
        NAME(FormatBc6)
        NAME(FormatBc7)
        NAME(FormatFmask8_S2_F1)
        NAME(FormatFmask8_S4_F1)
        NAME(FormatFmask8_S8_F1)
        NAME(FormatFmask8_S2_F2)
        NAME(FormatFmask8_S4_F2)
        NAME(FormatFmask8_S4_F4)
        NAME(FormatFmask16_S16_F1)
        NAME(FormatFmask16_S8_F2)
        NAME(FormatFmask32_S16_F2)
        NAME(FormatFmask32_S8_F4)
        NAME(FormatFmask32_S8_F8)
        NAME(FormatFmask64_S16_F4)
        NAME(FormatFmask64_S16_F8)
        NAME(Format4_4)
        NAME(Format6_5_5)
        NAME(Format1)
        NAME(Format1_Reversed)
        NAME(Format32_As_8)
        NAME(Format32_As_8_8)
        NAME(Format32_As_32_32_32_32)
#undef NAME
    }
    UNREACHABLE();
}

std::string_view NameOf(NumberFormat fmt) {
    switch (fmt) {
    case NumberFormat::Unorm:
        return "Unorm";
    case NumberFormat::Snorm:
        return "Snorm";
    case NumberFormat::Uscaled:
        return "Uscaled";
    case NumberFormat::Sscaled:
        return "Sscaled";
    case NumberFormat::Uint:
        return "Uint";
    case NumberFormat::Sint:
        return "Sint";
    case NumberFormat::SnormNz:
        return "SnormNz";
    case NumberFormat::Float:
        return "Float";
    case NumberFormat::Srgb:
        return "Srgb";
    case NumberFormat::Ubnorm:
        return "Ubnorm";
    case NumberFormat::UbnormNz:
        return "UbnormNz";
    case NumberFormat::Ubint:
        return "Ubint";
    case NumberFormat::Ubscaled:
        return "Unscaled";
    }
    UNREACHABLE();
}

u32 NumComponents(DataFormat format) {
    return InfoOf(format).components;
}

u32 NumBitsPerBlock(DataFormat format) {
    return InfoOf(format).bits_per_block;
}

// Can be less than a byte, so multiply by the texel count before dividing by 8: 16 texels of
// FormatBc1 take 16 * 4 / 8 = 8 bytes, while 4 / 8 alone would give 0.
u32 NumBitsPerElement(DataFormat format) {
    return InfoOf(format).bits_per_element;
}

// num_fmt is the number format before RemapNumberFormat. Uscaled gives UintToUscaled here, but its
// remapped form Uint would give None and the shader would keep the bare integer.
NumberConversion MapNumberConversion(NumberFormat num_fmt, DataFormat data_fmt) {
    switch (num_fmt) {
    case NumberFormat::Unorm:
        return IsFormat32Family(data_fmt) ? NumberConversion::Uint32ToUnorm
                                          : NumberConversion::None;
    case NumberFormat::Uscaled:
        return NumberConversion::UintToUscaled;
    case NumberFormat::Sscaled:
        return NumberConversion::SintToSscaled;
    // RemapNumberFormat reads these as Sint, and the scale back to a normalised value depends on
    // the component width, hence separate conversions for 8 and 16 bits. Other layouts are not
    // expected with this number format.
    case NumberFormat::SnormNz:
        switch (data_fmt) {
        case DataFormat::Format8:
        case DataFormat::Format8_8:
        case DataFormat::Format8_8_8_8:
            return NumberConversion::Sint8ToSnormNz;
        case DataFormat::Format16:
        case DataFormat::Format16_16:
        case DataFormat::Format16_16_16_16:
            return NumberConversion::Sint16ToSnormNz;
        default:
            UNREACHABLE_MSG("data_fmt = {}", data_fmt);
        }
    case NumberFormat::Srgb:
        return data_fmt == DataFormat::FormatBc6 ? NumberConversion::SrgbToNorm
                                                 : NumberConversion::None;
    case NumberFormat::Ubnorm:
        return NumberConversion::UnormToUbnorm;
    default:
        return NumberConversion::None;
    }
}

// Both replaced formats become the layout with the opposite field order. The components then
// arrive in other places, which RemapSwizzle corrects when it is given the original format.
DataFormat RemapDataFormat(DataFormat format) {
    switch (format) {
    case DataFormat::Format11_11_10:
        return DataFormat::Format10_11_11;
    case DataFormat::Format10_10_10_2:
        return DataFormat::Format2_10_10_10;
    default:
        return format;
    }
}

// The integer results for Uscaled, Sscaled, SnormNz and 32-bit Unorm are only half of the reading;
// MapNumberConversion supplies the matching step from integer to float.
NumberFormat RemapNumberFormat(NumberFormat num_format, DataFormat format) {
    switch (num_format) {
    case NumberFormat::Uscaled:
        return NumberFormat::Uint;
    case NumberFormat::Sscaled:
    case NumberFormat::SnormNz:
        return NumberFormat::Sint;
    case NumberFormat::Unorm:
        return IsFormat32Family(format) ? NumberFormat::Uint : num_format;
    case NumberFormat::Float:
        // MapNumberConversion has no conversion for Float, so an 8-bit element marked this way
        // reaches the shader as a plain integer.
        return format == DataFormat::Format8 ? NumberFormat::Uint : num_format;
    case NumberFormat::Srgb:
        // Block-compressed single- and dual-channel and HDR formats have no
        // sRGB form; they are read as plain normalised values.
        if (format == DataFormat::FormatBc4 || format == DataFormat::FormatBc5 ||
            format == DataFormat::FormatBc6) {
            return NumberFormat::Unorm;
        }
        return num_format;
    default:
        return num_format;
    }
}

CompMapping RemapSwizzle(DataFormat format, CompMapping swizzle) {
    switch (format) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32:
        // With a single stored component, a selector of Alpha has to read that component: {Red,
        // Zero, Zero, Alpha} becomes {Red, Zero, Zero, Red}. Zero and One stay as they are.
        for (size_t i = 0; i < 4; ++i) {
            if (swizzle[i] == CompSwizzle::Alpha) {
                swizzle[i] = CompSwizzle::Red;
            }
        }
        return swizzle;
    case DataFormat::Format11_11_10:
    case DataFormat::Format5_6_5:
    case DataFormat::Format1_5_5_5:
        // Exchanges the r and b slots, whatever selectors they hold: {Red, Green, Blue, One}
        // becomes {Blue, Green, Red, One}.
        return {swizzle.b, swizzle.g, swizzle.r, swizzle.a};
    case DataFormat::Format10_10_10_2:
        return {swizzle.a, swizzle.b, swizzle.g, swizzle.r};
    case DataFormat::Format4_4_4_4:
        // A rotation and not a reversal: {Red, Green, Blue, Alpha} becomes {Green, Blue, Alpha,
        // Red}.
        return {swizzle.g, swizzle.b, swizzle.a, swizzle.r};
    default:
        return swizzle;
    }
}

// Searches the four slots once for each target component. For {Green, Blue, Alpha, Red}, Red is
// found in slot a, Green in r, Blue in g and Alpha in b, which gives {Alpha, Red, Green, Blue}.
CompMapping CompMapping::Inverse() const {
    CompMapping result{CompSwizzle::Zero, CompSwizzle::Zero, CompSwizzle::Zero,
                       CompSwizzle::Zero};
    constexpr std::array<CompSwizzle, 4> kComponents = {CompSwizzle::Red, CompSwizzle::Green,
                                                        CompSwizzle::Blue, CompSwizzle::Alpha};
    for (size_t target = 0; target < 4; ++target) {
        for (size_t source = 0; source < 4; ++source) {
            if ((*this)[source] == kComponents[target]) {
                result[target] = kComponents[source];
                // Stopping at the first match settles duplicates: {Red, Red, Red, One} inverts to
                // {Red, Zero, Zero, Zero}.
                break;
            }
        }
    }
    return result;
}

} // namespace AmdGpu
