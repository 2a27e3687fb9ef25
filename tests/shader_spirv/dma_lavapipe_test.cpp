// Constant reads with direct memory access on (the switch is read once per
// process, so this program has its own executable): unflattened reads go
// through the page table into guest memory, a page that is not resident
// reads 0 and sets its fault bit, flattened reads still use the flat buffer.

#include <cstdlib>

#include <gtest/gtest.h>

#include "compute_harness.h"
#include "test_program.h"

namespace SpirvTest {
namespace {

using O = IR::Opcode;

IR::Value U(u32 value) {
    return IR::Value{value};
}

TEST(DirectMemoryAccess, ConstantReadsThroughThePageTable) {
    setenv("ZOV_DIRECT_MEMORY_ACCESS", "1", 1);
    TestProgram program;
    program.info.uses_dma = true;
    program.info.readconst_types = Info::ReadConstType::Immediate | Info::ReadConstType::Dynamic;
    const u32 out = program.AddBuffer(IR::Type::U32, true);
    program.AddBuffer(IR::Type::U32, false);
    program.info.buffers.back().buffer_type = BufferType::Flatbuf;
    program.AddBuffer(IR::Type::U64, false);
    program.info.buffers.back().buffer_type = BufferType::BdaPagetable;
    program.AddBuffer(IR::Type::U32, true);
    program.info.buffers.back().buffer_type = BufferType::FaultBuffer;
    IR::Block& block = program.SingleBlock();
    // Pages of 64 KiB: page 3 is resident, page 5 is not.
    const auto read = [&](u32 address, u32 offset, u32 flags) {
        const IR::Value base = program.Op(block, O::CompositeConstructU32x2, {U(address), U(0)});
        return IR::Value{&*block.AppendNewInst(O::ReadConst, {base, U(offset)}, flags)};
    };
    const std::array<IR::Value, 3> values{read(0x30000, 2, 0), read(0x50000, 1, 0),
                                          read(0x30000, 2, 4)};
    for (u32 i = 0; i < values.size(); ++i) {
        block.AppendNewInst(O::StoreBufferU32, {U(out), U(i), values[i]});
    }
    const auto words = program.Emit();
    ASSERT_EQ(ValidationErrors(words), "");
    GuestPage page{{0x100, 0x101, 0x102, 0x103}, 2, 3};
    const ComputeRun run = RunCompute(
        words, {std::vector<u32>(3, 0xDEAD), {10, 11, 12, 13, 14}, std::vector<u32>(16), {0}}, {},
        &page);
    EXPECT_EQ(run.validation, "");
    EXPECT_EQ(run.buffers[0], (std::vector<u32>{0x102, 0, 14}));
    EXPECT_EQ(run.buffers[3], (std::vector<u32>{1U << 5}));
}

} // namespace
} // namespace SpirvTest
