/*
 * Works out, without running it, how a geometry copy shader forwards ring data to its exports. One
 * pass over the decoded instructions keeps the known scalar register values, then the ring offset
 * each vector register was loaded from, and an export joins that offset to its target and
 * component. The order matters: a scalar value must be set before the load that uses it, and a
 * load must come before its export.
 */
#include "shader_recompiler/frontend/copy_shader.h"

#include <algorithm>
#include <array>

#include "common/assert.h"
#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {

namespace {

// s_mov_b32 vcc_hi, <literal>: every copy shader starts with it.
constexpr u32 FirstWord = 0xBEEB03FF;
constexpr u32 Unset = 0xFFFFFFFF;

// The value of an inline positive integer constant.
u32 PositiveConstant(const InstOperand& operand) {
    // Codes count up from 128 for zero, so 132 yields 4; any other kind of operand stops the
    // parse.
    ASSERT(operand.field == OperandField::SignedConstIntPos);
    return operand.code - 128;
}

} // namespace

CopyShaderData ParseCopyShader(std::span<const u32> code) {
    ASSERT_MSG(!code.empty() && code[0] == FirstWord,
               "First instruction is not s_mov_b32 vcc_hi, #imm");
    std::array<u32, 256> sgprs;
    sgprs.fill(Unset);
    std::array<u32, 64> offsets;
    offsets.fill(Unset);
    u32 last_target = static_cast<u32>(IR::Attribute::Position0);
    CopyShaderData data;

    GcnDecodeContext decoder;
    GcnCodeSlice slice(code.data(), code.data() + code.size());
    // Instructions are taken in code order up to the end of the span; branches are not followed.
    while (!slice.atEnd()) {
        const GcnInst inst = decoder.decodeInstruction(slice);
        const u32 dst = inst.dst[0].code & 0xFF;
        switch (inst.opcode) {
        case Opcode::S_MOVK_I32:
            sgprs[dst] = static_cast<u32>(static_cast<s32>(inst.control.sopk.simm));
            break;
        case Opcode::S_MOV_B32: {
            // A constant's value, or the value the source register holds.
            const InstOperand& src = inst.src[0];
            if (const auto value = Pattern32(src)) {
                sgprs[dst] = *value;
            } else {
                // A source that cannot be resolved marks the register unknown, so a load that
                // later uses it as its offset stops instead of recording a wrong one.
                sgprs[dst] = src.field == OperandField::ScalarGPR ? sgprs[src.code & 0xFF] : Unset;
            }
            break;
        }
        case Opcode::S_ADDK_I32:
            sgprs[dst] += static_cast<u32>(static_cast<s32>(inst.control.sopk.simm));
            break;
        case Opcode::S_LSHL_B32:
            sgprs[dst] = PositiveConstant(inst.src[0]) << (PositiveConstant(inst.src[1]) & 31);
            break;
        case Opcode::S_BFM_B32:
            // Source 0 is the mask's width and source 1 its shift: 3 and 4 give 0x70.
            sgprs[dst] = ((1u << (PositiveConstant(inst.src[0]) & 31)) - 1)
                         << (PositiveConstant(inst.src[1]) & 31);
            break;
        case Opcode::BUFFER_LOAD_DWORD: {
            const u32 vgpr = inst.src[1].code;
            ASSERT_MSG(vgpr < offsets.size(), "offsets array for geometry shaders is too short");
            u32 offset = static_cast<u32>(inst.control.mubuf.offset);
            const InstOperand& soffset = inst.src[3];
            if (soffset.field != OperandField::ConstZero) {
                const u32 value = soffset.field == OperandField::ScalarGPR ? sgprs[soffset.code]
                                                                           : Unset;
                ASSERT(value != Unset);
                offset += value;
            }
            offsets[vgpr] = offset;
            // Counts load instructions, so two loads into one register add two, while only the
            // later offset is kept.
            ++data.num_comps;
            break;
        }
        case Opcode::EXP: {
            const u32 target = inst.control.exp.target;
            for (u32 i = 0; i < inst.src_count && i < 4; ++i) {
                const u32 vgpr = inst.src[i].code;
                // Disabled components and registers that no earlier load filled add no mapping and
                // do not raise the highest target.
                if (((inst.control.exp.en >> i) & 1) == 0 || vgpr >= offsets.size() ||
                    offsets[vgpr] == Unset) {
                    continue;
                }
                data.attr_map[offsets[vgpr]] = {static_cast<IR::Attribute>(target), i};
                last_target = std::max(last_target, target);
            }
            break;
        }
        default:
            break;
        }
    }
    if (last_target >= 16) {
        // A highest target of 32 gives 1, and 35 gives 4.
        data.num_attrs = last_target - 31;
    }
    if (data.attr_map.size() >= 2) {
        const auto lowest = data.attr_map.begin();
        // The distance between the first two mapped offsets in units of 64 bytes: 0 and 256 give
        // 4.
        data.output_vertices = (std::next(lowest)->first - lowest->first) >> 6;
    }
    return data;
}

} // namespace Shader::Gcn
