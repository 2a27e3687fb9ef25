// An integer passed through an interpolated parameter can arrive just below
// itself, and truncation then gives the integer below: such values are
// scaled up by 1 + 2^-16 before they are truncated.

#include <atomic>
#include <cstdio>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

constexpr u32 MaxMessages = 32;
// 0x3F800080.
constexpr f32 Scale = 1.0000152587890625f;

bool IsTruncation(IR::Opcode opcode) {
    switch (opcode) {
    case IR::Opcode::FPFloor32:
    case IR::Opcode::FPTrunc32:
    case IR::Opcode::ConvertS32F32:
    case IR::Opcode::ConvertU32F32:
        return true;
    default:
        return false;
    }
}

bool IsInterpolatedParameter(const IR::Value& value) {
    const IR::Inst* const producer = value.TryInst();
    return producer != nullptr && producer->GetOpcode() == IR::Opcode::GetAttribute &&
           IR::IsParam(producer->Arg(0).Attribute());
}

} // namespace

void InterpolatedIntegerPass(IR::Program& program) {
    static std::atomic<u32> num_messages{0};
    u32 patched = 0;
    for (IR::Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            if (!IsTruncation(it->GetOpcode()) || !IsInterpolatedParameter(it->Arg(0))) {
                continue;
            }
            IR::IREmitter ir{*block, it};
            it->SetArg(0, ir.FPMul(IR::F32{it->Arg(0)}, ir.Imm32(Scale)));
            ++patched;
        }
    }
    if (patched != 0 && num_messages.fetch_add(1) < MaxMessages) {
        std::printf("Shader: interpolated integer fix, %u truncations in %016llx\n", patched,
                    static_cast<unsigned long long>(program.info.pgm_hash));
    }
}

} // namespace Shader::Optimization
