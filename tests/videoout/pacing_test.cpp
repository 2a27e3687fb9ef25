#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "child_process.h"
#include "fixture.h"
#include "frame_pacing/frame_limiter.h"
#include "zov_settings.h"

namespace {

using namespace VideoOutTest;
using namespace std::chrono_literals;
using ZovFramePacing::Limiter;

TEST(FramePacing, LimiterAdvancesWithoutDriftOrBurst) {
    const Limiter::Clock::time_point t0{};
    Limiter limiter;
    EXPECT_TRUE(limiter.Due(t0)) << "no period: always due";
    limiter.Configure(10ms, t0);
    EXPECT_EQ(limiter.Next(), t0);
    limiter.Presented(t0 + 2ms);
    EXPECT_EQ(limiter.Next(), t0 + 10ms) << "from the deadline, not from now";
    EXPECT_FALSE(limiter.Due(t0 + 9ms));
    EXPECT_TRUE(limiter.Due(t0 + 10ms));
    limiter.Configure(10ms, t0 + 50ms);
    EXPECT_EQ(limiter.Next(), t0 + 10ms) << "the same period changes nothing";
    // A whole period late: restart from now rather than catch up.
    limiter.Presented(t0 + 35ms);
    EXPECT_EQ(limiter.Next(), t0 + 45ms);
    limiter.Configure(0ns, t0 + 50ms);
    limiter.Presented(t0 + 60ms);
    EXPECT_EQ(limiter.Next(), t0 + 60ms);
    EXPECT_EQ(ZovFramePacing::CurrentPeriod(60), 16'666'666ns);
    EXPECT_EQ(ZovFramePacing::CurrentPeriod(0), 0ns);
}

TEST(FramePacing, FlipIntervalTable) {
    const struct {
        u32 hz;
        int rate;
        bool uncapped;
        int fps_ingame;
        u32 interval;
    } rows[] = {
        {60, 0, false, 60, 1}, {60, 0, false, 30, 2}, {60, 1, false, 60, 2},
        {60, 2, false, 60, 3}, {120, 1, false, 60, 4}, {480, 2, true, 60, 3},
        {480, 0, true, 60, 1}, {60, 100, false, 60, 1}, {60, -1, false, 60, 1},
        {480, -1, true, 60, 1}, {60, 0, false, 0, 1},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(FlipInterval(row.hz, row.rate, row.uncapped, row.fps_ingame), row.interval)
            << row.hz << " Hz, rate " << row.rate;
    }
}

TEST(PresentThread, StartUpLines) {
    const std::string printed = TestSupport::RunInChild(
        {{"ZOV_VBLANK_HZ", nullptr}, {"ZOV_FPS_LIMIT", nullptr}, {"ZOV_EARLY_FLIP_RELEASE", nullptr}},
        [] {
            return CaptureStdout([] {
                Vulkan::presenter = std::make_unique<TestSupport::RecordingPresenter>();
                driver = std::make_unique<VideoOutDriver>(1920, 1080, nullptr);
                SceVideoOutVblankStatus status{};
                WaitFor([&status] {
                    sceVideoOutGetVblankStatus(1, &status);
                    return status.count > 0;
                });
                driver.reset();
            });
        });
    EXPECT_EQ(printed, "Frame pacing: effective 60.000 FPS\n"
                       "VideoOut: vblank 60 Hz, frame limit 60 FPS\n"
                       "VideoOut: gameplay 60 FPS, cutscenes 30 FPS (vblank 60 Hz)\n");
}

using Vblanks = Driver;

TEST_F(Vblanks, WaitVblankReturnsOncePerTick) {
    const auto eq = NewQueue();
    ASSERT_EQ(sceVideoOutAddVblankEvent(eq, 1, nullptr), ORBIS_OK);
    SceVideoOutVblankStatus status{};
    // Each wait ends after a tick. A thread preempted between two reads sees
    // more ticks on a loaded machine, so that a wait ends at the first tick
    // shows as some wait of ten that saw exactly one; a wait that slept past
    // a tick would never see one.
    int single_ticks = 0;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(sceVideoOutGetVblankStatus(1, &status), ORBIS_OK);
        const u64 before = status.count;
        ASSERT_EQ(sceVideoOutWaitVblank(1), ORBIS_OK);
        ASSERT_EQ(sceVideoOutGetVblankStatus(1, &status), ORBIS_OK);
        EXPECT_GE(status.count, before + 1);
        single_ticks += status.count == before + 1;
    }
    EXPECT_GE(single_ticks, 1) << "one tick per wait";
    // The event carries the count from before the last tick it saw.
    ASSERT_EQ(sceVideoOutGetVblankStatus(1, &status), ORBIS_OK);
    const u64 before_poll = status.count;
    Libraries::Kernel::OrbisKernelEvent ev{};
    ASSERT_EQ(Poll(eq, ev), 1);
    ASSERT_EQ(sceVideoOutGetVblankStatus(1, &status), ORBIS_OK);
    EXPECT_EQ(ev.ident, 7u);
    EXPECT_GE(ev.data >> 16, before_poll - 1);
    EXPECT_LT(ev.data >> 16, status.count);
    EXPECT_EQ(Libraries::Kernel::sceKernelDeleteEqueue(eq), 0);
}

TEST(PresentThread, HalfRateGameplayFlipsTwoVblanksApart) {
    const std::string gap = TestSupport::RunInChild({}, [] {
        ZovSettings::Get().fps_ingame = 30;
        Vulkan::presenter = std::make_unique<TestSupport::RecordingPresenter>();
        driver = std::make_unique<VideoOutDriver>(1920, 1080, nullptr);
        sceVideoOutOpen(0, 0, 0, nullptr);
        // The second flip is submitted once the first is shown, so that each
        // flip's time is read alone: polling for both at once misses the first
        // whenever both land between two polls. Submitted soon after the
        // first, it waits in the queue for its vblank as it would have.
        // Without the guest runtime the process clock starts at its first
        // reading, so the first flip's time may well be 0.
        const auto flip_time = [](u64 count) -> std::optional<u64> {
            sceVideoOutSubmitFlip(1, -1, 1, static_cast<s64>(count));
            if (!WaitShown(count)) {
                return std::nullopt;
            }
            return Status().process_time;
        };
        // A flip's time is stamped when the present thread runs, which a
        // loaded machine delays now and then: the median of three pairs
        // tells two vblanks (33 ms) from one (17 ms) through such a delay.
        std::array<u64, 3> gaps{};
        for (u64 pair = 0; pair < gaps.size(); ++pair) {
            const std::optional<u64> first = flip_time(2 * pair + 1);
            const std::optional<u64> second = flip_time(2 * pair + 2);
            if (!first || !second) {
                driver.reset();
                return std::string{"not shown"};
            }
            gaps[pair] = *second - *first;
        }
        driver.reset();
        std::sort(gaps.begin(), gaps.end());
        return gaps[1] >= 25'000 ? std::string{"apart"}
                                 : "close: " + std::to_string(gaps[1]) + " us";
    });
    EXPECT_EQ(gap, "apart");
}

} // namespace
