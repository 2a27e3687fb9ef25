// The command thread's time per draw of the draw probe's steady triangle
// (every memo hit) through Rasterizer::Draw: posted to the draw pipe, whose
// recording thread then does the binding and recording, beside the direct
// path, which records on the command thread (the pipe switched off through
// the DrawPipeline toggle), in one run over the same stream. Run under an X
// server.
// Goal: the posted draw takes at most 0.25x the direct draw's time.

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "draw_timing.h"
#include "probe_scene.h"
#include "zov_toggles.h"

extern std::atomic<u64> runtime_disabled_optimizations;

using namespace DrawTiming;

int main() {
    setenv("ZOV_DRAW_PIPE", "1", 1);
    ProbeScene scene;
    Vulkan::Rasterizer& rasterizer = scene.rasterizer;

    double posted_ns = 1e30;
    double direct_ns = 1e30;
    scene.liverpool.SendCommand<true>([&] {
        // Processor time of this thread per draw, best round; the recording
        // thread finishes each round untimed.
        const auto measure = [&](bool posted) {
            return NsPerDraw(
                [&] {
                    const u64 off = posted ? 0 : static_cast<u64>(ZovToggle::DrawPipeline);
                    runtime_disabled_optimizations.store(off);
                },
                [&] { rasterizer.Draw(false, 0, nullptr); }, [&] { rasterizer.Finish(); });
        };
        BestOfAlternating(
            posted_ns, direct_ns, [&] { return measure(true); }, [&] { return measure(false); });
        runtime_disabled_optimizations.store(0);
    });
    std::printf("command thread per draw: posted %.0f ns, recorded directly %.0f ns\n", posted_ns,
                direct_ns);
    std::printf("posted draw time ratio %.2f (goal at most 0.25)\n", posted_ns / direct_ns);
    return 0;
}
