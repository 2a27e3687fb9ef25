/*
 * Holds the parts of Value that need the instruction's definition or a switch over the type tag. A
 * reference gets its type from the instruction it points to, while an immediate answers from its
 * own tag. Hash and SamePayload read the union at the width the tag implies, and must agree on
 * that width for equal values to hash alike.
 */
#include "shader_recompiler/ir/value.h"

#include <string_view>

#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::IR {

bool Value::IsPhi() const noexcept {
    // The tag is tested first because inst is a pointer only under Opaque.
    return type == Type::Opaque && inst->GetOpcode() == Opcode::Phi;
}

IR::Type Value::Type() const noexcept {
    return type == Type::Opaque ? inst->Type() : type;
}

u64 Value::Hash() const {
    const u64 t = static_cast<u32>(type);
    // The tag seeds the hash, so U32 0 and F32 0.0 start apart although their bits match.
    const u64 seed = t ^ ((t << 12) + (t >> 4) + 0x9e3779b9);
    u64 v;
    switch (type) {
    case Type::Void:
        return seed;
    case Type::Opaque:
        return reinterpret_cast<u64>(inst);
    case Type::ScalarReg:
    case Type::VectorReg:
    case Type::U32:
    case Type::F32:
        v = imm_u32;
        break;
    case Type::Attribute:
    case Type::U64:
    case Type::F64:
        v = imm_u64;
        break;
    case Type::U16:
    case Type::F16:
        v = imm_u16;
        break;
    case Type::U1:
    case Type::U8:
        v = imm_u8;
        break;
    default:
        UNREACHABLE_MSG("Invalid type {}", type);
    }
    return v ^ ((v << 12) + (v >> 4) + seed + 0x9e3779b9);
}

bool Value::SamePayload(const Value& other) const {
    switch (type) {
    case Type::Void:
        return true;
    case Type::Opaque:
    case Type::Attribute:
    case Type::U64:
    case Type::F64:
        return imm_u64 == other.imm_u64;
    case Type::ScalarReg:
    case Type::VectorReg:
    case Type::U32:
    case Type::F32:
        // Floats compare by bits: 0.0 differs from -0.0, and a NaN equals a NaN with the same
        // bits.
        return imm_u32 == other.imm_u32;
    case Type::U1:
    case Type::U8:
        return imm_u8 == other.imm_u8;
    case Type::U16:
    case Type::F16:
        return imm_u16 == other.imm_u16;
    case Type::StringLiteral:
        // Texts compare by content, so neither pointer may be null.
        return std::string_view{string_literal} == std::string_view{other.string_literal};
    default:
        UNREACHABLE_MSG("Invalid type {}", type);
    }
}

void ThrowIncompatibleTypes(Type expected, Type actual) {
    ASSERT_MSG(false, "Incompatible types {} and {}", expected, actual);
    UNREACHABLE();
}

} // namespace Shader::IR
