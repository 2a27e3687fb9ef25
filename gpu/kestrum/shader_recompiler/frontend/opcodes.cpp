/*
 * Maps a flat opcode to its mnemonic through a compile-time table filled from the list that also
 * defines the enum.
 */
#include <array>

#include "shader_recompiler/frontend/opcodes.h"

namespace Shader::Gcn {

namespace {

constexpr std::array<std::string_view, OpcodeCount> BuildNames() {
    // Opcode numbers that the list does not name keep an empty view.
    std::array<std::string_view, OpcodeCount> names{};
#define GCN_OP(encoding, opcode, name, ...) names[OP_MAP_##encoding + (opcode)] = #name;
#define GCN_NAME(encoding, opcode, name) names[OP_MAP_##encoding + (opcode)] = #name;
#include "shader_recompiler/frontend/opcodes.inc"
    return names;
}

constexpr auto kNames = BuildNames();

} // namespace

std::string_view NameOf(Opcode opcode) {
    const auto index = static_cast<u32>(opcode);
    return index < kNames.size() ? kNames[index] : std::string_view{};
}

} // namespace Shader::Gcn
