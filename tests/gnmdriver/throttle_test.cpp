// The two throttles, each case in a fresh copy of this program: the switches
// are read once per process. The command processor's retired frames are held
// back, so the test itself decides when a frame retires.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnm_submit.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "video_core/amdgpu/driver_interface.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/irq_controller.h"
#include "video_core/amdgpu/liverpool.h"
#include "zov_stats.h"
#include "zov_timeline.h"

namespace {

using namespace Libraries::GnmDriver;
using namespace std::chrono_literals;

class HeldRetirement final : public AmdGpu::DriverInterface {
public:
    bool SubmitLockOnDecode() override {
        return Libraries::GnmDriver::SubmitLockOnDecode();
    }
    void ReleaseSubmissionLock() override {
        Libraries::GnmDriver::ReleaseSubmissionLock();
    }
    void NoteFramesRetired(u64) override {}
};

void StartGpu() {
    static HeldRetirement hooks;
    liverpool = std::make_unique<AmdGpu::Liverpool>();
    liverpool->AttachDriver(&hooks);
    Common::Singleton<Platform::IrqController>::Instance()->Register(
        Platform::InterruptId::GpuIdle, ResetSubmissionLock, nullptr);
}

s32 Submit() {
    u32* dcbs[1] = {};
    u32 sizes[1] = {};
    return sceGnmSubmitCommandBuffers(0, dcbs, sizes, nullptr, nullptr);
}

// The copy is this program started again for the one test (gtest's
// "threadsafe" death-test style), not a fork: a forked copy of this
// multi-threaded process would hold the video-out threads' locks and an
// earlier test's command processor without the threads that release them.
class GnmThrottle : public testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

// Run in the copy: sets the switches, runs body and exits 0 when it tells what
// was expected; otherwise prints what it told and exits 1.
[[noreturn]] void ExpectTold(const TestSupport::EnvChanges& env,
                             const std::function<std::string()>& body,
                             const std::string& expected) {
    TestSupport::ApplyEnv(env);
    const std::string told = body();
    if (told != expected) {
        std::fprintf(stderr, "told:     %s\nexpected: %s\n", told.c_str(), expected.c_str());
    }
    std::fflush(nullptr);
    _exit(told == expected ? 0 : 1);
}

// A call on a thread of its own, which may block.
class Pending {
public:
    explicit Pending(std::function<void()> call)
        : m_thread([this, call = std::move(call)] {
              call();
              m_done = true;
          }) {}
    ~Pending() {
        m_thread.join();
    }
    // Still running after a while: on a loaded 2-core machine 200 ms is far
    // longer than any call that does not wait.
    bool Blocked() {
        std::this_thread::sleep_for(200ms);
        return !m_done;
    }
    bool Ends() {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!m_done && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        return m_done;
    }

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

TEST_F(GnmThrottle, SubmissionsPastTheAllowanceWaitForThePreviousFrame) {
    const struct {
        const char* ahead;
        int passing;
    } rows[] = {{"0", 0}, {"2", 2}, {nullptr, 2}, {"-3", 0}, {"3", 3}};
    for (const auto& row : rows) {
        EXPECT_EXIT(
            ExpectTold({{"ZOV_HONEST_LABELS", "1"}, {"ZOV_SUBMIT_LOCK", nullptr},
                        {"ZOV_SUBMIT_AHEAD", row.ahead}},
                       [] {
                           StartGpu();
                           std::ostringstream out;
                           out << "decode mode " << SubmitLockOnDecode() << "; ";
                           // Nothing is in flight before the first frame end.
                           sceGnmSubmitDone();
                           int passed = 0;
                           while (passed < 8) {
                               Pending submit{[] { Submit(); }};
                               if (submit.Blocked()) {
                                   NoteFramesRetired(1);
                                   out << "released " << submit.Ends() << "; ";
                                   break;
                               }
                               ++passed;
                           }
                           out << "passed " << passed << "; waits " << ZovStats::gnm_frame_waits
                               << "; allowed " << sceGnmAreSubmitsAllowed();
                           return out.str();
                       },
                       "decode mode 1; released 1; passed " + std::to_string(row.passing) +
                           "; waits 1; allowed 1"),
            testing::ExitedWithCode(0), "")
            << (row.ahead ? row.ahead : "unset");
    }
}

TEST_F(GnmThrottle, RunningAheadOnlyTheFrameEndWaits) {
    EXPECT_EXIT(ExpectTold(
        {{"ZOV_HONEST_LABELS", "1"}, {"ZOV_SUBMIT_LOCK", "ahead"}, {"ZOV_SUBMIT_AHEAD", "0"}}, [] {
            StartGpu();
            std::ostringstream out;
            sceGnmSubmitDone();
            for (int i = 0; i < 6; ++i) {
                Submit();
            }
            out << "submitted; ";
            Pending done{[] { sceGnmSubmitDone(); }};
            out << "frame end waits " << done.Blocked() << "; ";
            NoteFramesRetired(1);
            out << "released " << done.Ends() << "; calls " << ZovStats::submit_done_calls;
            return out.str();
        }, "submitted; frame end waits 1; released 1; calls 2"),
        testing::ExitedWithCode(0), "");
}

TEST_F(GnmThrottle, RetiredFramesOnlyRise) {
    EXPECT_EXIT(
        ExpectTold({{"ZOV_HONEST_LABELS", "1"}, {"ZOV_SUBMIT_LOCK", nullptr}}, [] {
            StartGpu();
            std::ostringstream out;
            sceGnmSubmitDone(); // frame 1
            NoteFramesRetired(1);
            sceGnmSubmitDone(); // frame 2
            {
                // Frame 3's end waits for frame 2; a lower count wakes it
                // without releasing it.
                Pending done{[] { sceGnmSubmitDone(); }};
                const bool waits = done.Blocked();
                NoteFramesRetired(0);
                out << "waits " << waits << ", after a lower count " << done.Blocked() << "; ";
                NoteFramesRetired(5);
                out << "released " << done.Ends() << "; ";
            }
            // 5 stays: frames 4 and 5 end at once.
            NoteFramesRetired(1);
            Pending more{[] {
                sceGnmSubmitDone();
                sceGnmSubmitDone();
            }};
            out << "later frames pass " << !more.Blocked();
            return out.str();
        }, "waits 1, after a lower count 1; released 1; later frames pass 1"),
        testing::ExitedWithCode(0), "");
}

// A draw buffer whose WAIT_REG_MEM holds the command processor busy until the
// word reads 1.
struct BusyBuffer {
    alignas(8) std::atomic<u32> word{0};
    u32 dwords[7];
    AmdGpu::GuestMemory::ScopedHostRange word_range{&word, sizeof(word)};
    AmdGpu::GuestMemory::ScopedHostRange range{dwords, sizeof(dwords)};

    BusyBuffer() {
        const u64 address = reinterpret_cast<u64>(&word);
        // PACKET3 WAIT_REG_MEM (0x3C): memory, equal, reference 1 under 0xFF.
        const u32 packet[7] = {0xC0053C00u, 3 | (1u << 4), static_cast<u32>(address),
                               static_cast<u32>(address >> 32), 1, 0xFF, 0x10};
        std::copy(std::begin(packet), std::end(packet), dwords);
    }
    s32 Submit() {
        u32* dcbs[1] = {dwords};
        u32 sizes[1] = {sizeof(dwords)};
        return sceGnmSubmitCommandBuffers(1, dcbs, sizes, nullptr, nullptr);
    }
};

TEST_F(GnmThrottle, GpuIdleLockHoldsSubmissionsUntilTheGpuIsIdle) {
    EXPECT_EXIT(
        ExpectTold({{"ZOV_HONEST_LABELS", "1"}, {"ZOV_SUBMIT_LOCK", "gpu"}}, [] {
            StartGpu();
            std::ostringstream out;
            BusyBuffer busy;
            out << "decode mode " << SubmitLockOnDecode() << "; ";
            busy.Submit();
            sceGnmSubmitDone();
            out << "allowed " << sceGnmAreSubmitsAllowed() << "; ";
            {
                Pending submit{[] { Submit(); }};
                out << "submission waits " << submit.Blocked() << ", allowed "
                    << sceGnmAreSubmitsAllowed() << "; ";
                busy.word = 1;
                out << "released " << submit.Ends() << "; ";
            }
            out << "queries " << ZovStats::submits_allowed_queries << ", refused "
                << ZovStats::submits_refused << ", waits " << ZovStats::gnm_frame_waits;
            return out.str();
        }, "decode mode 0; allowed 0; submission waits 1, allowed 0; released 1; "
           "queries 2, refused 2, waits 1"),
        testing::ExitedWithCode(0), "");
}

// The frame ends, waits and retirements as the timeline records them, in
// order. The file is written once its 400,000 slots are full.
std::string TimelineOfAFrameWait() {
    char dir[] = "/tmp/gnm_throttle_test.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return "no directory";
    }
    const std::string path = std::string(dir) + "/timeline.txt";
    TestSupport::ApplyEnv({{"ZOV_TIMELINE", path.c_str()}, {"ZOV_TIMELINE_START", "0"}});
    StartGpu();
    sceGnmSubmitDone();
    {
        Pending done{[] { sceGnmSubmitDone(); }};
        done.Blocked();
        NoteFramesRetired(1);
        done.Ends();
    }
    for (int i = 0; i < 400'000; ++i) {
        ZovTimeline::Note(ZovTimeline::Event::PipeTask);
    }
    std::ifstream in(path);
    std::string frames;
    bool retired_while_waiting = false;
    u64 ns, arg2;
    u32 event, arg;
    while (in >> ns >> event >> arg >> arg2) {
        using ZovTimeline::Event;
        if (event == static_cast<u32>(Event::GuestSubmitDone) ||
            event == static_cast<u32>(Event::GuestWaitBegin) ||
            event == static_cast<u32>(Event::GuestWaitEnd)) {
            frames += std::to_string(event) + ":" + std::to_string(arg) + " ";
        }
        // The command processor notes its own retirements too; the test's
        // one falls inside the wait.
        retired_while_waiting |= event == static_cast<u32>(Event::FrameRetired) && arg == 1 &&
                                 frames.ends_with("2:1 ");
    }
    std::remove(path.c_str());
    rmdir(dir);
    return frames + "; retired while waiting " + std::to_string(retired_while_waiting);
}

TEST_F(GnmThrottle, TimelineRecordsTheFrameWaits) {
    // Ends 1 and 2, then the wait of the second end on frame 1.
    EXPECT_EXIT(ExpectTold({{"ZOV_HONEST_LABELS", "1"}, {"ZOV_SUBMIT_LOCK", nullptr}},
                           TimelineOfAFrameWait, "1:1 1:2 2:1 3:1 ; retired while waiting 1"),
                testing::ExitedWithCode(0), "");
}

} // namespace
