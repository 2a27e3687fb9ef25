// Stage prologues, evaluated on seeded attributes and user data.

#include <bit>

#include <gtest/gtest.h>

#include "ir_eval.h"
#include "translation.h"

namespace Shader::Test {
namespace {

using IR::Attribute;

constexpr u32 A(Attribute attribute) {
    return static_cast<u32>(attribute);
}

// Fixture for one prologue: a test builds it for a stage pair, changes t and lane as it needs,
// then calls Run once and compares the registers.
struct Prologue {
    Prologue(HwStage hw, SwStage sw) : t{hw, sw} {
        block = t.pools.block_pool.Create(t.pools.inst_pool);
        // Starts off, so a lane that is on after Run shows that the prologue set exec itself.
        lane.exec = false;
        lane.user_data = {10, 11, 12, 13, 14, 15, 16, 17};
        // Each attribute has its own base, so a register value tells which attribute and component
        // it came from: 102 is WorkgroupId component 2. FragCoord holds the floats 2, 3, 4 and 5,
        // which makes w equal to 5.
        for (u32 c = 0; c < 4; ++c) {
            lane.attributes[{A(Attribute::FragCoord), c}] = std::bit_cast<u32>(2.0f + c);
            lane.attributes[{A(Attribute::WorkgroupId), c}] = 100 + c;
            lane.attributes[{A(Attribute::LocalInvocationId), c}] = 200 + c;
            lane.attributes[{A(Attribute::BaryCoordSmooth), c}] = 300 + c;
        }
        lane.attributes[{A(Attribute::VertexId), 0}] = 1000;
        lane.attributes[{A(Attribute::InstanceId), 0}] = 21;
        lane.attributes[{A(Attribute::BaseVertex), 0}] = 400;
        lane.attributes[{A(Attribute::BaseInstance), 0}] = 5;
        lane.attributes[{A(Attribute::PrimitiveId), 0}] = 77;
        lane.attributes[{A(Attribute::SampleMask), 0}] = 0xFF;
        lane.attributes[{A(Attribute::IsHelperInvocation), 0}] = 0;
    }
    Lane Run() {
        // The translator is made here rather than in the constructor, so that it sees the runtime
        // info and profile as the test has set them.
        Gcn::Translator translator{t.info, t.runtime_info, t.profile};
        translator.EmitPrologue(block);
        Evaluator{lane}.RunBlock(*block);
        return lane;
    }

    Translation t;
    // Allocated from the pools in t, so it is usable only as long as t lives.
    IR::Block* block;
    Lane lane;
};

TEST(PrologueTest, ComputeLoadsUserDataThenIds) {
    Prologue p{HwStage::Compute, SwStage::Compute};
    p.t.runtime_info.props.num_user_data = 4;
    // With y off, z moves up next to x: after the four user data words in s0 to s3, s4 gets 100
    // and s5 gets 102.
    p.t.runtime_info.hw.cs.tgid_enable = {true, false, true};
    const Lane lane = p.Run();
    const auto opcodes = Opcodes(*p.block);
    // Stops the test here if the block is too short, because the next lines index the first four
    // opcodes.
    ASSERT_GE(opcodes.size(), 4u);
    EXPECT_EQ(opcodes[0], IR::Opcode::Prologue);
    EXPECT_EQ(opcodes[1], IR::Opcode::SetExec);
    EXPECT_EQ(opcodes[2], IR::Opcode::GetUserData);
    EXPECT_EQ(opcodes[3], IR::Opcode::SetScalarRegister);
    EXPECT_TRUE(lane.exec);
    EXPECT_EQ((std::vector<u32>(lane.sgpr.begin(), lane.sgpr.begin() + 6)),
              (std::vector<u32>{10, 11, 12, 13, 100, 102}));
    EXPECT_EQ((std::vector<u32>(lane.vgpr.begin(), lane.vgpr.begin() + 3)),
              (std::vector<u32>{200, 201, 202}));
}

TEST(PrologueTest, FragmentInputs) {
    for (const bool barycentrics : {true, false}) {
        Prologue p{HwStage::Fragment, SwStage::Fragment};
        auto& fs = p.t.runtime_info.hw.fs;
        // The address flags decide which inputs take up registers and the enable flags which of
        // them are filled. The perspective pair takes v0 and v1, x takes v2 and w takes v3.
        // Because x has an address but is not enabled, v2 reads zero and w still lands in v3.
        fs.addr_flags.persp_center_ena = 1;
        fs.addr_flags.pos_w_float_ena = 1;
        fs.addr_flags.pos_x_float_ena = 1;
        fs.en_flags.persp_center_ena = 1;
        fs.en_flags.pos_w_float_ena = 1;
        p.t.profile.supports_fragment_shader_barycentric = barycentrics;
        // Without barycentric support the pair keeps its two registers but is not written, so
        // these markers must survive.
        p.lane.vgpr[0] = p.lane.vgpr[1] = 0xDEAD;
        const Lane lane = p.Run();
        EXPECT_EQ(lane.vgpr[0], barycentrics ? 300u : 0xDEADu);
        EXPECT_EQ(lane.vgpr[1], barycentrics ? 301u : 0xDEADu);
        EXPECT_EQ(lane.vgpr[2], 0u);                            // x: not enabled
        EXPECT_EQ(lane.vgpr[3], std::bit_cast<u32>(1.0f / 5.0f)); // 1 / w
    }
}

TEST(PrologueTest, SampleCoverage) {
    // The seeded mask is 0xFF and only one bit per sample may remain, so 4 samples give 0xF. A
    // count of 0 is handled like 1.
    for (const auto& [samples, expected] : {std::pair{0, 1u}, {1, 1u}, {4, 0xFu}}) {
        Prologue p{HwStage::Fragment, SwStage::Fragment};
        auto& fs = p.t.runtime_info.hw.fs;
        fs.addr_flags.sample_coverage_ena = 1;
        fs.en_flags.sample_coverage_ena = 1;
        fs.num_samples = static_cast<u8>(samples);
        EXPECT_EQ(p.Run().vgpr[0], expected) << samples;
    }
}

TEST(PrologueTest, VertexInputRegisters) {
    {
        Prologue p{HwStage::Local, SwStage::Vertex};
        p.t.runtime_info.props.num_input_vgprs = 3;
        p.lane.vgpr[2] = 0xDEAD;
        const Lane lane = p.Run();
        // As a local shader the instance id goes to v3; v2 is passed over and keeps its marker.
        EXPECT_EQ((std::vector<u32>(lane.vgpr.begin(), lane.vgpr.begin() + 4)),
                  (std::vector<u32>{1000, 0, 0xDEAD, 21}));
    }
    {
        Prologue p{HwStage::Vertex, SwStage::Vertex};
        p.t.runtime_info.props.num_input_vgprs = 3;
        p.t.runtime_info.sw.vs.step_rate_1 = 2;
        // The offsets count from 0x4C, so these two name s3 and s4.
        p.t.runtime_info.sw.vs.vertex_sgpr_offset = 0x4C + 3;
        p.t.runtime_info.sw.vs.instance_sgpr_offset = 0x4C + 4;
        // Eight words of user data would leave 13 in s3 and 14 in s4, so the 400 and 5 expected
        // below show that the base values win.
        p.t.runtime_info.props.num_user_data = 8;
        const Lane lane = p.Run();
        EXPECT_EQ(lane.sgpr[3], 400u);
        EXPECT_EQ(lane.sgpr[4], 5u);
        // The bases are taken off the ids: 1000 - 400 = 600 in v0 and 21 - 5 = 16 in v3. The
        // stepped id in v2 divides the id before that subtraction, 21 / 2 = 10, where 16 / 2 would
        // give 8.
        EXPECT_EQ((std::vector<u32>(lane.vgpr.begin(), lane.vgpr.begin() + 4)),
                  (std::vector<u32>{600, 0, 10, 16}));
    }
}

TEST(PrologueDeathTest, BaseVertexRegisterOutOfRange) {
    Prologue p{HwStage::Vertex, SwStage::Vertex};
    // Names register 16, which the prologue refuses by ending the process; EXPECT_EXIT runs it in
    // a child so the test run goes on.
    p.t.runtime_info.sw.vs.vertex_sgpr_offset = 0x4C + 16;
    EXPECT_EXIT(p.Run(), testing::ExitedWithCode(23), "Out of bounds indirect SGPR copy");
}

TEST(PrologueTest, GeometryOffsets) {
    // Vertex offsets count up through v0, v1, v3, v4, v5 and v6, stepping over v2, which holds the
    // primitive id 77. A triangle list has three vertices, so 0, 1 and 2 land in v0, v1 and v3.
    const struct {
        AmdGpu::PrimitiveType type;
        std::vector<u32> vgprs; // v0..v6, 0xDEAD unwritten
    } cases[] = {
        {AmdGpu::PrimitiveType::TriangleFan, {0, 0xDEAD, 77, 0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD}},
        {AmdGpu::PrimitiveType::TriangleList, {0, 1, 77, 2, 0xDEAD, 0xDEAD, 0xDEAD}},
        {AmdGpu::PrimitiveType::AdjTriangleStrip, {0, 1, 77, 2, 3, 4, 5}},
        {AmdGpu::PrimitiveType::AdjLineList, {0, 1, 77, 2, 3, 0xDEAD, 0xDEAD}},
    };
    for (const auto& c : cases) {
        Prologue p{HwStage::Geometry, SwStage::Geometry};
        p.t.runtime_info.hw.gs.in_primitive = c.type;
        // Zero is a valid offset, so a nonzero marker is needed to tell a written register from
        // one left alone.
        std::fill(p.lane.vgpr.begin(), p.lane.vgpr.end(), 0xDEAD);
        const Lane lane = p.Run();
        EXPECT_EQ((std::vector<u32>(lane.vgpr.begin(), lane.vgpr.begin() + 7)), c.vgprs);
    }
}

} // namespace
} // namespace Shader::Test
