#pragma once

// Records the first 400,000 pipeline events after a start delay and writes
// them to the file ZOV_TIMELINE names, once. Off when ZOV_TIMELINE is unset.

#include "common/types.h"

namespace ZovTimeline {

enum class Event : u32 {
    GuestSubmit = 0,
    GuestSubmitDone = 1,
    GuestWaitBegin = 2,
    GuestWaitEnd = 3,
    DecodeBegin = 4,
    DecodeEnd = 5,
    PipeTask = 6,
    VulkanSubmit = 7,
    GpuDone = 8,
    FrameRetired = 9,
    DecoderIdleBegin = 10,
    DecoderIdleEnd = 11,
};

void Note(Event event, u64 arg = 0, u64 arg2 = 0);

} // namespace ZovTimeline
