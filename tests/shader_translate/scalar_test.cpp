// Scalar ALU against results written from the ISA's pseudo-code in Python;
// scalar memory and program flow at the IR level.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ir_eval.h"
#include "translation.h"

namespace Shader::Test {
namespace {

// Each line of the expected file is one case: a label, values for s0 to s5, scc and exec, an
// arrow, then s4, s5, scc and exec after the program. All numbers are hex. Programs are found by
// label in the listing, and a label that is not there throws and fails the test.
TEST(ScalarAluTest, MatchesTheIsaResults) {
    const auto& programs = Listing("scalar_alu");
    std::ifstream expected(std::string(PROGRAMS_DIR) + "/scalar_alu_expected.txt");
    ASSERT_TRUE(expected.good());
    std::string line;
    size_t cases = 0;
    while (std::getline(expected, line)) {
        std::istringstream in(line);
        // The arrow is read only to step over the separator between inputs and results.
        std::string label, arrow;
        std::array<u32, 6> regs{};
        u32 scc, out4, out5, out_scc;
        u64 exec, out_exec;
        in >> label >> std::hex;
        for (u32& reg : regs) {
            in >> reg;
        }
        in >> scc >> exec >> arrow >> out4 >> out5 >> out_scc >> out_exec;
        // Made anew for each case, so a failure flag set by one program cannot show up in the
        // next.
        Translation t;
        const IR::Block& block = t.Straight(programs.at(label));
        Lane lane;
        std::copy(regs.begin(), regs.end(), lane.sgpr.begin());
        lane.scc = scc != 0;
        // The evaluator runs a single lane, which is bit 0 of exec; the other bits are kept apart.
        // An exec of 5 gives a running lane and 4 in other_lanes.
        lane.exec = exec & 1;
        lane.other_lanes = exec & ~u64{1};
        Evaluator{lane}.RunBlock(block);
        const std::string text = label + ": " + NameOf(t.insts[0].opcode).data();
        EXPECT_EQ(lane.sgpr[4], out4) << text;
        EXPECT_EQ(lane.sgpr[5], out5) << text;
        EXPECT_EQ(lane.scc, out_scc != 0) << text;
        EXPECT_EQ(lane.exec, (out_exec & 1) != 0) << text;
        EXPECT_FALSE(t.info.translation_failed) << text;
        ++cases;
    }
    // A listing cut short would otherwise pass with few or no comparisons.
    EXPECT_GT(cases, 1000u);
}

TEST(ScalarAluTest, UntranslatedOpcodesAreReported) {
    for (const Gcn::Opcode opcode : {Gcn::Opcode::S_ORN2_B32, Gcn::Opcode::S_SEXT_I32_I8,
                                     Gcn::Opcode::S_QUADMASK_B64, Gcn::Opcode::S_CMPK_EQ_I32}) {
        Translation t;
        IR::Block* block = t.pools.block_pool.Create(t.pools.inst_pool);
        Gcn::Translator translator{t.info, t.runtime_info, t.profile};
        // The instruction is built by hand, bypassing the decoder, with just the fields set here.
        Gcn::GcnInst inst;
        inst.opcode = opcode;
        inst.category = Gcn::InstCategory::ScalarALU;
        inst.encoding = opcode == Gcn::Opcode::S_CMPK_EQ_I32 ? Gcn::InstEncoding::SOPC
                                                            : Gcn::InstEncoding::SOP1;
        inst.length = 4;
        translator.Translate(block, 0, IR::Condition::True, std::span{&inst, 1});
        EXPECT_TRUE(t.info.translation_failed) << NameOf(opcode);
        // A reported opcode must leave no partial code behind in the block.
        EXPECT_TRUE(block->empty()) << NameOf(opcode);
    }
}

TEST(ScalarMemoryTest, OneLoadPerDwordWithDwordOffsets) {
    Translation t;
    const IR::Block& block = t.Straight(Program("scalar_memory"));
    Lane lane;
    // s2 is the low and s3 the high half of the base, 0x200001000.
    lane.sgpr[2] = 0x1000;
    lane.sgpr[3] = 0x2;
    lane.sgpr[4] = 0xA;
    lane.sgpr[5] = 0xB;
    lane.sgpr[6] = 0xC;
    lane.sgpr[7] = 0xD;
    // Offsets in a register are in bytes, so 20 becomes dword index 5.
    lane.sgpr[20] = 20; // bytes
    lane.clock = 0x1122334455667788;
    std::vector<std::pair<u64, u32>> reads;
    // The result carries the index, so a register shows which dword it was loaded from. Buffer
    // loads do the same from 0x200.
    lane.read_const = [&](u64 address, u32 index) {
        reads.emplace_back(address, index);
        return 0x100 + index;
    };
    std::vector<std::array<u32, 4>> sharps;
    lane.read_const_buffer = [&](const std::array<u32, 4>& sharp, u32 index) {
        sharps.push_back(sharp);
        return 0x200 + index;
    };
    Evaluator{lane}.RunBlock(block);
    const u64 address = 0x200001000;
    // Index 5 appears twice: once in the run from 3 to 6 and once from the byte offset in s20.
    EXPECT_EQ(reads, (std::vector<std::pair<u64, u32>>{
                         {address, 3}, {address, 4}, {address, 5}, {address, 6}, {address, 5},
                         {address, 0x100}}));
    // The 0x200 in s13 is the load from index 0x100, that is 0x100 + 0x100. The single buffer
    // load, from index 1, gives the 0x201 in s14.
    EXPECT_EQ((std::vector<u32>(lane.sgpr.begin() + 8, lane.sgpr.begin() + 15)),
              (std::vector<u32>{0x103, 0x104, 0x105, 0x106, 0x105, 0x200, 0x201}));
    EXPECT_EQ(sharps, (std::vector<std::array<u32, 4>>{{0xA, 0xB, 0xC, 0xD}}));
    EXPECT_EQ(lane.sgpr[16], 0x55667788u);
    EXPECT_EQ(lane.sgpr[17], 0x11223344u);
    // Counts the loads in the IR itself: six from memory and one from the buffer, so a load of
    // several dwords is split into one instruction for each.
    size_t loads = 0;
    for (const IR::Inst& inst : block) {
        loads += inst.GetOpcode() == IR::Opcode::ReadConst ||
                 inst.GetOpcode() == IR::Opcode::ReadConstBuffer;
    }
    EXPECT_EQ(loads, 7u);
}

TEST(ScalarMemoryTest, CacheInvalidationIsReported) {
    Translation t;
    Gcn::Translator translator{t.info, t.runtime_info, t.profile};
    IR::Block* block = t.pools.block_pool.Create(t.pools.inst_pool);
    Gcn::GcnInst inst;
    inst.opcode = Gcn::Opcode::S_DCACHE_INV;
    inst.category = Gcn::InstCategory::ScalarMemory;
    inst.length = 4;
    translator.Translate(block, 0, IR::Condition::True, std::span{&inst, 1});
    EXPECT_TRUE(t.info.translation_failed);
}

TEST(ProgramFlowTest, PcMessagesAndBarrier) {
    Translation t;
    const IR::Block& block = t.Straight(Program("program_flow"));
    Lane lane;
    lane.sgpr[4] = 0x44;
    lane.sgpr[6] = 0x80000120;
    lane.sgpr[7] = 0x00010000;
    Evaluator{lane}.RunBlock(block);
    EXPECT_EQ(lane.sgpr[0], 12u); // the offset of the next instruction
    EXPECT_EQ(lane.sgpr[1], 0u);
    // S_WQM_B64 fills each quad that has a bit set.
    EXPECT_EQ(lane.sgpr[4], 0xF0000FF0u);
    EXPECT_EQ(lane.sgpr[5], 0x000F0000u);
    // Events are compared in order, so the two geometry messages and the barrier must keep their
    // program order.
    EXPECT_EQ(lane.events, (std::vector{IR::Opcode::EmitPrimitive, IR::Opcode::EmitVertex,
                                        IR::Opcode::Barrier}));
    EXPECT_FALSE(t.info.translation_failed);
}

// Program-flow instructions without a translation are reported by name and
// mark the program; they do not stop.
TEST(ProgramFlowTest, UntranslatedInstructionsAreReported) {
    const struct {
        const char* label;
        const char* name;
    } cases[] = {
        {"flow_getreg", "S_GETREG_B32"},     {"flow_setreg", "S_SETREG_B32"},
        {"flow_setreg_imm32", "S_SETREG_IMM32_B32"}, {"flow_sleep", "S_SLEEP"},
        {"flow_icache_inv", "S_ICACHE_INV"}, {"flow_sendmsghalt", "S_SENDMSGHALT"},
    };
    for (const auto& c : cases) {
        Translation t;
        // Capture has to begin before the translation and is ended by GetCapturedStderr, so each
        // case reads only its own log.
        testing::internal::CaptureStderr();
        (void)t.Straight(Program(c.label));
        const std::string log = testing::internal::GetCapturedStderr();
        // The " (" after the name makes the match end there, so a longer opcode name with the same
        // beginning does not count.
        EXPECT_NE(log.find(std::string("Unknown opcode ") + c.name + " ("), std::string::npos)
            << log;
        EXPECT_TRUE(t.info.translation_failed) << c.name;
    }
}

// Builds all it needs inside one call, so that EXPECT_EXIT can run the whole translation in its
// child process.
void TranslateOne(const Gcn::GcnInst& inst) {
    Translation t;
    Gcn::Translator translator{t.info, t.runtime_info, t.profile};
    IR::Block* block = t.pools.block_pool.Create(t.pools.inst_pool);
    translator.Translate(block, 0, IR::Condition::True, std::span{&inst, 1});
}

// The stop names what it met: the message, or the geometry operation.
TEST(ProgramFlowDeathTest, UnsupportedMessagesStop) {
    const struct {
        u16 simm;
        const char* message;
    } cases[] = {
        {0x0000, "Unhandled S_SENDMSG message 0\n"},
        {0x0001, "Unhandled S_SENDMSG message 1\n"},
        {0x0034, "Unhandled S_SENDMSG message 4\n"},
        {0x000F, "Unhandled S_SENDMSG message 15\n"},
        {0x0032, "Unhandled S_SENDMSG geometry operation 3\n"},
    };
    for (const auto& c : cases) {
        Gcn::GcnInst inst;
        inst.opcode = Gcn::Opcode::S_SENDMSG;
        inst.category = Gcn::InstCategory::FlowControl;
        // The low four bits are the message and the bits above them the geometry operation. 0x0034
        // is therefore message 4, whose upper bits are not reported, while 0x0032 is message 2
        // with operation 3, and there the operation is named.
        inst.control.raw = c.simm;
        inst.length = 4;
        // The expected text is matched against the child's stderr, and the exit code must be 23,
        // so a crash for another reason does not pass.
        EXPECT_EXIT(TranslateOne(inst), testing::ExitedWithCode(23),
                    std::string("Unreachable code!\n") + c.message)
            << c.simm;
    }
}

} // namespace
} // namespace Shader::Test
