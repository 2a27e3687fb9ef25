// The command thread's time per draw of the draw probe's steady triangle
// (every memo hit) through Rasterizer::Draw: posted to the draw pipe, whose
// recording thread then does the binding and recording, beside the direct
// path, which records on the command thread (the pipe switched off through
// the DrawPipeline toggle), in one run over the same stream. Run under an X
// server.
// Goal: the posted draw takes at most 0.25x the direct draw's time.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "draw_probe_stream.h"
#include "draw_timing.h"
#include "rasterizer_parts.h"
#include "zov_toggles.h"

extern std::atomic<u64> runtime_disabled_optimizations;

using namespace DrawProbeStream;
using namespace DrawTiming;

int main() {
    setenv("ZOV_DRAW_PIPE", "1", 1);
    RasterizerTest::UseGameSerial();
    Vulkan::Instance instance{X11WithoutWindow(), -1, false, false};
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    AmdGpu::Liverpool liverpool;
    Vulkan::Rasterizer rasterizer{instance, scheduler, runtime, &liverpool};
    LoadScene();

    // The probe's stream sets every register and draws once: pipeline,
    // images and memos are made.
    const std::vector<u32> dcb = DrawCommands();
    Put(kCommands, dcb.data(), dcb.size() * 4);
    liverpool.SubmitGfx({reinterpret_cast<const u32*>(kCommands), dcb.size()}, {});
    while (!liverpool.IsGpuIdle()) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }

    double posted_ns = 1e30;
    double direct_ns = 1e30;
    liverpool.SendCommand<true>([&] {
        // Processor time of this thread per draw, best round; the recording
        // thread finishes each round untimed.
        const auto measure = [&](bool posted) {
            runtime_disabled_optimizations.store(posted ? 0 : ZovToggle::DrawPipeline);
            double best = 1e30;
            for (int r = 0; r < kRounds; ++r) {
                const double start = ThreadCpuNs();
                for (int d = 0; d < kDraws; ++d) {
                    rasterizer.Draw(false, 0, nullptr);
                }
                best = std::min(best, (ThreadCpuNs() - start) / kDraws);
                rasterizer.Finish();
            }
            return best;
        };
        for (int turn = 0; turn < 4; ++turn) {
            const bool posted_first = turn % 2 == 0;
            const double first = measure(posted_first);
            const double second = measure(!posted_first);
            posted_ns = std::min(posted_ns, posted_first ? first : second);
            direct_ns = std::min(direct_ns, posted_first ? second : first);
        }
        runtime_disabled_optimizations.store(0);
    });
    std::printf("command thread per draw: posted %.0f ns, recorded directly %.0f ns\n", posted_ns,
                direct_ns);
    std::printf("posted draw time ratio %.2f (goal at most 0.25)\n", posted_ns / direct_ns);
    return 0;
}
