// Capabilities, extensions, float controls and emitter forms chosen by the
// stage, the shader's usage and the device profile.

#include <bit>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "child_process.h"
#include "test_program.h"

namespace SpirvTest {
namespace {

using IR::Attribute;
using O = IR::Opcode;

// Emits the program and returns its disassembly with the entry point named, which is why the cases
// can look for %main. A validation failure is reported but the text is still returned, so the line
// checks run too.
std::string EmitText(TestProgram& program, bool check_valid = true) {
    // Many cases only set flags and need an empty block to emit. A case that built its own block
    // keeps it.
    if (program.program.blocks.empty()) {
        program.SingleBlock();
    }
    const std::vector<u32> words = program.Emit();
    if (check_valid) {
        EXPECT_EQ(ValidationErrors(words), "");
    }
    return WithEntryNamed(Disassemble(words));
}

// One row of a table: setup changes the profile, the usage info or the instructions of a fresh
// program, then the disassembly is searched. The strings may be parts of lines, such as FMid3AMD.
// The last two members have defaults, so a row can stop after its present lines.
struct ModeCase {
    const char* name;
    std::function<void(TestProgram&)> setup;
    std::vector<std::string> present;
    std::vector<std::string> absent{};
    bool valid_on_vulkan = true; // false: needs an extension spirv-val rejects alone
};

// Emits the case's program for the stage and looks for its present and absent lines.
void CheckMode(const ModeCase& mode, HwStage hw_stage, SwStage sw_stage) {
    // The cases run in a loop within one test, so the trace is what names the failing case.
    SCOPED_TRACE(mode.name);
    TestProgram program{hw_stage, sw_stage};
    // Must come before EmitText, since the profile, the info and the blocks are read when the
    // program is emitted.
    mode.setup(program);
    const std::string text = EmitText(program, mode.valid_on_vulkan);
    for (const std::string& line : mode.present) {
        // Present lines may occur more than once; absent ones must not occur at all. The whole
        // disassembly is printed on failure.
        EXPECT_GE(CountLines(text, line), 1u) << line << "\n" << text;
    }
    for (const std::string& line : mode.absent) {
        EXPECT_EQ(CountLines(text, line), 0u) << line << "\n" << text;
    }
}

TEST(EmitModes, CapabilitiesAndFloatControls) {
    // The first case changes nothing and serves as the baseline: with the test program's own
    // profile no float control mode is declared beyond the extension itself.
    const ModeCase cases[] = {
        {"lavapipe defaults", [](TestProgram&) {},
         {"OpExtension \"SPV_KHR_float_controls\"", "OpCapability ImageQuery",
          "OpCapability Image1D"},
         {"DenormFlushToZero", "RoundingModeRTZ", "SignedZeroInfNanPreserve"}},
        {"fp32 flush and preserve",
         [](TestProgram& p) {
             // Only device support is switched on. The flush mode was already asked for by the
             // default runtime info, and the baseline case shows that nothing is emitted for it
             // without support.
             p.profile.support_fp32_denorm_flush = true;
             p.profile.support_fp32_signed_zero_inf_nan_preserve = true;
         },
         {"OpExecutionMode %main DenormFlushToZero 32", "OpCapability DenormFlushToZero",
          "OpExecutionMode %main SignedZeroInfNanPreserve 32",
          "OpCapability SignedZeroInfNanPreserve"}},
        {"fp16 only, round to zero",
         [](TestProgram& p) {
             // Rounding follows usage as well as support: 16 bits are used and get RTZ, 64 bits
             // are supported but unused and get none. Denormal modes differ: flushing is expected
             // for 64 bits too, though the module declares no 64-bit float. The 32-bit rounding
             // mode is requested without its support flag being set here, so it must stay out.
             p.info.uses_fp16 = true;
             p.runtime_info.props.fp_round_mode32 = AmdGpu::FpRoundMode::ToZero;
             p.runtime_info.props.fp_round_mode16_64 = AmdGpu::FpRoundMode::ToZero;
             p.profile.support_fp16_round_to_zero = true;
             p.profile.support_fp64_round_to_zero = true;
             p.profile.support_fp16_denorm_flush = true;
             p.profile.support_fp64_denorm_flush = true;
         },
         {"OpExecutionMode %main RoundingModeRTZ 16", "OpExecutionMode %main DenormFlushToZero 16",
          "OpExecutionMode %main DenormFlushToZero 64", "OpCapability Float16",
          "OpTypeFloat 16"},
         {"RoundingModeRTZ 64", "RoundingModeRTZ 32", "OpTypeFloat 64"}},
        {"fp64 preserving denormals",
         [](TestProgram& p) {
             // One mode covers 16 and 64 bits, so both are preserved although only fp64 is used.
             // The 32-bit mode asks for the same, but no support is set for it here.
             // frexp_result_f64 is expected only where 64-bit floats are in use.
             p.info.uses_fp64 = true;
             p.runtime_info.props.fp_denorm_mode32 = AmdGpu::FpDenormMode::InOutAllow;
             p.runtime_info.props.fp_denorm_mode16_64 = AmdGpu::FpDenormMode::InOutAllow;
             p.profile.support_fp16_denorm_preserve = true;
             p.profile.support_fp64_denorm_preserve = true;
         },
         {"OpExecutionMode %main DenormPreserve 64", "OpExecutionMode %main DenormPreserve 16",
          "OpCapability Float64", "frexp_result_f64"},
         {"DenormPreserve 32", "DenormFlushToZero"}},
        {"trinary instructions",
         [](TestProgram& p) {
             // With the AMD instructions available, each three-operand operation becomes a single
             // extended instruction. Nothing in this shader then needs GLSL.std.450, so even its
             // import must be gone.
             p.profile.supports_trinary_minmax = true;
             IR::Block& block = p.SingleBlock();
             const u32 out = p.AddBuffer(IR::Type::U32 | IR::Type::F32, true);
             const IR::Value f = p.Op(block, O::FPMedTri32,
                                      {IR::Value{1.0f}, IR::Value{2.0f}, IR::Value{3.0f}});
             const IR::Value g = p.Op(block, O::FPMinTri32, {f, f, f});
             const IR::Value u =
                 p.Op(block, O::SMaxTri32, {IR::Value{1U}, IR::Value{2U}, IR::Value{3U}});
             // The float and the integer go to neighbouring words of one buffer, which is why it
             // was added with both types.
             block.AppendNewInst(O::StoreBufferF32, {IR::Value{out}, IR::Value{0U}, g});
             block.AppendNewInst(O::StoreBufferU32, {IR::Value{out}, IR::Value{1U}, u});
         },
         {"OpExtInstImport \"SPV_AMD_shader_trinary_minmax\"", "FMid3AMD", "FMin3AMD",
          "SMax3AMD", "OpExtension \"SPV_AMD_shader_trinary_minmax\""},
         {"OpExtInstImport \"GLSL.std.450\""}},
        {"contraction and the GLSL forms",
         [](TestProgram& p) {
             // The same kind of three-operand operations without the device feature, so the AMD
             // set must not appear. The input is loaded from a buffer and each result feeds the
             // next, down to the store. Validation covers the replacement forms; the text check
             // looks for NoContraction.
             IR::Block& block = p.SingleBlock();
             const u32 out = p.AddBuffer(IR::Type::F32, true);
             const IR::Value a = p.Op(block, O::LoadBufferF32, {IR::Value{out}, IR::Value{0U}});
             const IR::Value sum = p.Op(block, O::FPAdd32, {a, a});
             const IR::Value neg = p.Op(block, O::FPNeg32, {sum});
             const IR::Value abs = p.Op(block, O::FPAbs32, {neg});
             const IR::Value med = p.Op(block, O::FPMedTri32, {abs, a, sum});
             const IR::Value min = p.Op(block, O::FPMinTri32, {med, a, sum});
             const IR::Value recip = p.Op(block, O::FPRecip32, {min});
             block.AppendNewInst(O::StoreBufferF32, {IR::Value{out}, IR::Value{0U}, recip});
         },
         {"NoContraction"},
         {"SPV_AMD_shader_trinary_minmax"}},
        {"subgroup and clock flags",
         [](TestProgram& p) {
             // No subgroup or clock instruction is added: the capabilities come from the usage
             // flags alone. The clock also needs the profile to support it, and the last test but
             // one covers the case where it does not.
             p.info.uses_group_quad = true;
             p.info.uses_group_shuffle = true;
             p.info.uses_group_ballot = true;
             p.info.uses_shader_clock = true;
             p.profile.supports_shader_subgroup_clock = true;
         },
         {"OpCapability GroupNonUniformQuad", "OpCapability GroupNonUniformShuffle",
          "OpCapability GroupNonUniformBallot", "OpCapability ShaderClockKHR",
          "OpExtension \"SPV_KHR_shader_clock\""}},
        {"int64 atomics and storage images",
         [](TestProgram& p) {
             // The atomics need both the usage flag and the device flag; the two image flags are
             // usage only.
             p.info.uses_buffer_int64_atomics = true;
             p.profile.supports_buffer_int64_atomics = true;
             p.info.has_storage_images = true;
             p.info.has_image_gather = true;
         },
         {"OpCapability Int64Atomics", "OpCapability StorageImageWriteWithoutFormat",
          "OpCapability ImageGatherExtended"}},
        {"explicit shared layout",
         [](TestProgram& p) {
             // Shared memory used as 16-bit and 32-bit words brings in the 16-bit access
             // capability on top of the explicit layout extension.
             p.info.shared_types = IR::Type::U16 | IR::Type::U32;
             p.profile.supports_workgroup_explicit_memory_layout = true;
         },
         {"OpExtension \"SPV_KHR_workgroup_memory_explicit_layout\"",
          "OpCapability WorkgroupMemoryExplicitLayout16BitAccessKHR"}},
    };
    // Each case gets its own program, so no setup leaks into the next.
    for (const ModeCase& mode : cases) {
        CheckMode(mode, HwStage::Compute, SwStage::Compute);
    }
}

TEST(EmitModes, FragmentCapabilitiesFollowTheProfile) {
    const ModeCase cases[] = {
        {"explicit vertex parameters",
         [](TestProgram& p) {
             // Both ways to get barycentrics are offered, and the AMD one must win: the KHR
             // capability may not appear beside it.
             p.profile.supports_amd_shader_explicit_vertex_parameter = true;
             p.profile.supports_fragment_shader_barycentric = true;
             p.info.loads.Set(Attribute::BaryCoordSmooth, 0);
         },
         {"OpExtension \"SPV_AMD_shader_explicit_vertex_parameter\"", "BaryCoordSmoothAMD"},
         {"FragmentBarycentricKHR"},
         false},
        {"per-sample interpolation and layers",
         [](TestProgram& p) {
             // Besides the address flags, this case reads the layer index and writes the stencil
             // reference. SPIR-V ties the Layer built-in to the Geometry capability, so that is
             // expected even in a fragment shader. Stencil export needs the store and the profile
             // flag together.
             p.runtime_info.hw.fs.addr_flags.raw = 0x10;
             p.info.loads.Set(Attribute::RenderTargetIndex, 0);
             p.info.stores.Set(Attribute::StencilRef, 0);
             p.profile.supports_shader_stencil_export = true;
         },
         {"OpCapability SampleRateShading", "OpCapability Geometry",
          "OpCapability StencilExportEXT", "BuiltIn FragStencilRefEXT"}},
        {"discard and lower-left origin",
         [](TestProgram& p) {
             // A discard is expected as a demotion to a helper invocation, and the origin mode as
             // an execution mode of the entry point.
             p.info.has_discard = true;
             p.profile.lower_left_origin_mode = true;
         },
         {"OpCapability DemoteToHelperInvocation", "OpExecutionMode %main OriginLowerLeft"},
         {},
         false}, // Vulkan forbids the lower-left origin; only other hosts ask for it
    };
    for (const ModeCase& mode : cases) {
        CheckMode(mode, HwStage::Fragment, SwStage::Fragment);
    }
}

// Without the device's clock the shader is still emitted, with a warning and
// without the capability.
TEST(EmitModes, ClockWithoutDeviceSupportWarns) {
    // Runs in a child process so that the warning on its error output can be captured and counted.
    const TestSupport::ChildExit exit = TestSupport::RunToExit([] {
        TestProgram program;
        program.info.uses_shader_clock = true;
        program.profile.supports_shader_subgroup_clock = false;
        const std::string text = EmitText(program);
        // The exit code carries the result to the parent: 0 only if neither the capability nor the
        // extension occurs in the text.
        std::exit(CountLines(text, "ShaderClockKHR") + CountLines(text, "SPV_KHR_shader_clock") == 0
                      ? 0
                      : 1);
    });
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(CountLines(exit.err, "Shader requires support for ShaderClockKHR capability that "
                                   "your Vulkan instance does not advertise. Results may vary"),
              1u)
        << exit.err;
}

// User data slots are packed: a register takes a slot only if its bit is set in the mask, so later
// stages must start after the number of set bits, not after the highest one.
TEST(EmitModes, UserDataSlotsAdvanceByTheMaskPopulation) {
    // From a start of 5, no bits leave 5, 0b1011 has three bits and gives 8, and the full mask
    // gives 37. The middle mask has a gap, which tells a bit count from a bit width.
    for (const u32 mask : {0U, 0b1011U, 0xFFFFFFFFU}) {
        TestProgram program;
        program.info.ud_mask.mask = mask;
        // Emit is called directly here, so the empty block that EmitText would add has to be made
        // by hand.
        program.SingleBlock();
        // Starts at 5 rather than 0 to show that Emit adds to the caller's count instead of
        // replacing it.
        Backend::Bindings bindings{0, 0, 5};
        (void)program.Emit(bindings);
        EXPECT_EQ(bindings.user_data, 5 + static_cast<u32>(std::popcount(mask)));
    }
}

} // namespace
} // namespace SpirvTest
