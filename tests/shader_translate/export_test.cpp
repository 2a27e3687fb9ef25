// Exports at the IR level: which outputs each EXP writes, from which
// shader component, and how.

#include <gtest/gtest.h>

#include "ir_eval.h"
#include "shader_recompiler/ir/microinstruction.h"
#include "shader_recompiler/ir/position.h"
#include "translation.h"

namespace Shader::Test {
namespace {

using AmdGpu::NumberConversion;
using AmdGpu::ShaderExportFormat;
using IR::Attribute;
using IR::Opcode;

// These tests fetch a program's machine words by label, translate them into one IR block and check
// which attribute components the block sets. FragmentExport and Translation carry the runtime info
// and profile, which each test fills in before calling Straight because the translation depends on
// them. Most tests compare the list that Writes gathers, so the order of the writes counts as well
// as their content. The conversion test runs the block on the evaluator to check values, and the
// position row test calls ExportPosition directly with both stage records. Inputs the translator
// rejects are expected to end the process with code 23.
const std::vector<u32>& Memory(const std::string& label) {
    return Listing("memory").at(label);
}

// One component of one output attribute. The defaulted equality compares both members, which lets
// whole vectors of writes be compared in a single expectation.
struct Write {
    Attribute attribute;
    u32 comp;
    bool operator==(const Write&) const = default;
};

// Collects the writes in block order and keeps duplicates, so an extra, missing or reordered write
// makes a comparison fail. The written value, argument 1, is not recorded; tests that care about
// it look at the instruction itself.
std::vector<Write> Writes(const IR::Block& block) {
    std::vector<Write> writes;
    for (const IR::Inst& inst : block) {
        if (inst.GetOpcode() == Opcode::SetAttribute) {
            writes.push_back({inst.Arg(0).Attribute(), inst.Arg(2).U32()});
        }
    }
    return writes;
}

// The vector register a SetAttribute's value was read from, through the
// bit cast and the conversions between.
u32 SourceRegister(const IR::Inst& set) {
    const IR::Inst* inst = set.Arg(1).Inst();
    // Follows the first operand at each step, so it also passes through a subtraction whose left
    // side is the exported value. The chain has to end at a register read: an immediate on the way
    // has no instruction to follow.
    while (inst->GetOpcode() != Opcode::GetVectorRegister) {
        inst = inst->Arg(0).Inst();
    }
    return static_cast<u32>(inst->Arg(0).VectorReg());
}

struct FragmentExport : Translation {
    FragmentExport() : Translation{HwStage::Fragment, SwStage::Fragment} {}
    // Describes one colour buffer as 8_8_8_8 Unorm and leaves its other fields, such as the number
    // conversion, as they were. It must run before Straight. The default swizzle is the identity,
    // so component n comes from source component n.
    void Target(u32 index, ShaderExportFormat format,
                AmdGpu::CompMapping swizzle = {AmdGpu::CompSwizzle::Red,
                                               AmdGpu::CompSwizzle::Green,
                                               AmdGpu::CompSwizzle::Blue,
                                               AmdGpu::CompSwizzle::Alpha}) {
        PsColorBuffer& buffer = runtime_info.hw.fs.color_buffers[index];
        buffer.export_format = static_cast<u32>(format);
        buffer.data_format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
        buffer.num_format = static_cast<u32>(AmdGpu::NumberFormat::Unorm);
        buffer.swizzle = swizzle;
    }
};

TEST(ExportTest, ColourFormatsKeepTheirComponents) {
    const auto rt = [](u32 comp) { return Write{Attribute::RenderTarget0, comp}; };
    const auto rt1 = [](u32 comp) { return Write{Attribute::RenderTarget1, comp}; };
    struct Case {
        const char* program;
        ShaderExportFormat format;
        std::vector<Write> writes;
    };
    // The format limits the components as well as the program does: the same export_mrt0 gives one
    // write for R_32, red and alpha for AR_32, and none for Zero. In the compressed pair the
    // format stays the same and the program narrows the writes to x and y.
    const Case cases[] = {
        {"export_mrt0", ShaderExportFormat::R_32, {rt(0)}},
        {"export_mrt0", ShaderExportFormat::AR_32, {rt(0), rt(3)}},
        {"export_mrt0", ShaderExportFormat::Zero, {}},
        {"export_mrt1_compr", ShaderExportFormat::ABGR_FP16, {rt1(0), rt1(1), rt1(2), rt1(3)}},
        {"export_mrt1_compr_xy", ShaderExportFormat::ABGR_FP16, {rt1(0), rt1(1)}},
    };
    for (const Case& c : cases) {
        // A new translation for each case keeps the mrt_mask of one program from satisfying the
        // check for the next.
        FragmentExport t;
        t.Target(0, c.format);
        // Both targets get the format because the programs in the table export to either target 0
        // or target 1.
        t.Target(1, c.format);
        const IR::Block& block = t.Straight(Memory(c.program));
        EXPECT_EQ(Writes(block), c.writes) << c.program;
        EXPECT_NE(t.info.mrt_mask, 0) << c.program; // marked even when nothing is written
    }
}

TEST(ExportTest, SwizzleDualSourceAndUnormFix) {
    FragmentExport t;
    t.runtime_info.hw.fs.dual_source_blending = true;
    t.profile.needs_unorm_fixup = true;
    // Target 1 takes buffer 0's state.
    t.Target(0, ShaderExportFormat::ABGR_32,
             {AmdGpu::CompSwizzle::Blue, AmdGpu::CompSwizzle::Green, AmdGpu::CompSwizzle::Red,
              AmdGpu::CompSwizzle::Alpha});
    // With its own Zero format target 1 would write nothing, so the writes found below can only
    // come from using buffer 0's format and swizzle.
    t.Target(1, ShaderExportFormat::Zero);
    std::vector<u32> words = Memory("export_mrt0");
    // The target field is bits 4 to 9 of the first word. Clearing it and setting bit 4 redirects
    // the export from target 0 to target 1 and leaves the enable bits alone.
    words[0] = (words[0] & ~0x3F0u) | 1u << 4; // target 1
    const IR::Block& block = t.Straight(words);
    std::vector<u32> sources;
    for (const IR::Inst& inst : block) {
        if (inst.GetOpcode() != Opcode::SetAttribute) {
            continue;
        }
        EXPECT_EQ(inst.Arg(0).Attribute(), Attribute::RenderTarget1);
        sources.push_back(SourceRegister(inst));
        // value - 0x37039605
        const IR::Inst* value = inst.Arg(1).Inst();
        // This has to be an ASSERT: the next line reads the second operand as a float, which only
        // makes sense for the subtraction.
        ASSERT_EQ(value->GetOpcode(), Opcode::FPSub32);
        // Comparing bit patterns demands the exact constant, with no rounding tolerance.
        EXPECT_EQ(std::bit_cast<u32>(value->Arg(1).F32()), 0x37039605u);
    }
    // The swizzle starts with Blue, so the first write reads v2 and the third reads v0, while
    // green and alpha stay in place. The length of the list also proves that there were four
    // writes.
    EXPECT_EQ(sources, (std::vector<u32>{2, 1, 0, 3}));
}

// Each component is converted for the buffer on its way out; the values
// are run on the evaluator.
TEST(ExportTest, WriteConversions) {
    // Integer conversions drop the fraction towards zero: 3.7 gives 3 and -2.5 gives -2, which is
    // 0xFFFFFFFE. Ubnorm maps 0.5 to (0.5 + 1) / 2 = 0.75. The signed 8-bit case reaches 127 at
    // 1.0 and -128 at -1.0, sign-extended to 32 bits. Uint32ToUnorm turns 0.5 into 2^31 and
    // saturates, so 1.0 and 3.0 both give 0xFFFFFFFF.
    const struct {
        NumberConversion conversion;
        f32 value;
        u32 bits;
    } cases[] = {
        {NumberConversion::UintToUscaled, 3.7f, 3},
        {NumberConversion::SintToSscaled, -2.5f, 0xFFFFFFFE},
        {NumberConversion::UnormToUbnorm, 0.5f, std::bit_cast<u32>(0.75f)},
        {NumberConversion::Sint8ToSnormNz, 1.0f, 127},
        {NumberConversion::Sint8ToSnormNz, -1.0f, 0xFFFFFF80},
        {NumberConversion::Sint16ToSnormNz, 1.0f, 32767},
        {NumberConversion::Uint32ToUnorm, 0.5f, 0x80000000},
        {NumberConversion::Uint32ToUnorm, 1.0f, 0xFFFFFFFF},
        {NumberConversion::Uint32ToUnorm, 3.0f, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        FragmentExport t;
        t.Target(0, ShaderExportFormat::ABGR_32);
        t.runtime_info.hw.fs.color_buffers[0].num_conversion = static_cast<u32>(c.conversion);
        Lane lane;
        // Every register holds the same bits, so all four components must show the same result
        // whichever register they are read from.
        lane.vgpr.fill(std::bit_cast<u32>(c.value));
        Evaluator{lane}.RunBlock(t.Straight(Memory("export_mrt0")));
        const auto rt0 = static_cast<u32>(Attribute::RenderTarget0);
        for (u32 comp = 0; comp < 4; ++comp) {
            EXPECT_EQ(lane.outputs[std::pair(rt0, comp)], c.bits)
                << static_cast<u32>(c.conversion) << " of " << c.value << ", component " << comp;
        }
    }
}

// Position1 to Position3 go where the output map's row says, for the vertex
// record (the export translator's) and the geometry record (the ring pass's).
TEST(ExportTest, PositionRowsOfBothStageRecords) {
    // Adding n to the first enumerator relies on the eight cull distances being consecutive in
    // Output; Clip below relies on the same for the clip distances.
    constexpr auto Cull = [](u32 n) {
        return static_cast<Output>(static_cast<u32>(Output::CullDist0) + n);
    };
    constexpr auto Clip = [](u32 n) {
        return static_cast<Output>(static_cast<u32>(Output::ClipDist0) + n);
    };
    // Entry k of a row says where component k of the position goes. A distance keeps its number as
    // the component, so Clip(7) becomes ClipDistance component 7, while point size and the two
    // indices use component 0. None produces no write at all.
    const struct {
        Attribute attribute;
        std::array<Output, 4> row;
        std::vector<Write> writes;
    } cases[] = {
        {Attribute::Position1,
         {Output::PointSize, Output::RenderTargetIndex, Output::ViewportIndex, Output::None},
         {{Attribute::PointSize, 0},
          {Attribute::RenderTargetIndex, 0},
          {Attribute::ViewportIndex, 0}}},
        {Attribute::Position2,
         {Clip(7), Cull(0), Cull(3), Clip(0)},
         {{Attribute::ClipDistance, 7}, {Attribute::CullDistance, 0}, {Attribute::CullDistance, 3},
          {Attribute::ClipDistance, 0}}},
        {Attribute::Position3,
         {Output::None, Cull(7), Output::None, Clip(1)},
         {{Attribute::CullDistance, 7}, {Attribute::ClipDistance, 1}}},
    };
    // The lambda is generic because the vertex and geometry records are different types that both
    // have an outputs map. The pools own the block, so the writes are copied into the returned
    // vector before the pools go away.
    const auto run = [](const auto& stage, Attribute attribute) {
        Pools pools;
        IR::Block* block = pools.block_pool.Create(pools.inst_pool);
        IR::IREmitter ir{*block};
        for (u32 comp = 0; comp < 4; ++comp) {
            // The exported value is arbitrary, since Writes looks only at the attribute and the
            // component.
            IR::ExportPosition(ir, stage, false, attribute, comp, ir.Imm32(1.0f));
        }
        return Writes(*block);
    };
    for (const auto& c : cases) {
        // The other rows name distances that no case expects.
        const auto row = static_cast<u32>(c.attribute) - static_cast<u32>(Attribute::Position1);
        OutputMap outputs;
        outputs.fill({Clip(5), Clip(5), Clip(5), Clip(5)});
        // Position1 selects row 0 and Position3 row 2. Reading a wrong row would show up as
        // ClipDistance 5.
        outputs[row] = c.row;
        HwVertexRuntimeInfo vertex{};
        vertex.outputs = outputs;
        HwGeometryRuntimeInfo geometry{};
        geometry.outputs = outputs;
        EXPECT_EQ(run(vertex, c.attribute), c.writes) << "vertex, row " << row;
        EXPECT_EQ(run(geometry, c.attribute), c.writes) << "geometry, row " << row;
    }
}

TEST(ExportTest, DepthAndOtherTargets) {
    {
        FragmentExport t;
        t.runtime_info.hw.fs.z_export_format = ShaderExportFormat::ABGR_32;
        // The format has room for four components, but the mask enables only the first, so depth
        // is the single write expected.
        t.runtime_info.hw.fs.mrtz_mask = 1;
        EXPECT_EQ(Writes(t.Straight(Memory("export_depth"))),
                  (std::vector<Write>{{Attribute::Depth, 0}}));
    }
    {
        FragmentExport t;
        const std::vector<IR::Opcode> ops = Opcodes(t.Straight(Memory("export_vm")));
        // This export is checked by the conditional discard it leaves in the block, not by an
        // attribute write.
        EXPECT_NE(std::find(ops.begin(), ops.end(), Opcode::DiscardCond), ops.end());
    }
    {
        Translation t{HwStage::Vertex, SwStage::Vertex};
        EXPECT_EQ(Writes(t.Straight(Memory("export_null"))),
                  (std::vector<Write>{{Attribute::Null, 0}, {Attribute::Null, 1}}));
    }
}

TEST(ExportTest, PositionSlotsFollowTheOutputMap) {
    Translation t{HwStage::Vertex, SwStage::Vertex};
    constexpr auto ClipDist2 = static_cast<Output>(static_cast<u32>(Output::ClipDist0) + 2);
    // Row 0 serves Position1. Its two None entries are why only two writes follow those of
    // Position0.
    t.runtime_info.hw.vs.outputs[0] = {Output::PointSize, ClipDist2, Output::None, Output::None};
    const IR::Block& block = t.Straight(Memory("export_pos1"));
    // Position0 does not go through the map: its four components are written unchanged and come
    // first.
    std::vector<Write> expected{{Attribute::Position0, 0}, {Attribute::Position0, 1},
                                {Attribute::Position0, 2}, {Attribute::Position0, 3},
                                {Attribute::PointSize, 0}, {Attribute::ClipDistance, 2}};
    EXPECT_EQ(Writes(block), expected);

    // Primitive emulation drops the point size; Position0 stays.
    Translation emulated{HwStage::Vertex, SwStage::Vertex};
    emulated.runtime_info.sw.vs.tess_emulated_primitive = true;
    emulated.runtime_info.hw.vs.outputs[0] = t.runtime_info.hw.vs.outputs[0];
    // Index 4 is the PointSize entry, just after the four Position0 writes. The clip distance must
    // survive, which leaves five writes.
    expected.erase(expected.begin() + 4);
    EXPECT_EQ(Writes(emulated.Straight(Memory("export_pos1"))), expected);
}

TEST(ExportDeathTest, Stops) {
    // EXPECT_EXIT runs the statement in a child process, so the translator's exit does not end the
    // test run.
    EXPECT_EXIT((void)Translation{}.Straight(Memory("export_param_compr")),
                testing::ExitedWithCode(23),
                "Compressed exports only supported for render targets");
    const auto translate = [](ShaderExportFormat format, const char* program) {
        FragmentExport t;
        t.Target(0, format);
        t.Target(1, format);
        (void)t.Straight(Memory(program));
    };
    // A full-width export meets a format handled only for compressed exports. The 4 in the message
    // is the numeric value of ABGR_FP16, so renumbering the enum would change the expected text.
    EXPECT_EXIT(translate(ShaderExportFormat::ABGR_FP16, "export_mrt0"),
                testing::ExitedWithCode(23), "Unimplemented uncompressed export format 4");
    // The reverse mismatch: a compressed export to a 32-bit format, with R_32 printed as 1.
    EXPECT_EXIT(translate(ShaderExportFormat::R_32, "export_mrt1_compr"),
                testing::ExitedWithCode(23), "Unimplemented compressed export format 1");
    const auto edge_flag = [] {
        Translation t{HwStage::Vertex, SwStage::Vertex};
        // EdgeFlag has the value 2, the number in the expected message, and sits in the first
        // entry of the row that Position1 uses.
        t.runtime_info.hw.vs.outputs[0][0] = Output::EdgeFlag;
        (void)t.Straight(Memory("export_pos1"));
    };
    EXPECT_EXIT(edge_flag(), testing::ExitedWithCode(23), "Unhandled output 2 on attribute");
}

} // namespace
} // namespace Shader::Test
