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

IR::Value MakeUndef(IR::Block& block, IR::Block::iterator position, const IR::RegTag& tag) {
    const auto emit = [&](Opcode op, std::initializer_list<IR::Value> args = {}) {
        return IR::Value{&*block.PrependNewInst(position, op, args)};
    };
    if (tag.type != RegType::VirtualReg) {
        if (tag.type >= RegType::IntrusiveEnd && tag.type != RegType::GotoVariable) {
            UNREACHABLE_MSG("Unknown reg type {}", static_cast<u32>(tag.type));
        }
        return emit(TypeOfTag(tag) == Type::U1 ? Opcode::UndefU1 : Opcode::UndefU32);
    }
    switch (tag.reg.type) {
    case Type::U1:
        return emit(Opcode::UndefU1);
    case Type::U8:
        return emit(Opcode::UndefU8);
    case Type::U16:
        return emit(Opcode::UndefU16);
    case Type::U32:
        return emit(Opcode::UndefU32);
    case Type::U64:
        return emit(Opcode::UndefU64);
    case Type::F32:
        return emit(Opcode::UndefF32);
    case Type::U32x2:
        return emit(Opcode::UndefU32x2);
    case Type::U32x3:
        return emit(Opcode::UndefU32x3);
    case Type::U32x4:
        return emit(Opcode::UndefU32x4);
    case Type::F16:
        return emit(Opcode::BitCastF16U16, {emit(Opcode::UndefU16)});
    case Type::F64:
        return emit(Opcode::PackDouble2x32, {emit(Opcode::UndefU32x2)});
    case Type::F32x2: {
        const IR::Value undef = emit(Opcode::UndefF32);
        return emit(Opcode::CompositeConstructF32x2, {undef, undef});
    }
    case Type::F32x3: {
        const IR::Value undef = emit(Opcode::UndefF32);
        return emit(Opcode::CompositeConstructF32x3, {undef, undef, undef});
    }
    case Type::F32x4: {
        const IR::Value undef = emit(Opcode::UndefF32);
        return emit(Opcode::CompositeConstructF32x4, {undef, undef, undef, undef});
    }
    default:
        UNREACHABLE_MSG("Unknown reg type {}", static_cast<u32>(tag.type));
    }
}

} // namespace Shader::Optimization
