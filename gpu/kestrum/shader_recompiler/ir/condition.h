/*
 * Defines the conditions a block can branch on and the mask of float classes a value can be tested
 * for. NameOf gives a condition its text, and the formatter at the end lets fmt print it directly.
 */
#pragma once

// The branch condition that ends a block.

#include <string_view>

#include <fmt/format.h>

#include "common/types.h"

namespace Shader::IR {

// A condition and its opposite differ in the lowest bit alone: Scc0 is 2 and Scc1 is 3, Execz is 6
// and Execnz is 7.
enum class Condition : u32 {
    False = 0,
    True = 1,
    Scc0 = 2,
    Scc1 = 3,
    Vccz = 4,
    Vccnz = 5,
    Execz = 6,
    Execnz = 7,
};

constexpr std::string_view NameOf(Condition condition) {
    switch (condition) {
    case Condition::False:
        return "False";
    case Condition::True:
        return "True";
    case Condition::Scc0:
        return "Scc0";
    case Condition::Scc1:
        return "Scc1";
    case Condition::Vccz:
        return "Vccz";
    case Condition::Vccnz:
        return "Vccnz";
    case Condition::Execz:
        return "Execz";
    case Condition::Execnz:
        return "Execnz";
    }
    // Reached by a number cast to the enum that matches no enumerator.
    return "<invalid condition>";
}

// Bit mask of float classes tested by FPCmpClass32.
enum class FloatClassFunc : u32 {
    SignalingNan = 1 << 0,
    QuietNan = 1 << 1,
    NegativeInfinity = 1 << 2,
    NegativeNormal = 1 << 3,
    NegativeDenorm = 1 << 4,
    NegativeZero = 1 << 5,
    PositiveZero = 1 << 6,
    PositiveDenorm = 1 << 7,
    PositiveNormal = 1 << 8,
    PositiveInfinity = 1 << 9,

    NaN = SignalingNan | QuietNan,
    Infinity = PositiveInfinity | NegativeInfinity,
    Negative = NegativeInfinity | NegativeNormal | NegativeDenorm | NegativeZero,
    Finite = NegativeNormal | NegativeDenorm | NegativeZero | PositiveNormal | PositiveDenorm |
             PositiveZero,
};
// Negative covers bits 2 to 5: 4 + 8 + 16 + 32 = 60. Finite covers bits 3 to 8: 8 + 16 + 32 + 64 +
// 128 + 256 = 504. NaN belongs to neither.
static_assert(static_cast<u32>(FloatClassFunc::Negative) == 60);
static_assert(static_cast<u32>(FloatClassFunc::Finite) == 504);

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::Condition> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Condition condition, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(condition), ctx);
    }
};
