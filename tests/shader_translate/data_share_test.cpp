// Data-share and lane instructions, run on the evaluator; the swizzle
// against the ISA's definition written by Python.

#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ir_eval.h"
#include "translation.h"

namespace Shader::Test {
namespace {

// Translates short assembled listings and runs the resulting block on a Lane, which holds one
// lane's registers, its shared memory and the append counter. A test fills the lane first, lets
// the Evaluator run the block on it, then reads the results back from the same object. Where the
// choice of IR matters, the opcodes of the block are inspected too. Other lanes exist through the
// read_lane callback alone, which answers cross-lane reads with values the test can predict.
const std::vector<u32>& Memory(const std::string& label) {
    return Listing("memory").at(label);
}

// The address is in bytes and need not be aligned, as the word is copied out. There is no range
// check: address + 4 must stay within lane.shared.
u32 SharedWord(const Lane& lane, u32 address) {
    u32 word;
    std::memcpy(&word, lane.shared.data() + address, 4);
    return word;
}

void SetSharedWord(Lane& lane, u32 address, u32 word) {
    std::memcpy(lane.shared.data() + address, &word, 4);
}

TEST(DataShareTest, OffsetsAndWidths) {
    {
        Translation t;
        Lane lane;
        lane.vgpr[0] = 0x100;
        lane.vgpr[1] = 0xAAAA;
        lane.vgpr[2] = 0xBBBB;
        Evaluator{lane}.RunBlock(t.Straight(Memory("ds_pair_write")));
        EXPECT_EQ(SharedWord(lane, 0x104), 0xAAAAu); // offset0 1: 4 bytes
        EXPECT_EQ(SharedWord(lane, 0x10C), 0xBBBBu); // offset1 3: 12 bytes
    }
    {
        Translation t;
        Lane lane;
        lane.vgpr[0] = 0x100;
        // Four words are filled at each place but two are expected from each, so a read at the
        // wrong element shows up as 0x12 or 0x13.
        for (u32 i = 0; i < 4; ++i) {
            // The two elements are 64 bits wide and the offsets count in steps of 64 elements: 64
            // * 8 = 512 bytes for one step, 1024 for two.
            SetSharedWord(lane, 0x100 + 512 + 4 * i, 0x10 + i);
            SetSharedWord(lane, 0x100 + 1024 + 4 * i, 0x20 + i);
        }
        Evaluator{lane}.RunBlock(t.Straight(Memory("ds_pair_read_st64")));
        EXPECT_EQ((std::array{lane.vgpr[4], lane.vgpr[5], lane.vgpr[6], lane.vgpr[7]}),
                  (std::array<u32, 4>{0x10, 0x11, 0x20, 0x21}));
    }
    {
        Translation t;
        Lane lane;
        lane.vgpr[0] = 0x100;
        lane.vgpr[1] = 0x1234;
        Evaluator{lane}.RunBlock(t.Straight(Memory("ds_write_offset")));
        // 260 does not fit in 8 bits, so the single-address form must join both offset bytes into
        // one 16-bit offset: 1 * 256 + 4.
        EXPECT_EQ(SharedWord(lane, 0x100 + 260), 0x1234u);
    }
    {
        Translation t;
        Lane lane;
        lane.vgpr[0] = 0x100;
        // All bits are set so that a read of more than 16 bits, or a sign extension, would change
        // the result.
        SetSharedWord(lane, 0x100, 0xFFFFFFFF);
        Evaluator{lane}.RunBlock(t.Straight(Memory("ds_read_u16")));
        EXPECT_EQ(lane.vgpr[1], 0xFFFFu);
    }
}

TEST(DataShareTest, Atomics) {
    // Increment wraps to 0 once the old value reaches data0; decrement wraps
    // to data0 from 0 and from above it.
    const struct {
        const char* label;
        // memory is the word before the operation and result the word after it. With memory 7 and
        // data 3 the increment starts above data0 and still wraps to 0.
        u32 memory, data, result;
    } wraps[] = {
        {"ds_inc", 5, 100, 6},  {"ds_inc", 99, 100, 100}, {"ds_inc", 100, 100, 0},
        {"ds_inc", 7, 3, 0},    {"ds_dec", 5, 100, 4},    {"ds_dec", 0, 100, 100},
        {"ds_dec", 101, 100, 100}, {"ds_dec", 100, 100, 99},
    };
    for (const auto& wrap : wraps) {
        Translation t;
        Lane lane;
        lane.vgpr[0] = 0x40;
        lane.vgpr[1] = wrap.data;
        SetSharedWord(lane, 0x40, wrap.memory);
        // A copy of the whole lane, so that a write to any vector register is noticed, not just to
        // the two set here.
        const Lane before = lane;
        Evaluator{lane}.RunBlock(t.Straight(Memory(wrap.label)));
        EXPECT_EQ(SharedWord(lane, 0x40), wrap.result) << wrap.label << " " << wrap.memory;
        EXPECT_EQ(lane.vgpr, before.vgpr); // nothing returned
    }
    // 7 equals the comparison value and is replaced by 9; 8 differs and stays. The previous value
    // is returned in both cases.
    for (const u32 memory : {7u, 8u}) {
        Translation t;
        Lane lane;
        lane.vgpr[0] = 0x40;
        lane.vgpr[1] = 7; // comparison
        lane.vgpr[2] = 9; // new value
        SetSharedWord(lane, 0x40, memory);
        Evaluator{lane}.RunBlock(t.Straight(Memory("ds_cmpst_rtn")));
        EXPECT_EQ(SharedWord(lane, 0x40), memory == 7 ? 9u : memory);
        EXPECT_EQ(lane.vgpr[3], memory);
    }
    {
        Translation t;
        Lane lane;
        lane.vgpr[0] = 0x40;
        // The operand is v3:v2 = 0x1FFFFFFFF. Added to 1 it gives 0x200000000, so the high word is
        // 2 only if the carry crosses from the low word. The word at 0x44 is not set and has to
        // start as 0.
        lane.vgpr[2] = 0xFFFFFFFF;
        lane.vgpr[3] = 1;
        SetSharedWord(lane, 0x40, 1);
        Evaluator{lane}.RunBlock(t.Straight(Memory("ds_add_u64")));
        EXPECT_EQ(SharedWord(lane, 0x40), 0u);
        EXPECT_EQ(SharedWord(lane, 0x44), 2u);
    }
}

TEST(DataShareTest, AppendAndConsumeIndexComesFromTheUpperHalfOfM0) {
    const struct {
        const char* program;
        IR::Opcode op;
        u32 counter_after;
    } cases[] = {
        {"ds_append", IR::Opcode::DataAppend, 6},
        {"ds_consume", IR::Opcode::DataConsume, 4},
    };
    for (const auto& c : cases) {
        Translation t;
        const IR::Block& block = t.Straight(Memory(c.program));
        Lane lane;
        // The lower half is filled with ones so that it would spoil the index if it were used.
        lane.m0 = 0x0010FFFF;
        lane.gds_counter = 5;
        // Named rather than temporary, because the value of the counter's argument is read from it
        // after the run.
        Evaluator eval{lane};
        eval.RunBlock(block);
        const auto counter = std::find_if(block.begin(), block.end(), [&](const IR::Inst& inst) {
            return inst.GetOpcode() == c.op;
        });
        ASSERT_NE(counter, block.end()) << c.program;
        // The sum is a byte address and the IR takes a word index: 0x10 + 4 = 0x14, shifted right
        // by 2 gives 5.
        EXPECT_EQ(eval.Get(counter->Arg(0)), (0x10u + 4) >> 2) << c.program;
        EXPECT_EQ(lane.vgpr[1], 5u) << c.program; // the counter's value before
        EXPECT_EQ(lane.gds_counter, c.counter_after) << c.program;
    }
}

TEST(DataShareTest, FragmentShadersMoveThroughScratchRegisters) {
    // The fragment stage is what selects this path. The values must travel from v1 and v2 to v3
    // and v4 without a shared memory write in the block.
    Translation t{HwStage::Fragment, SwStage::Fragment};
    Lane lane;
    lane.vgpr[1] = 11;
    lane.vgpr[2] = 22;
    const IR::Block& block = t.Straight(Memory("ds_scratch"));
    for (const IR::Inst& inst : block) {
        EXPECT_NE(inst.GetOpcode(), IR::Opcode::WriteSharedU32);
    }
    Evaluator{lane}.RunBlock(block);
    EXPECT_EQ(lane.vgpr[3], 11u);
    EXPECT_EQ(lane.vgpr[4], 22u);
}

TEST(DataShareDeathTest, FragmentOffsetMustBeWholeRegisters) {
    // The lambda keeps the comma inside the braces out of EXPECT_EXIT, where the preprocessor
    // would take it for an argument separator.
    const auto translate = [] {
        Translation t{HwStage::Fragment, SwStage::Fragment};
        (void)t.Straight(Memory("ds_misaligned_scratch"));
    };
    EXPECT_EXIT(translate(), testing::ExitedWithCode(23),
                "Unexpected shared memory offset alignment: 4");
}

// Every lane's source lane for each pattern, as the ISA defines it.
TEST(DataShareTest, SwizzleMatchesTheIsa) {
    std::ifstream expected(std::string(PROGRAMS_DIR) + "/swizzle_expected.txt");
    ASSERT_TRUE(expected.good());
    std::vector<u32> words = Memory("ds_swizzle");
    std::string line;
    size_t patterns = 0;
    // Each line holds a pattern followed by 64 source lanes. std::hex stays in force on the
    // stream, so the sources are read as hexadecimal too.
    while (std::getline(expected, line)) {
        std::istringstream in(line);
        u32 pattern;
        in >> std::hex >> pattern;
        // The pattern takes the place of the low 16 bits of the first word, so one assembled
        // listing serves for every pattern.
        words[0] = (words[0] & 0xFFFF0000u) | pattern;
        Translation t;
        const IR::Block& block = t.Straight(words);
        for (u32 lane_id = 0; lane_id < 64; ++lane_id) {
            u32 source;
            in >> source;
            Lane lane;
            lane.lane_id = lane_id;
            // Answers with the number of the lane asked for, so v1 ends up holding the source lane
            // itself.
            lane.read_lane = [](u32, u32 from) { return from; };
            Evaluator{lane}.RunBlock(block);
            ASSERT_EQ(lane.vgpr[1], source) << std::hex << "pattern " << pattern << " lane "
                                            << lane_id;
        }
        ++patterns;
    }
    // Without this an empty or truncated file would pass with little or nothing compared.
    EXPECT_GT(patterns, 400u);
}

TEST(DataShareTest, SwizzleShortcuts) {
    const auto opcodes = [](u32 pattern) {
        std::vector<u32> words = Memory("ds_swizzle");
        words[0] = (words[0] & 0xFFFF0000u) | pattern;
        Translation t;
        return Opcodes(t.Straight(words));
    };
    const auto has = [](const std::vector<IR::Opcode>& list, IR::Opcode op) {
        return std::find(list.begin(), list.end(), op) != list.end();
    };
    // 0x55 is the selector 1 four times over, so a whole quad reads one lane. 0x801B has four
    // different selectors and needs the general Shuffle.
    EXPECT_TRUE(has(opcodes(0x8055), IR::Opcode::QuadBroadcast));
    EXPECT_TRUE(has(opcodes(0x041F), IR::Opcode::ShuffleXor));
    EXPECT_TRUE(has(opcodes(0x801B), IR::Opcode::Shuffle));
    EXPECT_TRUE(has(opcodes(0x0410), IR::Opcode::Shuffle));
}

// The vector ALU dispatches these; here they are called directly.
IR::Block& TranslateLanes(Translation& t, std::span<const Gcn::GcnInst> insts) {
    // Does by hand what Straight does elsewhere: the emitter must point at the new block before
    // the first instruction is translated, or the IR would not land in it.
    IR::Block* block = t.pools.block_pool.Create(t.pools.inst_pool);
    t.translator = std::make_unique<Gcn::Translator>(t.info, t.runtime_info, t.profile);
    t.translator->ir = IR::IREmitter{*block};
    for (const Gcn::GcnInst& inst : insts) {
        switch (inst.opcode) {
        case Gcn::Opcode::V_READFIRSTLANE_B32:
            t.translator->V_READFIRSTLANE_B32(inst);
            break;
        case Gcn::Opcode::V_READLANE_B32:
            t.translator->V_READLANE_B32(inst);
            break;
        // Every other opcode is treated as a lane write, so callers may pass these three
        // instructions only.
        default:
            t.translator->V_WRITELANE_B32(inst);
            break;
        }
    }
    return *block;
}

TEST(DataShareTest, LaneInstructions) {
    Translation t;
    const std::vector<Gcn::GcnInst> insts = Decode(Memory("lanes"));
    const IR::Block& block = TranslateLanes(t, insts);
    for (const u32 lane_id : {0u, 5u, 6u}) {
        Lane lane;
        lane.lane_id = lane_id;
        lane.vgpr[1] = 100 + lane_id;
        lane.vgpr[3] = 300 + lane_id;
        lane.sgpr[2] = 6;
        lane.sgpr[3] = 0xABC;
        // Matches the 100 + lane_id put into v1, as if all lanes had been set up alike.
        lane.read_lane = [](u32, u32 from) { return 100 + from; };
        Evaluator{lane}.RunBlock(block);
        // The results do not depend on the lane being run: with lane 5, v1 is 105, yet s0 is 100
        // from lane 0 and s1 is 106 from lane 6, the number in s2.
        EXPECT_EQ(lane.sgpr[0], 100u);
        EXPECT_EQ(lane.sgpr[1], 106u);
        // Only lane 5 of v3 takes the new value.
        EXPECT_EQ(lane.vgpr[3], lane_id == 5 ? 0xABCu : 300 + lane_id);
    }
}

TEST(DataShareDeathTest, ReadlaneNeedsAVectorSource) {
    Translation t;
    std::vector<Gcn::GcnInst> insts = Decode(Memory("lanes"));
    // A copy of the decoded lane read, altered below to name a scalar source. The span refers to
    // this copy, so it must outlive the call.
    Gcn::GcnInst readlane = insts[1];
    readlane.src[0].field = Gcn::OperandField::ScalarGPR;
    const std::span<const Gcn::GcnInst> one{&readlane, 1};
    EXPECT_EXIT((void)TranslateLanes(t, one), testing::ExitedWithCode(23), "Assertion Failed!");
}

} // namespace
} // namespace Shader::Test
