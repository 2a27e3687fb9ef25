// The float-mode warnings are given once per process: their own program,
// so that no other test's module has given them first.

#include <cstdlib>

#include <gtest/gtest.h>

#include "child_process.h"
#include "test_program.h"

namespace SpirvTest {
namespace {

// Float-mode warnings are counted in the error output of two child processes, each of which emits
// several modules in a row. A new process starts with no warning given, so a count of 1 over
// several modules shows that repeats are held back. The first child sets unusual float modes, and
// the second keeps the defaults.
TEST(EmitModes, FloatWarningsOncePerProcess) {
    const std::string err = TestSupport::RunToExit([] {
                                for (int i = 0; i < 3; ++i) {
                                    TestProgram program;
                                    program.info.uses_fp16 = true;
                                    program.runtime_info.props.fp_round_mode16_64 =
                                        AmdGpu::FpRoundMode::ToZero;
                                    // This mode has the value 3, the number in the expected
                                    // warning. It does not ask for flushing, so the flush warning
                                    // must stay away in this child.
                                    program.runtime_info.props.fp_denorm_mode32 =
                                        AmdGpu::FpDenormMode::InOutAllow;
                                    program.SingleBlock();
                                    (void)program.Emit();
                                }
                                std::exit(0);
                            }).err;
    EXPECT_EQ(CountLines(err, "Float32 denorm flushing is not supported by the GPU"), 0u);
    // This warning is not limited to one per process: three modules give three lines.
    EXPECT_EQ(CountLines(err, "Unknown FP denorm mode 3"), 3u);
    EXPECT_EQ(CountLines(err, "Float32 and Float16/64 rounding modes are different"), 1u);
    EXPECT_EQ(CountLines(err, "Float32 signed zero/inf/nan preserve mode is not supported"), 1u);
    EXPECT_EQ(CountLines(err, "Float16 signed zero/inf/nan preserve mode is not supported"), 1u);

    const std::string flush = TestSupport::RunToExit([] {
                                  for (int i = 0; i < 2; ++i) {
                                      TestProgram program;
                                      program.SingleBlock();
                                      (void)program.Emit();
                                  }
                                  std::exit(0);
                              }).err;
    // The default mode asks for flushing, and two modules still give one line.
    EXPECT_EQ(CountLines(flush, "Float32 denorm flushing is not supported by the GPU"), 1u);
}

} // namespace
} // namespace SpirvTest
