#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "runtime_host.h"

extern "C" int recover_check(uint64_t out[8], RuntimeRecoverBuf* buffer);

namespace {

TEST(RecoverTest, JumpRestoresCalleeSavedRegistersAndFloatingPointControl) {
    uint64_t out[8] = {};
    RuntimeRecoverBuf buffer;
    ASSERT_EQ(recover_check(out, &buffer), 1);
    const struct {
        const char* name;
        uint64_t value;
    } expected[] = {
        {"rbx", 0x1111111111111111}, {"rbp", 0x2222222222222222},
        {"r12", 0x3333333333333333}, {"r13", 0x4444444444444444},
        {"r14", 0x5555555555555555}, {"r15", 0x6666666666666666},
        {"mxcsr", 0xFF80},           {"x87 control word", 0x0C7F},
    };
    for (size_t i = 0; i < 8; i++) {
        // MXCSR's low six bits are sticky exception flags, not saved state.
        uint64_t got = i == 6 ? out[i] & ~uint64_t{0x3F} : out[i];
        EXPECT_EQ(got, expected[i].value) << expected[i].name;
    }
    // The return address and stack pointer land where the layout says.
    uint64_t saved_rsp, saved_rip;
    std::memcpy(&saved_rsp, buffer.registers + 64, 8);
    std::memcpy(&saved_rip, buffer.registers + 72, 8);
    EXPECT_NE(saved_rsp, 0u);
    EXPECT_EQ(saved_rsp % 16, 0u);  // recover_check calls with an aligned stack
    EXPECT_NE(saved_rip, 0u);
}

void jump_from_depth(RuntimeRecoverBuf* buffer, int depth);
// Called through a pointer so that the compiler neither inlines the frames
// away nor takes the jump for endless recursion.
void (*volatile descend)(RuntimeRecoverBuf*, int) = jump_from_depth;

// Jumps from `depth` frames below the caller, each with a stack array.
void jump_from_depth(RuntimeRecoverBuf* buffer, int depth) {
    volatile char frame[256];
    frame[depth % 256] = 1;
    if (depth > 0 && frame[depth % 256] == 1) {
        descend(buffer, depth - 1);
    }
    runtime_longjmp(buffer);
}

TEST(RecoverTest, ArmedPointReturnsOneEachTimeItIsJumpedTo) {
    RuntimeRecoverBuf buffer;
    volatile int returns = 0;
    volatile int jumps = 0;
    if (runtime_setjmp(&buffer) != 0) {
        returns = returns + 1;
    }
    if (jumps < 3) {
        jumps = jumps + 1;
        jump_from_depth(&buffer, jumps * 10);
    }
    EXPECT_EQ(returns, 3);
}

TEST(RecoverTest, RecoveryPointIsPerThreadAndStartsDisarmed) {
    RuntimeRecoverBuf buffer;
    runtime_fault_recover = &buffer;
    RuntimeRecoverBuf* seen = &buffer;
    std::thread([&] { seen = runtime_fault_recover; }).join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(runtime_fault_recover, &buffer);
    runtime_fault_recover = nullptr;
}

}  // namespace
