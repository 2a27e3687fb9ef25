// The opcode dispatch: one adapter per emitter, instantiated from the IR's
// opcode list so that no opcode can be left without an emitter, fills the
// emitter's parameters from the instruction by their types.

#include <array>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

namespace {

// Only the function-pointer specialization below is defined, so using anything else as an emitter
// fails to compile.
template <typename>
struct FuncTraits;

template <typename Return, typename... Params>
struct FuncTraits<Return (*)(Params...)> {
    using ReturnType = Return;
    using ParamTypes = std::tuple<Params...>;
    // Counts the context and, where present, the instruction pointer, not just the IR operands.
    static constexpr size_t NUM_PARAMS = sizeof...(Params);
};

template <typename Param>
auto ArgAs(EmitContext& ctx, const IR::Value& arg) {
    using Plain = std::remove_cvref_t<Param>;
    if constexpr (std::is_same_v<Plain, Id>) {
        return ctx.Def(arg);
    } else if constexpr (std::is_same_v<Plain, IR::Value>) {
        return arg;
    } else if constexpr (std::is_same_v<Plain, u32>) {
        return arg.U32();
    } else if constexpr (std::is_same_v<Plain, bool>) {
        return arg.U1();
    } else if constexpr (std::is_same_v<Plain, IR::Attribute>) {
        return arg.Attribute();
    } else if constexpr (std::is_same_v<Plain, IR::Patch>) {
        return arg.Patch();
    } else if constexpr (std::is_same_v<Plain, IR::ScalarReg>) {
        return arg.ScalarReg();
    } else {
        // The condition depends on Param, so it fires only when an emitter with an unsupported
        // type is instantiated, not whenever the template is parsed.
        static_assert(!sizeof(Param), "emitter parameter type without a conversion");
    }
}

template <auto emitter, bool pass_inst, size_t... I>
void InvokeWith(EmitContext& ctx, IR::Inst* inst, std::index_sequence<I...>) {
    using Traits = FuncTraits<decltype(emitter)>;
    constexpr size_t first = pass_inst ? 2 : 1;
    const auto call = [&] {
        if constexpr (pass_inst) {
            return emitter(
                ctx, inst,
                ArgAs<std::tuple_element_t<I + first, typename Traits::ParamTypes>>(
                    ctx, inst->Arg(I))...);
        } else {
            return emitter(
                ctx, ArgAs<std::tuple_element_t<I + first, typename Traits::ParamTypes>>(
                         ctx, inst->Arg(I))...);
        }
    };
    if constexpr (std::is_same_v<typename Traits::ReturnType, Id>) {
        // The result id is kept on the instruction itself. Emitters that return void leave the
        // definition as it was.
        inst->definition = call().value;
    } else {
        call();
    }
}

template <auto emitter>
void Invoke(EmitContext& ctx, IR::Inst* inst) {
    using Traits = FuncTraits<decltype(emitter)>;
    // The instruction is passed only when the second parameter is exactly IR::Inst*. The index is
    // clamped because tuple_element_t is formed even when the count test is false: for EmitVoid,
    // with one parameter, it becomes 0 rather than an out-of-range 1.
    constexpr bool pass_inst =
        Traits::NUM_PARAMS >= 2 &&
        std::is_same_v<std::tuple_element_t<std::min<size_t>(1, Traits::NUM_PARAMS - 1),
                                            typename Traits::ParamTypes>,
                       IR::Inst*>;
    // EmitFPAdd32 has four parameters including the instruction, leaving 2 operands; EmitFPAbs32
    // has two without it, leaving 1.
    constexpr size_t num_args = Traits::NUM_PARAMS - (pass_inst ? 2 : 1);
    InvokeWith<emitter, pass_inst>(ctx, inst, std::make_index_sequence<num_args>{});
}

using Handler = void (*)(EmitContext&, IR::Inst*);

// The table is indexed by the opcode's number, so the order of opcodes.inc must be the order of
// the enumeration.
constexpr std::array<Handler, IR::NUM_OPCODES> HANDLERS{
#define OPCODE(name, ...) &Invoke<&Emit##name>,
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
};

} // namespace

void EmitInst(EmitContext& ctx, IR::Inst* inst) {
    const auto index = static_cast<size_t>(inst->GetOpcode());
    if (index >= HANDLERS.size()) [[unlikely]] {
        UNREACHABLE_MSG("Invalid opcode {}", inst->GetOpcode());
    }
    HANDLERS[index](ctx, inst);
}

// The built-in is an input variable, so its value has to be loaded at each use.
Id EmitLaneId(EmitContext& ctx) {
    return ctx.OpLoad(ctx.U32[1], ctx.SubgroupLocalInvocationId());
}

// Emits nothing, but the table takes the address of an emitter for every listed opcode, so it has
// to exist.
void EmitVoid(EmitContext&) {}

// These opcodes have no SPIR-V form here, yet still need a table entry. Taking only the context
// makes the adapter convert no operands, so the message is what is reported rather than a failed
// conversion.
#define ZOV_UNREACHABLE_INSTRUCTION(name)                                                          \
    void Emit##name(EmitContext&) {                                                                \
        UNREACHABLE_MSG("Unreachable instruction");                                                \
    }
ZOV_UNREACHABLE_INSTRUCTION(GetScalarRegister)
ZOV_UNREACHABLE_INSTRUCTION(SetScalarRegister)
ZOV_UNREACHABLE_INSTRUCTION(GetVectorRegister)
ZOV_UNREACHABLE_INSTRUCTION(SetVectorRegister)
ZOV_UNREACHABLE_INSTRUCTION(GetVirtualRegister)
ZOV_UNREACHABLE_INSTRUCTION(SetVirtualRegister)
ZOV_UNREACHABLE_INSTRUCTION(GetGotoVariable)
ZOV_UNREACHABLE_INSTRUCTION(SetGotoVariable)
ZOV_UNREACHABLE_INSTRUCTION(GetScc)
ZOV_UNREACHABLE_INSTRUCTION(GetExec)
ZOV_UNREACHABLE_INSTRUCTION(GetVcc)
ZOV_UNREACHABLE_INSTRUCTION(GetVccLo)
ZOV_UNREACHABLE_INSTRUCTION(GetVccHi)
ZOV_UNREACHABLE_INSTRUCTION(GetM0)
ZOV_UNREACHABLE_INSTRUCTION(SetScc)
ZOV_UNREACHABLE_INSTRUCTION(SetExec)
ZOV_UNREACHABLE_INSTRUCTION(SetVcc)
ZOV_UNREACHABLE_INSTRUCTION(SetVccLo)
ZOV_UNREACHABLE_INSTRUCTION(SetVccHi)
ZOV_UNREACHABLE_INSTRUCTION(SetM0)
ZOV_UNREACHABLE_INSTRUCTION(ImageHandle)
ZOV_UNREACHABLE_INSTRUCTION(ImageSampleRaw)
#undef ZOV_UNREACHABLE_INSTRUCTION

#define ZOV_UNREACHABLE_SPIRV(name)                                                                \
    void Emit##name(EmitContext&) {                                                                \
        UNREACHABLE_MSG("SPIR-V Instruction");                                                     \
    }
ZOV_UNREACHABLE_SPIRV(DataAppend)
ZOV_UNREACHABLE_SPIRV(DataConsume)
#undef ZOV_UNREACHABLE_SPIRV

void EmitWarpId(EmitContext&) {
    UNREACHABLE();
}

} // namespace Shader::Backend::SPIRV
