#pragma once

// Test controls of the video-out stand-in, until the video-out library is
// built: a full flip queue, and the flips its one-shot handlers saw.

#include <vector>

#include "common/types.h"

namespace Libraries::VideoOut {

struct PendingFlip {
    s32 handle;
    s32 buf_id;
    u32 flip_mode;
    s64 flip_arg;
};

void SetFlipQueueFull(bool full);
// The flips whose GfxFlip interrupt arrived, oldest first.
std::vector<PendingFlip> FlippedForTests();

} // namespace Libraries::VideoOut
