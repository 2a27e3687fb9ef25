// The special, context-access, atomic and subgroup emitters in modules that
// spirv-val checks, read back with spirv-dis where the form matters; and the
// faults they stop on.

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "child_process.h"
#include "test_program.h"

namespace SpirvTest {
namespace {

using O = IR::Opcode;
using IR::Attribute;

IR::Value U(u32 value) {
    return IR::Value{value};
}

// Lists first, then if (condition) { body }, then merge and the return; merge
// starts with a phi of 1.0 from first and 2.0 from body, which is returned.
IR::Inst& IfThenPhi(TestProgram& program, IR::Block& first, IR::Block& body, IR::Block& merge,
                    const IR::Value& condition) {
    // Call this while merge is still empty: SPIR-V wants phis at the start of a block, so callers
    // append the rest of merge afterwards. The instructions of first and body may be added before
    // the call, as their blocks are passed by reference.
    program.AddBlockNode(first);
    program.AddIf(IR::U1{condition}, body, merge);
    program.AddReturn();
    IR::Inst& phi = *merge.AppendNewInst(O::Phi);
    // A phi has no fixed result type, so the flags carry it; both operands must be of this type.
    phi.SetFlags(IR::Type::F32);
    // The parents are IR blocks, while SPIR-V wants the label that actually branches to merge. The
    // two differ once an instruction splits a block, which is the situation the next two tests set
    // up.
    phi.AddPhiOperand(&first, IR::Value{1.0f});
    phi.AddPhiOperand(&body, IR::Value{2.0f});
    return phi;
}

// if (front facing) { discard } then a branch whose merge holds a phi: the
// phi's parent for the first block must be the discard's merge label.
TEST(EmitterModules, PhisAfterAConditionalDiscardNameTheLastLabel) {
    TestProgram program{HwStage::Fragment, SwStage::Fragment};
    program.info.has_discard = true;
    program.info.loads.Set(Attribute::IsFrontFace, 0);
    program.info.stores.Set(Attribute::RenderTarget0, 0);
    IR::Block& first = program.NewBlock();
    IR::Block& body = program.NewBlock();
    IR::Block& merge = program.NewBlock();
    const IR::Value front =
        program.Op(first, O::GetAttributeU1, {IR::Value{Attribute::IsFrontFace}, U(0)});
    // This discard splits the first block: it opens a branch and goes on under a new label, so the
    // block ends under a different label from the one it began with.
    first.AppendNewInst(O::DiscardCond, {front});
    body.AppendNewInst(O::Discard);
    IR::Inst& phi = IfThenPhi(program, first, body, merge, front);
    merge.AppendNewInst(O::SetAttribute,
                        {IR::Value{Attribute::RenderTarget0}, IR::Value{&phi}, U(0)});
    const auto words = program.Emit();
    // The validator carries the real check here, since it rejects a phi whose parents are not the
    // actual predecessors of its block.
    EXPECT_EQ(ValidationErrors(words), "");
    const std::string text = Disassemble(words);
    // One for the conditional discard in the first block and one for the plain discard in the
    // body.
    EXPECT_EQ(CountLines(text, "OpDemoteToHelperInvocation"), 2u);
}

// The motion epilogue in the first block opens four labels of its own; a
// phi in a later merge must leave that block from the last of them.
TEST(EmitterModules, PhisAfterTheMotionEpilogueNameTheLastLabel) {
    TestProgram program{HwStage::Vertex, SwStage::Vertex};
    program.runtime_info.hw.vs.motion_vectors = true;
    program.info.loads.Set(Attribute::VertexId, 0);
    program.info.stores.Set(Attribute::Position0, 0);
    IR::Block& first = program.NewBlock();
    IR::Block& body = program.NewBlock();
    IR::Block& merge = program.NewBlock();
    const IR::Value vertex =
        program.Op(first, O::GetAttributeU32, {IR::Value{Attribute::VertexId}, U(0)});
    const IR::Value is_first = program.Op(first, O::IEqual32, {vertex, U(0)});
    // Placed in the first block, ahead of the branch, so that the labels it opens lie between the
    // start of that block and its jump to merge.
    first.AppendNewInst(O::Epilogue);
    IR::Inst& phi = IfThenPhi(program, first, body, merge, is_first);
    merge.AppendNewInst(O::SetAttribute, {IR::Value{Attribute::Position0}, IR::Value{&phi}, U(0)});
    const auto words = program.Emit();
    EXPECT_EQ(ValidationErrors(words), "");
    const std::string text = Disassemble(words);
    EXPECT_EQ(CountLines(text, "OpAtomicExchange"), 4u);
    // One is the phi from IfThenPhi; the other comes with the epilogue.
    EXPECT_EQ(CountLines(text, "OpPhi"), 2u);
}

TEST(EmitterModules, VertexEpilogueWritesMotionDepthAndClipSpace) {
    TestProgram program{HwStage::Vertex, SwStage::Vertex};
    program.runtime_info.hw.vs.motion_vectors = true;
    program.runtime_info.hw.vs.emulate_depth_negative_one_to_one = true;
    program.runtime_info.hw.vs.clip_disable = true;
    // The two limits are chosen to give different halves, so the constants looked up below show
    // that width and height are each taken from their own field.
    program.profile.max_viewport_width = 1920;
    program.profile.max_viewport_height = 16384;
    program.info.stores.Set(Attribute::Position0, 0);
    IR::Block& block = program.SingleBlock();
    for (u32 k = 0; k < 4; ++k) {
        block.AppendNewInst(O::SetAttribute,
                            {IR::Value{Attribute::Position0}, IR::Value{1.0f}, U(k)});
    }
    block.AppendNewInst(O::Epilogue);
    const auto words = program.Emit();
    ASSERT_EQ(ValidationErrors(words), "");
    const std::string text = Disassemble(words);
    // These counts pin the shape of the epilogue with all three options on. A change that adds a
    // store or a branch there has to update them.
    EXPECT_EQ(CountLines(text, "OpAtomicExchange"), 4u);
    EXPECT_EQ(CountLines(text, "Aligned 16"), 3u);
    EXPECT_EQ(CountLines(text, "OpSelectionMerge"), 2u);
    // Half sizes: 960 from 1920, and 8192 for anything from 16384 up.
    EXPECT_NE(text.find("OpConstant %f32_id 960"), std::string::npos);
    EXPECT_NE(text.find("OpConstant %f32_id 8192"), std::string::npos);
}

TEST(EmitterModules, FragmentMotionAndAttributes) {
    TestProgram program{HwStage::Fragment, SwStage::Fragment};
    auto& fs = program.runtime_info.hw.fs;
    fs.motion_vectors = true;
    fs.color_buffers[0].blend_self_scale = 1;
    // The shader still writes the stencil reference further down. Without support for exporting
    // it, that write must vanish instead of making the module invalid.
    program.profile.supports_shader_stencil_export = false;
    program.info.loads.Set(Attribute::FragCoord, 0);
    program.info.stores.Set(Attribute::RenderTarget0, 0);
    program.info.stores.Set(Attribute::StencilRef, 0);
    IR::Block& block = program.SingleBlock();
    const IR::Value x =
        program.Op(block, O::GetAttribute, {IR::Value{Attribute::FragCoord}, U(0), U(0)});
    const IR::Value z =
        program.Op(block, O::GetAttribute, {IR::Value{Attribute::FragCoord}, U(2), U(0)});
    for (u32 k = 0; k < 4; ++k) {
        // Component 2 takes the depth and the others take x. Reading the two coordinates once and
        // reusing them keeps the number of multiplications predictable.
        block.AppendNewInst(O::SetAttribute,
                            {IR::Value{Attribute::RenderTarget0}, k == 2 ? z : x, U(k)});
    }
    block.AppendNewInst(O::SetAttribute, {IR::Value{Attribute::StencilRef}, x, U(0)});
    block.AppendNewInst(O::Epilogue);
    const auto words = program.Emit();
    ASSERT_EQ(ValidationErrors(words), "");
    const std::string text = Disassemble(words);
    // One scale for x; colour but not alpha squared; no stencil store.
    EXPECT_NE(text.find("OpConstant %u32_id 1920"), std::string::npos);
    // The y coordinate is never read, so no scale for it may appear.
    EXPECT_EQ(CountLines(text, "OpConstant %u32_id 1080"), 0u);
    // Six in all: one scales x and three square the colour channels, which leaves two. Scaling z
    // or squaring alpha as well would raise the total and fail here.
    EXPECT_EQ(CountLines(text, "OpFMul"), 1u + 3u + 2u);
    EXPECT_EQ(CountLines(text, "FragStencilRef"), 0u);
}

TEST(EmitterModules, BarrierTable) {
    // Workgroup memory scope is not allowed in a tessellation control shader.
    const auto barriers = [](HwStage hw, SwStage sw, bool memory_barriers) {
        // Builds a module holding just the barriers, validates it, and returns its control barrier
        // line and its memory barrier line joined by a newline.
        TestProgram program{hw, sw};
        IR::Block& block = program.SingleBlock();
        block.AppendNewInst(O::Barrier);
        if (memory_barriers) {
            block.AppendNewInst(O::WorkgroupMemoryBarrier);
            block.AppendNewInst(O::DeviceMemoryBarrier);
        }
        const auto words = program.Emit();
        EXPECT_EQ(ValidationErrors(words), "");
        const std::string text = Disassemble(words);
        return LineWith(text, "OpControlBarrier") + "\n" + LineWith(text, "OpMemoryBarrier");
    };
    // The compute module holds two memory barriers, but the expected text has room for one, the
    // workgroup barrier emitted first. The device barrier is therefore looked up below in a module
    // of its own.
    const std::string compute = barriers(HwStage::Compute, SwStage::Compute, true);
    EXPECT_EQ(compute, "OpControlBarrier %u32_id_2 %u32_id_2 %u32_id_264\n"
                       "OpMemoryBarrier %u32_id_2 %u32_id_3400");
    EXPECT_NE(Disassemble([] {
                  TestProgram program;
                  program.SingleBlock().AppendNewInst(O::DeviceMemoryBarrier);
                  return program.Emit();
              }())
                  .find("OpMemoryBarrier %u32_id_1 %u32_id_3400"),
              std::string::npos);
    // The execution scope stays the same as in compute, while the memory scope and the semantics
    // differ. Memory barriers are left out, so just the part before the newline is compared.
    const std::string tcs = barriers(HwStage::Hull, SwStage::TessellationControl, false);
    EXPECT_EQ(tcs.substr(0, tcs.find('\n')), "OpControlBarrier %u32_id_2 %u32_id_4 %u32_id_0")
        << tcs;
}

TEST(EmitterModules, DebugPrintPassesItsArgumentCount) {
    TestProgram program;
    IR::Block& block = program.SingleBlock();
    // The final 2 is the instruction's flags and gives the number of arguments in use. The values
    // 3 and 4 are passed as well to show that operands beyond that number are left out.
    block.AppendNewInst(O::DebugPrint, {IR::Value{"x {} {}"}, U(1), U(2), U(3), U(4)}, 2);
    const auto words = program.Emit();
    ASSERT_EQ(ValidationErrors(words), "");
    const std::string text = Disassemble(words);
    // Result, type, set, format and the first two arguments.
    const std::string line = LineWith(text, "OpExtInst %void_id");
    EXPECT_EQ(std::count(line.begin(), line.end(), '%'), 6) << text;
    // The second argument has the value 2, so its constant must appear on the line.
    EXPECT_NE(line.find("%u32_id_2"), std::string::npos) << text;
}

TEST(EmitterModules, TwoSharedTypesAddressThroughTheBlockMember) {
    TestProgram program;
    program.profile.supports_workgroup_explicit_memory_layout = true;
    program.profile.supports_shared_int64_atomics = true;
    program.info.uses_shared_int64_atomics = true;
    // With both widths in use, the same 64 bytes are reached as dwords and as qwords, each through
    // a block of its own type.
    program.info.shared_types = IR::Type::U32 | IR::Type::U64;
    program.runtime_info.hw.cs.shared_memory_size = 64;
    IR::Block& block = program.SingleBlock();
    const u32 out = program.AddBuffer(IR::Type::U32, true);
    // Byte 12 is dword 3, and byte 8 in the next operation is qword 1, so the two accesses overlap
    // in the same memory.
    const IR::Value a = program.Op(block, O::SharedAtomicUMax32, {U(12), U(1)});
    const IR::Value b =
        program.Op(block, O::SharedAtomicCmpSwap64, {U(8), IR::Value{u64{1}}, IR::Value{u64{2}}});
    block.AppendNewInst(O::StoreBufferU32, {U(out), U(0), a});
    block.AppendNewInst(O::StoreBufferU32x2,
                        {U(out), U(1), program.Op(block, O::UnpackUint2x32, {b})});
    const auto words = program.Emit();
    ASSERT_EQ(ValidationErrors(words), "");
    const std::string text = Disassemble(words);
    // The pointer must step through member 0 of the block before it reaches the element. The
    // trailing space in the pattern ends the constant's name, so a longer name that starts the
    // same way does not match.
    EXPECT_NE(LineWith(text, "%shared_mem_u32 %u32_id_0 ").find("OpAccessChain"), std::string::npos)
        << text;
}

TEST(EmitterModules, ImageAtomicsTakeTheBindingFromTheHandlesLowHalf) {
    TestProgram program;
    IR::Block& block = program.SingleBlock();
    const u32 out = program.AddBuffer(IR::Type::U32, true);
    AmdGpu::Image sharp{};
    sharp.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
    sharp.data_format = static_cast<u64>(AmdGpu::DataFormat::Format32);
    sharp.num_format = static_cast<u64>(AmdGpu::NumberFormat::Uint);
    ImageResource image{};
    std::memcpy(image.sharp_fetch.immediates.data(), &sharp, sizeof(sharp));
    image.is_atomic = true;
    image.is_written = true;
    // The same image is added three times so that indices 0 to 2 exist; the bindings differ only
    // by their position.
    program.info.images.push_back(image);
    program.info.images.push_back(image);
    program.info.images.push_back(image);
    program.info.has_storage_images = true;
    const IR::Value coords = program.Op(block, O::CompositeConstructU32x2, {U(0), U(0)});
    // The halves of the handle differ on purpose: the low one is 2, a valid index, while the high
    // one is 3, past the last image. Using the whole handle or the high half could not find image
    // 2.
    const IR::Value old = program.Op(block, O::ImageAtomicIAdd32, {U(0x00030002), coords, U(1)});
    block.AppendNewInst(O::StoreBufferU32, {U(out), U(0), old});
    const auto words = program.Emit();
    ASSERT_EQ(ValidationErrors(words), "");
    // The low half of the handle picks image 2.
    const std::string text = Disassemble(words);
    EXPECT_NE(LineWith(text, "OpImageTexelPointer").find("%cs_img2"), std::string::npos) << text;
}

// One faulty program for FaultsStopWithTheirMessage. The stages construct it, build adds the
// offending instruction and any info it needs, and message is searched for as a substring of the
// child's error output, so the beginning of a long message is enough.
struct FatalCase {
    const char* message;
    HwStage hw_stage;
    SwStage sw_stage;
    std::function<void(TestProgram&, IR::Block&)> build;
};

// An unflattened constant read (flags 0) without direct memory access reads
// dword 0 of the flat buffer: each shader says so once, however many it has.
TEST(EmitterModules, UnflattenedConstantReadsWarnOncePerShader) {
    // Both shaders are emitted in one child process. A warning given once per process would
    // therefore appear once, and one given for each read six times; the right count is two.
    const std::string err = TestSupport::RunToExit([] {
                                for (const u64 hash : {0xABC1ULL, 0xABC2ULL}) {
                                    TestProgram program;
                                    program.info.pgm_hash = hash;
                                    program.AddBuffer(IR::Type::U32, false);
                                    program.info.buffers.back().buffer_type = BufferType::Flatbuf;
                                    IR::Block& block = program.SingleBlock();
                                    const IR::Value base = program.Op(
                                        block, O::CompositeConstructU32x2, {U(0x30000), U(0)});
                                    for (const u32 offset : {1U, 2U, 3U}) {
                                        block.AppendNewInst(O::ReadConst, {base, U(offset)}, 0U);
                                    }
                                    (void)program.Emit();
                                }
                                // Ends the child explicitly after the last module, so that it does
                                // not go on into the rest of the test program.
                                std::exit(0);
                            }).err;
    const char* const text = "reads a constant that was not flattened; it reads dword 0";
    EXPECT_EQ(CountLines(err, text), 2u) << err;
    EXPECT_EQ(CountLines(err, "Shader 0xabc1 reads a constant"), 1u) << err;
    EXPECT_EQ(CountLines(err, "Shader 0xabc2 reads a constant"), 1u) << err;
}

TEST(EmitterModules, FaultsStopWithTheirMessage) {
    const FatalCase cases[] = {
        {"Assertion Failed!\nAttribute PrimitiveId is not declared", HwStage::Fragment,
         SwStage::Fragment,
         [](TestProgram& p, IR::Block& b) {
             // The attribute is not set in info.loads, and that is what the message complains
             // about.
             p.Op(b, O::GetAttributeU32, {IR::Value{Attribute::PrimitiveId}, U(0)});
         }},
        {"Assertion Failed!\nAttribute Param3 is not declared", HwStage::Fragment,
         SwStage::Fragment,
         [](TestProgram& p, IR::Block& b) {
             p.Op(b, O::GetAttribute, {IR::Value{Attribute::Param3}, U(0), U(0)});
         }},
        {"Assertion Failed!\nUser-data slot 16", HwStage::Compute, SwStage::Compute,
         [](TestProgram& p, IR::Block& b) {
             // The loop below starts user data at slot 16, and S0 is the first register in the
             // mask, so it lands on slot 16 itself. The other cases read no user data and are not
             // affected by that start.
             p.info.ud_mask.mask = 1;
             p.Op(b, O::GetUserData, {IR::Value{IR::ScalarReg::S0}});
         }},
        {"Assertion Failed!\nEmulated clip distance 4", HwStage::Vertex, SwStage::Vertex,
         [](TestProgram& p, IR::Block& b) {
             p.profile.needs_clip_distance_emulation = true;
             // The store is declared here, unlike the attributes in the first two cases, so the
             // stop comes from the emulated clip distance and not from a missing declaration.
             p.info.stores.Set(Attribute::ClipDistance, 4);
             b.AppendNewInst(O::SetAttribute,
                             {IR::Value{Attribute::ClipDistance}, IR::Value{1.0f}, U(4)});
         }},
        {"Unreachable code!\nRead attribute BaryCoordNoPerspCentroid", HwStage::Fragment,
         SwStage::Fragment,
         [](TestProgram& p, IR::Block& b) {
             // This attribute is not declared either, yet the expected message is the unreachable
             // one: the read stops on the attribute itself.
             p.Op(b, O::GetAttribute, {IR::Value{Attribute::BaryCoordNoPerspCentroid}, U(0), U(0)});
         }},
    };
    for (const FatalCase& fatal : cases) {
        SCOPED_TRACE(fatal.message);
        // A fault ends the process, so each case is built and emitted in a child. The table is
        // captured by reference and the child runs the very case named by the trace.
        const TestSupport::ChildExit exit = TestSupport::RunToExit([&] {
            TestProgram program{fatal.hw_stage, fatal.sw_stage};
            fatal.build(program, program.SingleBlock());
            Backend::Bindings bindings{};
            bindings.user_data = 16;
            (void)program.Emit(bindings);
        });
        EXPECT_EQ(exit.code, 23);
        // The exit code alone would not tell one fault from another, so the text is checked too;
        // the full error output is printed on a mismatch.
        EXPECT_NE(exit.err.find(fatal.message), std::string::npos) << exit.err;
    }
}

} // namespace
} // namespace SpirvTest
