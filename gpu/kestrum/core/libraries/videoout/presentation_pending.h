#pragma once

// Recording stand-in for the frame capture's display-buffer registry, which
// the video-out library feeds, until the frame capture is built.

#include <vector>

#include "common/types.h"

namespace Vulkan::FrameCapture {
void AddDisplayBuffer(u64 address);
void OnFlip(u64 presented_address);
std::vector<u64> DisplayBuffers();
std::vector<u64> Flips();
} // namespace Vulkan::FrameCapture
