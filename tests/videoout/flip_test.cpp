#include <atomic>
#include <future>
#include <malloc.h>
#include <semaphore>

#include "child_process.h"
#include "fixture.h"
#include "common/singleton.h"
#include "video_core/amdgpu/irq_controller.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

using namespace VideoOutTest;
using Libraries::Kernel::OrbisKernelEvent;

// The open port with buffers 0-3 registered.
class Flips : public Driver {
protected:
    void SetUp() override {
        Driver::SetUp();
        Open();
    }
    void Open() {
        ASSERT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), 1);
        Register();
    }
    void Register() {
        void* addresses[4] = {reinterpret_cast<void*>(0x2000'0000), reinterpret_cast<void*>(0x2100'0000),
                              reinterpret_cast<void*>(0x2200'0000), reinterpret_cast<void*>(0x2300'0000)};
        const BufferAttribute attr = Attribute();
        ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, addresses, 4, &attr), 0);
        u64 address = 0;
        ASSERT_EQ(sceVideoOutGetBufferLabelAddress(1, &address), 16);
        labels = reinterpret_cast<u64*>(address);
    }
    // Labels as another thread sees them: under the mutex the driver writes
    // them under.
    static void SetLabel(u32 index, u64 value) {
        VideoOutPort& port = *driver->GetPort(1);
        std::scoped_lock lock{port.vo_mutex};
        port.buffer_labels[index] = value;
    }
    static std::string Labels01() {
        VideoOutPort& port = *driver->GetPort(1);
        std::scoped_lock lock{port.vo_mutex};
        return std::to_string(port.buffer_labels[0]) + std::to_string(port.buffer_labels[1]);
    }
    u64* labels = nullptr;
};

u64 CountBits(const OrbisKernelEvent& ev) {
    return (ev.data >> 12) & 0xF;
}

TEST_F(Flips, StatusAndFlipEvents) {
    const auto eq = NewQueue();
    ASSERT_EQ(sceVideoOutAddFlipEvent(eq, 1, nullptr), ORBIS_OK);
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 3, 1, 42), ORBIS_OK);
    ASSERT_TRUE(WaitShown(1));
    FlipStatus status = Status();
    EXPECT_EQ(status.count, 1u);
    EXPECT_EQ(status.current_buffer, 3);
    EXPECT_EQ(status.flip_arg, 42);
    EXPECT_EQ(status.flip_pending_num, 0);
    OrbisKernelEvent ev{};
    ASSERT_EQ(Poll(eq, ev), 1);
    EXPECT_EQ(ev.ident, 6u);
    EXPECT_EQ(ev.data >> 16, 42u);
    EXPECT_EQ(CountBits(ev), 1u);

    // Flips the game has not consumed add up, to at most 15.
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 2, 2, 43), ORBIS_OK);
    ASSERT_EQ(sceVideoOutSubmitFlip(1, -1, 1, 44), ORBIS_OK);
    ASSERT_TRUE(WaitShown(3));
    ASSERT_EQ(Poll(eq, ev), 1);
    EXPECT_EQ(CountBits(ev), 2u);
    EXPECT_EQ(ev.data >> 16, 44u);
    for (int i = 0; i < 17; ++i) {
        ASSERT_EQ(sceVideoOutSubmitFlip(1, i % 4, 1, 100 + i), ORBIS_OK);
    }
    ASSERT_TRUE(WaitShown(20));
    ASSERT_EQ(Poll(eq, ev), 1);
    EXPECT_EQ(CountBits(ev), 15u);
    EXPECT_EQ(Status().current_buffer, 0);

    const struct {
        s32 handle, index;
        s32 expected;
    } refused[] = {{2, 0, ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE},
                   {1, 16, ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX},
                   {1, -2, ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX},
                   {1, 4, ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX}};
    for (const auto& row : refused) {
        EXPECT_EQ(sceVideoOutSubmitFlip(row.handle, row.index, 1, 0), row.expected) << row.index;
    }
    EXPECT_EQ(Libraries::Kernel::sceKernelDeleteEqueue(eq), 0);
}

TEST_F(Flips, EarlyReleaseClearsTheLabelBeforeThePresent) {
    if (!EarlyFlipRelease()) {
        GTEST_SKIP() << "PS4 order";
    }
    labels[3] = 1;
    TestSupport::Recording().HoldPresents(true);
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 3, 1, 0), ORBIS_OK);
    EXPECT_EQ(labels[3], 0u);
    EXPECT_TRUE(GameFrames().empty());
    TestSupport::Recording().HoldPresents(false);
    ASSERT_TRUE(WaitShown(1));
    ASSERT_TRUE(WaitFor([] { return GameFrames().size() == 1; }));
    const auto presented = GameFrames();
    EXPECT_EQ(presented[0].address, 0x2300'0000u);
    EXPECT_TRUE(presented[0].is_game_frame);
    EXPECT_EQ(presented[0].thread, "zov:Present");
    EXPECT_EQ(Vulkan::FrameCapture::last_presented.load(), 0x2300'0000u);
}

TEST_F(Flips, EndOfPipeFlipsCountInTheGcQueue) {
    VideoOutPort* port = driver->GetPort(1);
    TestSupport::Recording().HoldFrames(true);
    auto eop = std::async(std::launch::async, [port] { driver->SubmitFlip(port, 1, 7, true); });
    ASSERT_TRUE(WaitFor([] { return Status().flip_pending_num == 1; }));
    EXPECT_EQ(Status().gc_queue_num, 1);
    auto game = std::async(std::launch::async, [] { sceVideoOutSubmitFlip(1, 2, 1, 8); });
    ASSERT_TRUE(WaitFor([] { return Status().flip_pending_num == 2; }));
    EXPECT_EQ(Status().gc_queue_num, 1);
    TestSupport::Recording().HoldFrames(false);
    eop.get();
    game.get();
    ASSERT_TRUE(WaitShown(2));
    EXPECT_EQ(Status().gc_queue_num, 0);
    EXPECT_EQ(Status().flip_pending_num, 0);
}

// The flip interrupt of a flip queued before the game registered its buffers
// again, or closed its port, is dropped with a line, not an assertion stop.
TEST_F(Flips, AFlipInterruptAfterReregistrationOrCloseIsDropped) {
    const auto interrupt = [] {
        return CaptureLogLines([] {
            Common::Singleton<Platform::IrqController>::Instance()->Signal(
                Platform::InterruptId::GfxFlip);
        });
    };
    const std::vector<std::string> dropped{"<Error> Dropping the flip of buffer 2: its port was "
                                           "closed or its buffers registered again"};
    ASSERT_EQ(sceVideoOutSubmitEopFlip(1, 2, 0, 9, nullptr), 0);
    SetLabel(2, 1);
    ASSERT_EQ(sceVideoOutUnregisterBuffers(1, 0), ORBIS_OK);
    Register();
    EXPECT_EQ(interrupt(), dropped);

    ASSERT_EQ(sceVideoOutSubmitEopFlip(1, 2, 0, 9, nullptr), 0);
    SetLabel(2, 1);
    ASSERT_EQ(sceVideoOutClose(1), ORBIS_OK);
    EXPECT_EQ(interrupt(), dropped);
    EXPECT_EQ(Status().flip_pending_num, 0);
}

TEST_F(Flips, BusySwapThreadDropsTheBlankFrame) {
    // Black frames the present thread showed before the port opened.
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    const std::size_t before = TestSupport::Recording().Presented().size();
    TestSupport::Recording().HoldPresents(true);
    ASSERT_EQ(sceVideoOutSubmitFlip(1, -1, 1, 0), ORBIS_OK);
    ASSERT_TRUE(WaitShown(1));
    driver->DrawBlankFrame();
    TestSupport::Recording().HoldPresents(false);
    ASSERT_TRUE(WaitFor([before] { return TestSupport::Recording().Presented().size() > before; }));
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    const auto presented = TestSupport::Recording().Presented();
    ASSERT_EQ(presented.size(), before + 1);
    EXPECT_TRUE(presented.back().is_game_frame);
}

TEST_F(Flips, ABlankFrameGivesWayWhileFlipsHoldEveryFrame) {
    // Frames come back only through presents on the swap thread: a blank
    // frame waiting there for one would hold back the presents that free them.
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    const std::size_t before = TestSupport::Recording().Presented().size();
    auto& presenter = *Vulkan::presenter;
    const BufferAttributeGroup group{};
    std::vector<Vulkan::Frame*> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(presenter.PrepareFrame(group, 0x2000'0000));
    }
    driver->DrawBlankFrame();
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    for (Vulkan::Frame* frame : held) {
        presenter.Present(frame, false, true);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    const auto presented = TestSupport::Recording().Presented();
    ASSERT_EQ(presented.size(), before + 4);
    for (std::size_t i = before; i < presented.size(); ++i) {
        EXPECT_TRUE(presented[i].is_game_frame) << "a blank frame from " << presented[i].thread;
    }
}

TEST_F(Flips, DestroyingTheDriverWithFlipsQueued) {
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(sceVideoOutSubmitFlip(1, i % 4, 1, i), ORBIS_OK);
    }
    driver.reset();
}

// Game flips prepared on the command processor's thread.
class GpuFlips : public Flips {
protected:
    void SetUp() override {
        Vulkan::presenter = std::make_unique<TestSupport::RecordingPresenter>();
        gpu = std::make_unique<AmdGpu::Liverpool>();
        driver = std::make_unique<VideoOutDriver>(1920, 1080, gpu.get());
        Open();
    }
    void TearDown() override {
        TestSupport::Recording().HoldFrames(false);
        driver.reset();
        gpu.reset();
        Vulkan::presenter.reset();
    }
    std::unique_ptr<AmdGpu::Liverpool> gpu;
};

TEST_F(GpuFlips, TheEighteenthBufferFlipIsRefused) {
    TestSupport::Recording().HoldFrames(true);
    for (int i = 0; i < 17; ++i) {
        ASSERT_EQ(sceVideoOutSubmitFlip(1, i % 4, 1, i), ORBIS_OK) << i;
    }
    EXPECT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 17), ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL);
    EXPECT_EQ(Status().flip_pending_num, 17);
    EXPECT_EQ(sceVideoOutSubmitFlip(1, -1, 1, 18), ORBIS_OK) << "black frames are never refused";
    // The GPU has consumed an end-of-pipe flip: it is never refused.
    auto eop = std::async(std::launch::async,
                          [] { return driver->SubmitFlip(driver->GetPort(1), 1, 19, true); });
    EXPECT_TRUE(WaitFor([] { return Status().flip_pending_num == 19; }));
    TestSupport::Recording().HoldFrames(false);
    EXPECT_TRUE(eop.get());
    ASSERT_TRUE(WaitShown(19));
    EXPECT_EQ(Status().flip_pending_num, 0);
    EXPECT_EQ(Status().gc_queue_num, 0);
}

TEST_F(GpuFlips, AFlipOfAnUnregisteredSlotShowsBlack) {
    std::binary_semaphore go{0};
    gpu->SendCommand<false>([&go] { go.acquire(); });
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 2, 1, 5), ORBIS_OK);
    ASSERT_EQ(sceVideoOutUnregisterBuffers(1, 0), ORBIS_OK);
    go.release();
    ASSERT_TRUE(WaitShown(1));
    EXPECT_EQ(Status().current_buffer, 2);
    ASSERT_TRUE(WaitFor([] { return !GameFrames().empty(); }));
    EXPECT_EQ(GameFrames()[0].address, 0u);
}

// Runs body in a child with its own driver and presenter; its answer.
std::string InChild(const TestSupport::EnvChanges& env, const std::function<std::string(u64*)>& body) {
    return TestSupport::RunInChild(env, [&body] {
        Vulkan::presenter = std::make_unique<TestSupport::RecordingPresenter>();
        driver = std::make_unique<VideoOutDriver>(1920, 1080, nullptr);
        sceVideoOutOpen(0, 0, 0, nullptr);
        void* addresses[2] = {reinterpret_cast<void*>(0x2000'0000),
                              reinterpret_cast<void*>(0x2100'0000)};
        const BufferAttribute attr = Attribute();
        sceVideoOutRegisterBuffers(1, 0, addresses, 2, &attr);
        u64 labels = 0;
        sceVideoOutGetBufferLabelAddress(1, &labels);
        std::string result = body(reinterpret_cast<u64*>(labels));
        TestSupport::Recording().HoldPresents(false);
        driver.reset();
        return result;
    });
}

// The switch is read once per process: ctest runs this one again alone with
// ZOV_EARLY_FLIP_RELEASE=0.
TEST_F(Flips, Ps4OrderReleasesAtTheNextPresent) {
    if (EarlyFlipRelease()) {
        GTEST_SKIP() << "needs ZOV_EARLY_FLIP_RELEASE=0";
    }
    std::string seen;
    // The release comes after the flip's status: give it a moment to
    // reach the labels before they are read.
    const auto flip = [&](s32 index, u64 shown, const std::string& expected) {
        if (index >= 0) {
            SetLabel(index, 1);
        }
        ASSERT_EQ(sceVideoOutSubmitFlip(1, index, 1, 0), ORBIS_OK);
        ASSERT_TRUE(WaitShown(shown));
        WaitFor([&] { return Labels01() == expected; }, std::chrono::milliseconds{500});
        seen += Labels01() + " ";
    };
    flip(0, 1, "10");
    flip(1, 2, "01");
    flip(0, 3, "10");
    flip(-1, 4, "00");
    flip(1, 5, "01");
    // Each buffer returns to 0 when the next flip is shown; a black frame
    // releases the one before it, and the flip after it releases nothing.
    EXPECT_EQ(seen, "10 01 10 00 01 ");
}

TEST(FlipRelease, AStalledPresentThreadEndsTheWaitAfter250Ms) {
    const std::string result = InChild({{"ZOV_PRESENT_THREAD", "0"}}, [](u64*) {
        TestSupport::Recording().HoldPresents(true);
        sceVideoOutSubmitFlip(1, 0, 1, 1);
        // The present thread takes it and stalls in the present.
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
        sceVideoOutSubmitFlip(1, 1, 1, 2);
        const auto start = std::chrono::steady_clock::now();
        const s32 third = sceVideoOutSubmitFlip(1, 0, 1, 3);
        const auto waited = std::chrono::steady_clock::now() - start;
        TestSupport::Recording().HoldPresents(false);
        WaitShown(3);
        std::string text = std::to_string(third) + " " +
                           (waited >= std::chrono::milliseconds{240} ? "waited" : "short");
        for (const auto& record : GameFrames()) {
            text += " " + record.thread;
        }
        return text;
    });
    // Without a swap thread the present thread shows the frames itself.
    EXPECT_EQ(result, "0 waited Kestrum:Present Kestrum:Present Kestrum:Present");
}

// The driver destroyed at exit while a flip interrupt is inside it waits for
// that handler; a flip still queued after it is dropped, touching nothing.
TEST(FlipRelease, DestroyingTheDriverWaitsForAFlipInterruptInsideIt) {
    const std::string result = InChild({}, [](u64* labels) {
        labels[1] = 1;
        if (sceVideoOutSubmitEopFlip(1, 1, 0, 7, nullptr) != 0 ||
            sceVideoOutSubmitEopFlip(1, 1, 0, 8, nullptr) != 0) {
            return std::string("refused");
        }
        const auto signal = [] {
            Common::Singleton<Platform::IrqController>::Instance()->Signal(
                Platform::InterruptId::GfxFlip);
        };
        // The first interrupt stops inside the driver, waiting for a frame.
        TestSupport::Recording().HoldFrames(true);
        std::thread interrupt{signal};
        WaitFor([] { return Status().flip_pending_num == 1; });
        std::atomic<bool> destroyed{false};
        std::thread exiting{[&destroyed] {
            driver.reset();
            destroyed = true;
        }};
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
        std::string text = destroyed ? "destroyed under the handler" : "waited for the handler";
        TestSupport::Recording().HoldFrames(false);
        interrupt.join();
        exiting.join();
        const std::vector<std::string> lines = CaptureLogLines(signal);
        for (const std::string& line : lines) {
            text += "; " + line;
        }
        return text;
    });
    EXPECT_EQ(result, "waited for the handler; <Warning> Dropping the flip of buffer 1: the "
                      "video-out driver is gone");
}

// A game flip still queued on a busy command processor when the driver goes
// is dropped when the command runs: it asks nothing of the freed driver.
TEST(FlipRelease, AGameFlipQueuedOnTheGpuIsDroppedOnceTheDriverIsGone) {
    const std::string result = TestSupport::RunInChild({}, [] {
        // Freed memory is overwritten, so a read of the gone driver shows.
        mallopt(M_PERTURB, 165);
        Vulkan::presenter = std::make_unique<TestSupport::RecordingPresenter>();
        auto gpu = std::make_unique<AmdGpu::Liverpool>();
        driver = std::make_unique<VideoOutDriver>(1920, 1080, gpu.get());
        sceVideoOutOpen(0, 0, 0, nullptr);
        void* addresses[1] = {reinterpret_cast<void*>(0x2000'0000)};
        const BufferAttribute attr = Attribute();
        sceVideoOutRegisterBuffers(1, 0, addresses, 1, &attr);
        std::binary_semaphore go{0};
        gpu->SendCommand<false>([&go] { go.acquire(); });
        if (sceVideoOutSubmitFlip(1, 0, 1, 5) != ORBIS_OK) {
            return std::string("refused");
        }
        driver.reset();
        std::string text = "destroyed";
        // The command processor's destructor runs the commands still queued.
        for (const std::string& line : CaptureLogLines([&] {
                 go.release();
                 gpu.reset();
             })) {
            text += "; " + line;
        }
        return text;
    });
    EXPECT_EQ(result, "destroyed; <Warning> Dropping the flip of buffer 0: the video-out driver "
                      "is gone");
}

} // namespace
