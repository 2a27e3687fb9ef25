/*
 * Maps a register tag to the type of its values, and builds the zero that stands in for a read no
 * write reaches. Slots and goto variables need only a U1 or U32 immediate. A virtual register
 * brings its own type, and for some types the zero is an instruction placed in the given block.
 */
#include "shader_recompiler/ir/passes/ssa_undef.h"

#include "common/assert.h"

namespace Shader::Optimization {

using IR::Opcode;
using IR::RegType;
using IR::Type;

Type TypeOfTag(const IR::RegTag& tag) {
    switch (tag.type) {
    case RegType::ScalarReg:
    case RegType::VectorReg:
    case RegType::VccLo:
    case RegType::VccHi:
    case RegType::M0:
        return Type::U32;
    case RegType::Scc:
    case RegType::Exec:
    case RegType::GotoVariable:
        return Type::U1;
    case RegType::VirtualReg:
        return tag.reg.type;
    default:
        UNREACHABLE();
    }
}

// The SSA walk passes the start of a block without predecessors, so the zero precedes all its uses
// there. Trivial-phi removal passes the first non-phi, which keeps the phis together at the front.
IR::Value MakeUndef(IR::Block& block, IR::Block::iterator position, const IR::RegTag& tag) {
    const auto emit = [&](Opcode op, std::initializer_list<IR::Value> args) {
        return IR::Value{&*block.PrependNewInst(position, op, args)};
    };
    // TypeOfTag gives these tags U1 or U32 only, so two immediates cover them and `position` goes
    // unused.
    if (tag.type != RegType::VirtualReg) {
        if (tag.type >= RegType::IntrusiveEnd && tag.type != RegType::GotoVariable) {
            UNREACHABLE_MSG("Unknown reg type {}", static_cast<u32>(tag.type));
        }
        return TypeOfTag(tag) == Type::U1 ? IR::Value{false} : IR::Value{0u};
    }
    const IR::Value u32_zero{0u};
    const IR::Value f32_zero{0.0f};
    switch (tag.reg.type) {
    case Type::U1:
        return IR::Value{false};
    case Type::U8:
        return IR::Value{u8{0}};
    case Type::U16:
        return IR::Value{u16{0}};
    case Type::U32:
        return u32_zero;
    case Type::U64:
        return IR::Value{u64{0}};
    case Type::F32:
        return f32_zero;
    case Type::F64:
        return IR::Value{0.0};
    case Type::F16:
        // Unlike the other scalars, a half-float zero takes an instruction: 16 zero bits
        // reinterpreted.
        return emit(Opcode::BitCastF16U16, {IR::Value{u16{0}}});
    case Type::U32x2:
        return emit(Opcode::CompositeConstructU32x2, {u32_zero, u32_zero});
    case Type::U32x3:
        return emit(Opcode::CompositeConstructU32x3, {u32_zero, u32_zero, u32_zero});
    case Type::U32x4:
        return emit(Opcode::CompositeConstructU32x4, {u32_zero, u32_zero, u32_zero, u32_zero});
    case Type::F32x2:
        return emit(Opcode::CompositeConstructF32x2, {f32_zero, f32_zero});
    case Type::F32x3:
        return emit(Opcode::CompositeConstructF32x3, {f32_zero, f32_zero, f32_zero});
    case Type::F32x4:
        return emit(Opcode::CompositeConstructF32x4, {f32_zero, f32_zero, f32_zero, f32_zero});
    default:
        UNREACHABLE_MSG("Unknown reg type {}", static_cast<u32>(tag.type));
    }
}

} // namespace Shader::Optimization
