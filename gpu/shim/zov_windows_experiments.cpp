/*
 * Gives the callers of several diagnostic and memory features something to link to: queries answer
 * false, 0 or null, and the other calls return without effect. Only the memory model's Install
 * looks at anything, the ZOV_PC_MODEL variable, to tell the user that the request is not met.
 */
#include "zov_windows_experiments.h"

#include <cstdio>
#include <cstdlib>

namespace ZovGuestMemory {
bool Usable() {
    return false;
}
bool PcModelGpu() {
    return false;
}
// Null for every address, in line with Usable answering false.
void* Find(u64) {
    return nullptr;
}
void Install() {
    const char* value = std::getenv("ZOV_PC_MODEL");
    if (value != nullptr && value[0] == '1') {
        std::printf("GPU: experimental Linux memory model unavailable on Windows; using "
                    "section-backed memory\n");
    }
}
} // namespace ZovGuestMemory

namespace ZovGuestHooks {
void Install() {}
} // namespace ZovGuestHooks

namespace ZovGnmHooks {
void PatchImage() {}
void CheckSubmission() {}
} // namespace ZovGnmHooks

namespace ZovFreeCheck {
bool Enabled() {
    return false;
}
u64 NextFenceSeq() {
    return 0;
}
bool OnTrapFault(void*) {
    return false;
}
bool OnStaleTrapFault(void*) {
    return false;
}
void Check() {}
void NoteFenceDecoded() {}
void NoteFenceWriting() {}
void NoteFenceWritten() {}
void NoteSubmit() {}
void DumpAtFault(void*) {}
} // namespace ZovFreeCheck

namespace ZovHeapSites {
bool Counting() {
    return false;
}
u64 LiveAllocations() {
    return 0;
}
void Report() {}
void InstallCounters() {}
} // namespace ZovHeapSites
