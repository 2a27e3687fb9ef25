/*
 * Exercises run-once control words and thread-specific keys. Keys come from one table shared by
 * the process, while the values stored under them belong to the calling thread, so several checks
 * run on short-lived threads that start with no values. The destructor tests record the calls made
 * and reach the cleanup in two ways: called by hand, and through the end of a guest thread. The
 * key tests delete the keys they made, because the slot test needs a table without gaps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime_kernel.h"
#include "runtime_kernel_codes.h"
#include "runtime_thread.h"

namespace {

// At namespace scope because the routines are passed as plain function pointers and so cannot
// capture a local.
int once_runs = 0;

TEST(OnceTest, RunsTheRoutineOnceAmongRacingThreads) {
    int32_t once[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&once, i] {
            // Both entry points race on the same word, two threads each, so they must agree on
            // what marks it as done: the value 1 checked below.
            auto call = i % 2 ? thread_once : posix_once;
            EXPECT_EQ(call(once, [] { once_runs++; }), 0);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(once_runs, 1);
    EXPECT_EQ(once[0], 1);
    EXPECT_EQ(thread_once(once, [] { once_runs++; }), 0);
    EXPECT_EQ(once_runs, 1);

    int32_t fresh = 0;
    EXPECT_EQ(thread_once(nullptr, [] {}), KERNEL_EINVAL);
    EXPECT_EQ(thread_once(&fresh, nullptr), KERNEL_EINVAL);
    EXPECT_EQ(posix_once(nullptr, [] {}), 22);
    EXPECT_EQ(fresh, 0);
}

TEST(KeyTest, SlotsAreHandedOutLowestFirstUntilNoneIsLeft) {
    std::vector<int32_t> keys;
    int32_t key = 0;
    int32_t result = 0;
    while ((result = key_create(&key, nullptr)) == 0) {
        keys.push_back(key);
    }
    EXPECT_EQ(result, KERNEL_EAGAIN);
    EXPECT_EQ(posix_key_create(&key, nullptr), 35);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.back(), 255);
    // Only the last slot, 255, is fixed; the first is whatever was free. The steps of one hold
    // only if earlier tests left no gaps.
    for (size_t i = 1; i < keys.size(); i++) {
        EXPECT_EQ(keys[i], keys[i - 1] + 1);
    }
    // A deleted slot is the next one handed out.
    const int32_t middle = keys[keys.size() / 2];
    // If slots 1 to 255 were free, this is keys[127] = 128. Creating it again makes the whole list
    // live, so each delete in the loop below succeeds.
    EXPECT_EQ(key_delete(middle), 0);
    EXPECT_EQ(posix_key_create(&key, nullptr), 0);
    EXPECT_EQ(key, middle);
    for (const int32_t k : keys) {
        EXPECT_EQ(key_delete(k), 0);
    }
    EXPECT_EQ(key_create(nullptr, nullptr), KERNEL_EINVAL);
    EXPECT_EQ(posix_key_create(nullptr, nullptr), 22);
}

TEST(KeyTest, ValuesBelongToTheirThreadAndOutliveTheirKey) {
    int32_t key = 0;
    ASSERT_EQ(key_create(&key, nullptr), 0);
    int value = 0;
    EXPECT_EQ(key_set(key, &value), 0);
    EXPECT_EQ(key_get(key), &value);
    std::thread([key] { EXPECT_EQ(key_get(key), nullptr); }).join();

    // Deleting the key leaves the value; setting is refused, reading is not.
    EXPECT_EQ(key_delete(key), 0);
    EXPECT_EQ(key_get(key), &value);
    EXPECT_EQ(key_set(key, nullptr), KERNEL_EINVAL);
    EXPECT_EQ(posix_key_set(key, nullptr), 22);
    EXPECT_EQ(key_delete(key), KERNEL_EINVAL);
    EXPECT_EQ(posix_key_delete(key), 22);

    // Valid keys run from 1 to 255; 0 and 256 are the nearest values outside.
    for (const int32_t outside : {0, 256, -1}) {
        SCOPED_TRACE(outside);
        EXPECT_EQ(key_delete(outside), KERNEL_EINVAL);
        EXPECT_EQ(key_set(outside, &value), KERNEL_EINVAL);
        EXPECT_EQ(key_get(outside), nullptr);
    }
}

// Destructor calls on the thread that ended, in order.
thread_local std::vector<std::pair<int, void*>> calls;
// A destructor receives only the value, so the key to store it under has to reach it this way.
thread_local int32_t restoring_key = 0;
thread_local int restores_left = 0;
int32_t first_key = 0;
int32_t second_key = 0;
int32_t bare_key = 0;

// Carries the value out of the guest thread, whose thread-local call list is gone once it ends.
std::atomic<void*> last_first_value{nullptr};

void first_destructor(void* value) {
    calls.emplace_back(1, value);
    last_first_value = value;
}

// Stores a value again while it has restores left.
void restoring_destructor(void* value) {
    calls.emplace_back(2, value);
    // The count drops even when nothing is stored. Starting from 1, the first call stores and
    // leaves 0, and the second stores nothing, which gives the two calls the table expects.
    if (restores_left-- > 0) {
        EXPECT_EQ(key_set(restoring_key, value), 0);
    }
}

struct DestructorTest : testing::Test {
    void SetUp() override {
        ASSERT_EQ(key_create(&first_key, first_destructor), 0);
        ASSERT_EQ(key_create(&second_key, restoring_destructor), 0);
        ASSERT_EQ(key_create(&bare_key, nullptr), 0);
    }
    void TearDown() override {
        key_delete(first_key);
        key_delete(second_key);
        key_delete(bare_key);
    }
};

TEST_F(DestructorTest, RunInSlotOrderForAtMostFourPasses) {
    const struct {
        int restores;
        size_t restoring_calls;
    } rows[] = {
        {0, 1}, {1, 2}, {3, 4},
        // A destructor that always stores a value is stopped after four passes.
        {100, 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.restores);
        std::thread([&row] {
            int a = 0;
            int b = 0;
            int c = 0;
            restoring_key = second_key;
            restores_left = row.restores;
            // Set in the reverse of slot order, so a cleanup that followed the order of setting
            // would be caught.
            key_set(second_key, &b);
            key_set(first_key, &a);
            key_set(bare_key, &c);
            runtime_thread_keys_cleanup();
            // With 3 restores, the first pass runs both destructors and the next three only the
            // restoring one: 1 + 4 calls.
            ASSERT_EQ(calls.size(), 1 + row.restoring_calls);
            EXPECT_EQ(calls[0], std::make_pair(1, static_cast<void*>(&a)));
            for (size_t i = 1; i < calls.size(); i++) {
                EXPECT_EQ(calls[i], std::make_pair(2, static_cast<void*>(&b)));
            }
            EXPECT_EQ(key_get(first_key), nullptr);
            // A key without a destructor keeps its value.
            EXPECT_EQ(key_get(bare_key), &c);
        }).join();
    }
}

TEST_F(DestructorTest, RunWhenAGuestThreadEnds) {
    using Entry = void* (*)(void*);
    using Create = int32_t (*)(GuestThread**, ThreadAttr**, Entry, void*, const char*);
    using Join = int32_t (*)(GuestThread*, void**);
    const auto create = reinterpret_cast<Create>(runtime_thread_resolve("6UgtwV+0zb4#p#J"));
    const auto join = reinterpret_cast<Join>(runtime_thread_resolve("onNY9Byn-W8#p#J"));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(join, nullptr);
    static int value = 0;
    last_first_value = nullptr;
    GuestThread* thread = nullptr;
    // The routine only stores a value and never asks for the cleanup, so the thread's end has to
    // run it before join returns.
    ASSERT_EQ(create(&thread, nullptr,
                     [](void*) -> void* {
                         key_set(first_key, &value);
                         return nullptr;
                     },
                     nullptr, "keys"),
              0);
    ASSERT_EQ(join(thread, nullptr), 0);
    EXPECT_EQ(last_first_value.load(), &value);
}

} // namespace
