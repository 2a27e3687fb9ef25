// The texture-bind helper thread: a forked task runs on the helper, and Join
// returns only after it has finished, whether the helper was spinning or
// asleep; without the switch no thread is started.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_bind_helper.h"

namespace {

using Vulkan::BindHelper;
using namespace std::chrono_literals;

struct Task {
    u64 input = 0;
    u64 output = 0;
    bool on_helper = false;

    static void Run(void* context) {
        auto& self = *static_cast<Task*>(context);
        self.on_helper = BindHelper::OnHelper();
        self.output = self.input * 3;
    }
};

TEST(BindHelper, WithoutTheSwitchNoThreadStarts) {
    BindHelper helper{false};
    EXPECT_FALSE(helper.Running());
    helper.Join(); // nothing forked: returns at once
    EXPECT_FALSE(helper.Active());
}

// Forks close together find the helper spinning; forks after a pause find it
// asleep (it sleeps after 100 µs). A lost wake-up would hang the join.
TEST(BindHelper, JoinReturnsAfterTheForkedTaskInBothStates) {
    BindHelper helper{true};
    ASSERT_TRUE(helper.Running());
    EXPECT_FALSE(BindHelper::OnHelper());
    Task task;
    for (u64 round = 1; round <= 600; ++round) {
        task.input = round;
        helper.Fork(Task::Run, &task);
        EXPECT_TRUE(helper.Active());
        helper.Join();
        EXPECT_FALSE(helper.Active());
        ASSERT_EQ(task.output, round * 3) << round;
        ASSERT_TRUE(task.on_helper);
        if (round % 200 == 0) {
            std::this_thread::sleep_for(2ms);
        } else if (round % 3 == 0) {
            std::this_thread::sleep_for(200us);
        }
    }
}

TEST(BindHelper, StopsPromptlyWhileAsleep) {
    const auto begin = std::chrono::steady_clock::now();
    {
        BindHelper helper{true};
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
}

} // namespace
