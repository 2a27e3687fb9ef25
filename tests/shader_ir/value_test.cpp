/*
 * Checks IR operand values: how types, attributes and patches print, when two values are equal and
 * what they hash to, which values a typed wrapper takes, and how far register arithmetic may step.
 * Tests that need an instruction append it to a Block fed from a local pool and wrap its address
 * in a Value. Rejected input ends the process with code 23 and a message, so those cases sit in
 * death tests, which run the statement in a child process.
 */
#include <string>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {
namespace {

TEST(IrNames, TypeAttributePatch) {
    EXPECT_EQ(NameOf(Type::Void), "Void");
    EXPECT_EQ(NameOf(Type::F32x3), "F32x3");
    // The order of the operands does not matter: the printed name puts U32 before F32.
    EXPECT_EQ(NameOf(Type::F32 | Type::U32), "U32|F32");
    EXPECT_EQ(NameOf(Type::Opaque | Type::StringLiteral), "Opaque|StringLiteral");

    EXPECT_EQ(NameOf(Attribute::RenderTarget7), "RenderTarget7");
    EXPECT_EQ(NameOf(Attribute::Param31), "Param31");
    EXPECT_EQ(NameOf(Attribute::LocalInvocationIndex), "LocalInvocationIndex");
    EXPECT_EQ(NameOf(Attribute::IsHelperInvocation), "IsHelperInvocation");
    EXPECT_EQ(static_cast<u64>(Attribute::IsHelperInvocation), 100u);
    EXPECT_EQ(static_cast<u64>(Attribute::FragCoord), 78u);
    EXPECT_EQ(NameOf(static_cast<Attribute>(10)), "<reserved attribute 10>");
    EXPECT_EQ(NameOf(static_cast<Attribute>(20)), "<reserved attribute 20>");
    // Max is 101, one past IsHelperInvocation, and prints like a gap in the numbering.
    EXPECT_EQ(NameOf(Attribute::Max), "<reserved attribute 101>");

    EXPECT_EQ(NameOf(Patch::TessellationLodInteriorV), "TessellationLodInteriorV");
    EXPECT_EQ(NameOf(static_cast<Patch>(6)), "Component0");
    // Components start at 6, so 125 is component 125 - 6 = 119.
    EXPECT_EQ(NameOf(static_cast<Patch>(125)), "Component119");
}

TEST(IrValue, EqualityAndHash) {
    Common::ObjectPool<Inst> pool{8};
    Block block{pool};
    Inst& a = *block.AppendNewInst(Opcode::GetScc);
    Inst& b = *block.AppendNewInst(Opcode::GetScc);
    const std::string text = "same";
    const char* literal = "same";

    // Both hold the bit pattern 5; only the type differs.
    EXPECT_NE(Value{5u}, Value{std::bit_cast<f32>(5u)});
    // The two strings live at different addresses, so this holds only if the text is compared.
    EXPECT_EQ(Value{text.c_str()}, Value{literal});
    // Instructions compare by identity: the same opcode and arguments are not enough.
    EXPECT_NE(Value{&a}, Value{&b});
    EXPECT_EQ(Value{&a}, Value{&a});
    EXPECT_EQ(Value{}, Value{});
    EXPECT_EQ(Value{ScalarReg::S7}, Value{ScalarReg::S7});
    EXPECT_NE(Value{ScalarReg::S7}, Value{VectorReg::V7});
    EXPECT_EQ(Value{-0.0f}.Hash(), Value{-0.0f}.Hash());

    // The type enters the seed.
    EXPECT_NE(Value{true}.Hash(), Value{u8{1}}.Hash());
    // An instruction hashes to its bare address, with no type seed mixed in.
    EXPECT_EQ(Value{&a}.Hash(), reinterpret_cast<u64>(&a));
    // Reference values of the formula: seed from the type, then the payload.
    const auto mix = [](u64 v, u64 seed) { return v ^ ((v << 12) + (v >> 4) + seed + 0x9e3779b9); };
    const u64 t = static_cast<u32>(Type::U32);
    const u64 seed = t ^ ((t << 12) + (t >> 4) + 0x9e3779b9);
    // Void is 0, so the seed shrinks to the constant, and no payload is mixed in after it.
    EXPECT_EQ(Value{}.Hash(), 0x9e3779b9u);
    EXPECT_EQ(Value{0x1234u}.Hash(), mix(0x1234, seed));
}

TEST(IrValueDeathTest, NoRuleForType) {
    const Value virtual_reg{VirtualReg{1, Type::F32}};
    EXPECT_EXIT((void)virtual_reg.Hash(), testing::ExitedWithCode(23), "Invalid type VirtualReg");
    // Even a value compared with itself must stop, so equality may not take a shortcut for
    // identical operands.
    EXPECT_EXIT((void)(virtual_reg == virtual_reg), testing::ExitedWithCode(23),
                "Invalid type VirtualReg");
    EXPECT_EXIT((void)Value{Patch::Component0}.Hash(), testing::ExitedWithCode(23),
                "Invalid type Patch");
}

TEST(IrValue, TypedValueAcceptsAnyTypeOfItsSet) {
    Common::ObjectPool<Inst> pool{8};
    Block block{pool};
    const Value u64_ref{&*block.AppendNewInst(Opcode::Memtime)};
    EXPECT_EQ(U32U64{Value{7u}}.U32(), 7u);
    // The wrapper reports the type of the instruction's result, not its own set of types.
    EXPECT_EQ(U32U64{u64_ref}.Type(), Type::U64);
    const U32 narrow{Value{1u}};
    const U32U64 wide = narrow; // a subset converts without a check
    EXPECT_EQ(wide.U32(), 1u);
    // Default construction skips the check that rejects an explicit empty Value in the death test
    // below.
    EXPECT_TRUE(U32{}.IsEmpty());
    EXPECT_TRUE(AreTypesCompatible(Type::Opaque, Type::F64x4));
    EXPECT_TRUE(AreTypesCompatible(Type::F32, Type::F32));
    // This function does no subset test: U32 against a set containing U32 is false.
    EXPECT_FALSE(AreTypesCompatible(Type::U32, Type::U32 | Type::U64));
}

TEST(IrValueDeathTest, TypedValueRejects) {
    Common::ObjectPool<Inst> pool{8};
    Block block{pool};
    // The result type of this read comes from its register operand, here F32.
    const Value vreg_read{
        &*block.AppendNewInst(Opcode::GetVirtualRegister, {Value{VirtualReg{0, Type::F32}}})};
    EXPECT_EXIT(U32{Value{}}, testing::ExitedWithCode(23), "Incompatible types U32 and Void");
    EXPECT_EXIT(U32{vreg_read}, testing::ExitedWithCode(23), "Incompatible types U32 and F32");
    // The bar is escaped because the expected message is a regular expression.
    EXPECT_EXIT(U32U64{Value{1.0}}, testing::ExitedWithCode(23),
                "Incompatible types U32\\|U64 and F64");
}

TEST(IrRegisters, SteppingWithinRange) {
    EXPECT_EQ(ScalarReg::S100 + 3, ScalarReg::S103);
    EXPECT_EQ(VectorReg::V10 + (-10), VectorReg::V0);
    EXPECT_EQ(Attribute::Param0 + 31, Attribute::Param31);
    // Position3 is 15, so a step may land on a reserved number.
    EXPECT_EQ(Attribute::Position3 + 1, static_cast<Attribute>(16));
}

TEST(IrRegistersDeathTest, SteppingOutOfRange) {
    const auto code = testing::ExitedWithCode(23);
    EXPECT_EXIT((void)(ScalarReg::S103 + 1), code, "Overflow on register arithmetic");
    EXPECT_EXIT((void)(VectorReg::V255 + 1), code, "Overflow on register arithmetic");
    EXPECT_EXIT((void)(Attribute::Param31 + 1), code, "Overflow on register arithmetic");
    EXPECT_EXIT((void)(Attribute::RenderTarget0 + (-1)), code, "Underflow on register arithmetic");
    EXPECT_EXIT((void)(ScalarReg::S0 + (-1)), code, "Underflow on register arithmetic");
}

} // namespace
} // namespace Shader::IR
