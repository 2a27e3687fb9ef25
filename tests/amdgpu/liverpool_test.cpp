/*
 * Exercises the command processor's thread and the interrupt controller: tasks per queue, host
 * commands, frame retirement, idle reporting and the fatal stops. Tests hand in work from their
 * own thread and poll with WaitFor, because it runs on the command thread. With the fake
 * rasterizer, idle and frame retirement wait in a list of GPU signals that a test fires itself.
 * The interrupt controller is one object for the whole process, so handlers left registered by one
 * test still run in later ones and counts are compared as differences.
 */
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/singleton.h"
#include "fake_guest_memory.h"
#include "fake_rasterizer.h"
#include "pm4_builder.h"
#include "video_core/amdgpu/irq_controller.h"
#include "video_core/amdgpu/liverpool.h"

namespace AmdGpu {
namespace {

using Platform::InterruptId;
using namespace std::chrono_literals;

// Polls once per millisecond for up to about 10 seconds. A false result means the work never
// showed its effect, so callers wrap the call in an expectation.
template <typename Predicate>
bool WaitFor(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

Platform::IrqController& Irq() {
    return *Common::Singleton<Platform::IrqController>::Instance();
}

// Counts the interrupts of one id; registered for the life of the process
// under its own owner, so the counter outlives the test.
std::shared_ptr<std::atomic<int>> CountInterrupts(InterruptId id) {
    auto count = std::make_shared<std::atomic<int>>(0);
    // The counter's address is the owner key. A new counter per call gives a new key, which
    // matters because registering the same key twice for one id is fatal.
    Irq().Register(id, [count](InterruptId) { ++*count; }, count.get());
    return count;
}

// Keeps the last retired frame. The field is atomic because the command thread can write it while
// the test polls it.
class RecordingDriver final : public DriverInterface {
public:
    void NoteFramesRetired(u64 frame) override {
        retired = frame;
    }
    std::atomic<u64> retired{0};
};

// co_return makes this a coroutine, so the body runs when the command thread resumes the task and
// not at the call. The function object is kept in the coroutine frame, but whatever it captured by
// reference must outlive the task.
Task RunOnce(std::function<void()> body) {
    body();
    co_return;
}

// Yields until flag is set.
Task WaitForFlag(const std::atomic<bool>& flag, std::atomic<bool>& done) {
    while (!flag) {
        // Hands control back to the command thread, which can then serve other queues before
        // resuming here. A plain loop would keep that thread to itself. Both parameters are
        // references and must outlive the task.
        co_yield Task::promise_type::empty;
    }
    done = true;
}

TEST(Liverpool, TasksRunOnTheNamedCommandThread) {
    auto liverpool = std::make_unique<Liverpool>();
    std::atomic<u32> tid{0};
    liverpool->SubmitTask(0, RunOnce([&] { tid = static_cast<u32>(gettid()); }));
    ASSERT_TRUE(WaitFor([&] { return tid != 0; }));

    // Linux keeps thread names to 15 characters, and the expected name has exactly 15. The command
    // processor is still alive here, so its thread still has an entry in this directory.
    std::ifstream comm{fmt::format("/proc/self/task/{}/comm", tid.load())};
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "Kestrum:GpuComm");
}

TEST(Liverpool, HighestComputeQueueIsServed) {
    auto liverpool = std::make_unique<Liverpool>();
    std::atomic<bool> ran{false};
    liverpool->SubmitTask(56, RunOnce([&] { ran = true; }));
    // Queue 0 is graphics and 56 is the highest compute queue, so mapping up to it gives 57
    // queues.
    EXPECT_EQ(liverpool->num_mapped_queues, 57u);
    EXPECT_TRUE(WaitFor([&] { return ran.load(); }));
    EXPECT_TRUE(WaitFor([&] { return liverpool->IsGpuIdle(); }));

    // An empty compute submission must also complete; otherwise the queue would stay busy and the
    // idle state would not return.
    liverpool->SubmitAsc(56, {});
    EXPECT_TRUE(WaitFor([&] { return liverpool->IsGpuIdle(); }));
}

TEST(Liverpool, SuspendedGraphicsTaskDoesNotBlockCompute) {
    auto liverpool = std::make_unique<Liverpool>();
    std::atomic<bool> released{false};
    std::atomic<bool> graphics_done{false};
    liverpool->SubmitTask(0, WaitForFlag(released, graphics_done));
    // The graphics task is submitted first and can't end until this compute task sets the flag. If
    // a suspended task held the thread, neither would finish.
    liverpool->SubmitTask(3, RunOnce([&] { released = true; }));
    EXPECT_TRUE(WaitFor([&] { return graphics_done.load(); }));
}

TEST(Liverpool, HostCommandsRunOnTheCommandThreadBeforeTheNextTask) {
    auto liverpool = std::make_unique<Liverpool>();
    std::this_thread::sleep_for(5ms); // let the thread go to sleep

    std::thread::id ran_on;
    liverpool->SendCommand<true>([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_NE(ran_on, std::this_thread::get_id());

    // Posted before a task: the task sees its effect at its first packet.
    std::atomic<bool> posted{false};
    std::atomic<bool> seen{false};
    // Does not wait for the command. The order of the two submissions alone must ensure that the
    // task sees posted as true.
    liverpool->SendCommand<false>([&] { posted = true; });
    liverpool->SubmitTask(0, RunOnce([&] { seen = posted.load(); }));
    ASSERT_TRUE(WaitFor([&] { return liverpool->IsGpuIdle(); }));
    EXPECT_TRUE(seen);

    // Waiting for a command from the command thread itself runs it at once.
    std::atomic<bool> nested{false};
    liverpool->SubmitTask(0, RunOnce([&] {
        // The command thread is the one that runs host commands, so queueing this and waiting for
        // it would deadlock.
        liverpool->SendCommand<true>([&] { nested = true; });
    }));
    EXPECT_TRUE(WaitFor([&] { return nested.load(); }));
}

TEST(Liverpool, WithoutRasterizerFramesRetireAndIdleIsRaisedOnEveryWake) {
    const auto idles = CountInterrupts(InterruptId::GpuIdle);
    auto liverpool = std::make_unique<Liverpool>();
    RecordingDriver driver;
    liverpool->AttachDriver(&driver);

    const std::vector<u32> dcb = TestSupport::SetRegs(PM4ItOpcode::SetContextReg, 0x10, {1});
    // Declares the stream as guest memory for the duration of the test. The range lives in this
    // scope, so it must stay until the stream has been decoded.
    const GuestMemory::ScopedHostRange guest{dcb.data(), dcb.size() * 4};
    liverpool->SubmitGfx(dcb, {});
    liverpool->NoteSubmitDone(5);
    // Without a rasterizer there is no GPU work to wait for, so the frame retires without a
    // signal. Seeing it retired also means the register write before it has been decoded.
    EXPECT_TRUE(WaitFor([&] { return driver.retired == 5; }));
    EXPECT_EQ(liverpool->regs.depth_buffer.z_info.format, 1u);

    ASSERT_TRUE(WaitFor([&] { return *idles >= 1; }));
    // Taken after the first idle interrupt. Each empty command below wakes the thread once more,
    // and going back to sleep must raise idle again; the comparison is >= because extra wake-ups
    // may add to the count.
    const int before = *idles;
    liverpool->SendCommand<true>([] {});
    EXPECT_TRUE(WaitFor([&] { return *idles >= before + 1; }));
    liverpool->SendCommand<true>([] {});
    EXPECT_TRUE(WaitFor([&] { return *idles >= before + 2; }));
}

TEST(Liverpool, HonestLabelsRaiseIdleAfterTheGpu) {
    const auto idles = CountInterrupts(InterruptId::GpuIdle);
    TestSupport::FakeRasterizer rasterizer;
    rasterizer.honest_labels = true;
    auto liverpool = std::make_unique<Liverpool>();
    liverpool->AttachRasterizer(&rasterizer);

    const std::vector<u32> dcb = TestSupport::Packet3(PM4ItOpcode::Nop, {0});
    const GuestMemory::ScopedHostRange guest{dcb.data(), dcb.size() * 4};
    liverpool->SubmitGfx(dcb, {});
    // A pending signal shows that decoding is over while idle is still withheld until the GPU is
    // done.
    ASSERT_TRUE(WaitFor([&] { return rasterizer.PendingGpuSignals() > 0; }));
    const int before = *idles;
    EXPECT_FALSE(liverpool->IsGpuIdle());
    rasterizer.RunGpuSignals();
    // Needs no polling, since RunGpuSignals runs the signal on this thread and the interrupt
    // handlers have run by the time it returns.
    EXPECT_GT(*idles, before);
    EXPECT_TRUE(liverpool->IsGpuIdle());
    liverpool.reset();

    const auto calls = rasterizer.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "DrainDrawPipe(259, 277, Process)"),
              calls.end());
}

TEST(Liverpool, FrameEndWithRasterizerRunsHousekeepingAndRetiresAfterTheGpu) {
    TestSupport::FakeRasterizer rasterizer;
    RecordingDriver driver;
    auto liverpool = std::make_unique<Liverpool>();
    liverpool->AttachRasterizer(&rasterizer);
    liverpool->AttachDriver(&driver);

    liverpool->SubmitGfx(std::vector<u32>{}, {});
    liverpool->NoteSubmitDone(9);
    ASSERT_TRUE(WaitFor([&] { return rasterizer.PendingGpuSignals() > 0; }));
    // The frame has been submitted and decoded, but its retirement hangs on the GPU signal, so the
    // driver must not have heard of frame 9 yet.
    EXPECT_EQ(driver.retired, 0u);
    rasterizer.RunGpuSignals();
    EXPECT_EQ(driver.retired, 9u);
    liverpool.reset();

    const auto calls = rasterizer.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "OnSubmit"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        "DrainDrawPipe(259, 2134, SignalDecodedFrames)"),
              calls.end());
}

// Just its address matters: it serves as an owner key that no other registration uses.
int order_key = 0;

// A signal consumes one subscriber, oldest first, so two subscribers need two signals and the
// third finds none. Both lambdas refer to the local vector, so they must be used up before the
// test ends.
TEST(IrqController, OneShotSubscribersRunOnePerSignal) {
    std::vector<int> order;
    Irq().RegisterOnce(InterruptId::GfxFlip, [&](InterruptId) { order.push_back(1); });
    Irq().RegisterOnce(InterruptId::GfxFlip, [&](InterruptId) { order.push_back(2); });
    Irq().Signal(InterruptId::GfxFlip);
    EXPECT_EQ(order, std::vector<int>{1});
    Irq().Signal(InterruptId::GfxFlip);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    Irq().Signal(InterruptId::GfxFlip);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(IrqController, PersistentHandlersUntilUnregistered) {
    int a = 0, b = 0;
    // The handlers refer to locals, so both must be unregistered before the test returns. Of the
    // three signals a sees the first and b the first two, which gives the 1 and 2 below.
    Irq().Register(InterruptId::GpuIdle, [&](InterruptId) { ++a; }, &a);
    Irq().Register(InterruptId::GpuIdle, [&](InterruptId) { ++b; }, &b);
    Irq().Unregister(InterruptId::GpuIdle, &order_key); // never registered: nothing happens
    Irq().Signal(InterruptId::GpuIdle);
    Irq().Unregister(InterruptId::GpuIdle, &a);
    Irq().Signal(InterruptId::GpuIdle);
    Irq().Unregister(InterruptId::GpuIdle, &b);
    Irq().Signal(InterruptId::GpuIdle);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    // Every id up to 64 has its context, named or not.
    Irq().Signal(static_cast<InterruptId>(33));
}

TEST(IrqControllerDeathTest, InvalidIdsAndDuplicateKeys) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto nothing = [](InterruptId) {};
    EXPECT_EXIT(Irq().Register(static_cast<InterruptId>(65), nothing, nullptr),
                testing::ExitedWithCode(23), "Assertion Failed!\nInvalid IRQ number");
    EXPECT_EXIT(Irq().RegisterOnce(static_cast<InterruptId>(65), nothing),
                testing::ExitedWithCode(23), "Assertion Failed!\nInvalid IRQ number");
    EXPECT_EXIT(Irq().Unregister(static_cast<InterruptId>(65), nullptr),
                testing::ExitedWithCode(23), "Assertion Failed!\nInvalid IRQ number");
    // The registrations happen in the child process of the death test, so the key is not left
    // behind in this process.
    EXPECT_EXIT(
        {
            Irq().Register(InterruptId::GfxEop, nothing, &order_key);
            Irq().Register(InterruptId::GfxEop, nothing, &order_key);
        },
        testing::ExitedWithCode(23), "Assertion Failed!\nThe handler is already registered!");
}

TEST(IrqController, Names) {
    EXPECT_EQ(Platform::NameOf(InterruptId::GfxEop), "GfxEop");
    EXPECT_EQ(Platform::NameOf(static_cast<InterruptId>(7)), "");
}

// The unreachable co_return is needed: without it this would be an ordinary function and the
// exception would be thrown at the call, on the submitting thread, instead of inside the task.
Task Throwing() {
    throw std::runtime_error("boom");
    co_return;
}

TEST(LiverpoolDeathTest, FatalStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Irq().Signal(static_cast<InterruptId>(65)), testing::ExitedWithCode(23),
                "Assertion Failed!\nUnexpected IRQ signaled");
    // Queue 0 belongs to graphics and 56 is the last compute queue, so 0 and 57 are the nearest
    // invalid indices on either side.
    EXPECT_EXIT(Liverpool{}.SubmitAsc(0, {}), testing::ExitedWithCode(23),
                "Assertion Failed!\nInvalid virtual ASC queue index");
    EXPECT_EXIT(Liverpool{}.SubmitAsc(57, {}), testing::ExitedWithCode(23),
                "Assertion Failed!\nInvalid virtual ASC queue index");
    EXPECT_EXIT(
        {
            Liverpool liverpool;
            liverpool.SubmitTask(0, Throwing());
            std::this_thread::sleep_for(10s);
        },
        testing::ExitedWithCode(23), "Unreachable code!\nUnhandled exception: boom");
    // The handler signals its own id while it is being run. This must stop with a message that
    // names the id, rather than recurse or lock up.
    EXPECT_EXIT(
        {
            Irq().Register(InterruptId::Compute2RelMem,
                           [](InterruptId id) { Irq().Signal(id); }, nullptr);
            Irq().Signal(InterruptId::Compute2RelMem);
        },
        testing::ExitedWithCode(23), "IRQ 2 raised again by its own handler");
}

} // namespace
} // namespace AmdGpu
