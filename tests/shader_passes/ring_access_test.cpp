// Ring and LDS hand-overs between stages rewritten into attribute accesses.

#include <gtest/gtest.h>

#include "ir_builder.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Test {
namespace {

using IR::Attribute;
using IR::Opcode;

// Where one SetAttribute goes: the attribute and its component, 0 to 3 for x to w. The stored
// value is left out, so these tests check the destination of a write and not its data.
struct Write {
    Attribute attribute;
    u32 comp;
};

// Walks the block in instruction order, so the tests can compare results by index. Component is
// argument 2 of SetAttribute and must be an immediate to be read this way.
std::vector<Write> Writes(const IR::Block& block) {
    std::vector<Write> writes;
    for (const IR::Inst& inst : block) {
        if (inst.GetOpcode() == Opcode::SetAttribute) {
            writes.push_back({inst.Arg(0).Attribute(), inst.Arg(2).U32()});
        }
    }
    return writes;
}

// With the default argument both coherence bits are set, the combination that the rewritten stores
// and loads in these tests carry. Passing false clears one of them. The offset is in bytes.
IR::BufferInstInfo Ring(u32 offset, bool globally_coherent = true) {
    IR::BufferInstInfo info{};
    info.system_coherent = 1;
    info.globally_coherent = globally_coherent;
    info.inst_offset = offset;
    return info;
}

// Packs the address as a vector: component 0 is the index, 1 the offset, 2 the soffset. The last
// test relies on this numbering when it matches the component named in the message.
IR::Value Address(IR::IREmitter& ir, u32 index, u32 offset, u32 soffset) {
    return ir.CompositeConstruct(ir.Imm32(index), ir.Imm32(offset), ir.Imm32(soffset));
}

TEST(RingAccessTest, ExportStoresBecomeAttributeWrites) {
    HandProgram p;
    p.info.hw_stage = HwStage::Export;
    IR::Block* const block = p.NewBlock();
    auto ir = HandProgram::At(block);
    // Byte offsets become dwords, four to an attribute, with Position0 first and the Params after
    // it. Offset 4 is dword 1, Position0.y; 20 is dword 5, Param0.y; 36 is dword 9, Param1.y.
    for (const u32 offset : {4u, 20u, 36u}) {
        ir.StoreBufferU32(1, ir.Imm32(0u), Address(ir, 0, 0, 0), ir.Imm32(7u), Ring(offset));
    }
    // Not a ring access: one coherence bit is clear.
    ir.StoreBufferU32(1, ir.Imm32(0u), Address(ir, 0, 0, 0), ir.Imm32(7u), Ring(8, false));
    p.Finish();
    RuntimeInfo runtime_info;
    runtime_info.Initialize(HwStage::Export, SwStage::Vertex);
    // Counted in dwords: ten cover byte offsets 0 to 39, so the store at 36 takes the last one.
    runtime_info.hw.es.vertex_data_size = 10;
    Optimization::RingAccessElimination(p.program, runtime_info);
    const auto writes = Writes(*block);
    // Fatal on mismatch, because the loop below indexes three entries.
    ASSERT_EQ(writes.size(), 3u);
    const Write expected[] = {
        {Attribute::Position0, 1}, {Attribute::Param0, 1}, {Attribute::Param1, 1}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(writes[i].attribute, expected[i].attribute) << i;
        EXPECT_EQ(writes[i].comp, expected[i].comp) << i;
    }
    // The store left over is the one with the cleared coherence bit. Each of the three rewritten
    // stores brings a bit cast, as its u32 value goes into a float attribute.
    EXPECT_EQ(Count(*block, Opcode::StoreBufferU32), 1u);
    EXPECT_EQ(Count(*block, Opcode::BitCastF32U32), 3u);
}

TEST(RingAccessTest, ExportOffsetBeyondTheVertexStops) {
    HandProgram p;
    p.info.hw_stage = HwStage::Export;
    auto ir = HandProgram::At(p.NewBlock());
    // Offset 40 is dword 10, the first one past a vertex of ten dwords.
    ir.StoreBufferU32(1, ir.Imm32(0u), Address(ir, 0, 0, 0), ir.Imm32(7u), Ring(40));
    RuntimeInfo runtime_info;
    runtime_info.Initialize(HwStage::Export, SwStage::Vertex);
    runtime_info.hw.es.vertex_data_size = 10;
    // The pass runs in a child process, which must exit with this code and print the message to
    // stderr.
    EXPECT_EXIT(Optimization::RingAccessElimination(p.program, runtime_info),
                testing::ExitedWithCode(23), "Assertion Failed!");
}

TEST(RingAccessTest, LocalSixtyFourBitWriteSplitsIntoTwoAttributes) {
    HandProgram p;
    p.info.hw_stage = HwStage::Local;
    IR::Block* const block = p.NewBlock();
    auto ir = HandProgram::At(block);
    // Offset 12 is dword 3, so the low half lands in Param0.w. The high half belongs at offset 16,
    // dword 4, which crosses into Param1.x.
    ir.WriteShared(64, ir.Imm64(u64{0x0000000200000001}), ir.Imm32(12u), false);
    // Targets the same dword as the high half above. Both writes are expected to remain, in
    // program order, so the later one still wins.
    ir.WriteShared(32, ir.Imm32(5u), ir.Imm32(16u), false);
    p.Finish();
    RuntimeInfo runtime_info;
    runtime_info.Initialize(HwStage::Local, SwStage::Vertex);
    Optimization::RingAccessElimination(p.program, runtime_info);
    const auto writes = Writes(*block);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].attribute, Attribute::Param0);
    EXPECT_EQ(writes[0].comp, 3u);
    EXPECT_EQ(writes[1].attribute, Attribute::Param1);
    EXPECT_EQ(writes[1].comp, 0u);
    EXPECT_EQ(writes[2].attribute, Attribute::Param1);
    EXPECT_EQ(writes[2].comp, 0u);
    EXPECT_EQ(Count(*block, Opcode::WriteSharedU64) + Count(*block, Opcode::WriteSharedU32), 0u);
}

TEST(RingAccessTest, GeometryReadsInputVerticesAndWritesThroughTheCopyShader) {
    HandProgram p;
    p.info.hw_stage = HwStage::Geometry;
    IR::Block* const block = p.NewBlock();
    auto ir = HandProgram::At(block);
    // Vertex 3 (byte offset 12 in component 1), soffset 0x500: Param0.y.
    const IR::U32 read{ir.LoadBufferU32(1, ir.Imm32(0u), Address(ir, 0, 12, 0x500), Ring(0))};
    ir.StoreBufferU32(1, ir.Imm32(0u), Address(ir, 0, 0, 0), read, Ring(0));
    ir.StoreBufferU32(1, ir.Imm32(0u), Address(ir, 0, 0, 0), read, Ring(12));
    p.Finish();
    // Three output vertices, two dwords each: ring offsets 0 and 12 are the
    // first and second dword of vertex 0, which the copy shader reads at
    // 16 times their offset.
    p.info.gs_copy_data.output_vertices = 3;
    // Component 2 at ring offset 0 shows that the destination comes from this map and not from the
    // offset.
    p.info.gs_copy_data.attr_map[0] = {Attribute::Position0, 2};
    p.info.gs_copy_data.attr_map[16 * 12] = {Attribute::Param4, 1};
    RuntimeInfo runtime_info;
    runtime_info.Initialize(HwStage::Geometry, SwStage::Geometry);
    // The ring holds one dword for all vertices before the next dword: with three vertices, dword
    // 0 fills bytes 0 to 11 and dword 1 starts at 12.
    runtime_info.hw.gs.output_vertices = 3;
    runtime_info.hw.gs.out_vertex_data_size = 2;
    Optimization::RingAccessElimination(p.program, runtime_info);

    const IR::Inst* attribute = nullptr;
    for (const IR::Inst& inst : *block) {
        if (inst.GetOpcode() == Opcode::GetAttribute) {
            attribute = &inst;
        }
    }
    ASSERT_NE(attribute, nullptr);
    // Soffset 0x500 is 5 * 256, and dword 5 is Param0.y. Argument 2 is the vertex, 12 / 4 = 3.
    EXPECT_EQ(attribute->Arg(0).Attribute(), Attribute::Param0);
    EXPECT_EQ(attribute->Arg(1).U32(), 1u);
    EXPECT_EQ(attribute->Arg(2).U32(), 3u);
    const auto writes = Writes(*block);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].attribute, Attribute::Position0);
    EXPECT_EQ(writes[0].comp, 2u);
    EXPECT_EQ(writes[1].attribute, Attribute::Param4);
    EXPECT_EQ(writes[1].comp, 1u);
    EXPECT_EQ(Count(*block, Opcode::StoreBufferU32) + Count(*block, Opcode::LoadBufferU32), 0u);
}

// A copy shader reading more dwords per vertex than VERT_ITEMSIZE names: the
// warning, and the ring laid out with the copy shader's count.
TEST(RingAccessTest, GeometryTakesTheLargerCopyShaderVertexSize) {
    HandProgram p;
    p.info.hw_stage = HwStage::Geometry;
    IR::Block* const block = p.NewBlock();
    auto ir = HandProgram::At(block);
    // With two dwords per vertex offset 12 is the second dword of vertex 0;
    // with the one VERT_ITEMSIZE names it would wrap to the first.
    ir.StoreBufferU32(1, ir.Imm32(0u), Address(ir, 0, 0, 0), ir.Imm32(7u), Ring(12));
    p.Finish();
    p.info.gs_copy_data.output_vertices = 3;
    // Larger than the out_vertex_data_size of 1 set below, which triggers the warning.
    p.info.gs_copy_data.num_comps = 2;
    p.info.gs_copy_data.attr_map[0] = {Attribute::Position0, 0};
    p.info.gs_copy_data.attr_map[16 * 12] = {Attribute::Param4, 1};
    RuntimeInfo runtime_info;
    runtime_info.Initialize(HwStage::Geometry, SwStage::Geometry);
    runtime_info.hw.gs.output_vertices = 3;
    runtime_info.hw.gs.out_vertex_data_size = 1;
    // Capture has to begin before the pass runs, or the warning would be missed.
    testing::internal::CaptureStderr();
    Optimization::RingAccessElimination(p.program, runtime_info);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("VERT_ITEMSIZE 1 is different than actual number of dwords per vertex 2"),
              std::string::npos)
        << log;
    const auto writes = Writes(*block);
    ASSERT_EQ(writes.size(), 1u);
    // A layout of one dword per vertex would give Position0 here, through map entry 0.
    EXPECT_EQ(writes[0].attribute, Attribute::Param4);
}

TEST(RingAccessTest, GeometryReadWithAComputedAddressStops) {
    for (const u32 component : {1u, 2u}) {
        HandProgram p;
        p.info.hw_stage = HwStage::Geometry;
        auto ir = HandProgram::At(p.NewBlock());
        // A user data register is not known when the pass runs, so it stands for any computed
        // value.
        const IR::U32 dynamic = ir.GetUserData(IR::ScalarReg::S8);
        // Just one component is dynamic in each round, so the number at the end of the expected
        // message shows which one was rejected.
        const IR::Value address =
            component == 1 ? ir.CompositeConstruct(ir.Imm32(0u), dynamic, ir.Imm32(0x500u))
                           : ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(12u), dynamic);
        (void)ir.LoadBufferU32(1, ir.Imm32(0u), address, Ring(0));
        p.Finish();
        RuntimeInfo runtime_info;
        runtime_info.Initialize(HwStage::Geometry, SwStage::Geometry);
        EXPECT_EXIT(Optimization::RingAccessElimination(p.program, runtime_info),
                    testing::ExitedWithCode(23),
                    "Geometry ring read with a non-constant address component " +
                        std::to_string(component))
            << component;
    }
}

} // namespace
} // namespace Shader::Test
