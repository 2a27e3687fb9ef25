/*
 * Numbers the per-patch values in one enum, converts between a generic component's index and its
 * enum value, and makes the enum printable through fmt by way of NameOf.
 */
#pragma once

// Per-patch tessellation values: the six tessellation levels, then generic
// per-patch components (component n at value n + 6).

#include <string>

#include <fmt/format.h>

#include "common/types.h"

namespace Shader::IR {

enum class Patch : u64 {
    TessellationLodLeft = 0,
    TessellationLodTop = 1,
    TessellationLodRight = 2,
    TessellationLodBottom = 3,
    TessellationLodInteriorU = 4,
    TessellationLodInteriorV = 5,
    Component0 = 6,
    Component119 = 125,
};

// Does no range check: `component` must be below 120, as 120 gives 126, which IsGeneric refuses.
constexpr Patch PatchComponent(u32 component) {
    return static_cast<Patch>(static_cast<u64>(Patch::Component0) + component);
}

constexpr bool IsGeneric(Patch patch) noexcept {
    return patch >= Patch::Component0 && patch <= Patch::Component119;
}

// Valid only where IsGeneric holds; for a tessellation level the subtraction wraps to a huge
// index.
constexpr u32 GenericPatchIndex(Patch patch) {
    return static_cast<u32>(static_cast<u64>(patch) - static_cast<u64>(Patch::Component0));
}

std::string NameOf(Patch patch);

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::Patch> : fmt::formatter<std::string_view> {
    // Parsing is inherited from the string_view formatter, so width and alignment apply to the
    // name.
    template <typename FormatContext>
    auto format(Shader::IR::Patch patch, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(patch), ctx);
    }
};
