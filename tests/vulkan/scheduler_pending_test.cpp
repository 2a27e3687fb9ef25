// Deferred callbacks against the master semaphore that the test signals from
// the host, the host-copy source table, and deferred signals.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "lavapipe_device.h"
#include "scheduler_fixture.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "zov_stats.h"
#include "zov_toggles.h"

namespace VulkanTest {
namespace {

using Vulkan::Scheduler;

// Checks when the scheduler runs work it was told to hold back, and when it waits for host copies
// or passes on without waiting. Each test builds its own scheduler and stands in for the GPU or
// the worker: it signals a tick from the host, sends an empty batch, or holds the recorder thread
// with a spinning command. Environment variables are set before the scheduler is constructed,
// while a switch bit may also be set around a single call.
class PendingTest : public testing::Test {
protected:
    // Runs once the test body's locals are gone, so messages raised by a scheduler's destructor
    // count too; it also runs after a failed ASSERT.
    void TearDown() override {
        EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
    }
    // The GPU side of the tick, without any submission: nothing else may
    // signal this scheduler's semaphore afterwards.
    static void SignalFromHost(Scheduler& scheduler, u64 value) {
        const vk::Device device = LavapipeDevice::Get().Instance().GetDevice();
        ASSERT_EQ(device.signalSemaphore({scheduler.GetWorkSemaphore()->Handle(), value}),
                  vk::Result::eSuccess);
    }
    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
};

TEST_F(PendingTest, CallbacksRunOnlyOnceTheHostSignalsTheirTick) {
    struct Case {
        const char* name;
        u64 toggles;
        int latest_poll; // after the signal
    };
    const Case cases[] = {
        {"device read every 32nd poll", 0, 32},
        {"device read every poll", ZovToggle::PendingPollLimit, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToggleScope toggles{c.toggles};
        Scheduler scheduler{instance, false};
        int ran = 0;
        scheduler.DeferOperation([&ran] { ++ran; });
        // A callback may defer another; the second waits for the same tick.
        scheduler.DeferOperation([&] { scheduler.DeferOperation([&ran] { ran += 10; }); });
        // A hundred polls span at least three device reads at one in 32, so it is the semaphore's
        // value that holds the callbacks back, not the poll limit alone.
        for (int poll = 0; poll < 100; ++poll) {
            scheduler.PopPendingOperations();
        }
        EXPECT_EQ(ran, 0);
        SignalFromHost(scheduler, scheduler.CurrentTick());
        int polls = 0;
        while (ran == 0 && polls < 100) {
            scheduler.PopPendingOperations();
            ++polls;
        }
        // The loop stops at the first poll that changes ran, so 1 + 10 shows that the callback
        // deferred from within a callback ran in that same poll.
        EXPECT_EQ(ran, 11);
        EXPECT_LE(polls, c.latest_poll);
    }
}

TEST_F(PendingTest, PriorityCallbacksRunOnTheirThreadAfterTheTick) {
    Scheduler scheduler{instance, false};
    std::atomic<bool> ran{false};
    scheduler.DeferPriorityOperation([&ran] { ran = true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ran);
    // The priority thread is inside vkWaitSemaphores here. A host signal racing
    // that wait stalls the validation layer's semaphore tracking for seconds
    // ("state-timeout"), so the tick goes out as an empty submission instead.
    scheduler.Flush();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ran && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(ran);
}

TEST_F(PendingTest, DestructionWithAPriorityCallbackOnAnUnsubmittedTickIsImmediate) {
    bool ran = false;
    const auto start = std::chrono::steady_clock::now();
    {
        Scheduler scheduler{instance, false};
        // Nothing submits this tick, so the callback can never become due: the destructor has to
        // end the thread's wait and drop the callback.
        scheduler.DeferPriorityOperation([&ran] { ran = true; });
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the thread is waiting
    }
    EXPECT_FALSE(ran);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(PendingTest, HostCopySourceTable) {
    constexpr u64 G = 1ULL << 16; // one granule
    // Granules 1 and 1694 share a slot (a multiplicative hash: reference values).
    static_assert(Scheduler::HostCopySlotOf(1) == 1913);
    static_assert(Scheduler::HostCopySlotOf(1694) == 1913);
    struct Note {
        u64 address;
        u64 size;
    };
    struct Case {
        const char* name;
        std::vector<Note> notes;
        bool wait_all_between; // a full wait after the notes
        u64 address;
        u64 size;
        bool waits;
    };
    // A range of G + 1 bytes from 4 * G ends on the first byte of granule 5, so it meets the note
    // there. Granule 3387 lies as far above 1694 as 1694 does above 1, and its case relies on it
    // landing in slot 1913 too. The wrapping range starts 10 below the largest u64, and adding 100
    // gives 89.
    const std::vector<Case> cases = {
        {"nothing noted", {}, false, 5 * G, 16, false},
        {"size 0 notes nothing", {{5 * G, 0}}, false, 5 * G, 16, false},
        {"size 0 tests the address's granule", {{5 * G, 16}}, false, 5 * G + 100, 0, true},
        {"another granule", {{5 * G, 16}}, false, 6 * G, 16, false},
        {"range reaching a noted granule", {{5 * G, 16}}, false, 4 * G, G + 1, true},
        {"64 granules are tabled", {{0x100 * G, 64 * G}}, false, 0x200 * G, 16, false},
        {"65 granules wait for everything", {{0x100 * G, 65 * G}}, false, 0x200 * G, 16, true},
        {"65 granules, after a full wait", {{0x100 * G, 65 * G}}, true, 0x200 * G, 16, false},
        {"a collision makes a wildcard", {{1 * G, 16}, {1694 * G, 16}}, false, 1 * G, 16, true},
        {"the wildcard matches the slot's other granule", {{1 * G, 16}, {1694 * G, 16}}, false,
         3387 * G, 16, true},
        {"after a full wait nothing waits", {{1 * G, 16}, {1694 * G, 16}}, true, 1 * G, 16,
         false},
        {"a wrapping range waits", {}, false, ~u64{0} - 10, 100, true},
        {"more than 64 granules wait", {}, false, 0, 65 * G, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scheduler scheduler{instance, false};
        for (const Note& note : c.notes) {
            scheduler.NoteHostCopySource(note.address, note.size);
        }
        if (c.wait_all_between) {
            scheduler.WaitHostCopies();
        }
        // The counter is shared by the schedulers and not reset per case, so only its growth is
        // compared: a skipped wait adds one, a real wait adds nothing.
        const u64 skipped = ZovStats::host_copy_waits_skipped.load();
        scheduler.WaitHostCopiesFor(c.address, c.size);
        EXPECT_EQ(ZovStats::host_copy_waits_skipped.load() - skipped, c.waits ? 0u : 1u);
        // Once waited, the same range is clear.
        scheduler.WaitHostCopiesFor(c.address, c.size);
        // True for ranges that wait whatever the table holds. With 65 * G neither call is skipped
        // and the growth stays 0; after a collision the first call waits and the second is
        // skipped, giving 1; with nothing noted both are skipped, giving 2.
        const bool still = c.address + c.size < c.address || c.size > 64 * G;
        EXPECT_EQ(ZovStats::host_copy_waits_skipped.load() - skipped,
                  (c.waits ? 0u : 1u) + (still ? 0u : 1u));
    }
}

TEST_F(PendingTest, HostCopiesAndDeferredSignalsFollowRecordedWork) {
    struct Case {
        const char* name;
        bool workers;
    };
    const Case cases[] = {{"no workers", false}, {"asynchronous worker", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvScope env{{"ZOV_VK_RECORD_THREADS", "1"}};
        Scheduler scheduler{instance, c.workers};
        std::atomic<int> copies{0};
        std::atomic<int> order{0};
        std::atomic<int> signal_saw{-1};
        for (int i = 0; i < 10; ++i) {
            scheduler.RecordHostCopy([&copies] { ++copies; });
        }
        // Takes the copy count at the moment of the signal: 10 means it came after the ten copies,
        // -1 that it was never called.
        scheduler.SignalAfterHostCopies([&] { signal_saw = copies.load(); ++order; });
        if (!c.workers) {
            EXPECT_EQ(signal_saw, 10); // called before returning
        }
        scheduler.WaitDeferredSignals();
        EXPECT_EQ(signal_saw, 10);
        scheduler.WaitHostCopies();
        EXPECT_EQ(copies, 10);
        scheduler.Finish();
    }
}

TEST_F(PendingTest, OrderedGuestWritesOffNeverWaits) {
    EnvScope env{{"ZOV_VK_RECORD_THREADS", "1"}};
    Scheduler scheduler{instance, true};
    std::atomic<bool> release{false};
    std::atomic<bool> fired{false};
    // Holds the recorder thread until the test lets it go.
    scheduler.RecordOrdered([&release] {
        while (!release) {
            std::this_thread::yield();
        }
    });
    scheduler.SignalAfterHostCopies([&fired] { fired = true; });
    {
        ToggleScope toggles{ZovToggle::OrderedGuestWrites};
        // The signal is queued behind the held command. With the bit set this call must return at
        // once; were it to wait, the test would hang, since release is set further down by this
        // same thread.
        scheduler.WaitDeferredSignals();
        EXPECT_FALSE(fired);
    }
    release = true;
    // The mask is back to its old value, so this call does wait for the signal.
    scheduler.WaitDeferredSignals();
    EXPECT_TRUE(fired);
    scheduler.Finish();
}

} // namespace
} // namespace VulkanTest
