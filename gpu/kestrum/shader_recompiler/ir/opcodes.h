/*
 * Expands one macro list several times with different OPCODE definitions, so an enumerator's value
 * is also its row in both tables. The signature table is built first, the argument counts are
 * computed from it at compile time, and the accessors index the tables by the cast opcode. NameOf
 * alone checks the range, so the formatter can print an out-of-range opcode; the other accessors
 * need a valid one.
 */
#pragma once

// The IR operations and their signatures, expanded from opcodes.inc: the
// enumeration, the signature rows (META_TABLE) and the argument counts
// (NUM_ARGS) come from that one list.

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

// List order fixes the values, and constant propagation relies on it: it steps by one between a
// pack and its unpack.
enum class Opcode {
#define OPCODE(name, ...) name,
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
};

namespace Detail {

// Argument slots that a row leaves out are zero-initialised and count as Void. A row with more
// than six argument types does not compile.
struct OpcodeMeta {
    std::string_view name;
    Type type;
    std::array<Type, 6> arg_types;
};

// The bare type names the list uses.
namespace SignatureTypes {
constexpr Type Void{Type::Void};
constexpr Type Opaque{Type::Opaque};
constexpr Type ScalarReg{Type::ScalarReg};
constexpr Type VectorReg{Type::VectorReg};
constexpr Type VirtualReg{Type::VirtualReg};
constexpr Type Attribute{Type::Attribute};
constexpr Type Patch{Type::Patch};
constexpr Type U1{Type::U1};
constexpr Type U8{Type::U8};
constexpr Type U16{Type::U16};
constexpr Type U32{Type::U32};
constexpr Type U64{Type::U64};
constexpr Type F16{Type::F16};
constexpr Type F32{Type::F32};
constexpr Type F64{Type::F64};
constexpr Type U32x2{Type::U32x2};
constexpr Type U32x3{Type::U32x3};
constexpr Type U32x4{Type::U32x4};
constexpr Type F16x2{Type::F16x2};
constexpr Type F16x3{Type::F16x3};
constexpr Type F16x4{Type::F16x4};
constexpr Type F32x2{Type::F32x2};
constexpr Type F32x3{Type::F32x3};
constexpr Type F32x4{Type::F32x4};
constexpr Type F64x2{Type::F64x2};
constexpr Type F64x3{Type::F64x3};
constexpr Type F64x4{Type::F64x4};
constexpr Type StringLiteral{Type::StringLiteral};

constexpr std::array META_TABLE{
#define OPCODE(name_token, result_type, ...)                                                       \
    OpcodeMeta{.name = #name_token, .type = result_type, .arg_types = {__VA_ARGS__}},
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
};
} // namespace SignatureTypes

using SignatureTypes::META_TABLE;

// Counts up to the first Void, so a signature of U32, U32 and four empty slots gives 2. A Void
// between real arguments would hide those after it.
constexpr size_t CalculateNumArgsOf(Opcode op) {
    const auto& arg_types = META_TABLE[static_cast<size_t>(op)].arg_types;
    size_t count = 0;
    while (count < arg_types.size() && arg_types[count] != Type::Void) {
        ++count;
    }
    return count;
}

constexpr u8 NUM_ARGS[]{
#define OPCODE(name, ...) static_cast<u8>(CalculateNumArgsOf(Opcode::name)),
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
};

} // namespace Detail

constexpr size_t NUM_OPCODES = Detail::META_TABLE.size();
// Adding or removing an opcode in the list means updating this number too.
static_assert(NUM_OPCODES == 415);
static_assert(std::size(Detail::NUM_ARGS) == NUM_OPCODES);

constexpr Type TypeOf(Opcode op) {
    return Detail::META_TABLE[static_cast<size_t>(op)].type;
}

constexpr size_t NumArgsOf(Opcode op) {
    return Detail::NUM_ARGS[static_cast<size_t>(op)];
}

// An index from NumArgsOf(op) up to 5 gives Void; a larger one is outside the array.
constexpr Type ArgTypeOf(Opcode op, size_t arg_index) {
    return Detail::META_TABLE[static_cast<size_t>(op)].arg_types[arg_index];
}

constexpr std::string_view NameOf(Opcode op) {
    const auto index = static_cast<size_t>(op);
    return index < NUM_OPCODES ? Detail::META_TABLE[index].name : std::string_view{"<invalid>"};
}

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::Opcode> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Opcode op, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(op), ctx);
    }
};
