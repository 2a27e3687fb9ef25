// Tessellation transforms: the constants read once, the region tags of LDS
// accesses, control-point and patch accesses, factor stores and the
// pass-through copy.

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "ir_builder.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Test {
namespace {

using IR::Opcode;
using IR::Value;

// Tessellation constants at an address a V# can hold (40 bits).
class Constants {
public:
    // Maps one anonymous page, which the kernel fills with zeros, and copies the constants to its
    // start. The pages belong to this object, so it has to outlive each pass that reads the
    // constants through the V#.
    explicit Constants(const TessellationDataConstantBuffer& values) {
        // The address is a hint, since MAP_FIXED is not given. The kernel may place the page
        // elsewhere, which is why Address() reports the pointer that came back and not 0x40000000.
        memory = mmap(reinterpret_cast<void*>(0x40000000), 4096, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        std::memcpy(memory, &values, sizeof(values));
    }
    ~Constants() {
        munmap(memory, 4096);
    }
    u64 Address() const {
        return reinterpret_cast<u64>(memory);
    }

private:
    void* memory;
};

// The V# in user data 0 to 3.
Value UserDataSharp(IR::IREmitter& ir) {
    // Each call emits new reads, so two constants read in one test have separate V# instructions
    // over the same four registers. That still counts as one V#; AmbiguousAddressesStop shows what
    // counts as two.
    return ir.CompositeConstruct(
        ir.GetUserData(IR::ScalarReg::S0), ir.GetUserData(IR::ScalarReg::S1),
        ir.GetUserData(IR::ScalarReg::S2), ir.GetUserData(IR::ScalarReg::S3));
}

// One hand-built shader with the state the passes need. A test emits instructions through ir,
// calls Run once, then inspects the rewritten block with All.
struct Tess {
    explicit Tess(SwStage stage, const TessellationDataConstantBuffer& values) : constants{values} {
        p.info.sw_stage = stage;
        p.info.hw_stage = stage == SwStage::TessellationControl ? HwStage::Hull : HwStage::Vertex;
        runtime_info.Initialize(p.info.hw_stage, stage);
        runtime_info.sw.tcs.num_threads = 3;
        runtime_info.sw.tcs.tess_type = AmdGpu::TessellationType::Triangle;
        // Words 0 and 1 of the V# carry the address, low half first: 0x40000000 gives 0x40000000
        // and 0. Words 2 and 3 stay zero from the array's initializer.
        user_data[0] = static_cast<u32>(constants.Address());
        user_data[1] = static_cast<u32>(constants.Address() >> 32);
        p.info.user_data = user_data;
    }

    // A read of the constants.
    IR::U32 Constant(TessConstantAttribute attribute) {
        // The enum value serves as the dword index of the read. It is emitted as an immediate
        // because the passes refuse an index they cannot know, as the "dynamic index" case below
        // shows.
        return ir.ReadConstBuffer(UserDataSharp(ir), ir.Imm32(static_cast<u32>(attribute)), {});
    }
    // Finishes the program and runs the passes in a fixed order. Preprocessing comes first because
    // it works on the original LDS accesses, which the stage transform then replaces. Constant
    // propagation comes last, so that address arithmetic on known values folds and the tests can
    // compare arguments with immediates.
    void Run() {
        p.Finish();
        Optimization::TessellationPreprocess(p.program, runtime_info);
        if (p.info.sw_stage == SwStage::TessellationControl) {
            Optimization::HullShaderTransform(p.program, runtime_info);
        } else {
            Optimization::DomainShaderTransform(p.program, runtime_info);
        }
        Optimization::ConstantPropagationPass(p.program.post_order_blocks);
    }
    // Walks the first block in program order, so results can be compared by position. Instructions
    // in blocks a test adds later are not found.
    std::vector<const IR::Inst*> All(Opcode op) const {
        std::vector<const IR::Inst*> found;
        for (const IR::Inst& inst : *block) {
            if (inst.GetOpcode() == op) {
                found.push_back(&inst);
            }
        }
        return found;
    }

    Constants constants;
    std::array<u32, 16> user_data{};
    HandProgram p;
    // Members are initialized in declaration order: the block comes from p and the emitter points
    // at the block, so these three must stay in this sequence.
    IR::Block* block = p.NewBlock();
    IR::IREmitter ir = HandProgram::At(block);
    RuntimeInfo runtime_info;
};

// Sets the two strides and the output base, in bytes. The other fields keep their
// value-initialized state.
TessellationDataConstantBuffer Values(u32 ls_stride, u32 cp_stride, u32 output_base) {
    TessellationDataConstantBuffer values{};
    values.ls_stride = ls_stride;
    values.hs_cp_stride = cp_stride;
    values.hs_output_base = output_base;
    return values;
}

TEST(TessellationTest, HullReadsByRegion) {
    Tess t{SwStage::TessellationControl, Values(32, 64, 256)};
    auto& ir = t.ir;
    const IR::U32 base = t.Constant(TessConstantAttribute::HsOutputBase);
    // Output control point 1, byte 16 of its record: attribute 1.
    (void)ir.LoadShared(64, false, IR::U32{ir.IAdd(base, ir.Imm32(64u + 16u))}, false);
    // Input control point 2, byte 36: attribute 2, component 1.
    (void)ir.LoadShared(32, false, IR::U32{ir.IAdd(ir.GetUserData(IR::ScalarReg::S8),
                                                   ir.Imm32(2 * 32 + 36))},
                        false);
    t.Run();
    // The V# starts at user data 0, so the recorded dword offset is 0.
    EXPECT_EQ(t.p.info.tess_consts_dword_offset, 0);
    // The fixture never sets these two strides in runtime_info. They exist only in the mapped
    // page, so finding them here shows that the constants were read through the V#.
    EXPECT_EQ(t.runtime_info.sw.tcs.hs_output_cp_stride, 64u);
    EXPECT_EQ(t.runtime_info.sw.tcs.ls_stride, 32u);
    const auto outputs = t.All(Opcode::ReadTcsGenericOuputAttribute);
    ASSERT_EQ(outputs.size(), 2u);
    // The 64-bit load splits into one read per dword. Offset 80 with stride 64 is control point 1
    // with 16 bytes left, which is attribute 1, and the two dwords are components 0 and 1.
    for (u32 i = 0; i < 2; ++i) {
        EXPECT_EQ(outputs[i]->Arg(0), Value{1u});
        EXPECT_EQ(outputs[i]->Arg(1), Value{1u});
        EXPECT_EQ(outputs[i]->Arg(2), Value{i});
    }
    const auto inputs = t.All(Opcode::GetTessGenericAttribute);
    ASSERT_EQ(inputs.size(), 1u);
    // The stride taken is ls_stride: the divisions by 32 stay computed.
    const IR::Inst* const index = inputs[0]->Arg(0).Inst();
    // The address starts from a user-data word that is no immediate, so constant propagation
    // cannot fold the division. The divisor tells the strides apart: 32 is the input stride, 64
    // would be the output one.
    EXPECT_EQ(index->GetOpcode(), Opcode::UDiv32);
    EXPECT_EQ(index->Arg(1), Value{32u});
}

TEST(TessellationTest, TriangleFactorsBecomeLevels) {
    Tess t{SwStage::TessellationControl, Values(32, 64, 256)};
    auto& ir = t.ir;
    const IR::U32 base = t.Constant(TessConstantAttribute::HsOutputBase);
    (void)ir.LoadShared(32, false, base, false);
    const IR::U32 factors = ir.GetAttributeU32(IR::Attribute::TessFactorsBufferBase);
    // The factor buffer's base in the third address word is what marks the store as a factor
    // store. The second store below has 0 in that place.
    const Value address = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), factors);
    // Buffer stores take integers, so each factor goes in as the bits of a float. After folding,
    // the level is expected back as the plain float.
    const auto word = [&](f32 v) { return ir.BitCast<IR::U32, IR::F32>(ir.Imm32(v)); };
    ir.StoreBufferU32(4, ir.Imm32(0u), address,
                      ir.CompositeConstruct(word(1.0f), word(2.0f), word(3.0f), word(4.0f)), {});
    // Another buffer: left alone.
    ir.StoreBufferU32(1, ir.Imm32(0u),
                      ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u)),
                      ir.Imm32(5u), {});
    t.Run();
    const auto patches = t.All(Opcode::SetPatch);
    ASSERT_EQ(patches.size(), 4u);
    // A triangle has three outer levels and one inner level, so the four stored dwords map to
    // these patches in order, with values 1 to 4.
    const IR::Patch expected[] = {IR::Patch::TessellationLodLeft, IR::Patch::TessellationLodTop,
                                  IR::Patch::TessellationLodRight,
                                  IR::Patch::TessellationLodInteriorU};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(patches[i]->Arg(0).Patch(), expected[i]);
        EXPECT_EQ(patches[i]->Arg(1), Value{static_cast<f32>(i + 1)});
    }
    // The one store left is the single-dword store to the other buffer; the four-dword factor
    // store has been replaced by the SetPatch writes.
    EXPECT_EQ(t.All(Opcode::StoreBufferU32).size(), 1u);
    EXPECT_TRUE(t.All(Opcode::StoreBufferU32x4).empty());
}

TEST(TessellationTest, PassThroughCopiesInputs) {
    Tess t{SwStage::TessellationControl, Values(20, 20, 0)};
    t.runtime_info.sw.tcs.num_threads = 1;
    auto& ir = t.ir;
    ir.Prologue();
    const IR::U32 packed = ir.GetAttributeU32(IR::Attribute::PackedHullInvocationInfo);
    // Takes the five bits from bit 8 upward: a packed word of 0x0300 would give 3.
    const IR::U32 cp = ir.BitFieldExtract(packed, ir.Imm32(8u), ir.Imm32(5u));
    const IR::U32 base = t.Constant(TessConstantAttribute::HsOutputBase);
    ir.WriteShared(32, cp, IR::U32{ir.IAdd(base, ir.Imm32(8u))}, false);
    t.Run();
    // A stride of 20 bytes reaches into a second 16-byte attribute, and two attributes of four
    // components make 8 writes.
    EXPECT_EQ(t.All(Opcode::SetTcsGenericAttribute).size(), 8u);
    // The write went to a patch constant: dword 2, holding 0.
    const auto patches = t.All(Opcode::SetPatch);
    ASSERT_EQ(patches.size(), 1u);
    // Output base 0 plus 8 bytes, divided by 4 bytes per dword, is component 2.
    EXPECT_EQ(patches[0]->Arg(0).Patch(), IR::PatchComponent(2));
    EXPECT_EQ(patches[0]->Arg(1), Value{0.0f}); // the folded bit cast of 0
}

TEST(TessellationTest, DomainReadsPatchesAndControlPoints) {
    Tess t{SwStage::TessellationEval, Values(32, 48, 256)};
    auto& ir = t.ir;
    const IR::U32 patch_base = t.Constant(TessConstantAttribute::PatchConstBase);
    (void)ir.LoadShared(32, false, IR::U32{ir.IAdd(patch_base, ir.Imm32(12u))}, false);
    const IR::U32 output_base = t.Constant(TessConstantAttribute::HsOutputBase);
    (void)ir.LoadShared(32, false, IR::U32{ir.IAdd(output_base, ir.Imm32(48u + 4u))}, false);
    t.Run();
    const auto patches = t.All(Opcode::GetPatch);
    ASSERT_EQ(patches.size(), 1u);
    // Byte 12 past the patch base is dword 3.
    EXPECT_EQ(patches[0]->Arg(0).Patch(), IR::PatchComponent(3));
    const auto points = t.All(Opcode::GetTessGenericAttribute);
    ASSERT_EQ(points.size(), 1u);
    // Offset 52 with stride 48 is control point 1 with 4 bytes left, so component 1. Here the
    // offset is fully known and the index folds to an immediate, unlike the hull input read.
    EXPECT_EQ(points[0]->Arg(0), Value{1u});
    EXPECT_EQ(points[0]->Arg(2), Value{1u});
}

TEST(TessellationTest, AmbiguousAddressesStop) {
    {
        // An address built from two region bases.
        Tess t{SwStage::TessellationEval, Values(32, 48, 256)};
        auto& ir = t.ir;
        const IR::U32 sum{ir.IAdd(t.Constant(TessConstantAttribute::PatchConstBase),
                                  t.Constant(TessConstantAttribute::HsOutputBase))};
        (void)ir.LoadShared(32, false, sum, false);
        // The death test runs the statement in a child process and checks both the exit code and
        // the text on stderr, so the stop does not end the test run.
        EXPECT_EXIT(t.Run(), testing::ExitedWithCode(23), "Assertion Failed!");
    }
    // Two V#s for the constants.
    Tess t{SwStage::TessellationEval, Values(32, 48, 256)};
    auto& ir = t.ir;
    (void)ir.LoadShared(32, false, t.Constant(TessConstantAttribute::HsOutputBase), false);
    IR::Block* const second = t.p.NewBlock();
    // The branch links the second block into the control flow, so both constant reads belong to
    // one program.
    t.block->AddBranch(second);
    IR::IREmitter other{*second};
    const Value sharp = other.CompositeConstruct(
        other.GetUserData(IR::ScalarReg::S4), other.GetUserData(IR::ScalarReg::S5),
        other.GetUserData(IR::ScalarReg::S6), other.GetUserData(IR::ScalarReg::S7));
    (void)other.LoadShared(32, false, other.ReadConstBuffer(sharp, other.Imm32(3u), {}), false);
    EXPECT_EXIT(t.Run(), testing::ExitedWithCode(23), "TessConstants V# is ambiguous");
}

// A region base plus a user-data word: no constant address.
IR::U32 DynamicAddress(Tess& t, TessConstantAttribute base) {
    // The base still identifies the region, but the user-data word keeps the offset from folding.
    return IR::U32{t.ir.IAdd(t.Constant(base), t.ir.GetUserData(IR::ScalarReg::S8))};
}

// Shapes the transforms cannot map to one attribute or patch component stop
// with a message naming the shape.
TEST(TessellationTest, UnmappableShapesStopWithTheirMessages) {
    struct Case {
        SwStage stage;
        // The builders are lambdas without captures, so they convert to plain function pointers.
        void (*build)(Tess&);
        const char* message;
    };
    const Case cases[] = {
        {SwStage::TessellationControl,
         [](Tess& t) {
             t.ir.WriteShared(32, t.ir.Imm32(1u),
                              DynamicAddress(t, TessConstantAttribute::PatchConstBase), false);
         },
         "patch addr non imm"},
        {SwStage::TessellationEval,
         [](Tess& t) {
             (void)t.ir.LoadShared(32, false,
                                   DynamicAddress(t, TessConstantAttribute::PatchConstBase), false);
         },
         "Domain patch address is not constant"},
        {SwStage::TessellationEval,
         [](Tess& t) {
             auto& ir = t.ir;
             // The V# is made of immediates, so it cannot be traced back to a place in user data.
             const Value words = ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u), ir.Imm32(3u),
                                                       ir.Imm32(4u));
             const IR::U32 base = ir.ReadConstBuffer(
                 words, ir.Imm32(static_cast<u32>(TessConstantAttribute::HsOutputBase)), {});
             (void)ir.LoadShared(32, false, base, false);
         },
         "Failed to match tess constant sharp"},
        {SwStage::TessellationEval,
         [](Tess& t) {
             auto& ir = t.ir;
             const IR::U32 base = ir.ReadConstBuffer(UserDataSharp(ir),
                                                     ir.GetUserData(IR::ScalarReg::S9), {});
             (void)ir.LoadShared(32, false, base, false);
         },
         "Tessellation constant read with dynamic index"},
        // One address reached from two regions through the edges of a phi.
        {SwStage::TessellationEval,
         [](Tess& t) {
             const IR::U32 output = t.Constant(TessConstantAttribute::HsOutputBase);
             const IR::U32 patch = t.Constant(TessConstantAttribute::PatchConstBase);
             IR::Block* const join = t.p.NewBlock();
             t.block->AddBranch(join);
             IR::Inst* const phi = &*join->AppendNewInst(Opcode::Phi);
             phi->SetFlags(IR::Type::U32);
             // Both operands name the same predecessor. What matters is that the load in the join
             // block reaches two region bases through one address.
             phi->AddPhiOperand(t.block, output);
             phi->AddPhiOperand(t.block, patch);
             IR::IREmitter other{*join};
             (void)other.LoadShared(32, false, IR::U32{Value{phi}}, false);
         },
         "LDS instruction .* accesses ambiguous attribute type"},
    };
    for (const Case& c : cases) {
        // Each case gets its own program, so no shape is left over for the next. The message
        // serves twice, as the pattern to match and as the failure text.
        Tess t{c.stage, Values(32, 48, 256)};
        c.build(t);
        EXPECT_EXIT(t.Run(), testing::ExitedWithCode(23), c.message) << c.message;
    }
}

} // namespace
} // namespace Shader::Test
