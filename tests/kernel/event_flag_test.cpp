/*
 * Checks the event flag calls from the caller's side: a flag is a 64-bit pattern behind an id, and
 * threads wait or poll for bits in it while others set bits or delete it. One helper creates a
 * flag and another reads its pattern back by polling for no bits, so the state is seen without
 * being changed. A table covers the wait and poll modes on a single thread; later tests start real
 * threads that block on a flag. Those threads write plain locals, which are read only after the
 * join.
 */
#include <gtest/gtest.h>

#include <thread>

#include "runtime_kernel.h"
#include "runtime_kernel_codes.h"

namespace {

// The handle starts as all ones, so a create call that wrote only the low 32 bits would leave the
// upper half set and fail the range check. That check also makes the narrowing on return lossless.
uint32_t create_flag(uint64_t pattern, const char* name = "flag") {
    uint64_t handle = ~0ull;
    EXPECT_EQ(kernel_create_event_flag(&handle, name, 0, pattern, nullptr), 0);
    EXPECT_LE(handle, 0xFFFFFFFFull) << "the id fills the whole 64-bit handle";
    return uint32_t(handle);
}

uint64_t pattern_of(uint32_t id) {
    // AND of no bits is always met and clears nothing.
    uint64_t pattern = 0xDEAD;
    EXPECT_EQ(kernel_poll_event_flag(id, 0, 0x01, &pattern), 0);
    return pattern;
}

// Waiting with a timeout of 0 and polling see the same condition and clear the
// same bits; they differ only in the code for an unmet condition.
TEST(EventFlagTest, WaitAndPollModes) {
    const struct {
        uint64_t initial;
        uint64_t bits;
        uint32_t mode;
        bool met;
        uint64_t after;
    } rows[] = {
        // AND (0x01) needs every bit, OR (0x02, or no mode bit) any one.
        {0x5, 0x4, 0x01, true, 0x5},
        {0x5, 0x5, 0x01, true, 0x5},
        {0x5, 0x6, 0x01, false, 0x5},
        {0x5, 0x8, 0x02, false, 0x5},
        {0x5, 0xC, 0x02, true, 0x5},
        {0x5, 0xC, 0x00, true, 0x5},
        {0x0, 0x0, 0x01, true, 0x0},
        {0x5, 0x0, 0x02, false, 0x5},
        // 0x10 clears everything, 0x20 only the bits waited for; 0x10 wins.
        {0x5, 0x4, 0x11, true, 0x0},
        {0x5, 0x4, 0x21, true, 0x1},
        {0x5, 0x6, 0x22, true, 0x1},
        {0x5, 0x4, 0x31, true, 0x0},
        // Nothing is cleared when the condition is not met.
        {0x5, 0x8, 0x12, false, 0x5},
        {0x5, 0x6, 0x21, false, 0x5},
        {0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0x21, true, 0x7FFFFFFFFFFFFFFFull},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "pattern 0x" << row.initial << " bits 0x"
                                        << row.bits << " mode 0x" << row.mode);
        // A zero timeout makes an unmet wait return at once. A null pointer would block the unmet
        // rows for ever, since no other thread sets bits here.
        const uint32_t zero = 0;
        const uint32_t waited = create_flag(row.initial);
        // The sentinel shows that the result is written in unmet rows too, and with the pattern
        // from before any clearing: 0x5 waited on with 0x6 in mode 0x22 reports 0x5 and leaves 0x5
        // & ~0x6 = 0x1.
        uint64_t result = 0xDEAD;
        EXPECT_EQ(kernel_wait_event_flag(waited, row.bits, row.mode, &result, &zero),
                  row.met ? 0 : KERNEL_ETIMEDOUT);
        EXPECT_EQ(result, row.initial);
        EXPECT_EQ(pattern_of(waited), row.after);

        // The poll needs a flag of its own, because the wait may already have cleared bits in the
        // first one.
        const uint32_t polled = create_flag(row.initial);
        result = 0xDEAD;
        EXPECT_EQ(kernel_poll_event_flag(polled, row.bits, row.mode, &result),
                  row.met ? 0 : KERNEL_EBUSY);
        EXPECT_EQ(result, row.initial);
        EXPECT_EQ(pattern_of(polled), row.after);
        EXPECT_EQ(zero, 0u);
    }
}

TEST(EventFlagTest, SetAndClearChangeThePattern) {
    const uint32_t id = create_flag(0x5);
    // Clear names the bits that stay.
    EXPECT_EQ(kernel_clear_event_flag(id, 0x1), 0);
    EXPECT_EQ(pattern_of(id), 0x1u);
    EXPECT_EQ(kernel_set_event_flag(id, 0x30), 0);
    EXPECT_EQ(pattern_of(id), 0x31u);
    EXPECT_EQ(kernel_clear_event_flag(id, 0), 0);
    EXPECT_EQ(pattern_of(id), 0u);
    // Results are optional.
    EXPECT_EQ(kernel_set_event_flag(id, 0x2), 0);
    EXPECT_EQ(kernel_poll_event_flag(id, 0x1, 0x01, nullptr), KERNEL_EBUSY);
    EXPECT_EQ(kernel_poll_event_flag(id, 0x2, 0x21, nullptr), 0);
    EXPECT_EQ(pattern_of(id), 0u);
}

TEST(EventFlagTest, CreationHandsOutFreshIdsAndKeepsLongNames) {
    EXPECT_EQ(kernel_create_event_flag(nullptr, "x", 0, 0, nullptr), KERNEL_EINVAL);
    const uint32_t first = create_flag(0, nullptr);
    const uint32_t second = create_flag(0, "a name that is much longer than thirty-one characters");
    EXPECT_GT(first, 0u);
    // Consecutive ids hold only while nothing else creates a flag between the two calls.
    EXPECT_EQ(second, first + 1);
}

TEST(EventFlagTest, WaiterWakesWhenItsBitsArrive) {
    const uint32_t id = create_flag(0);
    uint64_t result = 0;
    int32_t code = -1;
    // Both bits are required and arrive in separate calls, so the first set must not release the
    // waiter. The outcome is the same if the thread starts late: it then finds 0x3 already there.
    std::thread waiter([&] { code = kernel_wait_event_flag(id, 0x3, 0x01, &result, nullptr); });
    EXPECT_EQ(kernel_set_event_flag(id, 0x1), 0);
    EXPECT_EQ(kernel_set_event_flag(id, 0x2), 0);
    waiter.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(result, 0x3u);
}

TEST(EventFlagTest, TimedWaitGivesUpAndReportsThePattern) {
    const uint32_t id = create_flag(0x5);
    const uint32_t timeout = 3000;
    uint64_t result = 0;
    EXPECT_EQ(kernel_wait_event_flag(id, 0x8, 0x01, &result, &timeout), KERNEL_ETIMEDOUT);
    EXPECT_EQ(result, 0x5u);
    // The timeout variable is never written back.
    EXPECT_EQ(timeout, 3000u);
}

TEST(EventFlagTest, DeleteWakesWaitersAndHidesTheFlag) {
    const uint32_t id = create_flag(0);
    int32_t untimed = -1;
    int32_t timed = -1;
    std::thread first([&] { untimed = kernel_wait_event_flag(id, 0x1, 0x01, nullptr, nullptr); });
    std::thread second([&] {
        // Long enough for the deletion to end the wait first; running out would give
        // KERNEL_ETIMEDOUT instead.
        const uint32_t timeout = 10'000'000;
        timed = kernel_wait_event_flag(id, 0x1, 0x01, nullptr, &timeout);
    });
    // No handshake is needed before the delete: a thread already waiting is woken with
    // KERNEL_ESRCH, and one that arrives later finds no such id and gets the same code.
    EXPECT_EQ(kernel_delete_event_flag(id), 0);
    first.join();
    second.join();
    EXPECT_EQ(untimed, KERNEL_ESRCH);
    EXPECT_EQ(timed, KERNEL_ESRCH);

    uint64_t result = 0;
    const uint32_t zero = 0;
    for (const uint32_t missing : {id, 0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(kernel_delete_event_flag(missing), KERNEL_ESRCH);
        EXPECT_EQ(kernel_set_event_flag(missing, 1), KERNEL_ESRCH);
        EXPECT_EQ(kernel_clear_event_flag(missing, 1), KERNEL_ESRCH);
        EXPECT_EQ(kernel_poll_event_flag(missing, 1, 0x01, &result), KERNEL_ESRCH);
        EXPECT_EQ(kernel_wait_event_flag(missing, 1, 0x01, &result, &zero), KERNEL_ESRCH);
    }
}

} // namespace
