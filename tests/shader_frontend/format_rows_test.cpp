// Every opcode value of every encoding, decoded from an instruction whose
// other fields are zero, against its row as InstructionFormat gives it: the
// decoder's own row lookup, flat opcodes and type rules must agree with the
// plain table for every row.

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "fatal_stops.h"
#include "gcn_layouts.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/format_table.h"

namespace Shader::Gcn {
namespace {

// The flat opcode: VOP3 carries the VOPC, VOP2 and VOP1 opcodes too.
u32 FlatOpcode(InstEncoding encoding, u32 op) {
    if (encoding != InstEncoding::VOP3) {
        const struct {
            InstEncoding encoding;
            u32 base;
        } bases[] = {
            {InstEncoding::SOP2, 0},     {InstEncoding::SOPK, 45},    {InstEncoding::SOP1, 67},
            {InstEncoding::SOPC, 121},   {InstEncoding::SOPP, 138},   {InstEncoding::VOPC, 165},
            {InstEncoding::VOP2, 413},   {InstEncoding::VOP1, 473},   {InstEncoding::VINTRP, 1583},
            {InstEncoding::SMRD, 1586},  {InstEncoding::DS, 1618},    {InstEncoding::MUBUF, 1874},
            {InstEncoding::MTBUF, 1988}, {InstEncoding::MIMG, 1996},  {InstEncoding::EXP, 2108},
            {InstEncoding::VOP3P, 2109},
        };
        for (const auto& entry : bases) {
            if (entry.encoding == encoding) {
                return entry.base + op;
            }
        }
    }
    if (op < 248) {
        return 165 + op;
    }
    if (op >= 256 && op < 316) {
        return 157 + op;
    }
    if (op >= 384 && op < 470) {
        return 89 + op;
    }
    return 559 + op;
}

// A source's type: the row's, except where a rule of the decoder sets it
// (the row's type goes only to sources still Undefined).
ScalarType SourceType(InstEncoding encoding, Opcode opcode, u32 source, ScalarType row_type) {
    if (encoding == InstEncoding::SMRD && source == 1) {
        return ScalarType::Uint32; // an offset register (imm clear)
    }
    if (source == 2 && (opcode == Opcode::V_ADDC_U32 || opcode == Opcode::V_MAD_U64_U32)) {
        return ScalarType::Uint64;
    }
    if (source == 2 && opcode == Opcode::V_MAD_I64_I32) {
        return ScalarType::Sint64;
    }
    if (source == 0 && (opcode == Opcode::IMAGE_GATHER4_C || opcode == Opcode::IMAGE_GATHER4_C_O)) {
        return ScalarType::Any;
    }
    return row_type;
}

ScalarType FirstDestinationType(Opcode opcode, ScalarType row_type) {
    return opcode == Opcode::V_READLANE_B32 || opcode == Opcode::V_READFIRSTLANE_B32
               ? ScalarType::Uint32
               : row_type;
}

TEST(FormatRowTest, EveryOpcodeDecodesByItsRowOrStops) {
    u32 rows_covered = 0;
    u32 decoded = 0;
    ThrowingFatalStops stops;
    for (const Layout& layout : kLayouts) {
        const u32 top_bits = static_cast<u32>(layout.encoding) >> 23;
        const u32 table_size = kInstFormatPlaceByTopBits[top_bits].size;
        rows_covered += std::min(table_size, 1u << layout.op_bits);
        for (u32 op = 0; op < (1u << layout.op_bits); ++op) {
            const InstFormat row = InstructionFormat(layout.encoding, op);
            const bool decodes =
                row.src_type != ScalarType::Undefined && row.dst_type != ScalarType::Undefined;
            // A spare word for an appended literal.
            std::vector<u32> words(layout.words + 1, 0);
            words[0] = FirstWord(layout, op, 0);
            if (GetInstructionEncoding(words[0]) != layout.encoding) {
                continue; // SOP2 and VOP2 opcode fields reach into other encodings
            }
            GcnCodeSlice code(words.data(), words.data() + words.size());
            GcnDecodeContext context;
            GcnInst inst;
            try {
                inst = context.decodeInstruction(code);
            } catch (const FatalStop&) {
                EXPECT_FALSE(decodes) << std::hex << words[0] << " stopped";
                continue;
            }
            ASSERT_TRUE(decodes) << std::hex << words[0] << " decoded";
            ++decoded;
            const auto what = [&] { return testing::Message() << NameOf(inst.opcode); };
            EXPECT_EQ(static_cast<u32>(inst.opcode), FlatOpcode(layout.encoding, op)) << what();
            EXPECT_EQ(inst.encoding, layout.encoding) << what();
            EXPECT_EQ(inst.inst_class, row.inst_class) << what();
            EXPECT_EQ(inst.category, row.inst_category) << what();
            const u32 extra = HasAdditionalLiteral(layout.encoding, inst.opcode) ? 1 : 0;
            EXPECT_EQ(inst.src_count, row.src_count + extra) << what();
            EXPECT_EQ(inst.length, 4 * (layout.words + extra)) << what();
            for (u32 i = 0; i < row.src_count; ++i) {
                const ScalarType type = SourceType(layout.encoding, inst.opcode, i, row.src_type);
                EXPECT_EQ(inst.src[i].type, type) << what() << " source " << i;
            }
            if (extra != 0) {
                EXPECT_EQ(inst.src[row.src_count].field, OperandField::LiteralConst) << what();
                EXPECT_EQ(inst.src[row.src_count].type, row.src_type) << what();
            } else if (layout.words == 1) {
                // The decoder looks for a literal in sources 0 and 1 only.
                EXPECT_EQ(inst.src[2].field, OperandField::Undefined) << what();
                EXPECT_EQ(inst.src[3].field, OperandField::Undefined) << what();
            }
            if (inst.dst_count >= 1) {
                EXPECT_EQ(inst.dst[0].type, FirstDestinationType(inst.opcode, row.dst_type))
                    << what();
            }
            if (inst.dst_count == 2) {
                EXPECT_EQ(inst.dst[1].type, ScalarType::Uint64) << what();
            }
        }
    }
    // Every row of the seventeen tables (their sizes add up to 2002) was
    // among them.
    EXPECT_EQ(rows_covered, 2002u);
    EXPECT_GT(decoded, 1000u);
}

} // namespace
} // namespace Shader::Gcn
