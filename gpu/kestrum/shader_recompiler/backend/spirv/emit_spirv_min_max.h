#pragma once

// The smallest, largest and middle of three values, for the float, signed
// and unsigned emitters alike: one AMD trinary instruction where the device
// has them, else the two-operand instructions of the same kind.

#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

// A module instruction taking the result type and two or three operands.
using BinaryOp = Id (Sirit::Module::*)(Id, Id, Id);
using TernaryOp = Id (Sirit::Module::*)(Id, Id, Id, Id);

// `pick` of a, b and c: op(a, op(b, c)) without the AMD instruction.
inline Id PickOfThree(EmitContext& ctx, Id type, TernaryOp amd_pick, BinaryOp pick, Id a, Id b,
                      Id c) {
    if (ctx.profile.supports_trinary_minmax) {
        return (ctx.*amd_pick)(type, a, b, c);
    }
    return (ctx.*pick)(type, a, (ctx.*pick)(type, b, c));
}

// max(min(a, b), min(max(a, b), c)) without the AMD instruction.
inline Id MedianOfThree(EmitContext& ctx, Id type, TernaryOp amd_mid, BinaryOp min, BinaryOp max,
                        Id a, Id b, Id c) {
    if (ctx.profile.supports_trinary_minmax) {
        return (ctx.*amd_mid)(type, a, b, c);
    }
    const Id hi = (ctx.*max)(type, a, b);
    const Id mid = (ctx.*min)(type, hi, c);
    const Id lo = (ctx.*min)(type, a, b);
    return (ctx.*max)(type, lo, mid);
}

} // namespace Shader::Backend::SPIRV
