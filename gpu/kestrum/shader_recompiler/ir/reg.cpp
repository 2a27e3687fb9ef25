/*
 * Steps register numbers within their file and builds typed virtual registers; both operator+
 * overloads rely on CheckedRegisterStep and differ in the highest number they allow.
 */
#include "shader_recompiler/ir/reg.h"

#include "common/assert.h"

namespace Shader::IR {

u32 CheckedRegisterStep(u32 base, int num, u32 last) {
    // The signed 64-bit sum cannot wrap: 2 + -3 is -1 and fails below, S103 + 1 is 104 and exceeds
    // 103.
    const s64 result = static_cast<s64>(base) + num;
    if (result > static_cast<s64>(last)) {
        UNREACHABLE_MSG("Overflow on register arithmetic");
    }
    if (result < 0) {
        UNREACHABLE_MSG("Underflow on register arithmetic");
    }
    return static_cast<u32>(result);
}

VirtualReg::VirtualReg(u32 index_, Type type_) : index{index_}, type{type_} {
    ASSERT(type_ != Type::Opaque);
}

ScalarReg operator+(ScalarReg reg, int num) {
    return static_cast<ScalarReg>(CheckedRegisterStep(static_cast<u32>(reg), num, 103));
}

VectorReg operator+(VectorReg reg, int num) {
    return static_cast<VectorReg>(CheckedRegisterStep(static_cast<u32>(reg), num, 255));
}

} // namespace Shader::IR
