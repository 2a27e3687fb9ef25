/*
 * Keeps a type tag beside an eight-byte union, and each constructor sets both together. Readers
 * test the tag and then take the payload, while Type() follows a reference to its instruction.
 * Equality compares the tag before the payload, and std::hash forwards to Hash, so a Value can key
 * an unordered container. TypedValue adds no data, only a check against a type mask when it is
 * built.
 */
#pragma once

// The operand of every IR instruction: an immediate, a register or slot
// name, a text, or a reference to the instruction that computes it. Copied
// by value. TypedValue fixes the acceptable types at compile time.


#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/patch.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

class Inst;

// The constructors are explicit and the C++ type of the argument picks the tag: u32{1} makes a
// U32, 1.0f an F32. Constructors of narrower members zero the full eight bytes first, so the bits
// above a u8 or u16 payload are known.
class Value {
public:
    Value() noexcept : imm_u64{0} {}
    // Null can be stored, but Type() and IsPhi() dereference the pointer of a reference without a
    // test.
    explicit Value(IR::Inst* value) noexcept : type{Type::Opaque}, imm_u64{0} {
        inst = value;
    }
    explicit Value(IR::ScalarReg reg) noexcept : type{Type::ScalarReg}, imm_u64{0} {
        sreg = reg;
    }
    explicit Value(IR::VectorReg reg) noexcept : type{Type::VectorReg}, imm_u64{0} {
        vreg = reg;
    }
    explicit Value(IR::VirtualReg value) noexcept : type{Type::VirtualReg}, imm_u64{0} {
        reg = value;
    }
    explicit Value(IR::Attribute value) noexcept : type{Type::Attribute}, imm_u64{0} {
        attribute = value;
    }
    explicit Value(IR::Patch value) noexcept : type{Type::Patch}, imm_u64{0} {
        patch = value;
    }
    explicit Value(bool value) noexcept : type{Type::U1}, imm_u64{0} {
        imm_u1 = value;
    }
    explicit Value(u8 value) noexcept : type{Type::U8}, imm_u64{0} {
        imm_u8 = value;
    }
    explicit Value(u16 value) noexcept : type{Type::U16}, imm_u64{0} {
        imm_u16 = value;
    }
    explicit Value(u32 value) noexcept : type{Type::U32}, imm_u64{0} {
        imm_u32 = value;
    }
    explicit Value(f32 value) noexcept : type{Type::F32}, imm_u64{0} {
        imm_f32 = value;
    }
    explicit Value(u64 value) noexcept : type{Type::U64}, imm_u64{value} {}
    explicit Value(f64 value) noexcept : type{Type::F64}, imm_u64{0} {
        imm_f64 = value;
    }
    // Stores the pointer, not the characters: the text must outlive this value and its copies.
    explicit Value(const char* value) noexcept : type{Type::StringLiteral}, imm_u64{0} {
        string_literal = value;
    }

    [[nodiscard]] bool IsEmpty() const noexcept {
        return type == Type::Void;
    }
    // Anything but an instruction reference: registers, slots and texts too.
    [[nodiscard]] bool IsImmediate() const noexcept {
        // Void passes as well, so an empty value counts as immediate; rule it out with IsEmpty
        // where that matters.
        return type != Type::Opaque;
    }
    [[nodiscard]] bool IsPhi() const noexcept;
    // The type of the value; a reference has its instruction's result type.
    [[nodiscard]] IR::Type Type() const noexcept;

    // Unchecked: for an immediate it returns the payload's bits as a pointer. Use TryInst, which
    // gives null, when the tag is not known to be Opaque.
    [[nodiscard]] IR::Inst* Inst() const noexcept {
        return inst;
    }
    [[nodiscard]] IR::Inst* TryInst() const noexcept {
        return type == Type::Opaque ? inst : nullptr;
    }

    // Payload accessors: the stored bits, unchecked; test the type first.
    [[nodiscard]] IR::ScalarReg ScalarReg() const noexcept {
        return sreg;
    }
    [[nodiscard]] IR::VectorReg VectorReg() const noexcept {
        return vreg;
    }
    [[nodiscard]] IR::VirtualReg VirtualReg() const noexcept {
        return reg;
    }
    [[nodiscard]] IR::Attribute Attribute() const noexcept {
        return attribute;
    }
    [[nodiscard]] IR::Patch Patch() const noexcept {
        return patch;
    }
    [[nodiscard]] bool U1() const noexcept {
        return imm_u1;
    }
    [[nodiscard]] u8 U8() const noexcept {
        return imm_u8;
    }
    [[nodiscard]] u16 U16() const noexcept {
        return imm_u16;
    }
    [[nodiscard]] u32 U32() const noexcept {
        return imm_u32;
    }
    [[nodiscard]] f32 F32() const noexcept {
        return imm_f32;
    }
    [[nodiscard]] u64 U64() const noexcept {
        return imm_u64;
    }
    [[nodiscard]] f64 F64() const noexcept {
        return imm_f64;
    }
    [[nodiscard]] const char* StringLiteral() const noexcept {
        return string_literal;
    }

    // Must stay in step with operator==. VirtualReg, Patch and StringLiteral have no case and end
    // in UNREACHABLE_MSG, so such values must not be hashed.
    [[nodiscard]] u64 Hash() const;
    // Inline for the common case of two instruction references.
    [[nodiscard]] bool operator==(const Value& other) const {
        // Compares the tags, not Type(): a U32 immediate never equals a reference to an
        // instruction that yields U32.
        if (type != other.type) {
            return false;
        }
        // References are equal by identity: two instructions that compute the same result still
        // differ.
        return type == Type::Opaque ? inst == other.inst : SamePayload(other);
    }
    [[nodiscard]] bool operator!=(const Value& other) const {
        return !operator==(other);
    }

private:
    // Equality of two immediates of one type.
    [[nodiscard]] bool SamePayload(const Value& other) const;

    // Tells which union member is live; nothing but the tag records it.
    IR::Type type{};
    union {
        IR::Inst* inst;
        IR::ScalarReg sreg;
        IR::VectorReg vreg;
        IR::VirtualReg reg;
        IR::Attribute attribute;
        IR::Patch patch;
        bool imm_u1;
        u8 imm_u8;
        u16 imm_u16;
        u32 imm_u32;
        f32 imm_f32;
        u64 imm_u64;
        f64 imm_f64;
        const char* string_literal;
    };
};
// Eight bytes of payload plus the tag and its padding, small enough to pass by value.
static_assert(sizeof(Value) <= 16);

[[noreturn]] void ThrowIncompatibleTypes(Type expected, Type actual);

// type_ is a bit mask of acceptable types, so one class serves both single types and unions such
// as U32F32.
template <Type type_>
class TypedValue : public Value {
public:
    // Makes an empty value without a check, so a TypedValue may still be Void until it is
    // assigned.
    TypedValue() = default;

    // From a typed value whose set lies inside this one: no check needed.
    template <IR::Type other_type>
        requires((other_type | type_) == type_)
    TypedValue(const TypedValue<other_type>& value) : Value(value) {}

    // Judges a reference by its instruction's result type. One shared bit is enough: U32F32 takes
    // an F32, as F32 & (U32 | F32) is not Void, and stops on a U64.
    explicit TypedValue(const Value& value) : Value(value) {
        if ((value.Type() & type_) == Type::Void) [[unlikely]] {
            ThrowIncompatibleTypes(type_, value.Type());
        }
    }

    // Goes through the checking constructor, which reads the instruction's type, so inst must not
    // be null.
    explicit TypedValue(IR::Inst* inst) : TypedValue(Value(inst)) {}
};

using U1 = TypedValue<Type::U1>;
using U8 = TypedValue<Type::U8>;
using U16 = TypedValue<Type::U16>;
using U32 = TypedValue<Type::U32>;
using U64 = TypedValue<Type::U64>;
using F16 = TypedValue<Type::F16>;
using F32 = TypedValue<Type::F32>;
using F64 = TypedValue<Type::F64>;
using U32F32 = TypedValue<Type::U32 | Type::F32>;
using U32U64 = TypedValue<Type::U32 | Type::U64>;
using U64F64 = TypedValue<Type::U64 | Type::F64>;
using F32F64 = TypedValue<Type::F32 | Type::F64>;
using U8U16U32U64 = TypedValue<Type::U8 | Type::U16 | Type::U32 | Type::U64>;
using F16F32F64 = TypedValue<Type::F16 | Type::F32 | Type::F64>;

} // namespace Shader::IR

// Lets unordered containers take Value keys without naming a hasher.
template <>
struct std::hash<Shader::IR::Value> {
    size_t operator()(const Shader::IR::Value& value) const {
        return value.Hash();
    }
};
