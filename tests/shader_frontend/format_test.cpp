/*
 * Checks the shader decoder's tables and instruction predicates against values written out by
 * hand. The opcode tests cover one flat numbering, in which an encoding's opcodes start at a base
 * of its own, and the names printed for it. The format tests look rows up by encoding and by the
 * opcode within that encoding. The predicate tests build bare instructions and ask about branch
 * targets, terminators and CMPX compares. Misuse is expected to print a message and exit with code
 * 23.
 */
#include <set>
#include <string_view>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {
namespace {

// A flat value is the encoding's base plus the opcode within it: V_OR3_B32 is opcode 882 on the
// VOP3 base 559, so 1441, and V_MAD_MIXHI_F16 is 34 on the VOP3P base 2109, so 2143.
TEST(OpcodeTest, FlatValuesAndNames) {
    const struct {
        Opcode opcode;
        u32 value;
        std::string_view name;
    } rows[] = {
        {Opcode::S_ADD_U32, 0, "S_ADD_U32"},
        {Opcode::S_ENDPGM, 139, "S_ENDPGM"},
        {Opcode::S_BRANCH, 140, "S_BRANCH"},
        {Opcode::V_READLANE_B32, 414, "V_READLANE_B32"},
        {Opcode::V_READFIRSTLANE_B32, 475, "V_READFIRSTLANE_B32"},
        {Opcode::V_MAD_LEGACY_F32, 879, "V_MAD_LEGACY_F32"},
        {Opcode::V_OR3_B32, 559 + 882, "V_OR3_B32"},
        {Opcode::EXP, 2108, "EXP"},
        {Opcode::V_PK_MAD_I16, 2109, "V_PK_MAD_I16"},
        {Opcode::V_MAD_MIXHI_F16, 2143, "V_MAD_MIXHI_F16"},
        // Two names of one value: the first listed is the one printed.
        {Opcode::V_CMP_T_F32, 180, "V_CMP_TRU_F32"},
        {Opcode::V_CMPX_NE_I32, 314, "V_CMPX_LG_I32"},
        {Opcode::V_QSAD_PK_U16_U8, 929, "V_QSAD_U8"},
        {Opcode::V_CMPX_NE_U64, 410, "V_CMPX_LG_U64"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(static_cast<u32>(row.opcode), row.value) << row.name;
        EXPECT_EQ(NameOf(row.opcode), row.name) << row.value;
    }
    // Numbers that name no instruction print as nothing.
    for (const u32 unnamed : {12u, 559u + 376u, 2108u + 1u + 19u, OpcodeCount, 0xFFFFFFFFu}) {
        // The numbers probe holes inside the numbering (12, 935 and 2128) as well as OpcodeCount
        // and the largest u32, so NameOf has to cope both with gaps and with values beyond its
        // range.
        EXPECT_EQ(NameOf(Opcode{unnamed}), "") << unnamed;
    }
}

// name_count goes up once per listed entry while the sets drop repeats, so equal totals of 929
// prove that no name is listed twice. The 906 distinct values leave 23 entries that reuse a value.
// Adding an instruction or alias means updating these totals.
TEST(OpcodeTest, EveryNameOnceAndValuesCountedOnce) {
    std::set<u32> values;
    std::set<std::string_view> names;
    u32 name_count = 0;
    const auto add = [&](u32 value, std::string_view name) {
        values.insert(value);
        names.insert(name);
        ++name_count;
    };
// Each entry of the included list expands to one add call: the encoding is pasted onto OP_MAP_ to
// pick the base, and the name becomes a string. The macros must be defined before the include.
// GCN_OP's trailing arguments are dropped here.
#define GCN_OP(encoding, opcode, name, ...) add(OP_MAP_##encoding + (opcode), #name);
#define GCN_NAME(encoding, opcode, name) add(OP_MAP_##encoding + (opcode), #name);
#define GCN_ALIAS(encoding, opcode, name) add(OP_MAP_##encoding + (opcode), #name);
#include "shader_recompiler/frontend/opcodes.inc"
    EXPECT_EQ(name_count, 929u);
    EXPECT_EQ(names.size(), 929u);
    EXPECT_EQ(values.size(), 906u);
    EXPECT_LT(*values.rbegin(), OpcodeCount);
}

// The format test compares with EXPECT_TRUE(a == b) because of where this operator lives. Ordinary
// lookup finds it from the test body, but EXPECT_EQ compares inside gtest, where only
// argument-dependent lookup could help, and that skips unnamed namespaces.
bool operator==(const InstFormat& a, const InstFormat& b) {
    return a.inst_class == b.inst_class && a.inst_category == b.inst_category &&
           a.src_count == b.src_count && a.dst_count == b.dst_count && a.src_type == b.src_type &&
           a.dst_type == b.dst_type;
}

TEST(FormatTest, RowsByEncodingAndOpcode) {
    using E = InstEncoding;
    using C = InstClass;
    using K = InstCategory;
    using T = ScalarType;
    constexpr InstFormat kUndefinedRow{};
    const struct {
        InstEncoding encoding;
        u32 opcode;
        // Opcodes here count within the encoding. VOP3 numbers the shorter forms again: VOPC from
        // 0, VOP2 from 256 and VOP1 from 384. So VOP3 288 mirrors VOP2 32 but takes three sources
        // instead of two, and VOP3 308 has a Float16 row although VOP2 52 is undefined.
        InstFormat row;
    } rows[] = {
        {E::SOP1, 3, {C::ScalarMov, K::ScalarALU, 1, 1, T::Uint32, T::Uint32}},
        {E::SOP1, 24, {C::ScalarBitManip, K::ScalarALU, 1, 1, T::Sint64, T::Sint32}},
        {E::SOP1, 34, {C::Undefined, K::Undefined, 1, 1, T::Uint64, T::Uint64}},
        {E::SOP1, 51, kUndefinedRow}, // S_MOV_REGRD_B32
        {E::SOP2, 12, kUndefinedRow},
        {E::SOP2, 43, {C::ScalarProgFlow, K::FlowControl, 2, 1, T::Undefined, T::Undefined}},
        {E::SOPK, 21, {C::ScalarRegAccess, K::FlowControl, 0, 1, T::Uint32, T::Uint32}},
        {E::SOPP, 1, {C::ScalarProgFlow, K::FlowControl, 0, 1, T::Any, T::Any}},
        {E::SOPP, 18, {C::Undefined, K::FlowControl, 0, 1, T::Any, T::Any}},
        {E::SOPP, 20, {C::DbgProf, K::DebugProfile, 0, 1, T::Any, T::Any}},
        {E::SMRD, 30, {C::ScalarMemUt, K::ScalarMemory, 0, 1, T::Any, T::Uint64}},
        {E::SMRD, 31, {C::ScalarMemUt, K::ScalarMemory, 0, 1, T::Any, T::Any}},
        {E::VOPC, 171, {C::VectorIntCmp16, K::VectorALU, 2, 1, T::Uint16, T::Uint16}},
        {E::VOP2, 32, {C::VectorFpArith32, K::VectorALU, 2, 1, T::Float32, T::Float32}},
        {E::VOP2, 52, kUndefinedRow}, // V_SUBREV_F16
        // VOP3 rows: copies of the 32-bit rows, with their differences.
        {E::VOP3, 2, {C::VectorFpCmp32, K::VectorALU, 2, 1, T::Float32, T::Float32}},
        {E::VOP3, 171, kUndefinedRow},
        {E::VOP3, 288, {C::VectorFpArith32, K::VectorALU, 3, 1, T::Float32, T::Float32}},
        {E::VOP3, 298, {C::VectorIntArith32, K::VectorALU, 3, 1, T::Uint32, T::Uint32}},
        {E::VOP3, 308, {C::VectorFpArith16, K::VectorALU, 2, 1, T::Float16, T::Float16}},
        {E::VOP3, 315, {C::VectorFpArith16, K::VectorALU, 2, 1, T::Float16, T::Float16}},
        {E::VOP3, 374, {C::VectorIntArith64, K::VectorALU, 3, 1, T::Uint32, T::Uint64}},
        {E::VOP3, 384, {C::VectorMisc, K::VectorALU, 0, 1, T::Undefined, T::Undefined}},
        {E::VOP3, 389, {C::VectorFpTran32, K::VectorALU, 1, 1, T::Sint32, T::Float32}},
        {E::VOP3, 401, {C::VectorConv, K::VectorALU, 1, 1, T::Undefined, T::Undefined}},
        {E::VOP3, 407, kUndefinedRow},
        {E::VOP3, 882, {C::VectorIntArith32, K::VectorALU, 3, 1, T::Uint32, T::Uint32}},
        {E::VOP3P, 6, {C::VectorIntArith16, K::VectorALU, 2, 1, T::Sint16, T::Uint16}},
        {E::DS, 29, {C::ScalarSync, K::FlowControl, 3, 1, T::Undefined, T::Undefined}},
        {E::DS, 81, {C::DsAtomicCmpSt64, K::DataShare, 3, 1, T::Float64, T::Float64}},
        {E::DS, 120, {C::DsIdxRd, K::DataShare, 3, 1, T::Uint64, T::Uint64}},
        {E::DS, 141, {C::DsIdxWr, K::DataShare, 3, 1, T::Uint32, T::Uint32}},
        {E::DS, 142, kUndefinedRow},
        {E::DS, 211, {C::DsAtomicMinMax64, K::DataShare, 3, 1, T::Float64, T::Float64}},
        {E::DS, 255, {C::Undefined, K::Undefined, 3, 1, T::Undefined, T::Undefined}},
        {E::MUBUF, 80, {C::VectorMemBufAtomic, K::VectorMemory, 4, 1, T::Uint64, T::Uint32}},
        {E::MIMG, 72, {C::VectorMemImgSmp, K::VectorMemory, 4, 1, T::Uint32, T::Float32}},
        {E::EXP, 0, {C::Exp, K::Export, 4, 1, T::Float32, T::Any}},
        {E::VINTRP,
         2,
         {C::VectorInterpFpCache, K::VectorInterpolation, 1, 1, T::Float32, T::Float32}},
        // Beyond a table's end: an undefined row, never a read past the table.
        {E::VOP2, 59, kUndefinedRow},
        {E::SOP1, 54, kUndefinedRow},
        {E::VOP3, 1023, kUndefinedRow},
        {E::EXP, 1, kUndefinedRow},
        {E::MTBUF, 0xFFFFFFFF, kUndefinedRow},
    };
    for (const auto& row : rows) {
        // std::dec is needed because std::hex would otherwise stay in force and print the opcode
        // in hex too.
        EXPECT_TRUE(InstructionFormat(row.encoding, row.opcode) == row.row)
            << std::hex << static_cast<u32>(row.encoding) << std::dec << " opcode " << row.opcode;
    }
}

TEST(FormatDeathTest, IllegalEncodingHasNoTable) {
    EXPECT_EXIT(InstructionFormat(InstEncoding::ILLEGAL, 0), testing::ExitedWithCode(23),
                "Unreachable code!");
}

// Fills in the opcode and the SOPP immediate and leaves everything else value-initialised, which
// is enough for the predicates tested below.
GcnInst WithOpcode(Opcode opcode, s16 simm = 0) {
    GcnInst inst{};
    inst.opcode = opcode;
    inst.control.sopp.simm = simm;
    return inst;
}

// The target is pc + 4 + simm * 4, with pc the byte address of the branch itself. From 0x100, -1
// leads back to 0x100, and 3 gives 0x100 + 4 + 12 = 0x110. The last row needs the immediate
// sign-extended: 0x20000 + 4 - 0x20000 = 4.
TEST(PredicateTest, BranchTargetCountsWordsAfterTheBranch) {
    const struct {
        s16 simm;
        u32 pc;
        u32 target;
    } rows[] = {{-1, 0x100, 0x100}, {3, 0x100, 0x110}, {0, 0, 4}, {-32768, 0x20000, 4}};
    for (const auto& row : rows) {
        EXPECT_EQ(WithOpcode(Opcode::S_BRANCH, row.simm).BranchTarget(row.pc), row.target)
            << row.simm;
    }
}

TEST(PredicateTest, BranchKindsAndCmpx) {
    const struct {
        Opcode opcode;
        // terminates isn't the union of the two branch columns: S_ENDPGM and the fork and join
        // opcodes are terminators without being either kind of branch, while S_SWAPPC_B64 is none
        // of the three. cmpx must hold for the X forms alone, so plain compares are listed too.
        bool terminates, unconditional, conditional, cmpx;
    } rows[] = {
        {Opcode::S_ENDPGM, true, false, false, false},
        {Opcode::S_BRANCH, true, true, false, false},
        {Opcode::S_SETPC_B64, true, true, false, false},
        {Opcode::S_SWAPPC_B64, false, false, false, false},
        {Opcode::S_CBRANCH_SCC0, true, false, true, false},
        {Opcode::S_CBRANCH_EXECNZ, true, false, true, false},
        {Opcode::S_CBRANCH_G_FORK, true, false, false, false},
        {Opcode::S_CBRANCH_I_FORK, true, false, false, false},
        {Opcode::S_CBRANCH_JOIN, true, false, false, false},
        {Opcode::V_CMPX_F_F32, false, false, false, true},
        {Opcode::V_CMPX_CLASS_F32, false, false, false, true},
        {Opcode::V_CMPSX_NLT_F64, false, false, false, true},
        {Opcode::V_CMPX_T_U64, false, false, false, true},
        {Opcode::V_CMP_CLASS_F32, false, false, false, false},
        {Opcode::V_CMPS_NLT_F64, false, false, false, false},
        {Opcode::V_CMP_F_U64, false, false, false, false},
        {Opcode::V_READLANE_B32, false, false, false, false},
    };
    for (const auto& row : rows) {
        const GcnInst inst = WithOpcode(row.opcode);
        EXPECT_EQ(inst.IsTerminateInstruction(), row.terminates) << NameOf(row.opcode);
        EXPECT_EQ(inst.IsUnconditionalBranch(), row.unconditional) << NameOf(row.opcode);
        EXPECT_EQ(inst.IsConditionalBranch(), row.conditional) << NameOf(row.opcode);
        EXPECT_EQ(inst.IsCmpx(), row.cmpx) << NameOf(row.opcode);
    }
}

TEST(PredicateDeathTest, DebuggerBranchesAreUnimplemented) {
    for (const Opcode opcode : {Opcode::S_CBRANCH_CDBGSYS, Opcode::S_CBRANCH_CDBGSYS_AND_USER}) {
        // EXPECT_EXIT runs its statement in a child process, so the loop goes on after each stop.
        // Both queries stop for these opcodes instead of returning an answer.
        EXPECT_EXIT(WithOpcode(opcode).IsConditionalBranch(), testing::ExitedWithCode(23),
                    "Assertion Failed!\nUnimplemented code!");
        EXPECT_EXIT(WithOpcode(opcode).IsTerminateInstruction(), testing::ExitedWithCode(23),
                    "Unimplemented code!");
    }
}

} // namespace
} // namespace Shader::Gcn
