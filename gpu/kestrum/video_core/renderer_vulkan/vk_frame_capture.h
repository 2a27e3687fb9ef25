#pragma once

// The frame capture: on request (a trigger file) a text report of one frame's
// render passes and dispatches, built only from what the rasterizer passes in;
// and the registry of the game's display-buffer addresses, asked on every draw.
// Issues no GPU work and reads no GPU memory.
//
// Threads: OnFlip on the flip path; AddDisplayBuffer on the guest thread that
// registers buffers; IsDisplayBuffer and the recording calls (BeginPass, Draw,
// Dispatch, Buffer, Sampled) on the one draw-recording thread, which makes the
// recording calls only while `state` is not Idle.

#include <array>
#include <atomic>
#include <string_view>

#include "common/types.h"

namespace VideoCore {
struct ImageInfo;
}

namespace Vulkan::FrameCapture {

enum State : u32 {
    Idle = 0,
    Armed = 1,
    Recording = 2,
};

extern std::atomic<u32> state;

// A capture is armed or recording.
inline bool Active() {
    return state.load(std::memory_order_relaxed) != Idle;
}
// The display buffer of the latest flip; 0 for a flip without a buffer.
extern std::atomic<u64> last_presented;

// Arms a capture when ZOV_CAPTURE_TRIGGER (read at the first flip) names an
// existing file, which is removed.
void OnFlip(VAddr presented_address);

void AddDisplayBuffer(VAddr address);

namespace Detail {
// The first 16 registered addresses, published by the count (release order).
// Plain words: a slot is written once, before the count that covers it, and
// read only below the count, so the compiler may fold each read into its
// compare.
extern std::array<u64, 16> display_list;
extern std::atomic<u32> display_count;
// The search of every registered address, under the registry's lock.
bool IsLaterDisplayBuffer(VAddr address);
} // namespace Detail

// Asked on every draw: inline and lock-free while at most 16 addresses are
// registered (bench/frame_capture). Unrolled over the fixed slot count: a
// compare and branch of its own per slot predicts far better than one loop
// branch that every lookup leaves at another slot.
inline bool IsDisplayBuffer(VAddr address) {
    const u32 count = Detail::display_count.load(std::memory_order_acquire);
#pragma GCC unroll 16
    for (u32 i = 0; i < Detail::display_list.size(); ++i) {
        if (i == count) {
            return false;
        }
        if (Detail::display_list[i] == address) {
            return true;
        }
    }
    return Detail::IsLaterDisplayBuffer(address);
}

// `colors` holds `num_colors` pointers, null for an unbound slot; `depth` is
// null without a depth target. A pass writing a display buffer starts the
// recording, and the next one (not continuing the open pass) writes the report.
void BeginPass(const VideoCore::ImageInfo* const* colors, u32 num_colors,
               const VideoCore::ImageInfo* depth);
void Draw(u64 vs_hash, u64 ps_hash, u32 num_indices, u32 num_instances);
void Dispatch(u64 cs_hash, u32 x, u32 y, u32 z);
// `size` is the number of bytes readable at `data`.
void Buffer(u64 stage_hash, u32 slot, VAddr address, const void* data, u64 size);
void Sampled(const VideoCore::ImageInfo& info, bool storage);
// Appends to the text of the newest entry while recording.
void AppendText(std::string_view text);

} // namespace Vulkan::FrameCapture
