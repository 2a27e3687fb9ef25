#pragma once

// Features of other builds that this one does not have. They exist so that
// their callers link; each does nothing or answers a constant.

#include "common/types.h"

namespace ZovGuestMemory {
bool Usable();
bool PcModelGpu();
void* Find(u64 address);
// Prints why the experimental memory model is not used, when ZOV_PC_MODEL=1.
void Install();
} // namespace ZovGuestMemory

namespace ZovGuestHooks {
void Install();
} // namespace ZovGuestHooks

namespace ZovGnmHooks {
void PatchImage();
void CheckSubmission();
struct DriverWrite {
    const u32* commands = nullptr;
    u64 dwords = 0;
};
} // namespace ZovGnmHooks

namespace ZovFreeCheck {
bool Enabled();
u64 NextFenceSeq();
bool OnTrapFault(void* context);
bool OnStaleTrapFault(void* context);
void Check();
void NoteFenceDecoded();
void NoteFenceWriting();
void NoteFenceWritten();
void NoteSubmit();
void DumpAtFault(void* context);
} // namespace ZovFreeCheck

namespace ZovHeapSites {
bool Counting();
u64 LiveAllocations();
void Report();
void InstallCounters();
} // namespace ZovHeapSites
