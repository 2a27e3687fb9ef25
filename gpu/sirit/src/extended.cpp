// Extended instructions on lazily imported instruction sets.

#include <array>

#include <spirv/unified1/AMD_gcn_shader.h>
#include <spirv/unified1/AMD_shader_explicit_vertex_parameter.h>
#include <spirv/unified1/AMD_shader_trinary_minmax.h>
#include <spirv/unified1/GLSL.std.450.h>
#include <spirv/unified1/NonSemanticDebugPrintf.h>

#include "writer.h"

namespace Sirit {

namespace {

// Emits OpExtInst calls into code_ for instruction sets that are imported on first use. One macro
// per operand count turns list entries into Module methods, and each such method gets the set's id
// from ExtInstImport before it writes the call. The macros paste k in front of a set name, so
// these constants must keep the spelling the lists use.
constexpr std::string_view kGlsl = "GLSL.std.450";
constexpr std::string_view kTrinary = "SPV_AMD_shader_trinary_minmax";
constexpr std::string_view kGcn = "SPV_AMD_gcn_shader";
constexpr std::string_view kExplicitVertex = "SPV_AMD_shader_explicit_vertex_parameter";
constexpr std::string_view kDebugPrintf = "NonSemantic.DebugPrintf";

} // namespace

// The set must be an id from ExtInstImport. The instruction is that set's literal number, not an
// id.
Id Module::OpExtInst(Id result_type, Id set, std::uint32_t instruction,
                     std::span<const Id> operands) {
    const Id id = NewId();
    Writer(code_, spv::Op::OpExtInst) << result_type << id << set << instruction << operands;
    return id;
}

#define SIRIT_DEFINE_EXT_1(name, set, number)                                                      \
    Id Module::Op##name(Id result_type, Id a) {                                                    \
        return OpExtInst(result_type, ExtInstImport(k##set), number, a);                           \
    }
#define SIRIT_DEFINE_EXT_2(name, set, number)                                                      \
    Id Module::Op##name(Id result_type, Id a, Id b) {                                              \
        return OpExtInst(result_type, ExtInstImport(k##set), number, a, b);                        \
    }
#define SIRIT_DEFINE_EXT_3(name, set, number)                                                      \
    Id Module::Op##name(Id result_type, Id a, Id b, Id c) {                                        \
        return OpExtInst(result_type, ExtInstImport(k##set), number, a, b, c);                     \
    }
SIRIT_EXT_1(SIRIT_DEFINE_EXT_1)
SIRIT_EXT_2(SIRIT_DEFINE_EXT_2)
SIRIT_EXT_3(SIRIT_DEFINE_EXT_3)

Id Module::OpDebugPrintf(Id format, std::span<const Id> arguments) {
    // The call yields nothing, yet it still needs the void type and a result id of its own.
    const Id void_type = TypeVoid();
    // Importing a NonSemantic set also makes ExtInstImport add the extension it depends on.
    const Id set = ExtInstImport(kDebugPrintf);
    const Id id = NewId();
    Writer(code_, spv::Op::OpExtInst) << void_type << id << set
                                      << NonSemanticDebugPrintfDebugPrintf << format << arguments;
    return id;
}

} // namespace Sirit
