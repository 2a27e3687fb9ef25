/*
 * Guards the opcode table from two sides. One test walks the whole table and checks that each row
 * agrees with itself and with the lookup functions built on it; the other compares chosen rows
 * with numbers, result types and signatures written out by hand. The first can't notice rows that
 * are consistent but shifted or given a wrong type, which is what the second is for.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/opcodes.h"

namespace Shader::IR {
namespace {

// Every row: the count matches the used entries, used entries come first,
// names are unique and non-empty; a row's count never exceeds six.
TEST(OpcodeTable, RowsAreConsistent) {
    // Holds views into the table's own names, not copies; its final size is also the count of
    // distinct names.
    std::set<std::string_view> names;
    for (size_t i = 0; i < NUM_OPCODES; ++i) {
        const auto op = static_cast<Opcode>(i);
        const auto& row = Detail::META_TABLE[i];
        SCOPED_TRACE(std::string{row.name});
        EXPECT_FALSE(row.name.empty());
        // Insertion reports false when the name is already present, so a duplicate fails at the
        // second row that uses it.
        EXPECT_TRUE(names.insert(row.name).second);
        EXPECT_EQ(NameOf(op), row.name);
        // Recounts the arguments from the row itself: the leading entries that are not Void,
        // stopping at six so that a full row does not read past its end.
        size_t used = 0;
        while (used < 6 && row.arg_types[used] != Type::Void) {
            ++used;
        }
        EXPECT_EQ(NumArgsOf(op), used);
        // Catches a gap in a signature. With U32, Void, U32 the recount stops at 1, and the U32 at
        // index 2 then fails here.
        for (size_t a = used; a < 6; ++a) {
            EXPECT_EQ(ArgTypeOf(op, a), Type::Void) << "argument " << a;
        }
        for (size_t a = 0; a < used; ++a) {
            // Signatures name single types only.
            const auto bits = static_cast<u32>(ArgTypeOf(op, a));
            // Clearing the lowest set bit leaves 0 only if at most one bit was set: 8 & 7 is 0,
            // but 12 & 11 is 8. A mask joining several types therefore fails.
            EXPECT_EQ(bits & (bits - 1), 0u) << "argument " << a;
        }
    }
    // Indices run from 0 to 414, so adding or removing an opcode must come with a change here and,
    // where numbers move, in the rows below.
    EXPECT_EQ(names.size(), 415u);
}

// Rows at the family boundaries, each with its number, result and arguments.
TEST(OpcodeTable, FamilyBoundaries) {
    // Expected values for one opcode, spelled out instead of read from the table, so the check
    // does not depend on what it tests.
    struct Row {
        size_t index;
        Opcode op;
        std::string_view name;
        Type result;
        std::vector<Type> args;
    };
    const Type O = Type::Opaque;
    // An opcode inserted or dropped early in the list shifts every later number, and the first row
    // after that point shows roughly where it happened.
    const std::vector<Row> rows = {
        {0, Opcode::Phi, "Phi", O, {}},
        {7, Opcode::DebugPrint, "DebugPrint", Type::Void, {Type::StringLiteral, O, O, O, O}},
        {8, Opcode::ReadConst, "ReadConst", Type::U32, {Type::U32x2, Type::U32}},
        {15, Opcode::LoadSharedU16, "LoadSharedU16", Type::U16, {Type::U32}},
        {21, Opcode::SharedAtomicIAdd32, "SharedAtomicIAdd32", Type::U32, {Type::U32, Type::U32}},
        {36, Opcode::SharedAtomicDec64, "SharedAtomicDec64", Type::U64, {Type::U32, Type::U64}},
        {44, Opcode::SharedAtomicCmpSwap64, "SharedAtomicCmpSwap64", Type::U64,
         {Type::U32, Type::U64, Type::U64}},
        {45, Opcode::GetUserData, "GetUserData", Type::U32, {Type::ScalarReg}},
        {50, Opcode::GetVirtualRegister, "GetVirtualRegister", O, {Type::VirtualReg}},
        {54, Opcode::GetAttribute, "GetAttribute", Type::F32,
         {Type::Attribute, Type::U32, Type::U32}},
        {62, Opcode::ReadTcsGenericOuputAttribute, "ReadTcsGenericOuputAttribute", Type::F32,
         {Type::U32, Type::U32, Type::U32}},
        {75, Opcode::SetM0, "SetM0", Type::Void, {Type::U32}},
        {84, Opcode::UndefU64, "UndefU64", Type::U64, {}},
        {96, Opcode::LoadBufferFormatF32, "LoadBufferFormatF32", Type::F32x4, {O, O}},
        {108, Opcode::StoreBufferFormatF32, "StoreBufferFormatF32", Type::Void,
         {O, O, Type::F32x4}},
        {122, Opcode::BufferAtomicInc32, "BufferAtomicInc32", Type::U32, {O, O, Type::U32}},
        {129, Opcode::BufferAtomicFCmpSwap32, "BufferAtomicFCmpSwap32", Type::F32,
         {O, O, Type::F32, Type::F32}},
        {133, Opcode::CompositeConstructU32x2x2, "CompositeConstructU32x2x2", Type::U32x4,
         {Type::U32x2, Type::U32x2}},
        {155, Opcode::CompositeShuffleF32x4, "CompositeShuffleF32x4", Type::F32x4,
         {Type::F32x4, Type::F32x4, Type::U32, Type::U32, Type::U32, Type::U32}},
        {159, Opcode::SelectU64, "SelectU64", Type::U64, {Type::U1, Type::U64, Type::U64}},
        {163, Opcode::BitCastF32U32, "BitCastF32U32", Type::F32, {Type::U32}},
        {195, Opcode::UnpackSint2_10_10_10, "UnpackSint2_10_10_10", Type::F32x4, {Type::U32}},
        {196, Opcode::FPAbs32, "FPAbs32", Type::F32, {Type::F32}},
        {273, Opcode::FPCmpClass32, "FPCmpClass32", Type::U1, {Type::F32, Type::U32}},
        {274, Opcode::IAdd32, "IAdd32", Type::U32, {Type::U32, Type::U32}},
        {276, Opcode::IAddCarry32, "IAddCarry32", Type::U32x2, {Type::U32, Type::U32}},
        {348, Opcode::UGreaterThanEqual64, "UGreaterThanEqual64", Type::U1,
         {Type::U64, Type::U64}},
        {349, Opcode::LogicalOr, "LogicalOr", Type::U1, {Type::U1, Type::U1}},
        {353, Opcode::ConvertS32F32, "ConvertS32F32", Type::U32, {Type::F32}},
        {371, Opcode::ConvertS32S16, "ConvertS32S16", Type::U32, {Type::U16}},
        {372, Opcode::ImageHandle, "ImageHandle", O, {Type::U32x4, Type::U32x4}},
        {373, Opcode::ImageSampleRaw, "ImageSampleRaw", Type::F32x4,
         {O, O, Type::F32x4, Type::F32x4, Type::F32x4, Type::F32}},
        {399, Opcode::CubeFaceIndex, "CubeFaceIndex", Type::F32, {Type::F32x3}},
        {400, Opcode::LaneId, "LaneId", Type::U32, {}},
        {414, Opcode::Memtime, "Memtime", Type::U64, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string{row.name});
        EXPECT_EQ(static_cast<size_t>(row.op), row.index);
        EXPECT_EQ(NameOf(row.op), row.name);
        EXPECT_EQ(TypeOf(row.op), row.result);
        // Has to stop the test on a mismatch: the loop below runs over the expected arguments and
        // would otherwise ask for ones the opcode does not have.
        ASSERT_EQ(NumArgsOf(row.op), row.args.size());
        for (size_t a = 0; a < row.args.size(); ++a) {
            EXPECT_EQ(ArgTypeOf(row.op, a), row.args[a]) << "argument " << a;
        }
    }
}

} // namespace
} // namespace Shader::IR
