/*
 * Pins down the text of the IR dumps on small programs built by hand. DumpProgramText numbers the
 * blocks and the instructions that yield a value, and fills two maps with those numbers;
 * DumpSyntaxListText reads the maps, so it has to run second. Type errors and unknown references
 * in a syntax list show up in the text, but a predecessor outside the program stops the process.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/recompiler.h"

namespace Shader::IR {
namespace {

// A dumped instruction line begins with the object's address, which can differ from run to run, so
// the expected text has to be assembled while the test runs.
std::string Addr(const Inst& inst) {
    return fmt::format("[{:016x}] ", reinterpret_cast<u64>(&inst));
}

// Two blocks: the second loops to itself and joins the first.
TEST(IrDump, TwoBlockProgramText) {
    Pools pools;
    Info info;
    Program program{info};
    Block& b0 = *pools.block_pool.Create(pools.inst_pool);
    Block& b1 = *pools.block_pool.Create(pools.inst_pool);
    program.blocks = {&b0, &b1};
    b0.AddBranch(&b1);
    b1.AddBranch(&b1);

    // Only instructions with a result get a number: vcc is %3, store uses none up, so add is %4,
    // phi %5, read %6 and logic %7. vcc has two uses, one from store and one from the phi.
    Inst& vcc = *b0.AppendNewInst(Opcode::GetVccLo);
    vcc.SetRegTag(RegTag{RegType::VccLo});
    Inst& store = *b0.AppendNewInst(Opcode::SetVccHi, {Value{&vcc}});
    // The F32 immediate doesn't fit the U32 parameter; the dump marks it in place and carries on,
    // as it does for discard and attr.
    Inst& add = *b0.AppendNewInst(Opcode::IAdd32, {Value{1u}, Value{2.5f}});
    Inst& phi = *b1.AppendNewInst(Opcode::Phi);
    phi.SetFlags(Type::U32);
    phi.AddPhiOperand(&b0, Value{&vcc});
    phi.AddPhiOperand(&b1, Value{&add});
    Inst& read = *b1.AppendNewInst(Opcode::ReadConstBuffer, {Value{ScalarReg::S4}, Value{&phi}});
    BufferInstInfo buffer_info{};
    buffer_info.sharp_source = 1;
    buffer_info.flatbuf_off_dw = 0x12;
    read.SetFlags(buffer_info);
    Inst& discard = *b1.AppendNewInst(Opcode::DiscardCond, {Value{1.0}});
    Inst& logic = *b1.AppendNewInst(Opcode::LogicalNot, {Value{false}});
    Inst& attr = *b1.AppendNewInst(Opcode::SetAttribute,
                                   {Value{Attribute::Param2}, Value{VectorReg::V3}, Value{}});
    Inst& dead = *b1.AppendNewInst(Opcode::GetM0);
    // An invalidated instruction stays in the block and still gets a line, as Void without a
    // number.
    dead.Invalidate();

    std::map<const Inst*, size_t> inst_to_index;
    std::map<const Block*, size_t> block_to_index;
    const std::string text = DumpProgramText(program, inst_to_index, block_to_index);
    const std::string expected =
        "Block $0 predecessors []\n" +
        Addr(vcc) + "%3     = GetVccLo (uses: 2) (tag: VCC_LO)\n" +
        Addr(store) + "         SetVccHi %3\n" +
        Addr(add) + "%4     = IAdd32 #1, #2.5<type error: F32 != U32> (uses: 1)\n" +
        "\n"
        "Block $1 predecessors [$0, $1]\n" +
        Addr(phi) + "%5     = Phi [ %3, {Block $0} ], [ %4, {Block $1} ] (uses: 1) (scc0)\n" +
        Addr(read) +
        "%6     = ReadConstBuffer (sharp_source=true, flatbuf_off_dw=0x12)  SGPR4, %5 (uses: 0)\n" +
        Addr(discard) + "         DiscardCond <unknown immediate type><type error: F64 != U1>\n" +
        Addr(logic) + "%7     = LogicalNot #false (uses: 0)\n" +
        Addr(attr) +
        "         SetAttribute Param2, VGPR3<type error: VectorReg != F32>, "
        "<null><type error: Void != U32>\n" +
        Addr(dead) + "         Void\n" +
        "\n";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(inst_to_index.at(&vcc), 3u);
}

TEST(IrDump, SyntaxListText) {
    Pools pools;
    Info info;
    Program program{info};
    Block& b0 = *pools.block_pool.Create(pools.inst_pool);
    Block& b1 = *pools.block_pool.Create(pools.inst_pool);
    Block& outside = *pools.block_pool.Create(pools.inst_pool);
    program.blocks = {&b0, &b1};
    const U1 cond{Value{&*b0.AppendNewInst(Opcode::GetScc)}};

    using T = AbstractSyntaxNode::Type;
    AbstractSyntaxNode node;
    // push_back copies the node, so its data must be set before the call, and later edits leave
    // earlier entries alone. Return and Unreachable still carry the Break data, which the dump
    // doesn't print.
    const auto add = [&](T type) {
        node.type = type;
        program.syntax_list.push_back(node);
    };
    node.data.block = &b0;
    add(T::Block);
    node.data.if_node = {cond, &b1, &b0};
    add(T::If);
    node.data.end_if = {&b0};
    add(T::EndIf);
    // outside isn't in program.blocks, so it has no number and prints as $?. The immediate
    // condition of the Repeat below likewise prints as %?.
    node.data.loop = {&b1, &b0, &outside};
    add(T::Loop);
    node.data.repeat = {U1{Value{true}}, &b1, &b0};
    add(T::Repeat);
    node.data.break_node = {cond, &b0, &b1};
    add(T::Break);
    add(T::Return);
    add(T::Unreachable);

    std::map<const Inst*, size_t> inst_to_index;
    std::map<const Block*, size_t> block_to_index;
    (void)DumpProgramText(program, inst_to_index, block_to_index);
    EXPECT_EQ(DumpSyntaxListText(program, inst_to_index, block_to_index),
              "Block: $0\n"
              "If: cond = %3, body = $1, merge = $0\n"
              "EndIf: merge = $0\n"
              "Loop: body = $1, continue = $0, merge = $?\n"
              "Repeat: cond = %?, header = $1, merge = $0\n"
              "Break: cond = %3, merge = $0, skip = $1\n"
              "Return\n"
              "Unreachable\n");
}

TEST(IrDumpDeathTest, PredecessorOutsideTheProgram) {
    Pools pools;
    Info info;
    Program program{info};
    Block& stray = *pools.block_pool.Create(pools.inst_pool);
    Block& b0 = *pools.block_pool.Create(pools.inst_pool);
    // This makes stray a predecessor of b0 while program.blocks leaves it out. Such a block stops
    // this dump, whereas the syntax list would print $?.
    stray.AddBranch(&b0);
    program.blocks = {&b0};
    std::map<const Inst*, size_t> inst_to_index;
    std::map<const Block*, size_t> block_to_index;
    EXPECT_EXIT((void)DumpProgramText(program, inst_to_index, block_to_index),
                testing::ExitedWithCode(23), "Assertion Failed!");
}

} // namespace
} // namespace Shader::IR
