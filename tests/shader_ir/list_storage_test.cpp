#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/recompiler.h"

namespace Shader::IR {
namespace {

// Builds `count` users of one value, so that its use list grows well past
// its inline room, and drops every other user again.
Inst& WidelyUsedValue(Block& block, int count) {
    Inst& value = *block.AppendNewInst(Opcode::GetVccLo);
    for (int i = 0; i < count; ++i) {
        Inst& user = *block.AppendNewInst(Opcode::BitwiseNot32, {Value{&value}});
        if (i % 2 == 1) {
            user.Invalidate();
        }
    }
    return value;
}

// List storage is recycled per thread: lists grown on a thread that has
// ended, and lists grown again from recycled storage, keep their contents
// and are freed by whichever thread releases the pools.
TEST(IrListStorage, ListsOutliveTheThreadThatGrewThem) {
    Pools pools;
    Block& block = *pools.block_pool.Create(pools.inst_pool);
    Inst* from_thread = nullptr;
    std::thread{[&] {
        from_thread = &WidelyUsedValue(block, 300);
    }}.join();
    EXPECT_EQ(from_thread->UseCount(), 150);

    for (int round = 0; round < 3; ++round) {
        Inst& value = WidelyUsedValue(block, 100);
        ASSERT_EQ(value.UseCount(), 50);
        for (const Use& use : value.Uses()) {
            EXPECT_EQ(use.user->GetOpcode(), Opcode::BitwiseNot32);
            EXPECT_EQ(use.user->Arg(0), Value{&value});
        }
        value.ReplaceUsesWith(Value{0u});
    }
    EXPECT_EQ(from_thread->UseCount(), 150);
    pools.ReleaseContents();
}

} // namespace
} // namespace Shader::IR
