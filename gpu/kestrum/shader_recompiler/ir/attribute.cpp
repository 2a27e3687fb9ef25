/*
 * Names attributes for dumps and steps through numbered slots, taking its cases from the list that
 * also builds the enum.
 */
#include "shader_recompiler/ir/attribute.h"

#include "shader_recompiler/ir/reg.h"

namespace Shader::IR {

std::string NameOf(Attribute attribute) {
    switch (attribute) {
#define ATTRIBUTE(name, value)                                                                     \
    case Attribute::name:                                                                          \
        return #name;
#include "shader_recompiler/ir/attribute.inc"
#undef ATTRIBUTE
    default:
        // Printed as a number: formatting the attribute itself would call NameOf again without
        // end.
        return fmt::format("<reserved attribute {}>", static_cast<u64>(attribute));
    }
}

Attribute operator+(Attribute attribute, int num) {
    return static_cast<Attribute>(
        CheckedRegisterStep(static_cast<u32>(attribute), num, static_cast<u32>(Attribute::Param31)));
}

} // namespace Shader::IR
