/*
 * Checks the platform layer against the live process: guarded memory reads, address descriptions,
 * thread CPU clocks, resource usage and stack capture. Expected values depend on the running
 * system, so the tests first set up known conditions, such as a forbidden page or a burst of CPU
 * work, and then compare.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "zov_platform.h"

namespace {

TEST(PlatformTest, GuardedReadsFailInsteadOfFaulting) {
    const long page = sysconf(_SC_PAGESIZE);
    auto* pages = static_cast<u8*>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    std::memset(pages, 0x5A, 2 * page);
    ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
    u8 buffer[16] = {};
    EXPECT_TRUE(ZovPlatform::ReadProcessMemory(pages + page - 16, buffer, 16));
    EXPECT_EQ(buffer[15], 0x5A);
    // Starting 8 bytes before the boundary, a 16-byte read covers 8 readable bytes and 8 forbidden
    // ones; a partly readable range must fail as a whole.
    EXPECT_FALSE(ZovPlatform::ReadProcessMemory(pages + page - 8, buffer, 16));
    EXPECT_FALSE(ZovPlatform::ReadProcessMemory(nullptr, buffer, 8));
    munmap(pages, 2 * page);
}

TEST(PlatformTest, AddressesNameTheirModule) {
    char text[512];
    ZovPlatform::DescribeAddress(reinterpret_cast<const void*>(&std::strlen), text, sizeof(text));
    EXPECT_NE(std::string(text).find("libc.so.6+0x"), std::string::npos) << text;
    // A stack variable lies in no module, so the text falls back to the bare pointer as %p prints
    // it.
    int on_stack = 0;
    ZovPlatform::DescribeAddress(&on_stack, text, sizeof(text));
    char expected[32];
    std::snprintf(expected, sizeof(expected), "%p", static_cast<void*>(&on_stack));
    EXPECT_STREQ(text, expected);
}

TEST(PlatformTest, ClocksUsageAndProcessors) {
    const int clock = ZovPlatform::ThreadCpuClock();
    ASSERT_NE(clock, -1);
    const u64 before = ZovPlatform::ReadThreadCpuClockNs(clock);
    // The volatile sink keeps the loop from being optimised away; without that work the strict
    // comparison below could see an unchanged clock.
    volatile double sink = 0;
    for (int i = 0; i < 2'000'000; ++i) {
        sink = sink + std::sqrt(static_cast<double>(i));
    }
    EXPECT_GT(ZovPlatform::ReadThreadCpuClockNs(clock), before);
    EXPECT_EQ(ZovPlatform::ReadThreadCpuClockNs(-1), 0u);

    ZovPlatform::Usage process;
    ZovPlatform::Usage thread;
    // The thread first: its time keeps growing, and the process's total read
    // afterwards covers what the thread had used when it was read.
    ASSERT_TRUE(ZovPlatform::GetUsage(true, thread));
    ASSERT_TRUE(ZovPlatform::GetUsage(false, process));
    EXPECT_GT(process.minor_faults, 0u);
    // The per-thread reading carries no fault count; the process one does.
    EXPECT_EQ(thread.minor_faults, 0u);
    EXPECT_GE(process.user_us + process.sys_us, thread.user_us + thread.sys_us);

    EXPECT_GE(ZovThreads::Available(), 1u);
    void* frames[8] = {};
    EXPECT_GE(ZovPlatform::CaptureStack(frames, 8), 2u);
    EXPECT_EQ(ZovPlatform::CaptureStack(frames, 0), 0u);
}

} // namespace
