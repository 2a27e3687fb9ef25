// Modules emitted from hand-built programs, checked with spirv-val and read
// back with spirv-dis: control flow, entry points, capabilities, float
// controls, declarations and binding numbers.

#include <sstream>

#include <gtest/gtest.h>

#include "child_process.h"
#include "test_program.h"

namespace SpirvTest {
namespace {

using O = IR::Opcode;
using NodeType = IR::AbstractSyntaxNode::Type;

// The instructions from the first OpFunction (main, in modules without helper
// functions) and its OpFunctionEnd, one
// opcode name per line.
std::string MainBody(const std::string& text) {
    // The spaces around the name keep OpTypeFunction and OpFunctionEnd from matching. If no
    // newline comes before the match, rfind gives npos, and npos + 1 wraps to 0, the start of the
    // text.
    const size_t begin = text.rfind('\n', text.find(" OpFunction ")) + 1;
    const size_t end = text.find("OpFunctionEnd", begin);
    std::string body;
    // 13 is the length of "OpFunctionEnd", so the closing instruction stays in the slice.
    std::istringstream lines(text.substr(begin, end - begin + 13));
    for (std::string line; std::getline(lines, line);) {
        // The name runs from "Op" to the next space. An instruction without operands, such as
        // OpReturn, has no space after it, and substr then clamps the huge count to the end of the
        // line. A line without "Op" would make substr throw.
        const size_t op = line.find("Op");
        body += line.substr(op, line.find(' ', op) - op) + "\n";
    }
    return body;
}

TEST(EmitModule, SingleBlockHasNoBranch) {
    TestProgram program;
    IR::Block& block = program.SingleBlock();
    const u32 out = program.AddBuffer(IR::Type::U32, true);
    block.AppendNewInst(O::StoreBufferU32, {IR::Value{out}, IR::Value{0U}, IR::Value{7U}});
    const auto words = program.Emit();
    ASSERT_EQ(ValidationErrors(words), "");
    EXPECT_EQ(MainBody(Disassemble(words)),
              "OpFunction\nOpLabel\nOpAccessChain\nOpStore\nOpReturn\nOpFunctionEnd\n");
}

// In order, the nodes give: a label for first, a branch and label for second, the selection merge
// and conditional branch, a label for body, a branch from EndIf, and a label and return for merge.
// The stray EndIf must add no third OpBranch after OpReturn.
TEST(EmitModule, ConsecutiveBlocksAreJoinedOnlyAfterABlock) {
    TestProgram program;
    IR::Block& first = program.NewBlock();
    IR::Block& second = program.NewBlock();
    IR::Block& body = program.NewBlock();
    IR::Block& merge = program.NewBlock();
    program.AddBlockNode(first);
    program.AddBlockNode(second);
    program.AddIf(IR::U1{IR::Value{true}}, body, merge);
    program.AddReturn();
    // An EndIf right after a Return-like node emits nothing.
    IR::AbstractSyntaxNode end_if = SyntaxNode(NodeType::EndIf);
    end_if.data.end_if.merge = &merge;
    program.AddNode(end_if);
    const auto words = program.Emit();
    ASSERT_EQ(ValidationErrors(words), "");
    EXPECT_EQ(MainBody(Disassemble(words)),
              "OpFunction\nOpLabel\nOpBranch\nOpLabel\nOpSelectionMerge\nOpBranchConditional\n"
              "OpLabel\nOpBranch\nOpLabel\nOpReturn\nOpFunctionEnd\n");
}

TEST(EmitModule, VoidEmitsNothingAndLaneIdLoadsEachTime) {
    TestProgram program;
    program.info.uses_lane_id = true;
    IR::Block& block = program.SingleBlock();
    const u32 out = program.AddBuffer(IR::Type::U32, true);
    block.AppendNewInst(O::Void);
    const IR::Value first = program.Op(block, O::LaneId);
    const IR::Value second = program.Op(block, O::LaneId);
    block.AppendNewInst(O::StoreBufferU32, {IR::Value{out}, first, second});
    // Taken while the store is still the last instruction, so that its definition can be checked
    // once Emit has run. A store has no result, and its definition stays 0.
    IR::Inst& store = block.back();
    const auto words = program.Emit();
    ASSERT_EQ(ValidationErrors(words), "");
    EXPECT_EQ(MainBody(Disassemble(words)),
              "OpFunction\nOpLabel\nOpLoad\nOpLoad\nOpAccessChain\nOpStore\nOpReturn\n"
              "OpFunctionEnd\n");
    EXPECT_EQ(store.definition, 0u);
}

TEST(EmitModule, ImmediateConstructionIsAConstant) {
    TestProgram program;
    IR::Block& block = program.SingleBlock();
    const u32 out = program.AddBuffer(IR::Type::U32, true);
    const IR::Value loaded = program.Op(block, O::LoadBufferU32, {IR::Value{out}, IR::Value{0U}});
    const IR::Value constant = program.Op(
        block, O::CompositeConstructU32x3, {IR::Value{1U}, IR::Value{2U}, IR::Value{3U}});
    const IR::Value built =
        program.Op(block, O::CompositeConstructU32x3, {IR::Value{1U}, loaded, IR::Value{3U}});
    block.AppendNewInst(O::StoreBufferU32x3, {IR::Value{out}, IR::Value{0U}, constant});
    // The first vector fills words 0 to 2, so index 4 keeps the two stores apart.
    block.AppendNewInst(O::StoreBufferU32x3, {IR::Value{out}, IR::Value{4U}, built});
    const auto words = program.Emit();
    ASSERT_EQ(ValidationErrors(words), "");
    const std::string text = Disassemble(words);
    // Constants are declared outside functions, so this count searches the whole module, while the
    // next one looks at the function body alone. Only the vector with the loaded component may be
    // built at run time.
    EXPECT_EQ(CountLines(text, "OpConstantComposite %u32vec3_id"), 1u);
    EXPECT_EQ(CountLines(MainBody(text), "OpCompositeConstruct"), 1u);
}

} // namespace
} // namespace SpirvTest
