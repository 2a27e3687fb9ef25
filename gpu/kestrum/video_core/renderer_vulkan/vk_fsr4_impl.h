#pragma once

// The FSR 4 front end's state, shared by its frame and model-file halves.

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "ffx_vk_fsr4_v07.h"
#include "ffx_vk_fsr4_v07_provider.h"
#include "fsr411.h"
#include "video_core/renderer_vulkan/vk_fsr4.h"

namespace Vulkan {

struct Fsr4Upscaler::Impl {
    const Instance& instance;
    Scheduler& scheduler;
    Capabilities capabilities;
    std::vector<u8> scratch;
    FfxInterface backend{};
    bool backend_ok = false;
    Fsr4ContextHandle context = nullptr;
    bool context_ok = false;
    int model = -1;
    u32 out_width = 0;
    u32 out_height = 0;
    std::string problem;
    bool fatal = false;
    u64 next_frame_id = 1;
    std::deque<std::pair<u64, u64>> in_flight; // (frame id, scheduler tick), oldest first
    std::unique_ptr<Fsr411::Upscaler> fsr411;
    std::deque<u64> fsr411_ticks;
    std::string fsr411_described;

    Impl(const Instance& instance, Scheduler& scheduler, const Capabilities& capabilities);
    ~Impl();

    bool Record(const Frame& frame);
    bool Record411(const Frame& frame);
    bool CreateBackend(int preset, u32 width, u32 height);
    // Prints a new reason once and keeps it; a permanent one sets fatal.
    bool Fail(const std::string& reason, bool permanent);
    void Retire();
    void MakeReplayer();
    // Lets the replayed frames up to `tick` finish: a wait, or for a tick not
    // yet submitted a new replayer while the old one is destroyed once the GPU
    // is done with it.
    void SettleReplayedFrames(u64 tick);
    // Destroys the provider context and the backend once the GPU no longer uses
    // them: after waiting for it, or (recording) once the batch being recorded
    // is done.
    void Destroy(bool recording);
};

} // namespace Vulkan
