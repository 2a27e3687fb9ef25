#pragma once

// Shader inputs and outputs. Values 0-63 are the exported or interpolated
// slots (render targets, depth, positions, parameters); 64 and up are
// built-ins. 10, 11 and 16-31 are unnamed.

#include <string>

#include <fmt/format.h>

#include "common/types.h"

namespace Shader::IR {

enum class Attribute : u64 {
#define ATTRIBUTE(name, value) name = value,
#include "shader_recompiler/ir/attribute.inc"
#undef ATTRIBUTE
    Max = 101, // count, not an attribute
};

// The enumerator's name, or "<reserved attribute N>" for an unnamed value.
std::string NameOf(Attribute attribute);

// Steps through consecutive slots; leaving 0-63 is fatal.
Attribute operator+(Attribute attribute, int num);

constexpr bool IsParam(Attribute attribute) noexcept {
    return attribute >= Attribute::Param0 && attribute <= Attribute::Param31;
}

constexpr bool IsPosition(Attribute attribute) noexcept {
    return attribute >= Attribute::Position0 && attribute <= Attribute::Position3;
}

constexpr bool IsMrt(Attribute attribute) noexcept {
    return attribute >= Attribute::RenderTarget0 && attribute <= Attribute::RenderTarget7;
}

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::Attribute> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Attribute attribute, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(attribute), ctx);
    }
};
