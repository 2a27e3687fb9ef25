// The translation driver: decode, graph, blocks, prologue, structure.

#include <gtest/gtest.h>

#include "translation.h"

namespace Shader::Test {
namespace {

// Runs complete translations through TranslateProgram and checks what shows at that level: the
// first-word warning, the lists of the finished program, the reuse of pool storage, and the stops.
// The pools belong to the Translation object, so two calls on one object share them.
constexpr const char* kFirstWordWarning = "First instruction is not s_mov_b32 vcc_hi, #imm";

// The search resumes one character after each hit, so overlapping matches count as well: "aa" is
// found twice in "aaa".
size_t Count(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

TEST(DriverTest, WarnsOnceForAnUnexpectedFirstWord) {
    Translation t;
    testing::internal::CaptureStderr();
    (void)TranslateProgram(Program("with_first_word"), t.pools, t.info, t.runtime_info,
                           t.profile);
    EXPECT_EQ(Count(testing::internal::GetCapturedStderr(), kFirstWordWarning), 0u);
    // Reading the captured text ends the capture, so each translation needs its own.
    testing::internal::CaptureStderr();
    const IR::Program program =
        TranslateProgram(Program("loop_back"), t.pools, t.info, t.runtime_info, t.profile);
    EXPECT_EQ(Count(testing::internal::GetCapturedStderr(), kFirstWordWarning), 1u);
    // The blocks are those of the syntax list, the entry first.
    size_t block_nodes = 0;
    for (const auto& node : program.syntax_list) {
        block_nodes += node.type == IR::AbstractSyntaxNode::Type::Block;
    }
    EXPECT_EQ(program.blocks.size(), block_nodes);
    EXPECT_EQ(program.blocks.front(), program.syntax_list.front().data.block);
    // A post-order walk finishes the entry last, after everything reached from it.
    EXPECT_EQ(program.post_order_blocks.back(), program.blocks.front());
    EXPECT_EQ(program.ins_list.size(), 5u);
    // The passes leave what has effects and what it needs: no register
    // traffic.
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            EXPECT_NE(inst.GetOpcode(), IR::Opcode::SetScalarRegister);
            EXPECT_NE(inst.GetOpcode(), IR::Opcode::GetScalarRegister);
        }
    }
    EXPECT_EQ(program.blocks.front()->front().GetOpcode(), IR::Opcode::Prologue);
}

TEST(DriverTest, SecondTranslationReusesThePools) {
    Translation t;
    const IR::Program first =
        TranslateProgram(Program("if_scc1"), t.pools, t.info, t.runtime_info, t.profile);
    // Kept for its address alone. The second translation releases the block, so nothing may be
    // read through this pointer or through first afterwards.
    const IR::Block* const first_entry = first.blocks.front();
    const IR::Program second =
        TranslateProgram(Program("one_block"), t.pools, t.info, t.runtime_info, t.profile);
    // The first program's blocks were released and their storage reused.
    EXPECT_EQ(second.blocks.front(), first_entry);
    EXPECT_EQ(second.syntax_list.size(), 3u);
}

TEST(DriverDeathTest, StopsOnUntranslatedCodeAndOnProgramsWithoutBlocks) {
    EXPECT_EXIT(
        {
            Translation t;
            (void)TranslateProgram(Program("untranslated"), t.pools, t.info, t.runtime_info,
                                   t.profile);
        },
        testing::ExitedWithCode(23), "Assertion Failed!\nShader translation has failed");
    // Building the graph of this program succeeds with no blocks; the stop comes from the driver,
    // which needs an entry block.
    EXPECT_EXIT(
        {
            Translation t;
            (void)TranslateProgram(Program("no_end"), t.pools, t.info, t.runtime_info, t.profile);
        },
        testing::ExitedWithCode(23), "has no block");
}

} // namespace
} // namespace Shader::Test
