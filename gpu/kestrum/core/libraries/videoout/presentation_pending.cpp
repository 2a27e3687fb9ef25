#include "core/libraries/videoout/presentation_pending.h"

#include <mutex>

namespace Vulkan::FrameCapture {
namespace {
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
