#include "core/libraries/videoout/presentation_pending.h"

#include <mutex>

namespace Vulkan::FrameCapture {
namespace {
// The flips keep a recent window for the tests (over a minute of vblanks),
// never the whole run.
constexpr std::size_t kRecentFlips = 4096;

std::mutex capture_mutex;
std::vector<u64> display_buffers;
std::vector<u64> flips;
} // namespace

void AddDisplayBuffer(u64 address) {
    std::scoped_lock lock{capture_mutex};
    for (const u64 known : display_buffers) {
        if (known == address) {
            return;
        }
    }
    display_buffers.push_back(address);
}

void OnFlip(u64 presented_address) {
    std::scoped_lock lock{capture_mutex};
    if (flips.size() >= kRecentFlips) {
        flips.erase(flips.begin());
    }
    flips.push_back(presented_address);
}

std::vector<u64> DisplayBuffers() {
    std::scoped_lock lock{capture_mutex};
    return display_buffers;
}

std::vector<u64> Flips() {
    std::scoped_lock lock{capture_mutex};
    return flips;
}
} // namespace Vulkan::FrameCapture
