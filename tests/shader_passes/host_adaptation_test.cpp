// Clip distances in the fragment shader, user clip planes in the vertex
// shader and the interpolated-integer scale.

#include <bit>

#include <gtest/gtest.h>

#include "ir_builder.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Test {
namespace {

using IR::Attribute;
using IR::Opcode;

// Checks three passes that adapt a shader to the host. A test builds a small program through
// HandProgram, fills in a RuntimeInfo where the pass takes one, runs the pass and walks the
// block's instructions; Opcodes flattens a block so that its whole order can be compared at once.
// The clip distance pass changes the RuntimeInfo and the clip plane pass the program's Info, so a
// second run with the same object sees the first one's changes. The last test also depends on a
// message count kept for the process.
std::vector<Opcode> Opcodes(const IR::Block& block) {
    std::vector<Opcode> opcodes;
    for (const IR::Inst& inst : block) {
        opcodes.push_back(inst.GetOpcode());
    }
    return opcodes;
}

TEST(InjectClipDistanceTest, FragmentReadsTheExtraInputAfterThePrologue) {
    HandProgram p;
    p.info.sw_stage = SwStage::Fragment;
    IR::Block* const block = p.NewBlock();
    auto ir = HandProgram::At(block);
    ir.Prologue();
    ir.Barrier();
    ir.Epilogue();
    p.Finish();
    RuntimeInfo runtime_info;
    runtime_info.Initialize(HwStage::Fragment, SwStage::Fragment);
    // Inputs 0 to 2 are taken, so the pass has to add its own as Param3 and raise the count to 4.
    runtime_info.hw.fs.num_inputs = 3;
    runtime_info.hw.fs.clip_distance_emulation = true;
    Optimization::InjectClipDistanceAttributes(p.program, runtime_info);
    EXPECT_EQ(runtime_info.hw.fs.num_inputs, 4u);
    std::vector<Opcode> expected{Opcode::Prologue, Opcode::Barrier};
    for (int i = 0; i < 4; ++i) {
        expected.insert(expected.end(),
                        {Opcode::GetAttribute, Opcode::FPOrdLessThan32, Opcode::DiscardCond});
    }
    expected.push_back(Opcode::Epilogue);
    ASSERT_EQ(Opcodes(*block), expected);
    u32 comp = 0;
    for (const IR::Inst& inst : *block) {
        if (inst.GetOpcode() == Opcode::GetAttribute) {
            EXPECT_EQ(inst.Arg(0).Attribute(), Attribute::Param3);
            EXPECT_EQ(inst.Arg(1).U32(), comp++);
        }
    }

    // Other stages, and fragments without the emulation, are left alone.
    for (const auto& [stage, emulation] :
         {std::pair{SwStage::Vertex, true}, std::pair{SwStage::Fragment, false}}) {
        // Each pair breaks one condition only: first the stage with the flag on, then the flag
        // with the stage right.
        HandProgram q;
        q.info.sw_stage = stage;
        auto qir = HandProgram::At(q.NewBlock());
        qir.Prologue();
        qir.Epilogue();
        runtime_info.hw.fs.clip_distance_emulation = emulation;
        Optimization::InjectClipDistanceAttributes(q.program, runtime_info);
        EXPECT_EQ(Opcodes(*q.program.blocks.front()),
                  (std::vector{Opcode::Prologue, Opcode::Epilogue}));
    }
    // The count is still the 4 left by the first run, so neither skipped run claimed another
    // input.
    EXPECT_EQ(runtime_info.hw.fs.num_inputs, 4u);
}

struct VertexProgram {
    // Builds a vertex shader that copies Param0 to Position0 and then overwrites x with a
    // constant. Bit n of plane_mask enables user clip plane n: 0x5 enables planes 0 and 2.
    explicit VertexProgram(u32 plane_mask) {
        p.info.hw_stage = HwStage::Vertex;
        p.info.sw_stage = SwStage::Vertex;
        runtime_info.Initialize(HwStage::Vertex, SwStage::Vertex);
        runtime_info.hw.vs.user_clip_plane_mask = plane_mask;
        block = p.NewBlock();
        auto ir = HandProgram::At(block);
        ir.Prologue();
        for (u32 comp = 0; comp < 4; ++comp) {
            ir.SetAttribute(Attribute::Position0, ir.GetAttribute(Attribute::Param0, comp), comp);
        }
        // A later write of x is the one that counts.
        ir.SetAttribute(Attribute::Position0, ir.Imm32(2.0f), 0);
        ir.Epilogue();
        p.Finish();
    }

    HandProgram p;
    RuntimeInfo runtime_info;
    IR::Block* block;
};

TEST(UserClipPlaneTest, EnabledPlanesWriteTheirDistancesAfterThePosition) {
    VertexProgram v{0x5};
    v.p.info.buffers.push_back({}); // the clip-plane buffer comes next
    Optimization::LowerUserClipPlanes(v.p.program, v.runtime_info);
    ASSERT_EQ(v.p.info.buffers.size(), 2u);
    EXPECT_EQ(v.p.info.buffers[1].buffer_type, BufferType::ClipPlanes);
    EXPECT_EQ(v.p.info.buffers[1].used_types, IR::Type::F32);
    EXPECT_FALSE(v.p.info.buffers[1].is_written);

    std::vector<u32> addresses, planes;
    bool after_position = false;
    for (const IR::Inst& inst : *v.block) {
        if (inst.GetOpcode() == Opcode::SetAttribute &&
            inst.Arg(0).Attribute() == Attribute::Position0) {
            EXPECT_TRUE(addresses.empty()) << "a distance before the last position write";
            // Only the constant write to x has an immediate value, so this ends true just when
            // that write is the last one to the position.
            after_position = inst.Arg(1).IsImmediate();
        } else if (inst.GetOpcode() == Opcode::LoadBufferF32x4) {
            // One buffer was listed before the pass, so the loads must name index 1; a fixed index
            // 0 would show here.
            EXPECT_EQ(inst.Arg(0).U32(), 1u);
            addresses.push_back(inst.Arg(1).U32());
        } else if (inst.GetOpcode() == Opcode::SetAttribute) {
            EXPECT_EQ(inst.Arg(0).Attribute(), Attribute::ClipDistance);
            planes.push_back(inst.Arg(2).U32());
            // d = fma(w, p.w, fma(z, p.z, fma(y, p.y, x * p.x)))
            const IR::Inst* d = inst.Arg(1).Inst();
            // Walks the sum from the outside in: argument 0 of each fma is the position component,
            // a Param0 read whose argument 1 is its index, and argument 2 is the rest of the sum.
            // The loop sees w, z and y and leaves d at the multiply for x.
            for (u32 comp = 3; comp > 0; --comp) {
                ASSERT_EQ(d->GetOpcode(), Opcode::FPFma32);
                EXPECT_EQ(d->Arg(0).Inst()->Arg(1).U32(), comp);
                d = d->Arg(2).Inst();
            }
            ASSERT_EQ(d->GetOpcode(), Opcode::FPMul32);
            EXPECT_EQ(d->Arg(0), IR::Value{2.0f});
        }
    }
    EXPECT_TRUE(after_position);
    // Plane n loads its four floats at 4 * n, so plane 2 is at 8. Plane 1 is off but keeps its
    // place, both in the buffer and among the clip distances.
    EXPECT_EQ(addresses, (std::vector<u32>{0, 8}));
    EXPECT_EQ(planes, (std::vector<u32>{0, 2}));
}

TEST(UserClipPlaneTest, OwnClipDistancesOrNoPlanesLeaveTheShaderAlone) {
    VertexProgram own{0x1};
    own.runtime_info.hw.vs.num_outputs = 2;
    // Row 1, component 3 and a value past ClipDist0: found only by a search that covers the rows
    // below num_outputs, their components and more than the first clip distance.
    own.runtime_info.hw.vs.outputs[1][3] = static_cast<Output>(static_cast<u8>(Output::ClipDist0) + 2);
    testing::internal::CaptureStderr();
    Optimization::LowerUserClipPlanes(own.p.program, own.runtime_info);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Skipping user clip plane lowering: shader 0x0 exports its own clip "
                       "distances"),
              std::string::npos)
        << log;

    VertexProgram none{0};
    Optimization::LowerUserClipPlanes(none.p.program, none.runtime_info);
    for (VertexProgram* v : {&own, &none}) {
        // VertexProgram lists no buffer itself, so this one comes from the pass: it is added even
        // where no plane is lowered.
        EXPECT_EQ(v->p.info.buffers.size(), 1u);
        EXPECT_EQ(Count(*v->block, Opcode::LoadBufferF32x4), 0u);
    }

    // An output map row past num_outputs does not count.
    VertexProgram beyond{0x1};
    beyond.runtime_info.hw.vs.num_outputs = 1;
    beyond.runtime_info.hw.vs.outputs[1][0] = Output::ClipDist0;
    Optimization::LowerUserClipPlanes(beyond.p.program, beyond.runtime_info);
    EXPECT_EQ(Count(*beyond.block, Opcode::LoadBufferF32x4), 1u);

    // Other hardware stages get no buffer.
    HandProgram compute;
    HandProgram::At(compute.NewBlock()).Epilogue();
    // The RuntimeInfo is the one that gave a vertex program its buffer above, so the program's own
    // stage must decide.
    Optimization::LowerUserClipPlanes(compute.program, own.runtime_info);
    EXPECT_TRUE(compute.info.buffers.empty());
}

TEST(InterpolatedIntegerTest, OnlyTruncatedParametersAreScaled) {
    HandProgram p;
    IR::Block* const block = p.NewBlock();
    auto ir = HandProgram::At(block);
    const IR::F32 param = ir.GetAttribute(Attribute::Param0, 1);
    const IR::F32 position = ir.GetAttribute(Attribute::Position0, 0);
    const IR::U32 scaled{ir.ConvertFToS(32, param)};
    const IR::U32 kept_position{ir.ConvertFToS(32, position)};
    const IR::F32 kept_other{ir.FPFloor(IR::F32{ir.FPAdd(param, param)})};
    const IR::F32 floored{ir.FPFloor(param)};
    p.Finish();
    testing::internal::CaptureStdout();
    Optimization::InterpolatedIntegerPass(p.program);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Shader: interpolated integer fix, 2 truncations in 0000000000000000\n");
    for (const IR::Value& value : {IR::Value{scaled}, IR::Value{floored}}) {
        const IR::Inst* const mul = value.Inst()->Arg(0).Inst();
        ASSERT_EQ(mul->GetOpcode(), Opcode::FPMul32);
        EXPECT_EQ(mul->Arg(0), IR::Value{param});
        // 0x3F800080 is 1 + 2^-16: mantissa 0x80 out of 2^23. A 3 interpolated as 2.99999 would
        // truncate to 2; scaled it is about 3.00004 and gives 3.
        EXPECT_EQ(std::bit_cast<u32>(mul->Arg(1).F32()), 0x3F800080u);
    }
    EXPECT_EQ(kept_position.Inst()->Arg(0), IR::Value{position});
    EXPECT_EQ(kept_other.Inst()->Arg(0).Inst()->GetOpcode(), Opcode::FPAdd32);

    // The messages stop after 32 patched programs in the process.
    size_t messages = 0;
    std::string last;
    for (int i = 0; i < 40; ++i) {
        HandProgram q;
        auto qir = HandProgram::At(q.NewBlock());
        (void)qir.ConvertFToS(32, qir.GetAttribute(Attribute::Param2, 0));
        testing::internal::CaptureStdout();
        Optimization::InterpolatedIntegerPass(q.program);
        last = testing::internal::GetCapturedStdout();
        messages += !last.empty();
    }
    // The program patched above used the first of the 32 messages, so 31 are left for these 40 and
    // the last nine runs are silent. The count holds only if nothing earlier in the process had a
    // program patched.
    EXPECT_EQ(messages, 31u);
    EXPECT_TRUE(last.empty());
}

} // namespace
} // namespace Shader::Test
