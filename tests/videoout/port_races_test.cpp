// The port's event lists, slots and groups changed by one game thread while
// another flips and the present thread ticks. Run under ThreadSanitizer,
// this shows any access that the port's locks leave unguarded.

#include <atomic>
#include <thread>

#include "fixture.h"

namespace {

using namespace VideoOutTest;
using Libraries::Kernel::OrbisKernelEqueue;
using Libraries::Kernel::OrbisKernelEvent;

class PortRaces : public Driver {
protected:
    void SetUp() override {
        Driver::SetUp();
        ASSERT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), 1);
        const BufferAttribute attr = Attribute();
        ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, stable, 4, &attr), 0);
    }
    // Group 0, registered for the whole test.
    void* stable[4] = {reinterpret_cast<void*>(0x3000'0000), reinterpret_cast<void*>(0x3100'0000),
                       reinterpret_cast<void*>(0x3200'0000), reinterpret_cast<void*>(0x3300'0000)};
    // Slots 4-7, registered and unregistered again and again.
    void* churned[4] = {reinterpret_cast<void*>(0x3400'0000), reinterpret_cast<void*>(0x3500'0000),
                        reinterpret_cast<void*>(0x3600'0000), reinterpret_cast<void*>(0x3700'0000)};
};

TEST_F(PortRaces, EventsAndBuffersChangeWhileFlipsRun) {
    constexpr int kRounds = 300;
    const OrbisKernelEqueue queues[2] = {NewQueue(), NewQueue()};
    std::atomic<bool> churning = true;

    std::thread churn([&] {
        const BufferAttribute attr = Attribute();
        for (int round = 0; round < kRounds; ++round) {
            const OrbisKernelEqueue eq = queues[round % 2];
            EXPECT_EQ(sceVideoOutAddFlipEvent(eq, 1, nullptr), ORBIS_OK);
            EXPECT_EQ(sceVideoOutAddVblankEvent(eq, 1, nullptr), ORBIS_OK);
            const s32 group = sceVideoOutRegisterBuffers(1, 4, churned, 4, &attr);
            EXPECT_EQ(group, 1);
            // Room for the flipping thread to find the slots registered.
            std::this_thread::sleep_for(std::chrono::microseconds{500});
            EXPECT_EQ(sceVideoOutUnregisterBuffers(1, group), ORBIS_OK);
            EXPECT_EQ(sceVideoOutDeleteFlipEvent(eq, 1), ORBIS_OK);
            EXPECT_EQ(sceVideoOutDeleteVblankEvent(eq, 1), ORBIS_OK);
            std::this_thread::sleep_for(std::chrono::microseconds{500});
        }
        churning = false;
    });

    // Flips of the stable buffers, of the churned ones (refused once they
    // are gone, black when they go between the check and the copy) and of
    // black frames; the churned group's attributes change between them.
    u64 accepted = 0;
    const BufferAttribute changed = Attribute(1280, 720, 1536);
    for (s32 n = 0; churning; ++n) {
        const s32 index = n % 9 - 1;
        const s32 result = sceVideoOutSubmitFlip(1, index, 1, n);
        EXPECT_TRUE(result == ORBIS_OK ||
                    (index >= 4 && result == ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX))
            << index << " " << result;
        accepted += result == ORBIS_OK ? 1 : 0;
        const s32 change = sceVideoOutSubmitChangeBufferAttribute(1, 1, &changed);
        EXPECT_TRUE(change == ORBIS_OK || change == ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE) << change;
    }
    churn.join();

    ASSERT_TRUE(WaitShown(accepted));
    EXPECT_EQ(Status().count, accepted);
    EXPECT_EQ(Status().flip_pending_num, 0);
    // Every event was deleted again: nothing more reaches the queues.
    OrbisKernelEvent ev{};
    for (const OrbisKernelEqueue eq : queues) {
        while (Poll(eq, ev) == 1) {
        }
    }
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 0), ORBIS_OK);
    ASSERT_TRUE(WaitShown(accepted + 1));
    ASSERT_EQ(sceVideoOutWaitVblank(1), ORBIS_OK);
    for (const OrbisKernelEqueue eq : queues) {
        EXPECT_EQ(Poll(eq, ev), 0);
        EXPECT_EQ(Libraries::Kernel::sceKernelDeleteEqueue(eq), 0);
    }
}

} // namespace
