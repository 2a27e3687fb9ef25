// The fast-clear colour of a colour target: the clear words decoded by the
// target's format and number type, then swizzled as the target stores them.

#include <array>
#include <bit>
#include <string>

#include "common/logging/log.h"
#include "common/number_utils.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace Vulkan::LiverpoolToVK {

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using namespace NumberUtils;

// Four 32-bit slots, each holding float or integer bits.
using Slots = std::array<u32, 4>;

// The count of 32 is handled apart because shifting a 32-bit one by 32 is undefined; 0 - 1 wraps
// to a mask of all ones instead. The first bit must be below 32 for the same reason. Bits(0xF800,
// 11, 5) gives 31.
constexpr u32 Bits(u32 word, u32 first, u32 count) {
    return (word >> first) & ((count == 32 ? 0 : (1u << count)) - 1);
}

// The field sign-extended from its width.
constexpr s32 SignedBits(u32 word, u32 first, u32 count) {
    // The field is moved up so that its top bit becomes the sign bit, and the signed shift back
    // down copies that bit. For a width of 8, 0x80 becomes 0x80000000 and then -128. A width of 0
    // would shift by 32, so count must be 1 to 32.
    return static_cast<s32>(Bits(word, first, count) << (32 - count)) >> (32 - count);
}

// Slots hold raw bits, so the float is reinterpreted, not converted: 1.0f becomes 0x3F800000,
// where a numeric cast would give 1.
u32 F(f32 value) {
    return std::bit_cast<u32>(value);
}

// Unsigned and signed normalised fields of the widths the formats use.
u32 Unorm(u32 word, u32 first, u32 count) {
    const u32 v = Bits(word, first, count);
    switch (count) {
    case 2:
        return F(U2ToUnorm(static_cast<u8>(v)));
    case 4:
        return F(U4ToUnorm(static_cast<u8>(v)));
    case 5:
        return F(U5ToUnorm(static_cast<u8>(v)));
    case 6:
        return F(U6ToUnorm(static_cast<u8>(v)));
    case 8:
        return F(U8ToUnorm(static_cast<u8>(v)));
    case 10:
        return F(U10ToUnorm(static_cast<u16>(v)));
    // Sixteen bits is the fallback, so a width without its own case would be scaled as if it were
    // 16 bits. A new format with another field width needs a case here first.
    default:
        return F(U16ToUnorm(static_cast<u16>(v)));
    }
}

u32 Snorm(u32 word, u32 first, u32 count) {
    // Sign extension has to come before the narrowing casts below. A 10-bit 0x200 means -512, but
    // the bare field cast to s16 would stay +512.
    const s32 v = SignedBits(word, first, count);
    switch (count) {
    case 2:
        return F(S2ToSnorm(static_cast<s8>(v)));
    case 8:
        return F(S8ToSnorm(static_cast<s8>(v)));
    case 10:
        return F(S10ToSnorm(static_cast<s16>(v)));
    default:
        return F(S16ToSnorm(static_cast<s16>(v)));
    }
}

u32 Half(u32 word, u32 first) {
    return F(Uf16ToF32(static_cast<u16>(Bits(word, first, 16))));
}

u32 Uf11(u32 word, u32 first) {
    return F(Uf11ToF32(static_cast<u16>(Bits(word, first, 11))));
}

u32 Uf10(u32 word, u32 first) {
    return F(Uf10ToF32(static_cast<u16>(Bits(word, first, 10))));
}

// Besides choosing the raw integer decoding, this decides whether the default alpha is integer 1
// or the bits of 1.0f.
bool IsInt(NumberFormat number) {
    return number == NumberFormat::Uint || number == NumberFormat::Sint;
}

// Srgb fields take the same linear scaling as Unorm ones; no transfer curve is applied to the
// clear colour here.
bool IsUnormOrSrgb(NumberFormat number) {
    return number == NumberFormat::Unorm || number == NumberFormat::Srgb;
}

// Fields of equal width at first, first + width, ...: as ints, unsigned or signed normalised.
enum class Kind { Int, Unorm, Snorm, Half };

// Fills the first count slots and leaves the rest at the caller's defaults. At most two words are
// read, so count must not exceed twice the fields per word, nor the four slots. Half always reads
// 16 bits, so it has to be paired with a width of 16.
void Fields(Slots& slots, u32 count, Kind kind, u32 word0, u32 word1, u32 width) {
    const u32 per_word = 32 / width;
    for (u32 i = 0; i < count; ++i) {
        // With four 16-bit fields, per_word is 2: fields 0 and 1 come from word0, and field 3
        // comes from word1 at bit 16. With 8-bit fields all four fit in word0 and word1 is not
        // read.
        const u32 word = i < per_word ? word0 : word1;
        const u32 first = (i % per_word) * width;
        switch (kind) {
        case Kind::Int:
            slots[i] = Bits(word, first, width);
            break;
        case Kind::Unorm:
            slots[i] = Unorm(word, first, width);
            break;
        case Kind::Snorm:
            slots[i] = Snorm(word, first, width);
            break;
        case Kind::Half:
            slots[i] = Half(word, first);
            break;
        }
    }
}

// Decodes the clear words into slots; false when the number type has no
// decoding for the format.
bool DecodeNumberType(Slots& slots, DataFormat format, NumberFormat number, u32 c0, u32 c1) {
    // Each branch that returns false does so before writing a slot, so after a failure the caller
    // still holds its defaults. The formats with a case here must match the list in
    // HasNumberTypeRows.
    switch (format) {
    case DataFormat::Format8:
        if (IsInt(number)) {
            slots[0] = c0;
        } else if (number == NumberFormat::Snorm) {
            Fields(slots, 1, Kind::Snorm, c0, c1, 8);
        } else if (IsUnormOrSrgb(number)) {
            Fields(slots, 1, Kind::Unorm, c0, c1, 8);
        } else {
            return false;
        }
        return true;
    case DataFormat::Format16:
        if (IsInt(number)) {
            slots[0] = c0;
        } else if (number == NumberFormat::Unorm) {
            Fields(slots, 1, Kind::Unorm, c0, c1, 16);
        } else if (number == NumberFormat::Snorm) {
            Fields(slots, 1, Kind::Snorm, c0, c1, 16);
        } else if (number == NumberFormat::Float) {
            Fields(slots, 1, Kind::Half, c0, c1, 16);
        } else {
            return false;
        }
        return true;
    case DataFormat::Format8_8:
    case DataFormat::Format8_8_8_8: {
        const u32 count = format == DataFormat::Format8_8 ? 2 : 4;
        if (IsInt(number)) {
            Fields(slots, count, Kind::Int, c0, c1, 8);
        } else if (number == NumberFormat::Snorm) {
            Fields(slots, count, Kind::Snorm, c0, c1, 8);
        } else if (IsUnormOrSrgb(number)) {
            Fields(slots, count, Kind::Unorm, c0, c1, 8);
        } else {
            return false;
        }
        return true;
    }
    case DataFormat::Format32:
    case DataFormat::Format32_32:
    case DataFormat::Format32_32_32_32:
        // Channels of 32 bits are already complete integer or float bits, so the accepted number
        // types are copied without conversion.
        if (!IsInt(number) && number != NumberFormat::Float) {
            return false;
        }
        if (format == DataFormat::Format32) {
            slots[0] = c0;
        } else if (format == DataFormat::Format32_32) {
            slots[0] = c0;
            slots[1] = c1;
        } else {
            // Two clear words have to serve four channels: the first three share c0 and the fourth
            // takes c1.
            slots = {c0, c0, c0, c1};
        }
        return true;
    case DataFormat::Format16_16:
    case DataFormat::Format16_16_16_16: {
        const u32 count = format == DataFormat::Format16_16 ? 2 : 4;
        if (IsInt(number)) {
            Fields(slots, count, Kind::Int, c0, c1, 16);
        } else if (number == NumberFormat::Unorm) {
            Fields(slots, count, Kind::Unorm, c0, c1, 16);
        } else if (number == NumberFormat::Snorm) {
            Fields(slots, count, Kind::Snorm, c0, c1, 16);
        } else if (number == NumberFormat::Float) {
            Fields(slots, count, Kind::Half, c0, c1, 16);
        } else {
            return false;
        }
        return true;
    }
    case DataFormat::Format10_10_10_2:
        if (IsInt(number)) {
            // The two-bit field sits in the lowest bits and lands in slot 0. For c0 = 0x00400007
            // the slots are 3, 1, 0 and 1.
            slots = {Bits(c0, 0, 2), Bits(c0, 2, 10), Bits(c0, 12, 10), Bits(c0, 22, 10)};
        } else if (number == NumberFormat::Unorm) {
            slots = {Unorm(c0, 0, 2), Unorm(c0, 2, 10), Unorm(c0, 12, 10), Unorm(c0, 22, 10)};
        } else if (number == NumberFormat::Snorm) {
            slots = {Snorm(c0, 0, 2), Snorm(c0, 2, 10), Snorm(c0, 12, 10), Snorm(c0, 22, 10)};
        } else {
            return false;
        }
        return true;
    case DataFormat::Format2_10_10_10:
        if (IsInt(number)) {
            // Here the two-bit field is at the top and lands in slot 3: c0 = 0xC0000001 gives 1,
            // 0, 0 and 3.
            slots = {Bits(c0, 0, 10), Bits(c0, 10, 10), Bits(c0, 20, 10), Bits(c0, 30, 2)};
        } else if (number == NumberFormat::Unorm) {
            slots = {Unorm(c0, 0, 10), Unorm(c0, 10, 10), Unorm(c0, 20, 10), Unorm(c0, 30, 2)};
        } else if (number == NumberFormat::Snorm) {
            slots = {Snorm(c0, 0, 10), Snorm(c0, 10, 10), Snorm(c0, 20, 10), Snorm(c0, 30, 2)};
        } else {
            return false;
        }
        return true;
    default:
        return false;
    }
}

// Formats that decode the same under every number type; false for the others.
bool DecodeAnyNumberType(Slots& slots, DataFormat format, u32 c0) {
    const u32 one = F(1.0f);
    switch (format) {
    case DataFormat::Format10_11_11:
        // Three channels fill the word, 11 + 11 + 10 bits, and slot 3 keeps the default alpha.
        slots[0] = Uf11(c0, 0);
        slots[1] = Uf11(c0, 11);
        slots[2] = Uf10(c0, 22);
        return true;
    case DataFormat::Format11_11_10:
        // The ten-bit field is the lowest here, so the fields start at bits 0, 10 and 21 instead
        // of 0, 11 and 22.
        slots[0] = Uf10(c0, 0);
        slots[1] = Uf11(c0, 10);
        slots[2] = Uf11(c0, 21);
        return true;
    case DataFormat::Format5_6_5:
        slots[0] = Unorm(c0, 0, 5);
        slots[1] = Unorm(c0, 5, 6);
        // Blue reads eight bits, as the hardware clear path does.
        slots[2] = F(U5ToUnorm(static_cast<u8>(Bits(c0, 11, 8))));
        return true;
    case DataFormat::Format1_5_5_5:
        slots = {Unorm(c0, 0, 5), Unorm(c0, 5, 5), Unorm(c0, 10, 5), c0 >= 0x8000 ? one : 0};
        return true;
    case DataFormat::Format5_5_5_1:
        // The single bit is turned into 1.0 or 0 directly because Unorm has no one-bit case.
        slots = {Bits(c0, 0, 1) ? one : 0, Unorm(c0, 1, 5), Unorm(c0, 6, 5), Unorm(c0, 11, 5)};
        return true;
    case DataFormat::Format4_4_4_4:
        slots = {Unorm(c0, 0, 4), Unorm(c0, 4, 4), Unorm(c0, 8, 4), Unorm(c0, 12, 4)};
        return true;
    default:
        return false;
    }
}

// Chooses the decoder in ColorBufferClearValue. A format given a case in DecodeNumberType but not
// listed here would go to DecodeAnyNumberType and be logged as unsupported.
bool HasNumberTypeRows(DataFormat format) {
    switch (format) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format8_8:
    case DataFormat::Format32:
    case DataFormat::Format16_16:
    case DataFormat::Format10_10_10_2:
    case DataFormat::Format2_10_10_10:
    case DataFormat::Format8_8_8_8:
    case DataFormat::Format32_32:
    case DataFormat::Format16_16_16_16:
    case DataFormat::Format32_32_32_32:
        return true;
    default:
        return false;
    }
}

// The five-bit register field may hold a value without an enumerator.
std::string FormatName(DataFormat format) {
    const u32 value = static_cast<u32>(format);
    if (value == 15 || (value >= 23 && value <= 31)) {
        return std::to_string(value);
    }
    return std::string{AmdGpu::NameOf(format)};
}

} // namespace

// Sets default slots, lets one of the two decoders overwrite them, then routes the slots through
// the swizzle. A decoding failure is only logged; the defaults still pass through the swizzle, so
// a value is returned either way.
vk::ClearColorValue ColorBufferClearValue(const AmdGpu::ColorBuffer& color_buffer) {
    const AmdGpu::CompMapping comp_swizzle = color_buffer.Swizzle();
    const auto format = static_cast<DataFormat>(color_buffer.info.format);
    const NumberFormat number = color_buffer.GetFixedNumberFormat();
    const u32 c0 = color_buffer.clear_word0;
    const u32 c1 = color_buffer.clear_word1;

    // Channels the format lacks keep these values. An 8-bit Unorm clear, for instance, writes slot
    // 0 only and leaves 0, 0 and 1.0 in the others.
    Slots slots{0, 0, 0, IsInt(number) ? 1u : F(1.0f)};
    if (HasNumberTypeRows(format)) {
        if (!DecodeNumberType(slots, format, number, c0, c1)) {
            // NameOf can take the format directly here, since HasNumberTypeRows has already
            // limited it to named enumerators.
            LOG_ERROR("Render.Vulkan", "Unsupported number type {} for format {}",
                      AmdGpu::NameOf(number), AmdGpu::NameOf(format));
        }
    } else if (!DecodeAnyNumberType(slots, format, c0)) {
        LOG_ERROR("Render.Vulkan", "Unsupported color buffer format: {}", FormatName(format));
    }

    vk::ClearColorValue value{};
    for (size_t i = 0; i < 4; ++i) {
        const AmdGpu::CompSwizzle swizzle = comp_swizzle[i];
        u32 bits = 0;
        switch (swizzle) {
        case AmdGpu::CompSwizzle::One:
            bits = F(1.0f);
            break;
        case AmdGpu::CompSwizzle::Red:
        case AmdGpu::CompSwizzle::Green:
        case AmdGpu::CompSwizzle::Blue:
        case AmdGpu::CompSwizzle::Alpha:
            // The subtraction relies on Red, Green, Blue and Alpha being consecutive enumerators.
            // If the first component selects Blue, output 0 receives slot 2.
            bits = slots[static_cast<u32>(swizzle) - static_cast<u32>(AmdGpu::CompSwizzle::Red)];
            break;
        default:
            break;
        }
        // The members of the clear value share storage, so writing through uint32 carries float
        // and integer bits across unchanged.
        value.uint32[i] = bits;
    }
    return value;
}

} // namespace Vulkan::LiverpoolToVK
