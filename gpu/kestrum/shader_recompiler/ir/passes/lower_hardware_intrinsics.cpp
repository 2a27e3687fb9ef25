// Operations that mirror GCN hardware with no host equivalent become
// ordinary IR: the bit count over the lanes below this one, extracts from
// the fragment shader's packed ancillary register, and the class test.

#include "common/assert.h"
#include "shader_recompiler/ir/condition.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/prefetch_ahead.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// Only one half of the lower-lanes mask is used per instruction: the third argument, read here as
// a constant, picks dword 1 when true and dword 0 otherwise. In lane 5 the low dword is 0x1F, so a
// value of 0xFF with an addend of 3 gives 5 + 3 = 8.
void LowerMaskedBitCount(IR::IREmitter& ir, IR::Inst& inst) {
    const IR::U32 value{inst.Arg(0)};
    const IR::U32 addend{inst.Arg(1)};
    const bool high = inst.Arg(2).U1();
    const IR::U32 thread_mask = ir.GetAttributeU32(IR::Attribute::SubgroupLtMask, high ? 1 : 0);
    const IR::U32 masked_value{ir.BitwiseAnd(value, thread_mask)};
    inst.ReplaceUsesWith(ir.IAdd(ir.BitCount(masked_value), addend));
}

// An extract is touched only when its source is directly a read of the packed ancillary attribute
// and both offset and count are constants; any other extract keeps its meaning and stays as it is.
void LowerPackedAncillary(IR::IREmitter& ir, IR::Inst& inst) {
    const IR::Inst* const base = inst.Arg(0).TryInst();
    if (base == nullptr || base->GetOpcode() != Opcode::GetAttributeU32 ||
        base->Arg(0).Attribute() != IR::Attribute::PackedAncillary ||
        !inst.Arg(1).IsImmediate() || !inst.Arg(2).IsImmediate()) {
        return;
    }
    const u32 offset = inst.Arg(1).U32();
    const u32 bits = inst.Arg(2).U32();
    // The host delivers each field as its own attribute starting at bit 0, so the offset is
    // rebased. Three bits at offset 17 become three bits at offset 1 of the render target index.
    // An extract that matches the field exactly takes the attribute as it comes, with no masking.
    const auto field = [&](IR::Attribute attribute, u32 field_offset, u32 field_bits) {
        const IR::U32 value = ir.GetAttributeU32(attribute);
        if (offset == field_offset && bits == field_bits) {
            return value;
        }
        return ir.BitFieldExtract(value, ir.Imm32(offset - field_offset), ir.Imm32(bits));
    };
    // The sum is widened because a 32-bit one could wrap: offset 16 with a count of 0xFFFFFFFF
    // would give 15 and pass the test against 27.
    const u64 end = static_cast<u64>(offset) + bits;
    if (offset >= 8 && end <= 12) {
        inst.ReplaceUsesWith(field(IR::Attribute::SampleIndex, 8, 4));
    } else if (offset >= 16 && end <= 27) {
        inst.ReplaceUsesWith(field(IR::Attribute::RenderTargetIndex, 16, 11));
    } else {
        // Extracts that straddle two fields also end here, for example 8 bits at offset 8, whose
        // end of 16 is past the sample index.
        UNREACHABLE_MSG("Unhandled bitfield extract from ancillary VGPR offset={}, bits={}",
                        offset, bits);
    }
}

void LowerCmpClass(IR::IREmitter& ir, IR::Inst& inst) {
    const IR::Value mask = inst.Arg(1);
    ASSERT_MSG(mask.IsImmediate(), "Unable to resolve compare operation");
    const u32 classes = mask.U32();
    // A group is selected only if all of its bits are in the mask; a mask that holds just part of
    // a group does not pick that group's test.
    const auto has = [classes](IR::FloatClassFunc group) {
        const u32 bits = static_cast<u32>(group);
        return (classes & bits) == bits;
    };
    if (has(IR::FloatClassFunc::NaN)) {
        inst.ReplaceOpcode(Opcode::FPIsNan32);
    } else if (has(IR::FloatClassFunc::Infinity)) {
        inst.ReplaceOpcode(Opcode::FPIsInf32);
    } else if (has(IR::FloatClassFunc::Finite)) {
        const IR::F32 value{inst.Arg(0)};
        inst.ReplaceUsesWith(ir.LogicalNot(ir.LogicalOr(ir.FPIsNan(value), ir.FPIsInf(value))));
    } else {
        UNREACHABLE();
    }
}

} // namespace

void LowerHardwareIntrinsics(IR::Program& program) {
    // A bit-field extract is lowered only from the packed ancillary
    // attribute, which only an attribute read gives.
    const IR::OpcodeCensus census = IR::CensusOf(program);
    if (!census.HoldsAnyOf({Opcode::MaskedBitCount32, Opcode::FPCmpClass32}) &&
        !(census.Holds(Opcode::BitFieldUExtract) && census.Holds(Opcode::GetAttributeU32))) {
        return;
    }
    for (IR::Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            IR::PrefetchAhead(*it);
            // The emitter inserts in front of the current instruction, so the forward walk does
            // not meet the instructions a lowering adds.
            IR::IREmitter ir{*block, it};
            switch (it->GetOpcode()) {
            case Opcode::MaskedBitCount32:
                LowerMaskedBitCount(ir, *it);
                break;
            case Opcode::BitFieldUExtract:
                LowerPackedAncillary(ir, *it);
                break;
            case Opcode::FPCmpClass32:
                LowerCmpClass(ir, *it);
                break;
            default:
                break;
            }
        }
    }
}

} // namespace Shader::Optimization
