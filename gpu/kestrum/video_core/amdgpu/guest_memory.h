#pragma once

// What the command processor asks the guest runtime about guest memory.

#include "common/types.h"

namespace AmdGpu {

struct GuestMapping {
    u32 prot = 0;
    s32 type = -1; // the direct-memory type, -1 when not direct memory
    u64 end = 0;   // first address after the mapping
};

// True, with the mapping's facts, when address lies in a mapping that is
// more than a reservation. Without a guest runtime nothing is mapped.
bool QueryGuestMapping(VAddr address, GuestMapping& out);

} // namespace AmdGpu
