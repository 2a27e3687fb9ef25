#pragma once

// The draw probe's scene on a device without a window, for the draw
// benchmarks: the probe's stream has set every register and drawn once, so
// the pipeline, images and memos exist and later draws are steady ones.
// ZOV_DRAW_PIPE is read when the rasterizer is built: set it before.
// Faults are handled as in the game's process: the runtime's dispatcher
// hands them to the page tracking, and the guest-pointer checks touch pages
// under its recovery point instead of asking the kernel.

#include <chrono>
#include <thread>
#include <vector>

#include "bench_window.h"
#include "draw_probe_stream.h"
#include "rasterizer_parts.h"
#include "win32_crash.h"
#include "zovgpu.h"

inline bool InstallGameFaultHandling() {
    crash_win_install();
    crash_win_set_fault_dispatch(zovgpu_handle_fault);
    return true;
}

struct ProbeScene {
    const bool faults = InstallGameFaultHandling();
    const bool serial = RasterizerTest::UseGameSerial();
    Vulkan::Instance instance{BenchReport::X11WithoutWindow(), -1, false, false};
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    AmdGpu::Liverpool liverpool;
    Vulkan::Rasterizer rasterizer{instance, scheduler, runtime, &liverpool};

    ProbeScene() {
        using namespace DrawProbeStream;
        LoadScene();
        const std::vector<u32> dcb = DrawCommands();
        Put(kCommands, dcb.data(), dcb.size() * 4);
        liverpool.SubmitGfx({reinterpret_cast<const u32*>(kCommands), dcb.size()}, {});
        while (!liverpool.IsGpuIdle()) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    }
};
