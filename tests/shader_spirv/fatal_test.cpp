// IR and records that must not reach the back end stop the process with the
// graphics stack's fatal exit and a message naming the fault.

#include <functional>

#include <gtest/gtest.h>

#include "child_process.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "test_program.h"

namespace SpirvTest {
namespace {

using O = IR::Opcode;

// Faults that must stop shader emission are each provoked in a child process, because the fatal
// exit ends the process that meets it. In the table test a case pairs the expected text with a
// function that plants one fault in a fresh TestProgram, which is then emitted. The second test
// builds an EmitContext itself and calls a single function on it instead of emitting a whole
// module. Both then ask for exit code 23 and look for the text in what the child wrote to its
// error stream.
struct FatalCase {
    const char* message;
    // Runs in the child after the program is constructed and before Emit, so it may change the IR,
    // the info, the profile and the runtime info alike.
    std::function<void(TestProgram&)> build;
    // A case that needs another stage gives both values after its function, hardware stage first,
    // because the table fills the struct by position.
    HwStage hw_stage = HwStage::Compute;
    SwStage sw_stage = SwStage::Compute;
};

// Makes the program's single block and appends one instruction to it. A case that needs a second
// instruction appends it to that block directly.
void One(TestProgram& program, O op, std::initializer_list<IR::Value> args = {}) {
    program.SingleBlock().AppendNewInst(op, args);
}

// The message is matched as a substring, so a case may stop short of the full text. Those that end
// in a space leave out the value printed behind it, and a bare first line is used where the stop
// gives no more.
TEST(EmitFatal, EveryFatalTextEndsTheProcess) {
    const FatalCase cases[] = {
        {"Unreachable code!\nPhi node type U8",
         [](TestProgram& p) {
             // The type of a phi travels in its flags, so the opcode alone is not enough: setting
             // U8 there is what selects the fault.
             IR::Block& block = p.SingleBlock();
             IR::Inst& phi = *block.AppendNewInst(O::Phi);
             phi.SetFlags(IR::Type::U8);
         }},
        {"Assertion Failed!\nForward identity declaration",
         [](TestProgram& p) {
             IR::Block& block = p.SingleBlock();
             // The undefined value sits in the second block and its user in the first, so the
             // reference is met before the value has been emitted.
             IR::Block& later = p.NewBlock();
             const IR::Value undef{&*later.AppendNewInst(O::UndefU1)};
             block.AppendNewInst(O::ConditionRef, {undef});
         }},
        {"Unreachable code!\nUnreachable instruction",
         [](TestProgram& p) { One(p, O::GetScc); }},
        {"Unreachable code!\nUnreachable instruction",
         [](TestProgram& p) { One(p, O::SetM0, {IR::Value{0U}}); }},
        {"Unreachable code!\nUnreachable instruction",
         [](TestProgram& p) {
             One(p, O::MaskedBitCount32, {IR::Value{1U}, IR::Value{2U}, IR::Value{true}});
         }},
        {"Unreachable code!\nSPIR-V Instruction", [](TestProgram& p) { One(p, O::UndefU8); }},
        {"Unreachable code!\nSPIR-V Instruction", [](TestProgram& p) { One(p, O::UndefU64); }},
        {"Unreachable code!\nSPIR-V instruction",
         [](TestProgram& p) {
             // The buffer is declared first so that the handle names an existing resource and the
             // stop comes from the opcode itself.
             const u32 buffer = p.AddBuffer(IR::Type::U32, false);
             One(p, O::LoadBufferFormatF32, {IR::Value{buffer}, IR::Value{0U}});
         }},
        {"Unreachable code!\n", [](TestProgram& p) { One(p, O::WarpId); }},
        {"Unreachable code!\nSPIR-V Instruction",
         [](TestProgram& p) { One(p, O::DataAppend, {IR::Value{0U}, IR::Value{true}}); }},
        {"Unreachable code!\nImmediate type U8",
         [](TestProgram& p) {
             // Only the first component is a U8 immediate. The second is an ordinary U32, so the
             // refused type is the one the message names.
             One(p, O::CompositeConstructU32x2, {IR::Value{u8{1}}, IR::Value{2U}});
         }},
        // The context's outputs meet an unknown stage before the entry point does.
        {"Unreachable code!",
         [](TestProgram& p) {
             p.SingleBlock();
             // The stage is overwritten after the constructor has run with Compute, so the program
             // is set up normally and only the info carries a value that is no real stage.
             p.info.sw_stage = SwStage::NumLogicalStages;
         }},
        {"Unreachable code!\nTessellation primitive ",
         [](TestProgram& p) {
             p.SingleBlock();
             p.runtime_info.sw.tes.tess_type = static_cast<AmdGpu::TessellationType>(3);
         },
         HwStage::Vertex, SwStage::TessellationEval},
        {"Unreachable code!\nTessellation spacing ",
         [](TestProgram& p) {
             p.SingleBlock();
             // A known tessellation type gets emission past the stop of the case above, so that
             // the spacing value 4 is the one refused.
             p.runtime_info.sw.tes.tess_type = AmdGpu::TessellationType::Triangle;
             p.runtime_info.sw.tes.tess_partitioning =
                 static_cast<AmdGpu::TessellationPartitioning>(4);
         },
         HwStage::Vertex, SwStage::TessellationEval},
        // The geometry inputs count the primitive's vertices, with a bare stop,
        // before the entry point could name the input primitive: the entry
        // point's own text cannot be reached through emission.
        {"Unreachable code!",
         [](TestProgram& p) {
             p.SingleBlock();
             p.runtime_info.hw.gs.in_primitive = AmdGpu::PrimitiveType::AdjLineStrip;
         },
         HwStage::Geometry, SwStage::Geometry},
        {"Unreachable code!\nUnknown output primitive type 3",
         [](TestProgram& p) {
             p.SingleBlock();
             // A point list is an input primitive whose vertices can be counted. Without it the
             // bare stop described above would come first and the output primitive would not be
             // reached.
             p.runtime_info.hw.gs.in_primitive = AmdGpu::PrimitiveType::PointList;
             p.runtime_info.hw.gs.out_primitive[0] = static_cast<AmdGpu::GsOutputPrimitiveType>(3);
         },
         HwStage::Geometry, SwStage::Geometry},
        {"Assertion Failed!\nVertex attribute semantic 32 is above 31",
         [](TestProgram& p) {
             p.SingleBlock();
             // The parentheses matter: they ask for 33 copies of one load. Numbered from 0 these
             // take semantics 0 to 32, and the last is the first to pass 31.
             const std::vector<FetchedLoad> loads(
                 33, {AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Float});
             p.CallFetchSubroutine(loads);
         },
         HwStage::Vertex, SwStage::Vertex},
        {"Assertion Failed!\nShader requires support for atomic Int64 buffer operations",
         [](TestProgram& p) {
             p.SingleBlock();
             // The profile is left as TestProgram sets it, so this case relies on the default not
             // offering 64-bit buffer atomics. The next case switches its own support off. In both
             // the flag in the info is enough, with no atomic instruction in the block.
             p.info.uses_buffer_int64_atomics = true;
         }},
        {"Assertion Failed!\nShader requires support for atomic Int64 shared memory operations "
         "that your Vulkan instance does not advertise",
         [](TestProgram& p) {
             p.SingleBlock();
             p.profile.supports_shared_int64_atomics = false;
             p.info.uses_shared_int64_atomics = true;
         }},
        {"Assertion Failed!\nShader requires 16-bit integers, which the device does not support",
         [](TestProgram& p) {
             p.profile.support_int16 = false;
             p.SingleBlock();
             // No instruction reads the buffer: declaring one with U16 elements is already a use
             // of 16-bit integers. The 8-bit case works the same way.
             p.AddBuffer(IR::Type::U16, false);
         }},
        {"Assertion Failed!\nShader requires 8-bit integers",
         [](TestProgram& p) {
             p.profile.support_int8 = false;
             p.SingleBlock();
             p.AddBuffer(IR::Type::U8, false);
         }},
        {"Assertion Failed!\nShader requires 64-bit integers",
         [](TestProgram& p) {
             p.profile.support_int64 = false;
             One(p, O::UndefU32);
             // The block exists by now, so the instruction is appended to it directly. The 32-bit
             // undef before it needs nothing special; packing two words into one 64-bit value is
             // what asks for the missing support.
             p.program.blocks[0]->AppendNewInst(O::PackUint2x32, {IR::Value{0U}});
         }},
        {"Assertion Failed!\nDual source blending enabled, there must be at most two MRT exports",
         [](TestProgram& p) {
             p.SingleBlock();
             p.runtime_info.hw.fs.dual_source_blending = true;
             // Marks targets 0, 1 and 2 as written, which is one more than dual source blending
             // leaves room for.
             for (int r = 0; r < 3; ++r) {
                 p.info.stores.Set(IR::Attribute::RenderTarget0 + r, 0);
             }
         },
         HwStage::Fragment, SwStage::Fragment},
        {"Assertion Failed!\nFragment shader has 33 inputs",
         [](TestProgram& p) {
             p.SingleBlock();
             // Only the count is set and the input entries stay at their defaults, so the stop
             // depends on the number alone: 33 is one above the limit of 32.
             p.runtime_info.hw.fs.num_inputs = 33;
         },
         HwStage::Fragment, SwStage::Fragment},
        {"Assertion Failed!\nAttribute location 30 collides",
         [](TestProgram& p) {
             p.SingleBlock();
             // Motion vectors claim location 30 themselves, and the single input asks for the same
             // one through its param_index. Either setting alone would leave the location with one
             // user.
             p.runtime_info.hw.fs.motion_vectors = true;
             p.runtime_info.hw.fs.num_inputs = 1;
             p.runtime_info.hw.fs.inputs[0].param_index = 30;
         },
         HwStage::Fragment, SwStage::Fragment},
        {"Assertion Failed!\nGeometry input of 33 attributes",
         [](TestProgram& p) {
             p.SingleBlock();
             p.runtime_info.hw.gs.in_primitive = AmdGpu::PrimitiveType::PointList;
             // The size is 34 groups of four, yet the message speaks of 33 attributes: one group
             // is not counted as an attribute. A limit test has to allow for that extra group.
             p.runtime_info.hw.gs.in_vertex_data_size = 34 * 4;
         },
         HwStage::Geometry, SwStage::Geometry},
        {"Assertion Failed!\n",
         [](TestProgram& p) {
             p.SingleBlock();
             // The fault is a shared memory type declared outside a compute stage. This assertion
             // is matched by its common first line only, as the expected text ends there.
             p.info.shared_types = IR::Type::U32;
         },
         HwStage::Vertex, SwStage::Vertex},
        {"Assertion Failed!\nImage binding 0 out of range",
         [](TestProgram& p) {
             // No image was added, so even index 0 is out of range.
             One(p, O::ImageQueryDimensions, {IR::Value{0U}, IR::Value{0U}, IR::Value{true}});
         }},
        {"Assertion Failed!\nInvalid BaryCoordPullModel component 3",
         [](TestProgram& p) {
             // Components count from 0, so 3 asks for a fourth one.
             One(p, O::GetAttribute,
                 {IR::Value{IR::Attribute::BaryCoordPullModel}, IR::Value{3U}, IR::Value{0U}});
         },
         HwStage::Fragment, SwStage::Fragment},
        {"Assertion Failed!\nPosition0 read outside a geometry shader",
         [](TestProgram& p) {
             One(p, O::GetAttribute,
                 {IR::Value{IR::Attribute::Position0}, IR::Value{0U}, IR::Value{0U}});
         },
         HwStage::Vertex, SwStage::Vertex},
        {"Unreachable code!\nUnsupported U1 attribute ",
         [](TestProgram& p) {
             // FragCoord serves three cases in turn: read as U1, read as U32 and written. The
             // stage is Fragment each time, so the kind of access is at fault and not the
             // attribute's stage.
             One(p, O::GetAttributeU1, {IR::Value{IR::Attribute::FragCoord}, IR::Value{0U}});
         },
         HwStage::Fragment, SwStage::Fragment},
        {"Unreachable code!\nRead U32 attribute ",
         [](TestProgram& p) {
             One(p, O::GetAttributeU32, {IR::Value{IR::Attribute::FragCoord}, IR::Value{0U}});
         },
         HwStage::Fragment, SwStage::Fragment},
        {"Unreachable code!\nWrite attribute ",
         [](TestProgram& p) {
             One(p, O::SetAttribute,
                 {IR::Value{IR::Attribute::FragCoord}, IR::Value{1.0f}, IR::Value{0U}});
         },
         HwStage::Fragment, SwStage::Fragment},
        // Tessellation arrays and patches read in a stage that declares none.
        {"Assertion Failed!\nNo tessellation input array",
         [](TestProgram& p) {
             One(p, O::GetTessGenericAttribute, {IR::Value{0U}, IR::Value{0U}, IR::Value{0U}});
         }},
        {"Assertion Failed!\nNo tessellation output array",
         [](TestProgram& p) {
             One(p, O::ReadTcsGenericOuputAttribute, {IR::Value{0U}, IR::Value{0U}, IR::Value{0U}});
         }},
        {"Assertion Failed!\nPatch Component0 is not declared by this shader",
         [](TestProgram& p) { One(p, O::GetPatch, {IR::Value{IR::Patch::Component0}}); }},
        {"Assertion Failed!\nUser-data register 32 out of range",
         [](TestProgram& p) {
             One(p, O::GetUserData, {IR::Value{static_cast<IR::ScalarReg>(32)}});
         }},
        {"Assertion Failed!\nDirect memory access without the page table",
         [](TestProgram& p) {
             p.SingleBlock();
             // Neither a page table nor a fault buffer is declared, so the first check on direct
             // memory access fails.
             p.info.uses_dma = true;
         }},
        {"Assertion Failed!\nThe shader has no flat user-data buffer",
         [](TestProgram& p) {
             p.SingleBlock();
             p.info.uses_dma = true;
             p.info.readconst_types = Info::ReadConstType::Immediate;
             // Supplies the page table and the fault buffer that the case above lacks, which
             // leaves the flat user-data buffer as the only thing missing. Each buffer_type is set
             // through back(), so it must follow its own AddBuffer before the next one is added.
             p.AddBuffer(IR::Type::U64, true);
             p.info.buffers.back().buffer_type = BufferType::BdaPagetable;
             p.AddBuffer(IR::Type::U32, true);
             p.info.buffers.back().buffer_type = BufferType::FaultBuffer;
         }},
    };
    for (const FatalCase& fatal : cases) {
        SCOPED_TRACE(fatal.message);
        const TestSupport::ChildExit exit = TestSupport::RunToExit([&] {
            TestProgram program{fatal.hw_stage, fatal.sw_stage};
            fatal.build(program);
            (void)program.Emit();
        });
        // The code and the text are checked separately, so a child that dies in another way fails
        // here even if it printed the right words.
        EXPECT_EQ(exit.code, 23);
        EXPECT_NE(exit.err.find(fatal.message), std::string::npos) << exit.err;
    }
}

// Each body receives a context whose constructor has already succeeded, so a stop can only come
// from the function it calls. The setup is shared, though the many buffers matter only to the
// offset case.
TEST(EmitFatal, DirectCallsStopToo) {
    const std::pair<const char*, std::function<void(Backend::SPIRV::EmitContext&)>> cases[] = {
        {"Unreachable code!\nInvalid opcode",
         [](Backend::SPIRV::EmitContext& ctx) {
             // NUM_OPCODES is one past the last opcode, so no emitter can match it.
             IR::Inst inst{static_cast<O>(IR::NUM_OPCODES), 0};
             Backend::SPIRV::EmitInst(ctx, &inst);
         }},
        {"Unreachable code!\nShared memory width 3",
         [](Backend::SPIRV::EmitContext& ctx) { (void)ctx.SharedMemoryElement(3, Sirit::Id{}); }},
        {"Assertion Failed!\nBuffer index 40 has no offset byte",
         [](Backend::SPIRV::EmitContext& ctx) { ctx.DefineBufferProperties(); }},
    };
    for (const auto& [message, body] : cases) {
        SCOPED_TRACE(message);
        const TestSupport::ChildExit exit = TestSupport::RunToExit([&] {
            TestProgram program;
            program.profile.needs_buffer_offsets = true;
            // The last of 40 buffers, counted from 1, has index 40.
            while (program.info.buffers.size() < MaxBuffers) {
                program.AddBuffer(IR::Type::U32, false);
            }
            // The middle value starts the buffer count at 1. From 0 the last of the 40 buffers
            // would have index 39, and the message expected for index 40 would not appear.
            Backend::Bindings bindings{0, 1, 0};
            Backend::SPIRV::EmitContext ctx{program.profile, program.runtime_info, program.info,
                                            bindings};
            body(ctx);
        });
        EXPECT_EQ(exit.code, 23);
        EXPECT_NE(exit.err.find(message), std::string::npos) << exit.err;
    }
}

} // namespace
} // namespace SpirvTest
